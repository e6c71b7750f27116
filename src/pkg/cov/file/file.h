// Finding coverage reports in the workspace and telling their format from the file name alone,
// and finding the source module a report belongs to inside the repository.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zorv::cov::file {

// One report: where it is, the languages that usually write such a file, and the format name
// the parser factory understands.
struct CoverageFile {
  std::string Path;
  std::string Language;
  std::string Format;

  // "{path language format}", as the report list prints in messages.
  std::string String() const;
  bool operator==(const CoverageFile&) const = default;
};

// The record for `path` when its name ends with a report name (the longest such name wins), or
// nothing: the contents are never looked at.
std::optional<CoverageFile> Classify(std::string_view path);

// With explicit paths, each existing one is classified in argument order and kept verbatim.
// Without, the common report directories are searched, then their like in each top-level
// directory, and only then the whole tree (hidden and build directories passed over). Errors:
// "coverage files not found: [..]" naming the missing explicit paths, "no valid coverage files
// found in: [..]", "reading dir %s: %w", "walking directory tree: %w", "no coverage files found".
base::Result<std::vector<CoverageFile>> Lookup(const std::vector<std::string>& explicit_paths);

// The nearest directory, `dir` or an ancestor, that holds a module marker (go.mod,
// package.json, pom.xml...); "" when there is none up to the root.
std::string FindModuleRootDir(std::string_view dir);

// The module root (found from the first hint directory that lies in a module, else from the
// working directory) relative to the repository's `top_level`, with a "/" after it; "" when the
// module is the top level itself or nothing could be found.
std::string SubDirPrefix(std::string_view top_level, const std::vector<std::string>& hint_dirs);

}  // namespace zorv::cov::file
