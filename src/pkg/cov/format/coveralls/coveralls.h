// Coveralls JSON reports: each source file's "coverage" array (or a JSON string holding one), entry
// i being line i + 1.
#pragma once

#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "pkg/cov/format/parser.h"

namespace zorv::cov::format::coveralls {

class Format : public Parser {
 public:
  base::Result<Seq> Parse(std::istream& in) override;
};

}  // namespace zorv::cov::format::coveralls
