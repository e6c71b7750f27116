#include "pkg/cov/env/shared.h"

#include "pkg/cov/env/git_internal.h"
#include "pkg/log/log.h"

namespace zorv::cov::env {

std::string SharedGit::EnsureRefFetched(std::string_view rev) {
  const std::string key(rev);
  return fetched_.Get(key, [&] { return env::EnsureRefFetched(key); });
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
  if (!head_rev.empty() && head_rev == base_rev) {
    log::Debugf("baseRev and headRev are the same commit (%s), returning empty diff", base_rev);
    return std::make_shared<const DiffLines>();
  }
  Pair revs{std::string(base_rev), std::string(head_rev)};
  const auto& text =
      diff_texts_.Get(revs, [&] { return internal::DiffText(revs.first, revs.second); });
  if (!text) return base::Fail(text.error());
  const std::string& top = top_level_.Get(0, [] {
    auto root = internal::GetGitRoot();
    return root ? *root : std::string();
  });
  std::string prefix = internal::DiffPrefix(top, hint_dirs);
  std::tuple key{revs.first, revs.second, prefix};
  return diffs_.Get(key, [&]() -> base::Result<std::shared_ptr<const DiffLines>> {
    return std::make_shared<const DiffLines>(ParseDiff(*text, prefix));
  });
}

base::Result<std::shared_ptr<const std::vector<std::string>>> SharedGit::GetGitFiles() {
  return files_.Get(0, []() -> base::Result<std::shared_ptr<const std::vector<std::string>>> {
    auto files = ZORV_TRY(env::GetGitFiles());
    return std::make_shared<const std::vector<std::string>>(std::move(files));
  });
}

base::Result<std::shared_ptr<const Tree>> SharedGit::GetTree() {
  return tree_.Get(0, [this]() -> base::Result<std::shared_ptr<const Tree>> {
    auto files = ZORV_TRY(GetGitFiles());
    return std::make_shared<const Tree>(*files);
  });
}

}  // namespace zorv::cov::env
