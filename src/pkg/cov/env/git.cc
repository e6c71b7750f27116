#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <optional>

#include "base/ctx.h"
#include "base/fmt.h"
#include "base/parse.h"
#include "base/proc.h"
#include "base/strings.h"
#include "base/url.h"
#include "pkg/cov/env/git.h"
#include "pkg/cov/env/git_internal.h"
#include "pkg/cov/file/file.h"
#include "pkg/korvane/korvane.h"
#include "pkg/log/log.h"

namespace zorv::cov::env {
namespace internal {

base::Result<std::string> RunGit(const std::vector<std::string>& args, std::chrono::seconds limit) {
  base::proc::Options o;
  o.argv.reserve(args.size() + 1);
  // "git" is looked up in the absolute PATH entries only, so a git committed in the
  // workspace never runs.
  o.argv.push_back("git");
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  if (limit.count() == 0) return base::proc::Output(base::Context::Background(), o);
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), limit);
  auto out = base::proc::Output(ctx, o);
  cancel();
  return out;
}

base::Result<void> CheckRevision(std::string_view rev) {
  if (rev.starts_with('-') || rev.find_first_of(std::string_view("\0\n\r", 3)) != rev.npos) {
    return base::Fail(
        base::Errorf("refusing revision %q: it would not reach git as one revision", rev)
            .WithKind(base::ErrorKind::invalid));
  }
  return {};
}

base::Result<std::string> GetRemoteURL() {
  auto out = RunGit({"remote", "get-url", "origin"}, std::chrono::seconds(0));
  if (!out) return base::Fail(base::Errorf("failed to get remote URL: %w", out.error()));
  return std::string(base::TrimSpace(*out));
}

base::Result<RepoInfo> ParseGitURL(std::string_view text) {
  std::string host, path, scheme;
  if (text.starts_with("git@")) {
    const size_t colon = text.find(':');
    if (colon == text.npos) return base::Fail(base::Errorf("invalid SSH URL: %s", text));
    host = std::string(text.substr(4, colon - 4));
    path = std::string(text.substr(colon + 1));
    scheme = "ssh";
  } else {
    base::url::URL u = ZORV_TRY(base::url::ParseReference(text));
    path = u.path;
    if (path.starts_with('/')) path.erase(0, 1);
    host = u.HostPort();
    scheme = u.scheme;
  }

  std::string provider = host.substr(0, host.find('.'));
  provider = provider.substr(0, provider.find(':'));
  std::string lower = host;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.find(korvane::MakerDomain()) != std::string::npos) provider = "Korvane";

  if (path.ends_with(".git")) path.resize(path.size() - 4);
  if (provider == "Korvane" || provider == "localhost") {
    if (path.starts_with("code/git/")) path.erase(0, 9);
    if (path.starts_with("git/")) path.erase(0, 4);
  }

  const size_t last = path.rfind('/');
  if (last == path.npos) return base::Fail(base::Errorf("invalid repo path: %s", path));
  return RepoInfo{provider, scheme + "://" + host, path.substr(0, last), path.substr(last + 1)};
}

base::Result<RepoInfo> GetRepoInfo() {
  auto url = GetRemoteURL();
  if (!url) return base::Fail(base::Errorf("failed to get remote URL: %w", url.error()));
  auto info = ParseGitURL(*url);
  if (!info) return base::Fail(base::Errorf("failed to parse remote URL: %w", info.error()));
  return info;
}

base::Result<std::string> GetGitRoot() {
  auto out = RunGit({"rev-parse", "--show-toplevel"}, std::chrono::seconds(10));
  if (!out) return base::Fail(base::Errorf("failed to get git root: %w", out.error()));
  return std::string(base::TrimSpace(*out));
}

std::string UnquotePath(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::string(text);
  const std::string_view in = text.substr(1, text.size() - 2);
  auto octal = [&](size_t i) { return i < in.size() && in[i] >= '0' && in[i] <= '7'; };
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\' || i + 1 == in.size()) {
      out += in[i];
      continue;
    }
    const char c = in[++i];
    switch (c) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      default:
        if (c >= '0' && c <= '3' && octal(i + 1) && octal(i + 2)) {
          out += static_cast<char>((c - '0') << 6 | (in[i + 1] - '0') << 3 | (in[i + 2] - '0'));
          i += 2;
        } else {
          out += c;  // \" and \\ stand for themselves
        }
    }
  }
  return out;
}

}  // namespace internal

