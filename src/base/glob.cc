/*
 * Matches path patterns and lists the files they name. Match works chunk by chunk: ScanChunk
 * splits off a run of leading stars and the text up to the next star, MatchChunk tests one chunk
 * at the start of a string, and MatchRaw backtracks over how much each star covers. StarPattern
 * splits a pattern on "/" once in Compile, and Matches checks names element by element, recursing
 * only at "**". Glob recurses on a pattern's directory part and lists each matching directory,
 * while GlobStar runs Walk from the pattern's fixed prefix and keeps the matching paths.
 */
#include "base/glob.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/fs.h"

namespace zorv::base::fs {
namespace {

// IsBadPattern compares this text together with the kind, so this exact message identifies the
// malformed-pattern error.
constexpr const char* kBadPattern = "syntax error in pattern";

// One UTF-8 code point: (rune, length); invalid bytes give (0xFFFD, 1).
std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  // An empty input gives length 0, so a caller that removes the length never runs past the end.
  if (s.empty()) return {0xFFFD, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t n = 0;
  char32_t r = 0, min = 0;
  // The lead byte picks the sequence length and its payload bits. `min` is the smallest code point
  // that needs that length, so an overlong form such as 0xC0 0x80 (decoding to 0) is rejected
  // below.
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  if (s.size() < n) return {0xFFFD, 1};
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    // Each continuation byte adds six bits: 0xC3 0xA9 gives (0x03 << 6) | 0x29 = 0xE9.
    r = (r << 6) | (b & 0x3F);
  }
  // Surrogates and values past 0x10FFFF are rejected too. Every rejection consumes one byte, so
  // decoding resumes at the next byte.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0xFFFD, 1};
  return {r, n};
}

// One step of a pattern: whether stars came before it, the text up to the next unescaped star
// outside a class, and what follows.
struct Chunk {
  bool star;
  std::string_view chunk;
  std::string_view rest;
};

Chunk ScanChunk(std::string_view pattern) {
  bool star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool inrange = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const char c = pattern[i];
    // An escaped character, even a star or bracket, stays inside the chunk. A trailing backslash
    // is left in the chunk for MatchChunk to reject.
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      inrange = true;
    } else if (c == ']') {
      inrange = false;
    } else if (c == '*' && !inrange) {
      break;
    }
  }
  return {star, pattern.substr(0, i), pattern.substr(i)};
}

// A class member, escapes resolved; false for a malformed one.
bool GetEsc(std::string_view& chunk, char32_t& r) {
  // A member may not start with an unescaped '-' or ']'; such a class is malformed.
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  const auto [rune, n] = DecodeRune(chunk);
  r = rune;
  const bool bad = rune == 0xFFFD && n == 1;
  chunk.remove_prefix(n);
  // Something must follow the member, since the class still needs its closing ']'. An invalid
  // UTF-8 byte also makes the class malformed.
  return !bad && !chunk.empty();
}

enum class ChunkResult { match, nomatch, bad };

