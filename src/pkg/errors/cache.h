// The parsed-rules cache: the outcome of parsing a rules file (the completed rules, or the parse
// error) kept in one file per rules-file path, so that evaluating after every failed step does
// not parse the same file again. A cache that cannot be used never stops the evaluation.
//
// The cache directory is usually shared (/tmp), so it is used only when it is a real directory
// of the current user that nobody else can write; entries are opened without following links,
// written through a temporary file and a rename, and trusted only while the rules file keeps
// the size and modification time it had when it was parsed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pkg/errors/rules.h"

namespace zorv::errors {

// What the rules file looked like when it was parsed; a missing file has its own stamp.
struct FileStamp {
  bool exists = false;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at `path` now.
FileStamp StampOf(const std::string& path);

struct CachedResult {
  std::optional<ErrorRulesConfig> Config;
  std::string Error;
  // What the entry was made from: the path text and the file's stamp.
  std::string Path;
  FileStamp Stamp;
};

// The completed rules for `path` (none for an entry that holds neither rules nor an error), or
// "failed to parse YAML: %w" / "cached parse error: %s". The directory is `cache_dir_flag`,
// else ZORV_CACHE_DIR, else /tmp/.zorv-cache. Cache problems are reported on standard error.
base::Result<std::optional<ErrorRulesConfig>> GetOrParseRules(const std::string& path,
                                                              const std::string& cache_dir_flag);

// The cache key: the SHA-256 of the path text as given, in lower-case hex.
std::string ComputePathHash(std::string_view path);

// The entry's bytes: a magic and version header, then a tagged tree of named fields.
std::string EncodeCachedResult(const CachedResult& record);
// The record back, or the reason it is not one (bad header, truncated, too deep, wrong kind,
// or rules that no longer pass the checks).
base::Result<CachedResult> DecodeCachedResult(std::string_view bytes);

// ParseErrorsYAML with the cache's wording of a failure.
base::Result<std::optional<ErrorRulesConfig>> parseWithoutCache(const std::string& path);

}  // namespace zorv::errors
