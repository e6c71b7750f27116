// Clover XML reports: the files of the coverage root, of the project and of its packages, in that
// order.
#pragma once

#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "pkg/cov/format/parser.h"

namespace zorv::cov::format::clover {

class Format : public Parser {
 public:
  base::Result<Seq> Parse(std::istream& in) override;
};

}  // namespace zorv::cov::format::clover
