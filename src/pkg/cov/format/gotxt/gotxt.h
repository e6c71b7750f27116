// Go cover profiles ("mode: set|count|atomic" and one line per block), merged as the Go tools
// merge them, with the module path stripped from file names.
#pragma once

#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "pkg/cov/format/parser.h"

namespace zorv::cov::format::gotxt {

class TextFormat : public Parser {
 public:
  explicit TextFormat(std::vector<std::string> hint_dirs) : hintDirs(std::move(hint_dirs)) {}
  base::Result<Seq> Parse(std::istream& in) override;
  // Every failure of this parser comes from Parse.

  std::vector<std::string> hintDirs;
};

namespace internal {
// The nearest "go.mod" at or above `dir`, or "go.mod not found from <dir> upward".
base::Result<std::string> findGoMod(const std::string& dir);
// The module name on the first "module " line of the file.
base::Result<std::string> readModuleName(const std::string& path);
// The common directory prefix of the names: "" or a text ending in "/".
std::string longestCommonPrefix(const std::vector<std::string>& names);
}  // namespace internal

}  // namespace zorv::cov::format::gotxt
