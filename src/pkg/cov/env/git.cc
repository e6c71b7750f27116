#include <algorithm>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <optional>

#include "base/ctx.h"
#include "base/fmt.h"
#include "base/parse.h"
#include "base/proc.h"
#include "base/scope.h"
#include "base/strings.h"
#include "base/url.h"
#include "pkg/cov/env/git.h"
#include "pkg/cov/env/git_internal.h"
#include "pkg/cov/file/file.h"
#include "pkg/korvane/korvane.h"
#include "pkg/log/log.h"

namespace zorv::cov::env {
namespace internal {
namespace {

base::proc::Options GitCommand(const std::vector<std::string>& args) {
  base::proc::Options o;
  o.argv.reserve(args.size() + 1);
  // "git" is looked up in the absolute PATH entries only, so a git committed in the
  // workspace never runs.
  o.argv.push_back("git");
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  return o;
}

}  // namespace

base::Result<std::string> RunGit(const std::vector<std::string>& args, std::chrono::seconds limit) {
  const base::proc::Options o = GitCommand(args);
  if (limit.count() == 0) return base::proc::Output(base::Context::Background(), o);
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), limit);
  auto out = base::proc::Output(ctx, o);
  cancel();
  return out;
}

base::Result<void> StreamGit(const std::vector<std::string>& args, std::chrono::seconds limit,
                             const std::function<void(std::string_view)>& sink) {
  base::proc::Options o = GitCommand(args);
  o.on_out = sink;
  auto [ctx, cancel] = limit.count() == 0
                           ? base::Context::WithCancel(base::Context::Background())
                           : base::Context::WithTimeout(base::Context::Background(), limit);
  const base::Defer cancelled([&cancel = cancel] { cancel(); });
  // Past the limit git is killed; its standard error comes with the exit error.
  base::proc::Completed done = ZORV_TRY(base::proc::Run(ctx, o));
  if (auto e = done.ExitError()) return base::Fail(*e);
  return {};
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

base::Result<RepoInfo> GetRepoInfo() { return RepoInfoOf(GetRemoteURL()); }

base::Result<RepoInfo> RepoInfoOf(const base::Result<std::string>& url) {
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
  auto num = [](std::string_view s) -> int64_t {
    // Plain digits, as git writes them, are read here; anything else the general way.
    if (!s.empty() && s.size() <= 18 &&
        std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      int64_t n = 0;
      for (char c : s) n = n * 10 + (c - '0');
      return n;
    }
    auto n = base::ParseInt(s, 10, 64);
    return n ? *n : 0;
  };
  if (comma == side.npos) return {num(side), 1};
  return {num(side.substr(0, comma)), num(side.substr(comma + 1))};
}

// Hands each `sep`-ended record of a stream that arrives in blocks to `each`: records inside a
// block as views into it, only one that spans blocks copied. The last record may lack `sep`.
template <class F>
class Records {
 public:
  Records(char sep, F each) : sep_(sep), each_(std::move(each)) {}

  void Feed(std::string_view block) {
    size_t start = 0;
    if (!carry_.empty()) {
      const size_t end = block.find(sep_);
      if (end == block.npos) {
        carry_.append(block);
        return;
      }
      carry_.append(block.substr(0, end));
      each_(carry_);
      carry_.clear();
      start = end + 1;
    }
    const char* const data = block.data();
    while (start < block.size()) {
      const void* found = std::memchr(data + start, sep_, block.size() - start);
      if (!found) break;
      const auto end = static_cast<size_t>(static_cast<const char*>(found) - data);
      each_(std::string_view(data + start, end - start));
      start = end + 1;
    }
    carry_.append(block.substr(start));
  }

  void Finish() {
    if (!carry_.empty()) each_(carry_);
    carry_.clear();
  }

 private:
  char sep_;
  F each_;
  std::string carry_;
};

// The blank-separated fields of a hunk header, handed to `each` without a list; text that is not
// plain ASCII goes the general way, which knows every Unicode space.
template <class F>
void ForEachField(std::string_view text, F&& each) {
  if (std::any_of(text.begin(), text.end(), [](char c) { return (c & 0x80) != 0; })) {
    for (std::string_view field : base::Fields(text)) each(field);
    return;
  }
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    if (i > start) each(text.substr(start, i - start));
  }
}

