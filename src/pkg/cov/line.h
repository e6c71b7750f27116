// The line record: one source line of one file and how far a test run covered it. Every
// coverage report, whatever its format, becomes a flat stream of these.
#pragma once

#include <cstdint>
#include <string>

namespace zorv::cov {

enum LineType : uint32_t {
  LineTypeMiss = 0,     // the line was not executed
  LineTypePartial = 1,  // executed, but not every branch, block or instruction of it
  LineTypeHit = 2,      // fully executed
};

struct LineRecord {
  std::string RepoRef;   // empty as parsers yield it; set by the writer
  std::string FilePath;  // the file as the report names it, after the parser's path rules
  uint32_t LineNumber = 0;
  ::zorv::cov::LineType LineType = LineTypeMiss;
  bool Diff = false;  // among the lines the diff added or changed; set by the writer
};

}  // namespace zorv::cov
