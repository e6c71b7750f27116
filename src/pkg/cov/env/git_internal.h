// The package's own git helpers, shared by the vendor accessors and the tests.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pkg/cov/env/git.h"

namespace zorv::cov::env::internal {

struct RepoInfo {
  std::string Provider, BaseURL, Owner, Name;
};

// Runs git with `args` in the working directory and answers its standard output; a limit of 0
// means none. Fails when git cannot start, exits non-zero ("exit status N", its standard error
// in the payload) or outlives the limit.
base::Result<std::string> RunGit(const std::vector<std::string>& args, std::chrono::seconds limit);

// Runs git as RunGit does, handing its standard output to `sink` block by block while git writes
// it (a block ends anywhere, not at a line's end); the errors are RunGit's.
base::Result<void> StreamGit(const std::vector<std::string>& args, std::chrono::seconds limit,
                             const std::function<void(std::string_view)>& sink);

// Refuses a revision that git would read as an option or that cannot be one argument.
base::Result<void> CheckRevision(std::string_view rev);

base::Result<std::string> GetRemoteURL();
base::Result<RepoInfo> ParseGitURL(std::string_view url);
base::Result<RepoInfo> GetRepoInfo();
// The origin's parts from what GetRemoteURL answered, with GetRepoInfo's errors.
base::Result<RepoInfo> RepoInfoOf(const base::Result<std::string>& url);
base::Result<std::string> GetGitRoot();

// Diff lines before any prefix is stripped, with the files in the order the diff names them
// (views of the map's keys: the value moves, it is never copied).
struct RawDiff {
  DiffLines lines;
  std::vector<const std::string*> order;

  RawDiff() = default;
  RawDiff(RawDiff&&) noexcept = default;
  RawDiff& operator=(RawDiff&&) noexcept = default;
};

// `git diff --unified=0 base...head` (HEAD when `head_rev` is empty, 30 s), parsed while git
// writes it: "failed to get git diff: %w".
base::Result<RawDiff> DiffOf(std::string_view base_rev, std::string_view head_rev);

// The diff lines with `prefix` stripped from the paths that start with it, as ParseDiff gives
// them.
DiffLines WithPrefix(const RawDiff& raw, std::string_view prefix);

// The module directory that diff paths lose for reports in `hint_dirs`, below the repository's
// `top_level` ("" for none, or when the top level is unknown).
std::string DiffPrefix(std::string_view top_level, const std::vector<std::string>& hint_dirs);

// Undoes git's C-style quoting of a path ("\"a\\tb\"" -> "a\tb"); other text is returned as is.
std::string UnquotePath(std::string_view text);

}  // namespace zorv::cov::env::internal
