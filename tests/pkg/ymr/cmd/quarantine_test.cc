/*
 * Checks the quarantine check that decides whether a failing test run may override its exit code.
 * areAllFailedTestsQuarantined matches failed tests against the service's list, and
 * getQuarantinedTestsViaEngine asks for that list through a QuarantineRoads forwarder.
 * shouldOverrideExitCode ties both to the JUnit reports found by glob in the working directory.
 * FakeRoad stands in for the forwarder, recording each path and returning a set answer, and
 * Capture collects what is logged so the messages can be checked.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pkg/log/log.h"
#include "pkg/ymr/cmd/cmd_internal.h"
#include "support/log_capture.h"
#include "support/scoped_cwd.h"
#include "support/scoped_env.h"
#include "support/testing.h"

namespace zorv::ymr::cmd::internal {
namespace {

using qvd_client::types::MarkedTest;
using qvd_client::types::TestCase;

// Collects standard output and error at debug level while it lives.
using Capture = testing::LogCapture;

// A TestCase with the given class and name and a failed status; nothing else is set.
TestCase Failed(std::string class_name, std::string name) {
  TestCase t;
  t.ClassName = std::move(class_name);
  t.Name = std::move(name);
  t.Result.Status = "failed";
  return t;
}

// A MarkedTest whose id is id- plus the name. The suite defaults to other, so the cases show that
// the suite is not compared.
MarkedTest Quarantined(std::string class_name, std::string name, std::string suite = "other") {
  return MarkedTest{"id-" + name, std::move(name), std::move(class_name), std::move(suite)};
}

TEST(AreAllFailedTestsQuarantined, ComparesClassAndNameOnly) {
  struct Case {
    const char* what;
    std::vector<TestCase> failed;
    std::vector<MarkedTest> quarantined;
    bool all;
    const char* line;
  };
  // Each failed entry counts on its own, so a test failing twice makes two of two. Matching joins
  // class and name with ::, so class A::b with name c meets class A with name b::c.
  const Case cases[] = {
      {"both on the list",
       {Failed("A", "t1"), Failed("B", "t2")},
       {Quarantined("B", "t2"), Quarantined("A", "t1", ""), Quarantined("C", "t3")},
       true,
       "All 2 failed test(s) are quarantined\n"},
      {"one missing",
       {Failed("A", "t1"), Failed("B", "t2")},
       {Quarantined("A", "t1")},
       false,
       "1 of 2 failed test(s) are quarantined\n"},
      {"a twice-failed test counts twice",
       {Failed("A", "t1"), Failed("A", "t1")},
       {Quarantined("A", "t1")},
       true,
       "All 2 failed test(s) are quarantined\n"},
      {"the class must match too",
       {Failed("A", "t1")},
       {Quarantined("B", "t1")},
       false,
       "0 of 1 failed test(s) are quarantined\n"},
      {"the key joins class and name with ::",
       {Failed("A::b", "c")},
       {Quarantined("A", "b::c")},
       true,
       "All 1 failed test(s) are quarantined\n"},
  };
  for (const auto& c : cases) {
    Capture capture;
    EXPECT_EQ(areAllFailedTestsQuarantined(c.failed, c.quarantined), c.all) << c.what;
    // The summary line is looked for anywhere in the captured output.
    EXPECT_NE(capture.out().find(c.line), std::string::npos) << c.what << "\n" << capture.out();
  }
}

TEST(AreAllFailedTestsQuarantined, ListsBothSidesAtDebugLevel) {
  Capture capture;
  areAllFailedTestsQuarantined({Failed("A", "t1"), Failed("B", "t2")}, {Quarantined("A", "t1")});
  // At debug level both lists are printed, followed by each failure with whether it is
  // quarantined, in the report's order.
  EXPECT_NE(capture.out().find("Quarantined tests from QVD service (1):\n  - A::t1\n"
                               "Failed tests from report (2):\n  - A::t1\n  - B::t2\n"
                               "Quarantined test failed: A::t1\n"
                               "Non-quarantined test failed: B::t2\n"),
            std::string::npos)
      << capture.out();
}

// A proxy road that records the paths it was asked for and answers as told.
struct FakeRoad {
  // Every path the forwarder was asked for, in order.
  std::vector<std::string> paths;
  // By default a 200 with an empty tests list; tests replace it with another answer or an error.
  base::Result<ForwardAnswer> answer = ForwardAnswer{200, R"({"tests":[]})"};

  // The lambda captures this, so the FakeRoad must outlive the roads it hands out and must not
  // move while they are in use.
  QuarantineRoads Roads() {
    return QuarantineRoads{[this](const base::Context&, std::string_view path) {
      paths.emplace_back(path);
      return answer;
    }};
  }
};

TEST(GetQuarantinedTestsViaEngine, AsksWithEveryIdEscapedInOrder) {
  // Values with spaces, slashes and URL characters show the escaping.
  testing::ScopedEnv env{{"KORVANE_ACCOUNT_ID", "acc 1"},
                         {"KORVANE_ORG_ID", "org"},
                         {"KORVANE_PROJECT_ID", "p/x"},
                         {"CI_REPO_LINK", "https://git.example/r?a=1&b=2#top"}};
  FakeRoad road;
  road.answer = ForwardAnswer{
      200, R"({"tests":[{"test_id":"1","test_name":"t1","class_name":"A","suite_name":"S"}]})"};
  auto tests = getQuarantinedTestsViaEngine(base::Context::Background(), road.Roads());
  ASSERT_TRUE(tests) << tests.error().message();
  ASSERT_EQ(tests->size(), 1u);
  EXPECT_EQ((*tests)[0].ClassName, "A");
  EXPECT_EQ((*tests)[0].TestName, "t1");
  // One request, with the ids in the order accountId, orgId, projectId, repo. A space becomes +,
  // and /, :, ?, =, & and # are percent-encoded.
  EXPECT_EQ(road.paths, std::vector<std::string>{
                            "/test-management/quarantined?accountId=acc+1&orgId=org&projectId=p%2Fx"
                            "&repo=https%3A%2F%2Fgit.example%2Fr%3Fa%3D1%26b%3D2%23top"});
}

TEST(GetQuarantinedTestsViaEngine, FailuresNameTheirCause) {
  struct Case {
    base::Result<ForwardAnswer> answer;
    std::string message;
  };
  // A non-200 status is named with the body. Unreadable JSON gives the parser's message under the
  // call's name, and a forwarding error comes back unchanged.
  const Case cases[] = {
      {ForwardAnswer{404, "no such repo"}, "GetQuarantinedTests returned status 404: no such repo"},
      {ForwardAnswer{200, "{"},
       "failed to parse GetQuarantinedTests response: unexpected end of JSON input"},
      {base::Fail("failed to forward GetQuarantinedTests via engine: boom"),
       "failed to forward GetQuarantinedTests via engine: boom"},
  };
  for (const auto& c : cases) {
    FakeRoad road;
    road.answer = c.answer;
    auto tests = getQuarantinedTestsViaEngine(base::Context::Background(), road.Roads());
    ASSERT_FALSE(tests) << c.message;
    EXPECT_EQ(tests.error().message(), c.message);
  }
}

TEST(GetQuarantinedTestsViaEngine, ANullListIsEmpty) {
  FakeRoad road;
  // A JSON null in place of the list reads as no tests rather than as an error.
  road.answer = ForwardAnswer{200, R"({"tests":null})"};
  auto tests = getQuarantinedTestsViaEngine(base::Context::Background(), road.Roads());
  ASSERT_TRUE(tests) << tests.error().message();
  EXPECT_TRUE(tests->empty());
}

// A working directory with JUnit reports, on the proxy road.
class ShouldOverrideExitCode : public ::testing::Test {
 protected:
  // Writes a report under the temp dir holding one suite S with the given test cases.
  void Report(const std::string& name, const std::string& cases) {
    dir_.Write(name, "<testsuites><testsuite name=\"S\">" + cases + "</testsuite></testsuites>");
  }
  // Runs the check over the given globs with since_ and the fake road. The default glob takes
  // every XML file at any depth.
  bool Check(std::vector<std::string> globs = {"**/*.xml"}) {
    return shouldOverrideExitCode(base::Context::Background(), globs, since_, road_.Roads());
  }
  // Sets a report's modification time `age` before now (after it, for a negative age).
  void Age(const std::string& name, std::chrono::seconds age) {
    std::filesystem::last_write_time(dir_.path() / name,
                                     std::filesystem::file_time_type::clock::now() - age);
  }

  // When the test command started; the epoch leaves no report out.
  std::chrono::system_clock::time_point since_{};

  // Declared before cwd_, so the directory exists when the working directory moves into it and is
  // still there when the move is undone on destruction.
  testing::TempDir dir_;
  testing::ScopedCwd cwd_{dir_.path()};
  // KORVANE_INFRA is removed from the environment for each test and restored afterwards.
  testing::ScopedEnv env_{{"KORVANE_INFRA", nullptr}};
  FakeRoad road_;
};

