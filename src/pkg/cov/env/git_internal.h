// The package's own git helpers, shared by the vendor accessors and the tests.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zorv::cov::env::internal {

struct RepoInfo {
  std::string Provider, BaseURL, Owner, Name;
};

// Runs git with `args` in the working directory and answers its standard output; a limit of 0
// means none. Fails when git cannot start, exits non-zero ("exit status N", its standard error
// in the payload) or outlives the limit.
base::Result<std::string> RunGit(const std::vector<std::string>& args, std::chrono::seconds limit);

// Refuses a revision that git would read as an option or that cannot be one argument.
base::Result<void> CheckRevision(std::string_view rev);

base::Result<std::string> GetRemoteURL();
base::Result<RepoInfo> ParseGitURL(std::string_view url);
base::Result<RepoInfo> GetRepoInfo();
base::Result<std::string> GetGitRoot();

// `git diff --unified=0 base...head` (HEAD when `head_rev` is empty, 30 s), the text that
// ParseDiff reads: "failed to get git diff: %w".
base::Result<std::string> DiffText(std::string_view base_rev, std::string_view head_rev);

// The module directory that diff paths lose for reports in `hint_dirs`, below the repository's
// `top_level` ("" for none, or when the top level is unknown).
std::string DiffPrefix(std::string_view top_level, const std::vector<std::string>& hint_dirs);

// Undoes git's C-style quoting of a path ("\"a\\tb\"" -> "a\tb"); other text is returned as is.
std::string UnquotePath(std::string_view text);

}  // namespace zorv::cov::env::internal
