/*
 * Checks how TRX test-run files are read into JUnit-style suites. Outcomes become statuses,
 * duration texts become seconds and milliseconds, and class names come from test definitions;
 * cut-off input is kept up to the cut, and malformed input is either rejected or ends the reading.
 * Most cases build a run with TrxResult and TrxRun, read it from memory through ReadTrx, and
 * inspect the single suite that comes back. One case streams a file through IngestFileStream, and
 * one drives findSuites directly over an xmlNode tree from a producer thread.
 */
#include "pkg/util/junit/trx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/testing.h"

namespace zorv::util::junit {
namespace {

// Name handed to the readers as the root suite. In the tree test, the file of a testsuite with
// this name, root.js, ends up on the tests of a suite that has no file of its own.
constexpr std::string_view kRoot = "Root Suite";

// Reads TRX text from memory. A failed Result carries the reader's error, and an empty text still
// succeeds with one suite.
base::Result<std::vector<Suite>> ReadTrx(std::string_view text) {
  base::xml::StringSource src(text);
  return IngestReader(src, kRoot, Format::trx);
}

// Builds one UnitTestResult element. attrs is pasted in raw, so callers write the attribute quotes
// themselves.
std::string TrxResult(std::string_view attrs, std::string_view body = "") {
  return "<UnitTestResult " + std::string(attrs) + ">" + std::string(body) + "</UnitTestResult>";
}

// Wraps results in a complete run with the results before the definitions and the default
// namespace set. The Times element puts finish 1.5 seconds after start, which becomes the suite's
// time property.
std::string TrxRun(std::string_view results, std::string_view definitions = "") {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<TestRun id="r" name="run" xmlns="http://microsoft.com/schemas/VisualStudio/TeamTest/2010">
  <Times creation="2024-05-01T10:00:00.0000000+02:00" start="2024-05-01T10:00:00.0000000+02:00" finish="2024-05-01T10:00:01.5000000+02:00"/>
  <Results>)" +
         std::string(results) + "</Results>\n  <TestDefinitions>" + std::string(definitions) +
         "</TestDefinitions>\n</TestRun>";
}

TEST(TrxReader, OutcomesMapToStatusesCaseSensitively) {
  struct Case {
    std::string outcome;
    std::string status;
  };
  // Only the exact spellings Passed, Failed and Error, or an empty outcome, keep their own
  // meaning. Lowercase passed and every other outcome fall to skipped.
  const Case cases[] = {
      {"Passed", "passed"},        {"Failed", "failed"},
      {"Error", "error"},          {"", "error"},
      {"passed", "skipped"},       {"NotExecuted", "skipped"},
      {"Inconclusive", "skipped"}, {"Timeout", "skipped"},
      {"Aborted", "skipped"},
  };
  for (const Case& c : cases) {
    auto suites =
        ReadTrx(TrxRun(TrxResult("testId=\"1\" testName=\"T\" outcome=\"" + c.outcome + "\"")));
    ASSERT_TRUE(suites) << c.outcome << ": " << suites.error().message();
    ASSERT_EQ(suites->size(), 1u);
    ASSERT_EQ((*suites)[0].Tests.size(), 1u);
    EXPECT_EQ((*suites)[0].Tests[0].Result.Status, c.status) << c.outcome;
  }
  // A result without any outcome attribute counts as an error too.
  auto none = ReadTrx(TrxRun(TrxResult("testId=\"1\" testName=\"T\"")));
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)[0].Tests[0].Result.Status, "error");
}