// Matches `chunk` at the start of `s`; on a match `s` is left at the rest. The chunk is read to
// its end even after a mismatch, so a malformed chunk is always reported.
ChunkResult MatchChunk(std::string_view chunk, std::string_view& s) {
  bool failed = false;
  while (!chunk.empty()) {
    // Once the name runs out, the rest of the chunk is still parsed, only for its syntax.
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        // With failed set, r stays 0 and nothing is consumed; the class is read only to check it.
        if (!failed) {
          const auto [rune, n] = DecodeRune(s);
          r = rune;
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        while (true) {
          // ']' closes the class only after at least one range, so "[]a]" is malformed rather than
          // an empty class.
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo = 0, hi = 0;
          if (!GetEsc(chunk, lo)) return ChunkResult::bad;
          hi = lo;
          // GetEsc returned true, so the chunk is not empty here.
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!GetEsc(chunk, hi)) return ChunkResult::bad;
          }
          // Ranges are inclusive code points: "[a-c]" matches 'b' because 'a' <= 'b' <= 'c'.
          if (lo <= r && r <= hi) match = true;
          ++nrange;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          // '?' takes one whole UTF-8 character, but never a slash.
          if (s[0] == '/') failed = true;
          s.remove_prefix(DecodeRune(s).second);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return ChunkResult::bad;
        [[fallthrough]];
      default:
        if (!failed) {
          // Literal text compares byte by byte, so a multi-byte character matches when all of its
          // bytes do.
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  return failed ? ChunkResult::nomatch : ChunkResult::match;
}

// Match without building an Error: 1 match, 0 no match, -1 malformed.
int MatchRaw(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    Chunk c = ScanChunk(pattern);
    pattern = c.rest;
    // A trailing bare star matches whatever is left, as long as it holds no slash.
    if (c.star && c.chunk.empty()) return name.find('/') == std::string_view::npos ? 1 : 0;
    std::string_view t = name;
    const ChunkResult r = MatchChunk(c.chunk, t);
    // A match at the current position is accepted unless this is the last chunk and text is left
    // over; in that case a star may still shift the chunk further along.
    if (r == ChunkResult::match && (t.empty() || !pattern.empty())) {
      name = t;
      continue;
    }
    if (r == ChunkResult::bad) return -1;
    bool found = false;
    if (c.star) {
      // The star covers bytes 0..i (never a slash), and the chunk is tried after them. Example:
      // "*.go" on "a.go" fails at offset 0, then matches with i = 0, which leaves an empty name
      // and the answer 1.
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        std::string_view t2 = name.substr(i + 1);
        const ChunkResult r2 = MatchChunk(c.chunk, t2);
        if (r2 == ChunkResult::match) {
          // The last chunk must end the name, so a match that leaves text over keeps the search
          // going.
          if (pattern.empty() && !t2.empty()) continue;
          name = t2;
          found = true;
          break;
        }
        if (r2 == ChunkResult::bad) return -1;
      }
    }
    if (found) continue;
    // Before answering "no", make sure the rest of the pattern is well formed.
    while (!pattern.empty()) {
      Chunk c2 = ScanChunk(pattern);
      pattern = c2.rest;
      std::string_view empty;
      if (MatchChunk(c2.chunk, empty) == ChunkResult::bad) return -1;
    }
    return 0;
  }
  return name.empty() ? 1 : 0;
}