namespace {

// Runs git once every revision it is handed has passed the check; a refused one is reported as
// the run's failure, so callers wrap it like any other.
base::Result<std::string> RunGitWith(std::initializer_list<std::string_view> revisions,
                                     const std::vector<std::string>& args,
                                     std::chrono::seconds limit) {
  for (std::string_view rev : revisions) ZORV_CHECK(internal::CheckRevision(rev));
  return internal::RunGit(args, limit);
}

// The standard error of a git run that exited non-zero, for the debug line; nothing when it
// did not run or was killed.
std::optional<std::string> ExitStderr(const base::Error& e) {
  const auto* status = e.As<base::proc::ExitStatus>();
  if (!status || status->code <= 0) return std::nullopt;
  return status->err;
}

// The numbers of a hunk side ("12,3" or "12"); a part that cannot be read counts as 0.
std::pair<int64_t, int64_t> HunkRange(std::string_view side) {
  const size_t comma = side.find(',');
  auto num = [](std::string_view s) {
    auto n = base::ParseInt(s, 10, 64);
    return n ? *n : 0;
  };
  if (comma == side.npos) return {num(side), 1};
  return {num(side.substr(0, comma)), num(side.substr(comma + 1))};
}

}  // namespace

base::Result<std::string> internal::DiffText(std::string_view base_rev, std::string_view head_rev) {
  const std::string head = head_rev.empty() ? "HEAD" : std::string(head_rev);
  log::Debugf("Running: git diff --unified=0 %s...%s", base_rev, head);
  auto out =
      RunGitWith({base_rev, head}, {"diff", "--unified=0", std::string(base_rev) + "..." + head},
                 std::chrono::seconds(30));
  if (!out) {
    if (auto err = ExitStderr(out.error())) log::Debugf("git diff stderr: %s", *err);
    return base::Fail(base::Errorf("failed to get git diff: %w", out.error()));
  }
  return out;
}

std::string internal::DiffPrefix(std::string_view top_level,
                                 const std::vector<std::string>& hint_dirs) {
  if (top_level.empty()) return "";
  std::string prefix = file::SubDirPrefix(top_level, hint_dirs);
  if (!prefix.empty()) log::Debugf("Stripping subdirectory prefix from diff paths: %s", prefix);
  return prefix;
}

void LineSet::AddRange(uint32_t start, uint32_t count) {
  if (count == 0) return;
  const uint64_t last64 = uint64_t{start} + count - 1;
  const uint32_t last = last64 > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(last64);
  // Hunks arrive in ascending order, so the common case appends or extends the last range.
  if (ranges_.empty() || uint64_t{start} > uint64_t{ranges_.back().second} + 1) {
    ranges_.emplace_back(start, last);
    return;
  }
  if (start >= ranges_.back().first) {
    ranges_.back().second = std::max(ranges_.back().second, last);
    return;
  }
  // Out of order: merge with every range it overlaps or touches.
  auto it = std::lower_bound(ranges_.begin(), ranges_.end(), start,
                             [](const auto& r, uint32_t s) { return uint64_t{r.second} + 1 < s; });
  auto end = it;
  uint32_t lo = start, hi = last;
  while (end != ranges_.end() && uint64_t{end->first} <= uint64_t{hi} + 1) {
    lo = std::min(lo, end->first);
    hi = std::max(hi, end->second);
    ++end;
  }
  it = ranges_.erase(it, end);
  ranges_.insert(it, {lo, hi});
}

bool LineSet::Contains(uint32_t line) const {
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), line,
                             [](uint32_t l, const auto& r) { return l < r.first; });
  return it != ranges_.begin() && line <= std::prev(it)->second;
}

uint64_t LineSet::size() const {
  uint64_t n = 0;
  for (const auto& [lo, hi] : ranges_) n += uint64_t{hi} - lo + 1;
  return n;
}

std::vector<uint32_t> LineSet::Lines() const {
  std::vector<uint32_t> out;
  for (const auto& [lo, hi] : ranges_) {
    for (uint64_t l = lo; l <= hi; ++l) out.push_back(static_cast<uint32_t>(l));
  }
  return out;
}

bool RefExists(std::string_view rev) {
  return RunGitWith({rev}, {"rev-parse", "--verify", std::string(rev)}, std::chrono::seconds(5))
      .has_value();
}

std::string EnsureRefFetched(std::string_view rev) {
  if (RefExists(rev)) {
    log::Debugf("Ref %s exists locally", rev);
    return std::string(rev);
  }
  log::Debugf("Ref %s not found locally, attempting to fetch", rev);
  std::string name(rev), answer;
  if (rev.starts_with("origin/")) {
    name.erase(0, 7);
    answer = std::string(rev);
  } else {
    answer = "origin/" + std::string(rev);
  }
  log::Debugf("Running: git fetch origin %s", name);
  auto fetched = RunGitWith({name}, {"fetch", "origin", name}, std::chrono::seconds(60));
  if (fetched) {
    log::Debugf("Successfully fetched ref %s, using %s", rev, answer);
    return answer;
  }
  std::string output;
  if (const auto* status = fetched.error().As<base::proc::ExitStatus>()) output = status->err;
  log::Debugf("git fetch output: %s", output);
  log::Warnf("Failed to fetch ref %s (continuing anyway): %v", rev, fetched.error());
  return std::string(rev);
}