TEST(TrxReader, FailureCarriesMessageStackTraceAndSuiteCounts) {
  // The first result has a nested StdOut that is not carried over, and an ErrorInfo whose Message
  // and StackTrace become the result's Message and Desc. The other two results cover a skip and an
  // unreadable duration.
  auto suites = ReadTrx(TrxRun(
      TrxResult(
          "testId=\"a\" testName=\"Fails\" outcome=\"Failed\" duration=\"00:01:05.5\"",
          "<Output><StdOut>ignored</StdOut><ErrorInfo><Message>Assert.AreEqual failed</Message>"
          "<StackTrace>   at Tests.Fails() in C:\\src\\T.cs:line 12\r\n   at next</StackTrace>"
          "</ErrorInfo></Output>") +
      TrxResult("testId=\"b\" testName=\"Skips\" outcome=\"NotExecuted\" duration=\"00:00:08.2\"") +
      TrxResult("testId=\"c\" testName=\"Passes\" outcome=\"Passed\" duration=\"bad\"")));
  ASSERT_TRUE(suites) << suites.error().message();
  const Suite& s = (*suites)[0];
  EXPECT_EQ(s.Name, "MSTestSuite");
  ASSERT_EQ(s.Tests.size(), 3u);
  const junit::Test& f = s.Tests[0];
  EXPECT_EQ(f.Name, "Fails");
  EXPECT_EQ(f.Result.Status, "failed");
  EXPECT_EQ(f.Result.Message, "Assert.AreEqual failed");
  EXPECT_EQ(f.Result.Type, "");
  // The CRLF inside the stack trace comes out as a bare LF.
  EXPECT_EQ(f.Result.Desc, "   at Tests.Fails() in C:\\src\\T.cs:line 12\n   at next");
  // 00:01:05.5 is 60 + 5.5 = 65.5 seconds, so 65500 ms and a time property of 65.500000.
  EXPECT_EQ(f.DurationMs, 65500);
  EXPECT_EQ(f.Filename, "");
  EXPECT_EQ(f.Properties.at("time"), "65.500000");
  EXPECT_EQ(f.Properties.at("id"), "a");
  EXPECT_EQ(s.Tests[1].DurationMs, 8199);  // 8.200000 read back as float seconds
  // An unreadable duration gives zero rather than an error.
  EXPECT_EQ(s.Tests[2].Properties.at("time"), "0.000000");
  // Suite counters are kept as decimal strings in Properties and as numbers in Totals. Only Totals
  // is checked for the passed count here.
  EXPECT_EQ(s.Properties.at("failed"), "1");
  EXPECT_EQ(s.Properties.at("skipped"), "1");
  EXPECT_EQ(s.Properties.at("errors"), "0");
  EXPECT_EQ(s.Properties.at("tests"), "3");
  // The suite time comes from the run's start and finish, not from the sum of the test durations
  // (65.5 + 8.2 + 0).
  EXPECT_EQ(s.Properties.at("time"), "1.500000");
  EXPECT_EQ(s.Totals.Tests, 3);
  EXPECT_EQ(s.Totals.Failed, 1);
  EXPECT_EQ(s.Totals.Skipped, 1);
  EXPECT_EQ(s.Totals.Passed, 1);
}

TEST(TrxReader, DurationTexts) {
  struct Case {
    std::string text, seconds;
  };
  // Hours, minutes and seconds must all be present: 1:2:3 is 3600 + 120 + 3 = 3723 seconds. The
  // seventh fractional digit of 65.1234567 is dropped, not rounded up. A trailing dot, two fields,
  // a sign, an empty text and overflowing hours are each rejected whole and read as zero.
  const Case cases[] = {
      {"00:01:05.1234567", "65.123456"},
      {"00:00:00", "0.000000"},
      {"1:2:3", "3723.000000"},
      {"00:00:01.", "0.000000"},
      {"00:01", "0.000000"},
      {"-00:00:01", "0.000000"},
      {"", "0.000000"},
      {"99999999999999999:00:00", "0.000000"},
  };
  for (const Case& c : cases) {
    // No testName is given here, since only the time property is checked.
    auto suites =
        ReadTrx(TrxRun(TrxResult("testId=\"1\" outcome=\"Passed\" duration=\"" + c.text + "\"")));
    ASSERT_TRUE(suites) << c.text;
    EXPECT_EQ((*suites)[0].Tests.at(0).Properties.at("time"), c.seconds) << c.text;
  }
}