// Reads `git diff --unified=0` output line by line, paths as the diff names them.
class DiffParser {
 public:
  void Line(std::string_view line) {
    if (body_old_ > 0 || body_new_ > 0) {
      // Inside a hunk's body every line is content, so an added line that itself starts with
      // "++ " is never taken for a file header.
      const char c = line.empty() ? '\0' : line[0];
      if (c == '-' && body_old_ > 0) {
        --body_old_;
        return;
      }
      if (c == '+' && body_new_ > 0) {
        --body_new_;
        return;
      }
      if (c == ' ') {
        --body_old_;
        --body_new_;
        return;
      }
      if (c == '\\') return;  // "\ No newline at end of file"
      body_old_ = body_new_ = 0;
    }

    if (line.starts_with("diff --git")) {
      current_ = nullptr;
      current_named_ = false;
    } else if (line.starts_with("+++")) {
      const size_t blank = line.find(' ');
      if (blank == line.npos) return;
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
      current_named_ = !path.empty();
      auto [it, added] = diff_.lines.try_emplace(std::move(path));
      if (added) diff_.order.push_back(&it->first);
      current_ = &it->second;
    } else if (line.starts_with("@@")) {
      std::string_view header = line.substr(2);
      header = header.substr(0, header.find("@@"));
      ForEachField(header, [this](std::string_view field) {
        if (field.starts_with('+')) {
          auto [start, count] = HunkRange(field.substr(1));
          body_new_ = count;
          if (current_ && current_named_ && count > 0 && start >= 0 && start <= UINT32_MAX) {
            current_->AddRange(static_cast<uint32_t>(start),
                               static_cast<uint32_t>(std::min<int64_t>(count, UINT32_MAX)));
          }
        } else if (field.starts_with('-')) {
          body_old_ = HunkRange(field.substr(1)).second;
        }
      });
    }
  }

  internal::RawDiff Take() { return std::move(diff_); }

 private:
  internal::RawDiff diff_;
  LineSet* current_ = nullptr;
  bool current_named_ = false;
  // Lines still due in the body of the hunk being read.
  int64_t body_old_ = 0, body_new_ = 0;
};

}  // namespace

base::Result<internal::RawDiff> internal::DiffOf(std::string_view base_rev,
                                                 std::string_view head_rev) {
  const std::string head = head_rev.empty() ? "HEAD" : std::string(head_rev);
  log::Debugf("Running: git diff --unified=0 %s...%s", base_rev, head);
  DiffParser parser;
  Records records('\n', [&parser](std::string_view line) { parser.Line(line); });
  base::Result<void> ran = [&]() -> base::Result<void> {
    for (std::string_view rev : {base_rev, std::string_view(head)}) {
      ZORV_CHECK(internal::CheckRevision(rev));
    }
    return StreamGit({"diff", "--unified=0", std::string(base_rev) + "..." + head},
                     std::chrono::seconds(30),
                     [&records](std::string_view block) { records.Feed(block); });
  }();
  if (!ran) {
    if (auto err = ExitStderr(ran.error())) log::Debugf("git diff stderr: %s", *err);
    return base::Fail(base::Errorf("failed to get git diff: %w", ran.error()));
  }
  records.Finish();
  return parser.Take();
}

