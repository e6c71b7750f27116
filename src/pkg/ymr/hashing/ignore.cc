/*
 * Reads ignore rules from a root's ".korvane" files and from given lines, then decides for each
 * key of a symbol hash map whether it is left out. Each line becomes an IgnorePattern, appended in
 * load order: files sorted by name first, then any lines a caller adds. A key is split into path,
 * symbol and kind. Every rule is tried against the path and symbol, and the last one that matches
 * decides. Matching picks a method by the pattern's form: anchored, containing "**", without "/",
 * or a plain glob of the whole path.
 */
#include "pkg/ymr/hashing/ignore.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/glob.h"
#include "base/strings.h"

namespace zorv::ymr::hashing {
namespace {

// The longest rule line, line end excluded.
constexpr size_t kMaxLine = 65535;

// A malformed glob is no error while matching: the rule simply never matches.
bool Glob(std::string_view pattern, std::string_view text) {
  auto r = base::fs::Match(pattern, text);
  return r && *r;
}

// The path and each tail of it that starts after a "/": "a/b/c", "b/c", "c".
std::vector<std::string_view> SegmentSuffixes(std::string_view path) {
  std::vector<std::string_view> out{path};
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '/') out.push_back(path.substr(i + 1));
  }
  return out;
}

bool MatchGlobstar(std::string_view pattern, std::string_view path) {
  const size_t first = pattern.find("**");
  if (pattern.find("**", first + 2) != std::string_view::npos) return Glob(pattern, path);
  std::string_view prefix = pattern.substr(0, first);
  std::string_view suffix = pattern.substr(first + 2);
  if (prefix.ends_with('/')) prefix.remove_suffix(1);
  if (suffix.starts_with('/')) suffix.remove_prefix(1);
  // The prefix is plain text, not a glob: "src/**" also takes "srcgen/A.java".
  if (!prefix.empty() && !path.starts_with(prefix)) return false;
  if (suffix.empty()) return true;
  std::string_view rest = path;
  if (!prefix.empty()) {
    // A path that is no longer than the prefix leaves nothing for the non-empty suffix to match.
    if (path.size() <= prefix.size()) return false;
    rest = path.substr(prefix.size());
    if (rest.starts_with('/')) rest.remove_prefix(1);
  }
  for (std::string_view tail : SegmentSuffixes(rest)) {
    if (Glob(suffix, tail)) return true;
  }
  return false;
}

}  // namespace

namespace internal {

// Example: "a/B.java@run:method" gives path "a/B.java", symbol "run", kind "method".
// "a/B.java:file" gives path "a/B.java" with no symbol. Only the last ":" splits, so earlier
// colons stay in the path.
SymbolKey ParseSymbolString(std::string_view key) {
  const size_t colon = key.rfind(':');
  if (colon == std::string_view::npos) return {key, {}, {}};
  const std::string_view kind = key.substr(colon + 1);
  const std::string_view head = key.substr(0, colon);
  if (kind == "method" || kind == "constructor") {
    if (const size_t at = head.rfind('@'); at != std::string_view::npos) {
      return {head.substr(0, at), head.substr(at + 1), kind};
    }
  }
  return {head, {}, kind};
}

bool MatchPattern(const IgnorePattern& rule, std::string_view path, std::string_view symbol) {
  // File and rest keys have no symbol, so a rule narrowed by "@name" never matches them.
  if (!rule.SymbolName.empty() && rule.SymbolName != symbol) return false;
  const std::string_view pattern = rule.Pattern;
  if (pattern.starts_with('/')) return Glob(pattern.substr(1), path);
  if (pattern.find("**") != std::string_view::npos) return MatchGlobstar(pattern, path);
  if (pattern.find('/') == std::string_view::npos) {
    // Any trailing run of segments, or any single segment: "*.java" and "test" reach every
    // directory.
    for (std::string_view tail : SegmentSuffixes(path)) {
      if (Glob(pattern, tail)) return true;
      // The tail's first segment alone is also tried. Example: for "test" on "a/test/B.java", the
      // tail "test/B.java" has first segment "test", which matches.
      if (Glob(pattern, tail.substr(0, tail.find('/')))) return true;
    }
    return false;
  }
  return Glob(pattern, path);
}

}  // namespace internal

