/*
 * Checks the cobertura parser against a report as a Python coverage tool writes it, a
 * scoverage-shaped report under another root name, and documents that must fail: a declared
 * entity, a cut-off text and a non-UTF-8 encoding. Every failure reaches the test through Err
 * after an empty sequence, never through Parse.
 */
#include "pkg/cov/format/cobertura/cobertura.h"

#include <gtest/gtest.h>

#include "../collect.h"

namespace zorv::cov::format::cobertura {
namespace {

using testing::Collect;
using V = std::vector<std::string>;

// The shape coverage.py writes, DOCTYPE with its remote DTD included: it is never fetched.
const char* kCoveragePy = R"x(<?xml version="1.0" ?>
<!DOCTYPE coverage SYSTEM "http://cobertura.sourceforge.net/xml/coverage-04.dtd">
<coverage version="7.4.0" timestamp="1700000000000" lines-valid="6" line-rate="0.5">
  <sources><source>/home/ci/project</source></sources>
  <packages>
    <package name="app" line-rate="0.5" branch-rate="0.5" complexity="0">
      <classes>
        <class name="main.py" filename="app/main.py" complexity="0" line-rate="0.5">
          <methods>
            <method name="run" signature="()V"><lines><line number="99" hits="1"/></lines></method>
          </methods>
          <lines>
            <line number="1" hits="1"/>
            <line number="2" hits="0"/>
            <line number="3" hits="4" branch="true" condition-coverage="50% (1/2)" missing-branches="5"/>
            <line number="4" hits="2" branch="true" condition-coverage="100% (2/2)"/>
            <line number="5" hits="7" branch="true" condition-coverage="0% (0/2)"/>
            <line number="6" hits="3" branch="true" condition-coverage="n/a"/>
            <line number="7" hits="x"/>
            <line number="undefined" hits="1"/>
            <line number="0" hits="1"/>
            <line number="-4" hits="1"/>
            <line number="1" hits="0"/>
          </lines>
        </class>
        <class name="nofile" complexity="0"><lines><line number="1" hits="1"/></lines></class>
      </classes>
    </package>
  </packages>
</coverage>
)x";

// The scoverage shape: statements after the class's lines.
const char* kScoverage = R"x(<scoverage statement-count="4" statements-invoked="2">
  <packages><package name="a"><classes>
    <class name="A" filename="src/main/scala/A.scala">
      <statements>
        <statement line="10" method="f" invocation-count="3" ignored="false"/>
        <statement line="10" method="f" invocation-count="0" ignored="TRUE"/>
        <statement line="11" method="g" invocation-count="1" ignored="true"/>
        <statement line="12" invocation-count="none"/>
      </statements>
      <lines><line number="9" hits="1"/></lines>
    </class>
  </classes></package></packages>
</scoverage>)x";

TEST(CoberturaTest, ReportsAsToolsWriteThem) {
  const testing::ReportCase cases[] = {
      {"coverage.py",
       kCoveragePy,
       {"app/main.py:1:2", "app/main.py:2:0", "app/main.py:3:1", "app/main.py:4:2",
        "app/main.py:5:0", "app/main.py:6:2", "app/main.py:7:0", "app/main.py:1:0"},
       ""},
      {"scoverage, any root name",
       kScoverage,
       {"src/main/scala/A.scala:9:2", "src/main/scala/A.scala:10:2", "src/main/scala/A.scala:10:0",
        "src/main/scala/A.scala:12:0"},
       ""},
      {"a declared entity is a decoding error",
       R"x(<!DOCTYPE c [<!ENTITY x "y">]><c><packages><package><classes>
          <class filename="&x;"/></classes></package></packages></c>)x",
       {},
       "XML syntax error on line 2: invalid character entity &x;"},
      {"a cut-off document yields nothing",
       "<coverage><packages><package><classes>"
       "<class filename=\"a\"><lines><line number=\"1\" hits=\"1\"/>",
       {},
       "XML syntax error on line 1: unexpected EOF"},
      {"another encoding",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><coverage/>",
       {},
       "xml: encoding \"ISO-8859-1\" declared but Decoder.CharsetReader is nil"},
      {"UTF-8 in any case", "<?xml version=\"1.0\" encoding=\"utf-8\"?><coverage/>", {}, ""},
  };
  testing::ExpectReports<Format>(cases);
}

}  // namespace
}  // namespace zorv::cov::format::cobertura
