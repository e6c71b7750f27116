// The interface every coverage report parser implements: Parse hands out the report's line
// records as a lazy, single-use sequence, and Err tells afterwards whether malformed input
// stopped it early.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "pkg/cov/line.h"

namespace zorv::cov::format {

// Called once per record, in report order; returning false stops the sequence at once.
using Yield = std::function<bool(const LineRecord&)>;

// A lazy sequence of records. It reads from the stream that Parse was given, which must outlive
// it, and may be run only once.
using Seq = std::function<void(const Yield&)>;

// The same records taken a run at a time: consecutive records of one path, as their line
// numbers and line types (LineType values). Returning false stops the parse at once.
using RunYield = std::function<bool(std::string_view path, std::span<const uint32_t> lines,
                                    std::span<const uint8_t> types)>;

// Reads up to `n` bytes of a report at `offset` into `to`, from any thread: fewer only where the
// report ends.
using ReadAt = std::function<base::Result<size_t>(uint64_t offset, char* to, size_t n)>;

class Parser {
 public:
  virtual ~Parser() = default;

  // Starts reading one report. Whole-document formats read it here; streaming ones read while
  // the sequence runs. A failure here means no sequence.
  virtual base::Result<Seq> Parse(std::istream& in) = 0;

  // The error that stopped the sequence early, or nullopt. Consult it once the sequence ended.
  virtual std::optional<base::Error> Err() const { return err_; }

  // Parse and run the sequence at once, handing the records out in runs: the road of consumers
  // that take many records in bulk. The records, their order, Parse's error and what Err says
  // afterwards are those of Parse; only the cut into runs is the parser's own. This one groups
  // the sequence's records; a parser may read faster on its own.
  virtual base::Result<void> ParseRuns(std::istream& in, const RunYield& yield);

  // ParseRuns over a report already in memory (a mapped file), with the same records, errors
  // and Err; `text` must outlive the call. This one reads it as a stream; a parser may read the
  // bytes in place.
  virtual base::Result<void> ParseRunsText(std::string_view text, const RunYield& yield);

  // ParseRuns over a report of `size` bytes read at offsets (a regular file), with the same
  // records and Err; a read that fails fails the call. This one reads it in order as a stream;
  // a parser may read its blocks side by side.
  virtual base::Result<void> ParseRunsAt(const ReadAt& read, uint64_t size, const RunYield& yield);

 protected:
  // Set by a sequence that stops on a failure.
  std::optional<base::Error> err_;
};

}  // namespace zorv::cov::format
