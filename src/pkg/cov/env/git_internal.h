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

// Undoes git's C-style quoting of a path ("\"a\\tb\"" -> "a\tb"); other text is returned as is.
std::string UnquotePath(std::string_view text);

}  // namespace zorv::cov::env::internal
