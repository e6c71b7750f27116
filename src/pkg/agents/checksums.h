// The workspace fingerprint the test-selection service compares runs by: every committed file
// with a checksum from git's object id, one sentinel entry standing for all non-code files, the
// per-workspace ".qvdconfig.yaml" that tunes it, and the checksum file through which the map
// reaches the step runner's proxy.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "pkg/agents/boundaries.h"

namespace zorv::agents {

// The key of the non-code sentinel in the checksum map and in skip lists.
inline constexpr std::string_view KORVANE_QVD_NON_CODE_CHAIN_PATH =
    "KORVANE_QVD_NON_CODE_CHAIN_PATH";

// Path (as git lists it) to checksum.
using ChecksumMap = std::map<std::string, uint64_t>;

struct NonCodeConfig {
  std::vector<std::string> Include;
  std::vector<std::string> Exclude;
};

struct Config {
  std::vector<std::string> Ignore;
  bool BazelOptimization = false;
  int64_t BazelFileCountThreshold = 0;
  NonCodeConfig NonCode;
};

// The contents of ".qvdconfig.yaml".
struct QvdConfig {
  agents::Config Config;
};

// The checksum map of the committed files of `workspace` (git ls-tree -r HEAD .), with the
// sentinel, and the configuration. Errors: "failed to get qvd config: %w",
// "failed to execute git ls-tree command: %w".
base::Result<std::pair<ChecksumMap, QvdConfig>> GetGitFileChecksums(const base::Context& ctx,
                                                                    const std::string& workspace);

// "<workspace>/.qvdconfig.yaml"; a missing file gives an empty configuration. Errors:
// "could not read qvdconfig file: %w", "could not unmarshal qvdconfig file: %w".
base::Result<QvdConfig> GetQvdConfig(const std::string& workspace);

// The non-code paths of the map (sentinel excluded), in byte order. The ignore list and the two
// Bazel values are accepted and not consulted.
std::vector<std::string> GetNonCodeSentinelPaths(const ChecksumMap& checksums,
                                                 const std::vector<std::string>& ignore,
                                                 bool bazel_optimization,
                                                 int64_t bazel_file_count_threshold,
                                                 const std::vector<std::string>& include,
                                                 const std::vector<std::string>& exclude);
// The non-code paths joined by "#" ("" when none).
std::string FindNonCodeFiles(const ChecksumMap& checksums, const std::vector<std::string>& ignore,
                             bool bazel_optimization, int64_t bazel_file_count_threshold,
                             const std::vector<std::string>& include,
                             const std::vector<std::string>& exclude);

// Whether the include/exclude pattern (trimmed; empty matches nothing) matches the whole path,
// the path after a leading "**/", or, for a pattern without "/", the path's file name.
bool MatchesPathPattern(std::string_view path, std::string_view pattern);

// Writes the map as "<data_dir>/checksums_<xxh64(workspace)>_<step id|unknown>_<step index|0>.csv"
// once per workspace, step and index; an existing file is reused untouched. The step id must be
// usable as part of a file name. Errors: "failed to create qvd_data directory: %w",
// "failed to create checksum file: %w", "failed to write to checksum file: %w".
base::Result<std::string> WriteChecksumsToCSV(const std::string& workspace,
                                              const ChecksumMap& checksums,
                                              const std::string& data_dir = kQvdDataDir);

// Refuses an environment value that is to become (part of) a file or folder name when it
// holds "/" or is "." or "..": "invalid <name> <value quoted>: must not hold \"/\" or be \".\" or
// \"..\"".
base::Result<void> CheckNameFromEnv(std::string_view name, std::string_view value);

}  // namespace zorv::agents