// Every slash splits, so empty elements survive: "a//b" gives {"a", "", "b"}, "/x" gives {"",
// "x"}, and "" gives {""}.
std::vector<std::string_view> SplitSlash(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t slash = s.find('/', start);
    parts.push_back(s.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// DT_UNKNOWN maps to other here; ReadDir then refines it with lstat.
EntryType TypeOf(unsigned char d_type) {
  switch (d_type) {
    case DT_REG:
      return EntryType::file;
    case DT_DIR:
      return EntryType::dir;
    case DT_LNK:
      return EntryType::symlink;
    default:
      return EntryType::other;
  }
}

EntryType TypeOfMode(mode_t m) {
  if (S_ISREG(m)) return EntryType::file;
  if (S_ISDIR(m)) return EntryType::dir;
  if (S_ISLNK(m)) return EntryType::symlink;
  return EntryType::other;
}

// Walks the directory `path` (already visited); false when the walk is to stop.
bool WalkDir(std::string& path, int depth, const std::function<WalkAction(const WalkEntry&)>& visit,
             const WalkErrorFunc& on_error) {
  auto entries = ReadDir(path);
  // A failed listing goes to on_error. Only a stop answer ends the walk; without on_error the
  // directory is skipped silently.
  if (!entries) return !on_error || on_error(path, entries.error()) != WalkAction::stop;
  // `path` is one buffer for the whole walk: each name is appended and later cut back to base_len.
  // So the path a WalkEntry refers to changes after visit returns.
  const size_t base_len = path.size();
  for (auto& [name, type] : *entries) {
    // No second slash is added after a root that already ends in one, such as "/".
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    const WalkAction a = visit(WalkEntry{path, name, type, depth + 1});
    bool go_on = a != WalkAction::stop;
    // Only entries typed dir are entered. A symbolic link to a directory has type symlink and is
    // not followed.
    if (go_on && a != WalkAction::skip_dir && type == EntryType::dir) {
      go_on = WalkDir(path, depth + 1, visit, on_error);
    }
    // The path is restored even on stop, so each level up the recursion sees its own path again.
    path.resize(base_len);
    if (!go_on) return false;
  }
  return true;
}

}  // namespace

Error ErrBadPattern() { return Error(kBadPattern, ErrorKind::invalid); }

bool IsBadPattern(const Error& e) {
  // Follows the cause chain, so a wrapped pattern error is still recognized; kind and message must
  // both agree.
  for (const Error* x = &e; x; x = x->cause()) {
    if (x->own_kind() == ErrorKind::invalid && x->message() == kBadPattern) return true;
  }
  return false;
}

Result<bool> Match(std::string_view pattern, std::string_view name) {
  const int r = MatchRaw(pattern, name);
  if (r < 0) return Fail(ErrBadPattern());
  return r == 1;
}

bool HasMeta(std::string_view path) { return path.find_first_of("*?[\\") != std::string::npos; }

Result<StarPattern> StarPattern::Compile(std::string_view pattern) {
  StarPattern p;
  p.text_ = std::string(pattern);
  // The first element SplitSlash gives for an absolute pattern is "", and it matches the empty
  // first element of an absolute name.
  p.absolute_ = !pattern.empty() && pattern[0] == '/';
  bool fixed = true;
  for (std::string_view part : SplitSlash(pattern)) {
    Elem e;
    e.text = std::string(part);
    e.any = part == "**";
    e.meta = HasMeta(part);
    // An element made of one star and a meta-free literal gets a fast form, so "*.cc" becomes
    // suffix ".cc". A lone "*" stays general.
    if (e.meta && !e.any && part.size() > 1) {
      if (part[0] == '*' && !HasMeta(part.substr(1))) {
        e.form = Elem::Form::suffix;
        e.literal = std::string(part.substr(1));
      } else if (part.back() == '*' && !HasMeta(part.substr(0, part.size() - 1))) {
        e.form = Elem::Form::prefix;
        e.literal = std::string(part.substr(0, part.size() - 1));
      }
    }
    // Matching against "" reads the whole element, so a malformed element is caught here rather
    // than at match time.
    if (!e.any && e.meta && MatchRaw(part, "") < 0) return Fail(ErrBadPattern());
    if (fixed && e.meta) fixed = false;
    if (fixed) {
      if (!p.prefix_.empty() || (p.absolute_ && p.elems_.size() == 1)) p.prefix_ += '/';
      p.prefix_ += e.text;
    }
    p.elems_.push_back(std::move(e));
  }
  if (p.absolute_ && p.prefix_.empty()) p.prefix_ = "/";
  // A pattern made only of fixed elements keeps no prefix of its own: it is the whole path.
  return p;
}

bool StarPattern::Elem::MatchesElem(std::string_view part) const {
  switch (form) {
    case Form::suffix:
      return part.ends_with(literal) && part.find('/') == std::string_view::npos;
    case Form::prefix:
      return part.starts_with(literal) && part.find('/') == std::string_view::npos;
    case Form::general:
      break;
  }
  return meta ? MatchRaw(text, part) == 1 : text == part;
}

bool StarPattern::MatchFrom(size_t pi, const std::vector<std::string_view>& parts,
                            size_t ni) const {
  while (pi < elems_.size()) {
    const Elem& e = elems_[pi];
    if (e.any) {
      // Collapse repeated "**" and try every split point.
      while (pi + 1 < elems_.size() && elems_[pi + 1].any) ++pi;
      // A trailing "**" accepts whatever remains, including nothing.
      if (pi + 1 == elems_.size()) return true;
      for (size_t k = ni; k <= parts.size(); ++k) {
        if (MatchFrom(pi + 1, parts, k)) return true;
      }
      return false;
    }
    if (ni >= parts.size()) return false;
    if (!e.MatchesElem(parts[ni])) return false;
    ++pi;
    ++ni;
  }
  return ni == parts.size();
}

bool StarPattern::Matches(std::string_view name) const {
  // "**/x" is by far the most common form: only the last element can decide it.
  if (elems_.size() == 2 && elems_[0].any && !elems_[1].any) {
    const size_t slash = name.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    // The leading "**" may cover any number of elements, so the name matches exactly when its last
    // element does.
    return elems_[1].MatchesElem(last);
  }
  return MatchFrom(0, SplitSlash(name), 0);
}

Result<bool> MatchStar(std::string_view pattern, std::string_view name) {
  const StarPattern p = ZORV_TRY(StarPattern::Compile(pattern));
  return p.Matches(name);
}

std::vector<std::string> ExpandBraces(std::string_view pattern) {
  // Find the first top-level "{" that has a matching "}".
  size_t open = std::string_view::npos, close = std::string_view::npos;
  std::vector<size_t> commas;
  // The scan stops at the first '{' whose '}' is found. An unclosed '{' is passed over, and the
  // search resumes after it.
  for (size_t i = 0; i < pattern.size() && close == std::string_view::npos; ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      // An escaped character is skipped, so "\\{" never opens a group. The backslash stays in the
      // output for the matcher.
      ++i;
      continue;
    }
    if (c != '{') continue;
    int depth = 0;
    std::vector<size_t> found;
    for (size_t j = i; j < pattern.size(); ++j) {
      const char d = pattern[j];
      if (d == '\\') {
        ++j;
      } else if (d == '{') {
        ++depth;
      } else if (d == '}') {
        if (--depth == 0) {
          open = i, close = j, commas = std::move(found);
          break;
        }
      } else if (d == ',' && depth == 1) {
        found.push_back(j);
      }
    }
  }
  if (close == std::string_view::npos) return {std::string(pattern)};
  const std::string_view head = pattern.substr(0, open);
  const std::string_view tail = pattern.substr(close + 1);
  std::vector<std::string> out;
  size_t start = open + 1;
  // The closing brace ends the last alternative. "{a,b}.{h,cc}" gives "a.{h,cc}" and "b.{h,cc}",
  // which the recursion expands to "a.h", "a.cc", "b.h" and "b.cc". "x{}y" gives "xy".
  commas.push_back(close);
  for (size_t end : commas) {
    std::string alt(head);
    alt += pattern.substr(start, end - start);
    alt += tail;
    for (auto& x : ExpandBraces(alt)) out.push_back(std::move(x));
    start = end + 1;
  }
  return out;
}