DiffLines internal::WithPrefix(const RawDiff& raw, std::string_view prefix) {
  // The files are entered in the order the diff named them, so the map is the one a parse
  // with the prefix would have built.
  DiffLines lines;
  for (const std::string* path : raw.order) {
    std::string_view name = *path;
    if (!prefix.empty() && name.starts_with(prefix)) name.remove_prefix(prefix.size());
    LineSet& set = lines[std::string(name)];
    // A path that is all prefix names no file, and its hunks count for none.
    if (!name.empty()) set.Merge(raw.lines.at(*path));
  }
  return lines;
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

void LineSet::Merge(const LineSet& other) {
  if (ranges_.empty()) {
    ranges_ = other.ranges_;
    return;
  }
  // Two calls per range: a count of hi - lo + 1 does not fit 32 bits for the whole range.
  for (const auto& [lo, hi] : other.ranges_) {
    AddRange(lo, hi - lo);
    AddRange(hi, 1);
  }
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
  return EnsureRefFetched(rev, [](std::string_view r) { return RefExists(r); });
}

std::string EnsureRefFetched(std::string_view rev,
                             const std::function<bool(std::string_view)>& exists) {
  if (exists(rev)) {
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

namespace {

// A branch or tag name, or an object name: nothing that rev-parse would read as several
// revisions, as a range or as a path inside one.
bool IsPlainName(std::string_view s) {
  if (s.empty() || s.starts_with('-') || s.find("..") != s.npos) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '/' || c == '_' || c == '-' ||
           c == '.';
  });
}

// A full object name as rev-parse prints it, SHA-1 or SHA-256.
bool IsObjectName(std::string_view s) {
  return (s.size() == 40 || s.size() == 64) && std::all_of(s.begin(), s.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

}  // namespace

void RevParseAhead::AskHead() {
  std::call_once(head_once_, [this] {
    // The base goes with the others when it is a plain name, which rev-parse resolves as
    // --verify would; forms that name several revisions or none go alone.
    const bool with_base = IsPlainName(base_);
    std::vector<std::string> args = {"rev-parse", "--show-toplevel", "HEAD"};
    if (with_base) args.push_back(base_);
    args.insert(args.end(), {"--abbrev-ref", "HEAD"});
    // The limit of the shortest of the runs it stands for.
    auto out = internal::RunGit(args, std::chrono::seconds(3));
    if (!out) return;
    // One line per question, or the answers cannot be told apart: a top level whose name holds
    // a line break, say.
    std::string_view text = *out;
    if (!text.ends_with('\n')) return;
    text.remove_suffix(1);
    const std::vector<std::string_view> lines = base::Split(text, '\n');
    if (lines.size() != (with_base ? 4u : 3u)) return;
    const std::string_view commit = base::TrimSpace(lines[1]);
    if (!IsObjectName(commit)) return;
    if (with_base && !IsObjectName(base::TrimSpace(lines[2]))) return;
    top_level_.emplace(base::TrimSpace(lines[0]));
    commit_.emplace(commit);
    branch_.emplace(base::TrimSpace(lines.back()));
    base_exists_ = with_base;
  });
}

const std::optional<std::string>& RevParseAhead::TopLevel() {
  AskHead();
  return top_level_;
}

const std::optional<std::string>& RevParseAhead::Commit() {
  AskHead();
  return commit_;
}

const std::optional<std::string>& RevParseAhead::Branch() {
  AskHead();
  return branch_;
}

bool RevParseAhead::RefExists(std::string_view rev) {
  if (base_.empty() || rev != base_) return env::RefExists(rev);
  AskHead();
  if (base_exists_) return true;
  // The joint run did not tell: the base's own question, once.
  std::call_once(base_once_, [this] { base_alone_ = env::RefExists(base_); });
  return base_alone_;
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
  const internal::RawDiff raw = ZORV_TRY(internal::DiffOf(base_rev, head_rev));
  auto root = internal::GetGitRoot();
  return internal::WithPrefix(raw, internal::DiffPrefix(root ? *root : "", hint_dirs));
}

DiffLines ParseDiff(std::string_view diff, std::string_view prefix) {
  DiffParser parser;
  Records records('\n', [&parser](std::string_view line) { parser.Line(line); });
  records.Feed(diff);
  records.Finish();
  return internal::WithPrefix(parser.Take(), prefix);
}

namespace {

// `git ls-files -z`: names come unquoted, each ended by a NUL, whatever bytes they hold. Each
// name goes to `each` while git lists them; answers how many there were.
base::Result<size_t> ListFiles(const std::function<void(std::string_view)>& each) {
  size_t count = 0;
  Records records('\0', [&](std::string_view name) {
    if (name.empty()) return;
    ++count;
    each(name);
  });
  ZORV_CHECK(internal::StreamGit({"ls-files", "-z"}, std::chrono::seconds(0),
                                 [&records](std::string_view block) { records.Feed(block); }));
  records.Finish();
  log::Debugf("git ls-files returned %d files", count);
  return count;
}

}  // namespace

base::Result<std::vector<std::string>> GetGitFiles() {
  std::vector<std::string> files;
  ZORV_CHECK(ListFiles([&files](std::string_view name) { files.emplace_back(name); }));
  return files;
}

base::Result<Tree> GetGitTree() {
  base::Result<size_t> listed = 0;
  Tree tree = Tree::Build(
      [&listed](const std::function<void(std::string_view)>& add) { listed = ListFiles(add); });
  if (!listed) return base::Fail(listed.error());
  return tree;
}

}  // namespace zorv::cov::env
