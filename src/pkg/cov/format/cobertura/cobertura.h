// Cobertura XML reports (also scoverage's): each class's own lines, then its statements.
#pragma once

#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "pkg/cov/format/parser.h"

namespace zorv::cov::format::cobertura {

class Format : public Parser {
 public:
  base::Result<Seq> Parse(std::istream& in) override;
};

}  // namespace zorv::cov::format::cobertura
