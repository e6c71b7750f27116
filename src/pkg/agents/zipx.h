// Unpacking of the agents' zip archives into their folders, safe against entries that would
// lead out of the destination.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace zorv::agents {

// Extracts every entry of the archive at `archive` into `dest`: directories with mode 0755,
// files with the entry's permission bits (set-id and sticky bits dropped). Entries whose path
// leads out of `dest` (or whose top-level name begins with "..") and symbolic links are
// passed over; a symbolic link met inside `dest` on the way to a target ends the extraction.
// Fails with "could not open zip %s: %w", or the first creation, read or write error.
// The extraction stops, removing what it has created, once the archive expands past `total`
// bytes in all or an entry larger than `ratio_floor` bytes expands more than `ratio` times its
// compressed size: a small download must not fill the disk.
base::Result<void> extractZip(const std::string& archive, const std::string& dest);

struct ZipLimits {
  uint64_t total = uint64_t{2} << 30;
  uint64_t ratio_floor = uint64_t{16} << 20;
  uint64_t ratio = 200;
};
base::Result<void> extractZip(const std::string& archive, const std::string& dest,
                              const ZipLimits& limits);

// Extracts "dotnet-agent.zip" of `dir` into `dir`.
base::Result<void> unzip(const std::string& dir);

// Extracts `archive_name` of `agent_dir` into `agent_dir` and returns the folder the archive
// unpacks into: `agent_dir` joined with "korvane" and `sub_folder`.
base::Result<std::string> unzipAndGetTestInfo(const std::string& agent_dir,
                                              const std::string& archive_name,
                                              const std::string& sub_folder);

}  // namespace zorv::agents
