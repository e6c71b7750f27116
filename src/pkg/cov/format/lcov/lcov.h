// LCOV trace files ("SF:", "DA:", "end_of_record"), read line by line while the sequence runs.
#pragma once

#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "pkg/cov/format/parser.h"

namespace zorv::cov::format::lcov {

class Format : public Parser {
 public:
  base::Result<Seq> Parse(std::istream& in) override;
};

}  // namespace zorv::cov::format::lcov