Result<bool> MatchExtended(std::string_view pattern, std::string_view name) {
  for (const auto& alt : ExpandBraces(pattern)) {
    // The first matching alternative answers true, so the ones after it are not checked for
    // syntax. A malformed alternative reached before a match fails the whole call.
    if (ZORV_TRY(MatchStar(alt, name))) return true;
  }
  return false;
}

namespace {

void GlobIn(const std::string& dir, std::string_view pattern, std::vector<std::string>& out) {
  struct stat st {};
  // stat follows links, so a link to a directory is listed. Anything unreadable adds nothing.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    // Join cleans its result, so names found in "." come back without "./" in front.
    if (MatchRaw(pattern, n) == 1) out.push_back(Join({dir, n}));
  }
}

bool Lexists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

Result<std::vector<std::string>> Glob(std::string_view pattern) {
  // The whole pattern is checked once, up front: matching against "" still parses every chunk.
  if (MatchRaw(pattern, "") < 0) return Fail(ErrBadPattern());
  const std::string pat(pattern);
  if (!HasMeta(pattern)) {
    // lstat is used, so a dangling link still counts as existing.
    if (!Lexists(pat)) return std::vector<std::string>{};
    return std::vector<std::string>{pat};
  }
  const size_t slash = pattern.rfind('/');
  std::string dir = slash == std::string_view::npos ? "" : pat.substr(0, slash + 1);
  const std::string_view file =
      slash == std::string_view::npos ? pattern : pattern.substr(slash + 1);
  if (dir.empty()) {
    dir = ".";
  } else if (dir != "/") {
    dir.pop_back();
  }
  std::vector<std::string> out;
  if (!HasMeta(dir)) {
    GlobIn(dir, file, out);
    return out;
  }
  // A recursion on a dir equal to the pattern would never shrink, so it is refused as malformed.
  if (dir == pat) return Fail(ErrBadPattern());
  // A dir with meta characters is globbed first, and each match is then listed against the file
  // part.
  for (const auto& d : ZORV_TRY(Glob(dir))) GlobIn(d, file, out);
  return out;
}