// Of the four cases, only the failure and the error count as failed; the skipped one and the
// passing one do not.
constexpr const char* kTwoFailures =
    R"(<testcase classname="A" name="t1"><failure message="x"/></testcase>)"
    R"(<testcase classname="B" name="t2"><error message="y"/></testcase>)"
    R"(<testcase classname="C" name="t3"><skipped/></testcase>)"
    R"(<testcase classname="D" name="t4"/>)";

TEST_F(ShouldOverrideExitCode, TrueWhenEveryFailedOrErroredTestIsQuarantined) {
  Report("reports/a.xml", kTwoFailures);
  // Both failures are on the list. A suite name that differs from the report's does not matter.
  road_.answer =
      ForwardAnswer{200, R"({"tests":[{"test_id":"9","test_name":"t1","class_name":"A"},)"
                         R"({"test_id":"8","test_name":"t2","class_name":"B",)"
                         R"("suite_name":"elsewhere"}]})"};
  Capture capture;
  EXPECT_TRUE(Check());
  // Exactly one request is made.
  EXPECT_EQ(road_.paths.size(), 1u);
  EXPECT_NE(capture.out().find("Found 2 failed test(s), checking quarantine status...\n"
                               "Fetching quarantined tests via engine\n"),
            std::string::npos)
      << capture.out();
  EXPECT_NE(capture.out().find("Fetched 2 quarantined test(s) from QVD service\n"),
            std::string::npos);
}

