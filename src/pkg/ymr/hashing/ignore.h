// Ignore rules: keys of the symbol hash map that are left out before a map is stored or sent, so
// that changes to those files or methods do not count. One glob per line, "!" re-includes, "**"
// spans directories, a leading "/" anchors at the root, and "@name" narrows a rule to one
// method or constructor. The last rule that matches a key decides.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pkg/ymr/hashing/hashing.h"

namespace zorv::ymr::hashing {

// One rule.
struct IgnorePattern {
  std::string Pattern;     // the glob, without the markers below
  bool Negate = false;     // the line began with "!"
  bool Directory = false;  // the written pattern ended in "/" (matching does not depend on it)
  std::string SymbolName;  // the text after the line's last "@", or empty
};

class IgnoreParser {
 public:
  // Adds the rules of every ".korvane/*.qvd-ignore" file of `root`, in the order of their
  // names; stops at the first file that fails (the rules of earlier files stay). No directory
  // means no rules.
  base::Result<void> LoadIgnoreFiles(std::string_view root);
  // Adds the rules of one file, all or none: an open or read error, or a line longer than
  // 65535 bytes, adds nothing.
  base::Result<void> LoadIgnoreFile(const std::string& path);
  // Adds the rules of the given lines (a batch's own patterns, after the files' rules).
  void LoadIgnoreFromStrings(const std::vector<std::string>& lines);

  // A parser with its own copy of the rules.
  IgnoreParser Clone() const { return *this; }

  // Whether the key is to be left out.
  bool ShouldIgnore(std::string_view key) const;
  // A new map without the ignored keys; the given one is unchanged.
  SymbolHashMap FilterHashes(const SymbolHashMap& hashes) const;
  SymbolHashMap FilterHashes(const SymbolHashMap* hashes) const;

  const std::vector<IgnorePattern>& patterns() const { return patterns_; }

 private:
  void LoadPatternsFromLines(const std::vector<std::string>& lines);

  std::vector<IgnorePattern> patterns_;
};

namespace internal {

struct SymbolKey {
  std::string_view path, symbol, kind;
};
// Splits a key: the kind after the last ":"; for "method" and "constructor" the symbol after
// the last "@" of what is left. A key without ":" is all path.
SymbolKey ParseSymbolString(std::string_view key);

// Whether one rule matches a key's path and symbol.
bool MatchPattern(const IgnorePattern& rule, std::string_view path, std::string_view symbol);

}  // namespace internal

}  // namespace zorv::ymr::hashing
