/*
 * Checks the jacoco parser against a report in that tool's own shape and against cut-off and
 * entity-bearing documents. Lines count only inside a sourcefile element, the path joins the
 * package name and the file name, and class, method and counter elements add nothing.
 */
#include "pkg/cov/format/jacoco/jacoco.h"

#include <gtest/gtest.h>

#include "../collect.h"

namespace zorv::cov::format::jacoco {
namespace {

using testing::Collect;
using V = std::vector<std::string>;

// The shape JaCoCo writes (DOCTYPE and all), with the counter combinations of the rule chain.
const char* kReport = R"x(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<!DOCTYPE report PUBLIC "-//JACOCO//DTD Report 1.1//EN" "report.dtd">
<report name="app">
  <sessioninfo id="h-1" start="1" dump="2"/>
  <group name="module">
    <package name="com/acme/app">
      <class name="com/acme/app/Main" sourcefilename="Main.java">
        <method name="main" desc="()V" line="3"><counter type="LINE" missed="0" covered="1"/></method>
      </class>
      <line nr="999" mi="1" ci="0" mb="0" cb="0"/>
      <sourcefile name="Main.java">
        <line nr="1" mi="0" ci="3" mb="0" cb="0"/>
        <line nr="2" mi="2" ci="3" mb="0" cb="0"/>
        <line nr="3" mi="2" ci="0" mb="0" cb="0"/>
        <line nr="4" mi="0" ci="0" mb="1" cb="1"/>
        <line nr="5" mi="0" ci="0" mb="2" cb="0"/>
        <line nr="6" mi="0" ci="0" mb="0" cb="2"/>
        <line nr="7" mi="0" ci="0" mb="0" cb="0"/>
        <line nr="8" mi="-1" ci="0" mb="0" cb="0"/>
        <line nr="9" mi="1" ci="-2" mb="0" cb="0"/>
        <line nr="10" mi="1" ci="x" mb="0" cb="0"/>
        <line nr="11" mi="1" ci="99999999999999999999" mb="0" cb="0"/>
        <line nr="0" mi="1" ci="1"/>
        <line nr="x" mi="1" ci="1"/>
        <line mi="1" ci="1"/>
        <counter type="LINE" missed="1" covered="2"/>
      </sourcefile>
      <line nr="12" mi="1" ci="0" mb="0" cb="0"/>
    </package>
    <sourcefile name="Orphan.java"><line nr="1" mi="0" ci="1" mb="0" cb="0"/></sourcefile>
  </group>
  <package name="">
    <sourcefile name="./Root.java"><line nr="2" mi="0" ci="1" mb="0" cb="0"/></sourcefile>
  </package>
</report>
)x";

TEST(JacocoTest, ReportsAsToolsWriteThem) {
  // From the line attributes, missed and covered instructions together give partial, covered alone
  // a hit and missed alone a miss, and branch counts follow the same rule, as nr 1 to 6 show. A
  // line with all four counts zero is skipped, unreadable or out-of-range covered counts at nr 10
  // and 11 give a miss, line numbers that are zero, unreadable or missing are dropped, and
  // "./Root.java" under an empty package becomes "Root.java".
  const testing::ReportCase cases[] = {
      {"JaCoCo",
       kReport,
       {"com/acme/app/Main.java:1:2", "com/acme/app/Main.java:2:1", "com/acme/app/Main.java:3:0",
        "com/acme/app/Main.java:4:1", "com/acme/app/Main.java:5:0", "com/acme/app/Main.java:6:2",
        "com/acme/app/Main.java:8:1", "com/acme/app/Main.java:9:1", "com/acme/app/Main.java:10:0",
        "com/acme/app/Main.java:11:0",
        // The package name outlives its element.
        "com/acme/app/Orphan.java:1:2", "Root.java:2:2"},
       ""},
      {"a cut-off document keeps the lines before the cut",
       "<report><package name=\"p\"><sourcefile name=\"A.java\"><line nr=\"1\" mi=\"0\" "
       "ci=\"1\"/><line nr=\"2\" mi=\"1\"",
       {"p/A.java:1:2"},
       "XML syntax error on line 1: unexpected EOF"},
      {"a declared entity is an error",
       "<!DOCTYPE r [<!ENTITY e \"x\">]><report><package name=\"&e;\"/></report>",
       {},
       "XML syntax error on line 1: invalid character entity &e;"},
  };
  // Unlike the cobertura and clover parsers, a cut-off document still yields the lines completed
  // before the cut, with the error reported afterwards through Err.
  testing::ExpectReports<Format>(cases);
}

}  // namespace
}  // namespace zorv::cov::format::jacoco