TEST_F(ShouldOverrideExitCode, FalseWithoutAskingWhenNothingFailed) {
  // First with no report at all, then with a report whose only test passes.
  for (const auto& cases : {std::string(), std::string(R"(<testcase classname="D" name="t4"/>)")}) {
    if (!cases.empty()) Report("a.xml", cases);
    Capture capture;
    EXPECT_FALSE(Check());
    // No request is made when there is nothing to match.
    EXPECT_TRUE(road_.paths.empty());
    EXPECT_NE(capture.out().find(
                  cases.empty() ? "No test cases found in reports, skipping quarantine check\n"
                                : "No failed tests found in reports, skipping quarantine check\n"),
              std::string::npos)
        << capture.out();
  }
}

TEST_F(ShouldOverrideExitCode, FalseOnAnEmptyListOrAFailedFetch) {
  // The default answer's empty list means nothing is quarantined, so the check says no.
  Report("a.xml", kTwoFailures);
  {
    Capture capture;
    EXPECT_FALSE(Check());
    EXPECT_NE(capture.out().find("No quarantined tests found\n"), std::string::npos)
        << capture.out();
  }
  // A failed fetch also gives false, and its cause goes to standard error.
  road_.answer = ForwardAnswer{404, "not here"};
  Capture capture;
  EXPECT_FALSE(Check());
  EXPECT_NE(capture.err().find("Failed to fetch quarantined tests from QVD service: "
                               "GetQuarantinedTests returned status 404: not here\n"),
            std::string::npos)
      << capture.err();
}

constexpr const char* kQuarantinedA =
    R"({"tests":[{"test_id":"9","test_name":"t1","class_name":"A"}]})";

// A report the test process left half written may hide failures that are not quarantined: the
// check gives up on it, without asking the service.
TEST_F(ShouldOverrideExitCode, FalseWhenAReportCannotBeReadWhole) {
  Report("a.xml", R"(<testcase classname="A" name="t1"><failure message="x"/></testcase>)");
  // b.xml stops in the middle of an attribute name. a.xml alone would pass, since its one failure
  // is quarantined.
  dir_.Write("b.xml", R"(<testsuites><testsuite name="S"><testcase classname="A" name="t1">)"
                      R"(<failure message="x"/></testcase><testcase classname="B" na)");
  road_.answer = ForwardAnswer{200, kQuarantinedA};
  Capture capture;
  EXPECT_FALSE(Check());
  EXPECT_TRUE(road_.paths.empty());
  // The warning names the unreadable file by its full path, followed by the parser's own message.
  const std::string warning =
      "Failed to parse test reports for quarantine check: could not "
      "parse file " +
      (dir_.path() / "b.xml").string() + ": ";
  EXPECT_NE(capture.err().find(warning), std::string::npos) << capture.err();
}

// Reports from before the command started belong to an earlier run: they neither add failures
// nor stand in for this run's. When a report was last changed tells, whatever modification
// time a copy or a restored archive gave it.
TEST_F(ShouldOverrideExitCode, ReportsChangedBeforeTheCommandAreLeftOut) {
  // The kernel stamps files from a clock that moves in ticks of a few milliseconds.
  const auto tick = [] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); };
  // This report is written before since_ and is left out, even though its modification time is
  // later set after since_.
  Report("stale.xml", R"(<testcase classname="B" name="t2"><failure message="y"/></testcase>)");
  Age("stale.xml", -std::chrono::hours(1));  // a restored report that claims to be new
  tick();
  // The ticks on both sides of since_ keep the two writes clearly on either side of it.
  since_ = std::chrono::system_clock::now();
  tick();
  Report("fresh.xml", R"(<testcase classname="A" name="t1"><failure message="x"/></testcase>)");
  Age("fresh.xml", std::chrono::hours(1));  // copied with its old time (cp -p)
  road_.answer = ForwardAnswer{200, kQuarantinedA};
  {
    Capture capture;
    // Only the fresh report's failure counts, and it is quarantined, so the check says yes.
    EXPECT_TRUE(Check());
    EXPECT_NE(capture.out().find("Found 1 failed test(s)"), std::string::npos) << capture.out();
  }
  // With only the stale report there is nothing of this run to go on.
  std::filesystem::remove(dir_.path() / "fresh.xml");
  // Cleared so the next assertion sees only the second check's requests.
  road_.paths.clear();
  Capture capture;
  EXPECT_FALSE(Check());
  EXPECT_TRUE(road_.paths.empty());
  EXPECT_NE(capture.out().find("No test cases found in reports, skipping quarantine check\n"),
            std::string::npos)
      << capture.out();
}

}  // namespace
}  // namespace zorv::ymr::cmd::internal