TEST(TrxReader, ClassNamesComeFromDefinitionsThatFollowTheirResults) {
  const std::string def_a =
      R"(<UnitTest name="A" id="a"><TestMethod className="Ns.ClassA" name="A"/></UnitTest>)";
  const std::string def_b =
      R"(<UnitTest name="B" id="b"><TestMethod className="Ns.ClassB" name="B"/></UnitTest>)";
  const std::string results = TrxResult("testId=\"a\" testName=\"A\" outcome=\"Passed\"") +
                              TrxResult("testId=\"b\" testName=\"B\" outcome=\"Passed\"");
  // Definitions that follow the results are matched to them by testId.
  auto after = ReadTrx(TrxRun(results, def_a + def_b));
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)[0].Tests[0].Classname, "Ns.ClassA");
  EXPECT_EQ((*after)[0].Tests[1].Classname, "Ns.ClassB");

  // Definitions placed before all results change nothing.
  const std::string before = R"(<TestRun><TestDefinitions>)" + def_a + def_b +
                             "</TestDefinitions><Results>" + results + "</Results></TestRun>";
  auto b = ReadTrx(before);
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)[0].Tests[0].Classname, "");
  EXPECT_EQ((*b)[0].Tests[1].Classname, "");

  // A later result with the same id takes the id over.
  auto dup = ReadTrx(TrxRun(TrxResult("testId=\"a\" testName=\"First\" outcome=\"Passed\"") +
                                TrxResult("testId=\"a\" testName=\"Second\" outcome=\"Passed\""),
                            def_a));
  ASSERT_TRUE(dup);
  EXPECT_EQ((*dup)[0].Tests[0].Classname, "");
  EXPECT_EQ((*dup)[0].Tests[1].Classname, "Ns.ClassA");
}

TEST(TrxReader, CutOffFilesKeepTheResultsBeforeTheCut) {
  const std::string full =
      TrxRun(TrxResult("testId=\"1\" testName=\"One\" outcome=\"Passed\"") +
             TrxResult("testId=\"2\" testName=\"Two\" outcome=\"Failed\"",
                       "<Output><ErrorInfo><Message>m</Message></ErrorInfo></Output>"));
  // Offset of the second result's start tag. The cut points below are measured from it and from
  // other landmarks in the full text.
  const size_t second = full.find("<UnitTestResult testId=\"2\"");
  struct Cut {
    std::string name;
    size_t at;
    size_t tests;
  };
  // A cut anywhere inside the second result keeps only the first, and a cut inside the first keeps
  // none. Once all results are closed, both survive. None of the cuts is an error.
  const Cut cuts[] = {
      {"between results", second, 1},
      {"inside a start tag", second + 20, 1},
      {"inside a result element", full.find("<Message>") + 10, 1},
      {"inside the first result", full.find("testId=\"1\"") + 5, 0},
      {"after the results", full.find("<TestDefinitions>") + 3, 2},
  };
  for (const Cut& c : cuts) {
    // substr(0, at) keeps everything before offset at.
    auto suites = ReadTrx(full.substr(0, c.at));
    ASSERT_TRUE(suites) << c.name << ": " << suites.error().message();
    ASSERT_EQ(suites->size(), 1u) << c.name;
    EXPECT_EQ((*suites)[0].Tests.size(), c.tests) << c.name;
  }
}

TEST(TrxReader, MalformedResultIsAnErrorOfTheFile) {
  // An undefined entity inside a result fails the whole file, with the reader's message naming the
  // entity.
  auto bad =
      ReadTrx(TrxRun(TrxResult("testId=\"1\" outcome=\"Passed\"") +
                     TrxResult("testId=\"2\" outcome=\"Failed\"", "<Output>&nbsp;</Output>")));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("invalid character entity &nbsp;"), std::string::npos);

  // A mismatched end tag inside a definition fails the file as well.
  auto badDefinition =
      ReadTrx(TrxRun(TrxResult("testId=\"1\" outcome=\"Passed\""),
                     "<UnitTest id=\"1\"><TestMethod className=\"x\"></Other></UnitTest>"));
  ASSERT_FALSE(badDefinition);

  // Malformed markup outside results and definitions ends the reading quietly.
  auto quiet = ReadTrx(TrxRun(TrxResult("testId=\"1\" outcome=\"Passed\"")) + "<junk &bad;>");
  ASSERT_TRUE(quiet);
  EXPECT_EQ((*quiet)[0].Tests.size(), 1u);
  // An encoding declaration other than UTF-8 is not rejected; the empty run gives one suite with
  // no tests.
  auto otherEncoding = ReadTrx("<?xml version=\"1.0\" encoding=\"utf-16\"?><TestRun/>");
  ASSERT_TRUE(otherEncoding);
  EXPECT_EQ((*otherEncoding)[0].Tests.size(), 0u);
}