void IgnoreParser::LoadPatternsFromLines(const std::vector<std::string>& lines) {
  for (const std::string& raw : lines) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.starts_with('#')) continue;
    IgnorePattern p;
    if (line.starts_with('!')) {
      p.Negate = true;
      line.remove_prefix(1);  // a blank after "!" stays part of the pattern
    }
    std::string_view pattern = line;
    // Any "@" splits, even one with nothing after it. "*.java@" gives an empty SymbolName, which
    // then narrows nothing.
    if (const size_t at = line.rfind('@'); at != std::string_view::npos) {
      pattern = base::TrimSpace(line.substr(0, at));
      p.SymbolName = std::string(base::TrimSpace(line.substr(at + 1)));
    }
    if (pattern.ends_with('/')) {
      pattern.remove_suffix(1);
      p.Directory = true;
    }
    p.Pattern = std::string(pattern);
    patterns_.push_back(std::move(p));
  }
}

void IgnoreParser::LoadIgnoreFromStrings(const std::vector<std::string>& lines) {
  LoadPatternsFromLines(lines);
}

base::Result<void> IgnoreParser::LoadIgnoreFile(const std::string& path) {
  const std::string text = ZORV_TRY(base::fs::ReadFile(path));
  std::vector<std::string> lines;
  size_t start = 0, number = 0;
  // A final line without a line feed still counts, and a trailing line feed adds no empty line.
  // Lines are gathered before any is parsed, so a long line stops the file before it adds any
  // rules.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    ++number;
    // The limit counts a carriage return before the line feed.
    if (end - start > kMaxLine) {
      return base::Fail(
          base::Sprintf("read %s: line %d is longer than %d bytes", path, number, kMaxLine));
    }
    std::string line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  LoadPatternsFromLines(lines);
  return {};
}

base::Result<void> IgnoreParser::LoadIgnoreFiles(std::string_view root) {
  // The directory is listed, not globbed: meta characters in the root stay plain text.
  const std::string dir = std::string(root) + "/.korvane";
  std::vector<std::string> names;
  std::error_code ec;
  // An error opening or advancing the directory just ends the listing, so a missing directory
  // gives no names.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (Glob("*.qvd-ignore", name)) names.push_back(std::move(name));
  }
  // Sorting makes rule order, and so which rule decides, independent of the directory's listing
  // order.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) ZORV_CHECK(LoadIgnoreFile(dir + "/" + name));
  return {};
}

bool IgnoreParser::ShouldIgnore(std::string_view key) const {
  const internal::SymbolKey k = internal::ParseSymbolString(key);
  bool ignore = false;
  for (const IgnorePattern& rule : patterns_) {
    // A later match overrides an earlier one. With "*.java" then "!Keep.java", a key for Keep.java
    // is kept.
    if (internal::MatchPattern(rule, k.path, k.symbol)) ignore = !rule.Negate;
  }
  return ignore;
}

SymbolHashMap IgnoreParser::FilterHashes(const SymbolHashMap& hashes) const {
  SymbolHashMap kept;
  for (const auto& [key, hash] : hashes) {
    // The input is walked in key order, so each insert goes at the end of the new map.
    if (!ShouldIgnore(key)) kept.emplace_hint(kept.end(), key, hash);
  }
  return kept;
}

SymbolHashMap IgnoreParser::FilterHashes(const SymbolHashMap* hashes) const {
  return hashes ? FilterHashes(*hashes) : SymbolHashMap{};
}

}  // namespace zorv::ymr::hashing
