// LCOV trace files ("SF:", "DA:", "end_of_record"), read line by line while the sequence runs,
// or, for consumers that take whole runs of records, in blocks parsed on several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pkg/cov/format/parser.h"

namespace zorv::cov::format::lcov {
namespace internal {

// The records of a block of whole lines of a trace, as columns.
struct Block {
  struct Run {
    std::string path;
    size_t end = 0;  // one past the run's last record
  };
  std::vector<Run> runs;
  // The records' line numbers and line types: the first `records` entries. The vectors are
  // storage that a reused block keeps, and may be longer.
  std::vector<uint32_t> lines;
  std::vector<uint8_t> types;
  size_t records = 0;
  // Parsed without knowing which path an earlier block left open: runs[0] holds the records
  // before the block's first "SF:" or "end_of_record" line, which belong to that path, and
  // which are "DA:" lines without an "SF:" line when it is empty.
  bool inherited = false;
  // The path open after the block's last "SF:" or "end_of_record" line, when it has one.
  std::optional<std::string> open_path;
  size_t missing_sf = 0;           // "DA:" lines passed over for want of a path, runs[0] aside
  std::optional<base::Error> err;  // what stopped the block at its line, as Err would say
  bool err_inherited = false;      // err is a "DA:" line of runs[0]
};

// Parses `text`, whole lines of a trace (its last line may lack the "\n"), with `path` open at
// its start, or not knowing the open path when nullopt.
void ParseBlock(std::string_view text, const std::optional<std::string>& path, Block& out);

// Where ParseRuns takes the trace's blocks from (defined beside it).
class Source;

// How ParseRuns reads: `block` bytes at a time, parsed on up to `workers` threads.
struct Tuning {
  size_t block = 1 << 20;
  size_t workers = 0;  // 0: every core
  // Parses one block in place of ParseBlock (tests give one that throws); empty: ParseBlock.
  std::function<void(std::string_view, const std::optional<std::string>&, Block&)> parse{};
};

}  // namespace internal

class Format : public Parser {
 public:
  explicit Format(internal::Tuning tuning = {}) : tuning_(tuning) {}

  base::Result<Seq> Parse(std::istream& in) override;
  // The same records as Parse, from blocks of the trace parsed on the tuning's threads, joined
  // in report order. What a block's parse throws fails the call as "lcov-parse: <what>".
  base::Result<void> ParseRuns(std::istream& in, const RunYield& yield) override;
  // The same, the blocks cut from `text` in place: no block is copied, and the workers need not
  // take turns to read.
  base::Result<void> ParseRunsText(std::string_view text, const RunYield& yield) override;
  // The same, the blocks read at offsets by the threads that parse them.
  base::Result<void> ParseRunsAt(const ReadAt& read, uint64_t size, const RunYield& yield) override;

 private:
  base::Result<void> Runs(internal::Source& source, const RunYield& yield);

  internal::Tuning tuning_;
};

}  // namespace zorv::cov::format::lcov