TEST(TrxReader, EmptyFileGivesOneEmptySuite) {
  // Both an empty text and a run with no results give one suite under the fixed name, with zero
  // counts and still a tests property.
  for (const char* text : {"", "<TestRun/>"}) {
    auto suites = ReadTrx(text);
    ASSERT_TRUE(suites);
    ASSERT_EQ(suites->size(), 1u);
    const Suite& s = (*suites)[0];
    EXPECT_EQ(s.Name, "MSTestSuite");
    EXPECT_TRUE(s.Tests.empty());
    EXPECT_EQ(s.Totals.Tests, 0);
    EXPECT_EQ(s.Totals.DurationMs, 0);
    EXPECT_EQ(s.Properties.at("tests"), "0");
  }
}

TEST(TrxReader, StreamingAFileHandsOverEachTest) {
  // The file reader hands each test to the callback in file order, together with its suite's name.
  // Returning an empty Result lets reading go on.
  testing::TempDir dir;
  const auto path =
      dir.Write("results.trx", TrxRun(TrxResult("testId=\"1\" testName=\"A\" outcome=\"Passed\"") +
                                      TrxResult("testId=\"2\" testName=\"B\" outcome=\"Failed\"")));
  std::vector<std::string> seen;
  auto r = IngestFileStream(path.string(), kRoot, [&](TestEvent e) -> base::Result<void> {
    seen.push_back(e.SuiteName + "/" + e.Test.Name + "/" + e.Test.Result.Status);
    return {};
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(seen, (std::vector<std::string>{"MSTestSuite/A/passed", "MSTestSuite/B/failed"}));
}

TEST(TrxTree, FindSuitesSearchesBelowOtherElementsAndPassesTheRootFile) {
  // Builds a testsuite element with the given attributes and children.
  auto suite = [](std::map<std::string, std::string> attrs, std::vector<xmlNode> nodes = {}) {
    return xmlNode{"testsuite", std::move(attrs), "", std::move(nodes)};
  };
  // A testcase whose skipped child has a message attribute and a body ending in CRLF.
  xmlNode testcase{
      "testcase", {{"name", "t"}}, "", {xmlNode{"skipped", {{"message", "m"}}, "why\r\n", {}}}};
  // Three top-level nodes: the root-named suite with a file, a non-suite group holding a suite
  // without a file, and a suite with its own file.
  const std::vector<xmlNode> tree = {
      suite({{"name", "Root Suite"}, {"file", "root.js"}}),
      xmlNode{"group", {}, "", {suite({{"name", "deep"}}, {testcase})}},
      suite({{"name", "own"}, {"file", "own.js"}}, {testcase}),
  };
  // The producer fills the queue from its own thread while this thread receives. Close after
  // findSuites makes Receive return empty, which ends the loop below.
  base::sync::Channel<Suite> queue(0);
  std::jthread producer([&] {
    findSuites(tree, queue, "", kRoot);
    queue.Close();
  });
  std::vector<Suite> got;
  while (auto s = queue.Receive()) got.push_back(std::move(*s));
  producer.join();
  // The empty root suite is sent too, and the group is searched through, giving three suites.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].Name, "deep");
  // A suite without a file attribute takes the root suite's file, while one with its own file
  // keeps it.
  EXPECT_EQ(got[1].Tests.at(0).Filename, "root.js");
  EXPECT_EQ(got[1].Tests.at(0).Result.Status, "skipped");
  // The skipped element's body becomes Desc, with its CRLF turned into LF.
  EXPECT_EQ(got[1].Tests.at(0).Result.Desc, "why\n");
  EXPECT_EQ(got[2].Tests.at(0).Filename, "own.js");
  EXPECT_EQ(got[1].Totals.Skipped, 1);
}

}  // namespace
}  // namespace zorv::util::junit