base::Result<std::string> GetMergeBase(std::string_view first, std::string_view second) {
  log::Debugf("Running: git merge-base %s %s", first, second);
  auto out = RunGitWith({first, second}, {"merge-base", std::string(first), std::string(second)},
                        std::chrono::seconds(30));
  if (!out) {
    if (auto err = ExitStderr(out.error())) log::Debugf("git merge-base stderr: %s", *err);
    return base::Fail(base::Errorf("failed to get merge-base: %w", out.error()));
  }
  std::string result(base::TrimSpace(*out));
  log::Debugf("GetMergeBase result: %s", result);
  return result;
}

base::Result<DiffLines> GetDiffLines(std::string_view base_rev, std::string_view head_rev,
                                     const std::vector<std::string>& hint_dirs) {
  if (base_rev.empty()) return base::Fail("baseRev is required");
  log::Debugf("GetDiffLines called with baseRev=%s, headRev=%s", base_rev, head_rev);
  if (!head_rev.empty() && head_rev == base_rev) {
    log::Debugf("baseRev and headRev are the same commit (%s), returning empty diff", base_rev);
    return DiffLines{};
  }
  const std::string text = ZORV_TRY(internal::DiffText(base_rev, head_rev));
  auto root = internal::GetGitRoot();
  return ParseDiff(text, internal::DiffPrefix(root ? *root : "", hint_dirs));
}

DiffLines ParseDiff(std::string_view diff, std::string_view prefix) {
  DiffLines lines;
  LineSet* current = nullptr;
  bool current_named = false;
  // Lines still due in the body of the hunk being read. Inside a body every line is content,
  // so an added line that itself starts with "++ " is never taken for a file header.
  int64_t body_old = 0, body_new = 0;

  size_t pos = 0;
  while (pos < diff.size()) {
    size_t nl = diff.find('\n', pos);
    if (nl == diff.npos) nl = diff.size();
    const std::string_view line = diff.substr(pos, nl - pos);
    pos = nl + 1;

    if (body_old > 0 || body_new > 0) {
      const char c = line.empty() ? '\0' : line[0];
      if (c == '-' && body_old > 0) {
        --body_old;
        continue;
      }
      if (c == '+' && body_new > 0) {
        --body_new;
        continue;
      }
      if (c == ' ') {
        --body_old;
        --body_new;
        continue;
      }
      if (c == '\\') continue;  // "\ No newline at end of file"
      body_old = body_new = 0;
    }

    if (line.starts_with("diff --git")) {
      current = nullptr;
      current_named = false;
    } else if (line.starts_with("+++")) {
      const size_t blank = line.find(' ');
      if (blank == line.npos) continue;
      std::string_view raw = line.substr(blank + 1);
      std::string path;
      if (raw.starts_with('"')) {
        path = internal::UnquotePath(raw);
      } else {
        // git ends a name holding blanks with a tab, so that the name's end is visible.
        if (raw.ends_with('\t')) raw.remove_suffix(1);
        path = std::string(raw);
      }
      if (path.starts_with("b/")) path.erase(0, 2);
      if (!prefix.empty() && path.starts_with(prefix)) path.erase(0, prefix.size());
      current_named = !path.empty();
      current = &lines[std::move(path)];
    } else if (line.starts_with("@@")) {
      std::string_view header = line.substr(2);
      header = header.substr(0, header.find("@@"));
      for (std::string_view field : base::Fields(header)) {
        if (field.starts_with('+')) {
          auto [start, count] = HunkRange(field.substr(1));
          body_new = count;
          if (current && current_named && count > 0 && start >= 0 && start <= UINT32_MAX) {
            current->AddRange(static_cast<uint32_t>(start),
                              static_cast<uint32_t>(std::min<int64_t>(count, UINT32_MAX)));
          }
        } else if (field.starts_with('-')) {
          body_old = HunkRange(field.substr(1)).second;
        }
      }
    }
  }
  return lines;
}

base::Result<std::vector<std::string>> GetGitFiles() {
  // -z: names come unquoted, each ended by a NUL, whatever bytes they hold.
  std::string out = ZORV_TRY(internal::RunGit({"ls-files", "-z"}, std::chrono::seconds(0)));
  std::vector<std::string> files;
  const std::string_view rest = out;
  size_t pos = 0;
  while (pos < rest.size()) {
    size_t end = rest.find('\0', pos);
    if (end == rest.npos) end = rest.size();
    if (end > pos) files.emplace_back(rest.substr(pos, end - pos));
    pos = end + 1;
  }
  log::Debugf("git ls-files returned %d files", files.size());
  return files;
}

}  // namespace zorv::cov::env
