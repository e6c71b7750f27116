// The counting and the printout of `cov analyze`, open to its tests.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "pkg/cov/env/git.h"
#include "pkg/cov/file/file.h"

namespace zorv::cov::cmd::analyze::internal {

// The figures of one source file. Counts count records, not distinct lines.
struct FileStats {
  std::string FilePath;
  int64_t Hits = 0, Partials = 0, Misses = 0;
  double Percentage = 0;
  int64_t PatchHits = 0, PatchPartials = 0, PatchMisses = 0;
  double PatchPercentage = 0;

  // Both percentages from the counts (0 where a sum is 0).
  void Recompute();
};

using FileMap = std::unordered_map<std::string, FileStats, env::StringHash, std::equal_to<>>;

// What the diff says, when there is one: the changed lines and, optionally, the trie that maps
// a report's path to the tracked path.
struct DiffContext {
  const env::DiffLines* lines = nullptr;
  const env::Tree* tree = nullptr;
};

// One report's records counted per file, with patch counts for records on changed lines. A
// parser error, at the start or stored while the records ran, fails the report.
base::Result<FileMap> ParseCoverageFile(std::istream& in, std::string_view format,
                                        const std::vector<std::string>& hint_dirs,
                                        const DiffContext& diff);
// The same for a report already in memory (a mapped file): the same counts and errors.
base::Result<FileMap> ParseCoverageFile(std::string_view text, std::string_view format,
                                        const std::vector<std::string>& hint_dirs,
                                        const DiffContext& diff);

struct Summary {
  std::vector<FileStats> files;  // sorted by Percentage, lowest first
  FileStats totals;              // FilePath unused
  std::vector<file::CoverageFile> processed;
  bool has_diff = false;
};

// The report's printout, coloured when `colors` is on.
std::string DisplayStats(const Summary& summary, bool colors);

// `cell` widened with blanks to `width` visible bytes (colour escapes not counted); a cell as
// wide or wider is left as it is.
std::string PadRight(std::string_view cell, size_t width);

}  // namespace zorv::cov::cmd::analyze::internal
