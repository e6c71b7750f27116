/*
 * Checks the clover parser against a report shaped as a PHP test tool writes it and against
 * malformed documents, through the shared table runner.
 */
#include "pkg/cov/format/clover/clover.h"

#include <gtest/gtest.h>

#include "../collect.h"

namespace zorv::cov::format::clover {
namespace {

using testing::Collect;
using V = std::vector<std::string>;

// The shape PHPUnit writes, with files in every place a file can stand, out of the order in
// which they are read.
const char* kPhpUnit = R"x(<?xml version="1.0" encoding="UTF-8"?>
<coverage generated="1700000000">
  <project timestamp="1700000000">
    <package name="App">
      <file name="/ci/src/Pkg.php" path="src/Pkg.php">
        <class name="Pkg"><metrics loc="0"/></class>
        <metrics loc="0"/><metrics loc="3"/>
        <line num="1" type="stmt" count="1"/>
        <line num="3" type="cond" truecount="0" falsecount="2"/>
        <line num="4" type="stmt" count="1"/>
      </file>
    </package>
    <file name="Direct.php">
      <line num="2" type="method" count="0"/>
    </file>
    <file path="vendor/lib/V.php"><line num="1" type="stmt" count="1"/></file>
    <file path="app/vendors/W.php"><line num="1" type="stmt" count="1"/></file>
    <file path="gen/{T}.php"><line num="1" type="stmt" count="1"/></file>
    <file path="empty.php"/>
    <metrics files="4" loc="10"/>
  </project>
  <file path="top.js">
    <line num="5" type="cond" truecount="3" falsecount="3"/>
    <line num="6" type="cond" truecount="0" falsecount="0"/>
    <line num="7" type="cond" truecount="x" falsecount="1"/>
    <line num="8" count="2"/>
    <line num="0" count="2"/>
    <line num="-1" count="2"/>
    <line num="nine" count="2"/>
  </file>
</coverage>)x";

TEST(CloverTest, ReportsAsToolsWriteThem) {
  const testing::ReportCase cases[] = {
      {"PHPUnit",
       kPhpUnit,
       {"top.js:5:2", "top.js:6:0", "top.js:7:1", "top.js:8:2", "Direct.php:2:0",
        "app/vendors/W.php:1:2", "src/Pkg.php:1:2", "src/Pkg.php:3:1"},
       ""},
      {"a PHP file without a usable loc has no limit",
       R"x(<coverage><project><file path="a.php"><metrics loc="x"/>
          <line num="900" count="1"/></file></project></coverage>)x",
       {"a.php:900:2"},
       ""},
      {"the root must be coverage",
       "<report><file path=\"a\"><line num=\"1\"/></file></report>",
       {},
       "expected element type <coverage> but have <report>"},
      {"a syntax error yields nothing",
       "<coverage><file path=\"a\"><line num=\"1\" count=\"1\"/></fil></coverage>",
       {},
       "XML syntax error on line 1: element <file> closed by </fil>"},
  };
  // Root and syntax errors arrive through Err, not Parse, and the syntax-error case yields nothing
  // although one line element is complete before the bad closing tag.
  testing::ExpectReports<Format>(cases);
}

}  // namespace
}  // namespace zorv::cov::format::clover
