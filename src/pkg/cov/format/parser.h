// The interface every coverage report parser implements: Parse hands out the report's line
// records as a lazy, single-use sequence, and Err tells afterwards whether malformed input
// stopped it early.
#pragma once

#include <functional>
#include <istream>
#include <optional>

#include "base/error.h"
#include "pkg/cov/line.h"

namespace zorv::cov::format {

// Called once per record, in report order; returning false stops the sequence at once.
using Yield = std::function<bool(const LineRecord&)>;

// A lazy sequence of records. It reads from the stream that Parse was given, which must outlive
// it, and may be run only once.
using Seq = std::function<void(const Yield&)>;

class Parser {
 public:
  virtual ~Parser() = default;

  // Starts reading one report. Whole-document formats read it here; streaming ones read while
  // the sequence runs. A failure here means no sequence.
  virtual base::Result<Seq> Parse(std::istream& in) = 0;

  // The error that stopped the sequence early, or nullopt. Consult it once the sequence ended.
  virtual std::optional<base::Error> Err() const { return err_; }

 protected:
  // Set by a sequence that stops on a failure.
  std::optional<base::Error> err_;
};

}  // namespace zorv::cov::format
