// The program's one glob matcher and the directory walks built on it: the plain matcher of the
// system's original path package ("*", "?", classes, escapes; never across "/"), an extended
// matcher where a whole "**" element spans any number of elements, brace expansion, and the
// file-system lookups that use them. Walks are sorted and never follow symbolic links, so their
// results are the same on every machine.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zorv::base::fs {

// The error of a malformed pattern: "syntax error in pattern" (kind invalid).
Error ErrBadPattern();
// True when `e` is (or wraps) the malformed-pattern error.
bool IsBadPattern(const Error& e);

// Whether `name` matches the whole `pattern`: "*" any run of non-"/" bytes, "?" one non-"/"
// character, "[a-z]" / "[^a-z]" classes, "\\x" the literal x. A malformed pattern is an
// ErrBadPattern error (also when the malformed part comes after a mismatch).
Result<bool> Match(std::string_view pattern, std::string_view name);

// True when the text holds any of the characters that make it a pattern: * ? [ \ .
bool HasMeta(std::string_view path);

// A pattern of "/"-separated elements where an element that is exactly "**" matches zero or
// more whole elements; other elements follow Match (a "**" inside an element acts as "*").
class StarPattern {
 public:
  // Checks the pattern's syntax once; ErrBadPattern when an element is malformed.
  static Result<StarPattern> Compile(std::string_view pattern);

  // Whether the whole `name` matches.
  bool Matches(std::string_view name) const;
  // The pattern's leading elements that hold no meta characters, joined ("" when none; "/" for
  // a pattern that starts at the root with a meta element).
  const std::string& FixedPrefix() const { return prefix_; }
  const std::string& text() const { return text_; }

 private:
  struct Elem {
    std::string text;
    bool any = false;   // "**"
    bool meta = false;  // needs Match, not plain comparison
    // "*lit" and "lit*" with a plain literal are decided by one comparison.
    enum class Form { general, suffix, prefix } form = Form::general;
    std::string literal;
    bool MatchesElem(std::string_view part) const;
  };
  bool MatchFrom(size_t pi, const std::vector<std::string_view>& parts, size_t ni) const;

  std::string text_;
  std::string prefix_;
  bool absolute_ = false;
  std::vector<Elem> elems_;
};

// Match with "**" elements (StarPattern) in one call.
Result<bool> MatchStar(std::string_view pattern, std::string_view name);

// Expands "{a,b}" alternatives (nested allowed, "\\{" literal, an unclosed "{" kept as it is):
// "src/{a,b}/*.{h,cc}" gives four patterns, in order. A pattern without braces gives itself.
std::vector<std::string> ExpandBraces(std::string_view pattern);

// Braces, then "**" elements: true when any alternative matches.
Result<bool> MatchExtended(std::string_view pattern, std::string_view name);

// The file-system lookup of the original path package: the paths matching `pattern`, each
// directory's names in sorted order; I/O errors are ignored; a pattern without meta characters
// gives itself when it exists (lstat). ErrBadPattern for a malformed pattern.
Result<std::vector<std::string>> Glob(std::string_view pattern);

// The kind of an entry as the directory listing reports it (links are not followed).
enum class EntryType { file, dir, symlink, other };

struct WalkEntry {
  const std::string& path;  // the root joined with the names below it
  std::string_view name;    // the last element
  EntryType type;
  int depth;  // 0 for the root
};

enum class WalkAction { next, skip_dir, stop };

// One entry of a directory listing.
struct DirEntry {
  std::string name;
  EntryType type;
};

// The entries of `dir` sorted by name, without "." and "..". Errors read as the original os
// package's: "open <dir>: no such file or directory" (kind not_exist), and for a path that is
// not a directory "readdirent <dir>: not a directory".
Result<std::vector<DirEntry>> ReadDir(const std::string& dir);

// Called for a directory below the root that cannot be listed: `stop` ends the walk, anything
// else passes the directory over.
using WalkErrorFunc = std::function<WalkAction(const std::string& path, const Error& error)>;

// Visits `root` and everything below it, depth first, each directory's names in byte order,
// without following symbolic links (a link to a directory is visited as a link). Unreadable
// directories are passed over, after `on_error` when one is given. Errors: only when `root`
// itself cannot be examined.
Result<void> Walk(const std::string& root, const std::function<WalkAction(const WalkEntry&)>& visit,
                  const WalkErrorFunc& on_error = {});

// The entries under the pattern's fixed leading directories whose path matches the "**"
// pattern (entries of every kind), in walk order. A pattern without meta characters gives
// itself when it exists; ErrBadPattern for a malformed pattern.
Result<std::vector<std::string>> GlobStar(std::string_view pattern);

}  // namespace zorv::base::fs
