// The Java strategy: one hash per method body, one per constructor name (all constructors of a
// file share the key), and one for the rest of the file, so that editing one body changes one
// key and leaves the others alone.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/ymr/hashing/hashing.h"

namespace zorv::ymr::hashing {

// The largest source the Java strategy parses.
inline constexpr size_t kMaxParseBytes = size_t{8} << 20;

class JavaHashingStrategy final : public Strategy {
 public:
  // Reads root + "/" + path and hashes it. Errors: "failed to read file %s: %w" (the joined
  // path), "failed to parse Java file %s: %w" (the relative path), and "file is %d bytes,
  // larger than the %d the Java parser takes" for a source above kMaxParseBytes.
  base::Result<SymbolHashMap> ExtractHashes(std::string_view path,
                                            std::string_view root) const override;
  // The keys of a source already in memory; `path` names the keys.
  base::Result<SymbolHashMap> HashSource(std::string_view path, std::string_view source) const;

  std::string GetName() const override { return "java"; }
  std::string TypeName() const override { return "*hashing.JavaHashingStrategy"; }
};

// The lower-case hexadecimal SHA-1 of the bytes.
std::string HashContent(std::string_view bytes);

}  // namespace zorv::ymr::hashing
