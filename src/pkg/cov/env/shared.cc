/*
 * Each method stores its answer in a OnceMap keyed by its arguments, so concurrent report threads
 * share one git run per distinct question, and failures are stored and handed back like successes.
 * A RevParseAhead, when given, supplies the top level and base existence before git is asked
 * alone. GetDiffLines works in two stages: the raw diff is kept per revision pair, then the
 * stripped lines per pair and prefix.
 */
#include "pkg/cov/env/shared.h"

#include "pkg/cov/env/git_internal.h"
#include "pkg/log/log.h"

namespace zorv::cov::env {

std::string SharedGit::EnsureRefFetched(std::string_view rev) {
  const std::string key(rev);
  return fetched_.Get(key, [&] {
    if (!ahead_) return env::EnsureRefFetched(key);
    // Existence checks go through the joint rev-parse, so the base costs no separate run.
    return env::EnsureRefFetched(key, [this](std::string_view r) { return ahead_->RefExists(r); });
  });
}

base::Result<std::string> SharedGit::GetMergeBase(std::string_view first, std::string_view second) {
  Pair key{std::string(first), std::string(second)};
  return merge_bases_.Get(key, [&] { return env::GetMergeBase(key.first, key.second); });
}

base::Result<std::shared_ptr<const DiffLines>> SharedGit::GetDiffLines(
    std::string_view base_rev, std::string_view head_rev,
    const std::vector<std::string>& hint_dirs) {
  if (base_rev.empty()) return base::Fail("baseRev is required");
  log::Debugf("GetDiffLines called with baseRev=%s, headRev=%s", base_rev, head_rev);
  // An empty head means HEAD, so it never counts as equal to the base here.
  if (!head_rev.empty() && head_rev == base_rev) {
    log::Debugf("baseRev and headRev are the same commit (%s), returning empty diff", base_rev);
    return std::make_shared<const DiffLines>();
  }
  Pair revs{std::string(base_rev), std::string(head_rev)};
  const auto& raw =
      raw_diffs_.Get(revs, [&]() -> base::Result<std::shared_ptr<const internal::RawDiff>> {
        auto diff = ZORV_TRY(internal::DiffOf(revs.first, revs.second));
        return std::make_shared<const internal::RawDiff>(std::move(diff));
      });
  // Later callers for the same pair get this same stored error without rerunning git.
  if (!raw) return base::Fail(raw.error());
  std::string prefix = internal::DiffPrefix(TopLevel(), hint_dirs);
  std::tuple key{revs.first, revs.second, prefix};
  // The key includes both revisions, so two pairs that strip the same prefix keep separate
  // results.
  return diffs_.Get(key, [&]() -> base::Result<std::shared_ptr<const DiffLines>> {
    return std::make_shared<const DiffLines>(internal::WithPrefix(**raw, prefix));
  });
}

const std::string& SharedGit::TopLevel() {
  // Key 0 is the only entry; an unknown root is stored as "" and not asked again.
  return top_level_.Get(0, [this] {
    if (ahead_) {
      if (const auto& known = ahead_->TopLevel()) return *known;
    }
    auto root = internal::GetGitRoot();
    return root ? *root : std::string();
  });
}

base::Result<std::shared_ptr<const Tree>> SharedGit::GetTree() {
  return tree_.Get(0, []() -> base::Result<std::shared_ptr<const Tree>> {
    auto tree = ZORV_TRY(env::GetGitTree());
    return std::make_shared<const Tree>(std::move(tree));
  });
}

}  // namespace zorv::cov::env