Result<std::vector<DirEntry>> ReadDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    const int err = errno;
    // The original reads a directory through an opened file, so a plain file fails when it is
    // read, not when it is opened.
    if (err == ENOTDIR) return Fail(SysError("readdirent", dir, err));
    return Fail(SysError("open", dir, err));
  }
  std::vector<DirEntry> entries;
  while (dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    entries.push_back(DirEntry{std::string(n), TypeOf(e->d_type)});
    // Some file systems leave d_type unknown; lstat supplies the type, and if lstat fails the type
    // stays other.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      const std::string full = dir + "/" + entries.back().name;
      if (::lstat(full.c_str(), &st) == 0) entries.back().type = TypeOfMode(st.st_mode);
    }
  }
  ::closedir(d);
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Result<void> Walk(const std::string& root, const std::function<WalkAction(const WalkEntry&)>& visit,
                  const WalkErrorFunc& on_error) {
  struct stat st {};
  // lstat is used, so a root that is a symbolic link is visited as a link and not entered.
  if (::lstat(root.c_str(), &st) != 0) return Fail(SysError("lstat", root, errno));
  std::string path = root;
  const EntryType type = TypeOfMode(st.st_mode);
  const WalkAction a = visit(WalkEntry{path, Base(root), type, 0});
  // Only next enters the root. Walk's result reports only whether the root could be examined, so
  // WalkDir's stop answer is not passed on.
  if (a == WalkAction::next && type == EntryType::dir) WalkDir(path, 0, visit, on_error);
  return {};
}

Result<std::vector<std::string>> GlobStar(std::string_view pattern) {
  const StarPattern p = ZORV_TRY(StarPattern::Compile(pattern));
  std::vector<std::string> out;
  const std::string pat(pattern);
  if (!HasMeta(pattern)) {
    if (Lexists(pat)) out.push_back(pat);
    return out;
  }
  const std::string root = p.FixedPrefix().empty() ? "." : p.FixedPrefix();
  const bool dot_root = p.FixedPrefix().empty();
  auto walked = Walk(root, [&](const WalkEntry& e) {
    // Below ".", paths are matched (and returned) without the "./" the walk puts in front.
    std::string_view path = e.path;
    if (dot_root) {
      // The "." root is never a result. Its children arrive as "./name", and the first two bytes
      // are dropped.
      if (e.depth == 0) return WalkAction::next;
      path.remove_prefix(2);
    }
    if (p.Matches(path)) out.emplace_back(path);
    return WalkAction::next;
  });
  (void)walked;  // a missing root gives no matches
  return out;
}

}  // namespace zorv::base::fs
