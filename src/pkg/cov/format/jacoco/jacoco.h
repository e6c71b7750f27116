// JaCoCo XML reports, read token by token while the sequence runs, so memory stays flat.
#pragma once

#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "pkg/cov/format/parser.h"

namespace zorv::cov::format::jacoco {

class Format : public Parser {
 public:
  base::Result<Seq> Parse(std::istream& in) override;
};

}  // namespace zorv::cov::format::jacoco
