// The git work of one command that handles many reports at once: the same fetch, merge base,
// diff, file list and path trie are asked for by every report, so each is done once and the
// answer shared between the reports' threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "pkg/cov/env/git.h"
#include "pkg/cov/env/git_internal.h"

namespace zorv::cov::env {

// Each operation answers as the function of the same name in git.h does, with its log lines;
// only the first call for the same arguments runs git. Safe to call from many threads.
class SharedGit {
 public:
  // `ahead`: answers already asked for (the top level, whether the base exists), or none.
  explicit SharedGit(std::shared_ptr<RevParseAhead> ahead = nullptr) : ahead_(std::move(ahead)) {}

  std::string EnsureRefFetched(std::string_view rev);
  base::Result<std::string> GetMergeBase(std::string_view first, std::string_view second);
  // The diff of base...head with the prefix of the reports' module stripped: git runs once per
  // pair of revisions, the parse once per prefix.
  base::Result<std::shared_ptr<const DiffLines>> GetDiffLines(
      std::string_view base_rev, std::string_view head_rev,
      const std::vector<std::string>& hint_dirs);
  // The trie of the tracked files, or the error of the listing; filled while git lists them.
  base::Result<std::shared_ptr<const Tree>> GetTree();
  // The repository's top level, "" when git cannot tell.
  const std::string& TopLevel();

 private:
  using Pair = std::pair<std::string, std::string>;
  const std::shared_ptr<RevParseAhead> ahead_;
  base::sync::OnceMap<std::string, std::string> fetched_;
  base::sync::OnceMap<Pair, base::Result<std::string>> merge_bases_;
  base::sync::OnceMap<Pair, base::Result<std::shared_ptr<const internal::RawDiff>>> raw_diffs_;
  base::sync::OnceMap<int, std::string> top_level_;
  base::sync::OnceMap<std::tuple<std::string, std::string, std::string>,
                      base::Result<std::shared_ptr<const DiffLines>>>
      diffs_;
  base::sync::OnceMap<int, base::Result<std::shared_ptr<const Tree>>> tree_;
};

}  // namespace zorv::cov::env
