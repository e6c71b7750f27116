// `cov analyze` as a user runs it: reports found or named, summed and printed, and patch
// coverage from a real repository compared with diff-cover's on the same input.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "pkg/cov/env/git_fixture.h"
#include "support/testing.h"

namespace zorv {
namespace {

using testing::RunZorv;
using testing::TempDir;

const std::map<std::string, std::string> kEnv = {{"GIT_CONFIG_NOSYSTEM", "1"},
                                                 {"GIT_CONFIG_GLOBAL", "/dev/null"}};

// What follows the log lines: the printout itself.
std::string Printout(const std::string& out) {
  const auto at = out.find("\nCoverage Report Summary\n");
  return at == std::string::npos ? out : out.substr(at);
}

TEST(CovAnalyze, SumsReportsSkipsBrokenOnesAndExcludesFiles) {
  TempDir dir;
  dir.Write("a/lcov.info",
            "TN:\nSF:src/app.js\nDA:1,1\nDA:2,0\nend_of_record\nSF:src/gen/x.js\nDA:1,0\n"
            "end_of_record\n");
  dir.Write("b/lcov.info", "SF:src/app.js\nDA:2,3\nDA:3,1\nend_of_record\n");
  dir.Write("bad/lcov.info", "SF:src/app.js\nDA:1\n");
  auto r = RunZorv({"cov", "analyze", "--file=a/lcov.info,b/lcov.info", "--file", "bad/lcov.info",
                    "--file", "missing.txt", "--exclude", "src/{gen,vendor}/**"},
                   kEnv, dir.str());
  // A named path that does not exist fails the lookup.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with(
      "Error: failed to lookup coverage files: coverage files not found: [missing.txt]\nUsage:"))
      << r.err;

  r = RunZorv({"cov", "analyze", "--file=a/lcov.info,b/lcov.info", "--file", "bad/lcov.info",
               "--exclude", "src/{gen,vendor}/**"},
              kEnv, dir.str());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "Failed to parse coverage file bad/lcov.info: invalid DA format, expected "
            "'line_number,count', got \"1\"\n");
  EXPECT_NE(r.out.find("Found 3 coverage file(s) to analyze\n"), std::string::npos) << r.out;
  const std::string rule(90, '-');
  EXPECT_EQ(Printout(r.out),
            "\nCoverage Report Summary\n" + std::string(80, '=') +
                "\nProcessed Files: 2\n"
                "  1. a/lcov.info (lcov - JavaScript/TypeScript)\n"
                "  2. b/lcov.info (lcov - JavaScript/TypeScript)\n"
                "\nOverall Coverage:\n  Hits:      3\n  Partials:  0\n  Misses:    1\n"
                "  Coverage:  75.00%\n\nCoverage by File:\n" +
                rule + "\n" +
                "File                                          Hits     Partials   Misses   "
                "Coverage  \n" +
                rule + "\n" +
                "src/app.js                                    3        0          1        "
                "75.00%    \n" +
                rule + "\n\n");
}

// A report that cannot be read says why, with the path given: a directory where the report
// should be is no disk fault. The other reports are still summed.
TEST(CovAnalyze, AnUnreadableReportNamesItsPathAndCause) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "r" / "lcov.info");
  std::filesystem::create_directories(dir.path() / "r" / "coverage.xml");
  dir.Write("ok/lcov.info", "SF:src/app.js\nDA:1,1\nend_of_record\n");
  auto r = RunZorv(
      {"cov", "analyze", "--file=r/lcov.info", "--file=r/coverage.xml", "--file=ok/lcov.info"},
      kEnv, dir.str());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "Failed to parse coverage file r/lcov.info: error reading lcov file: read "
            "r/lcov.info: is a directory\n"
            "Failed to parse coverage file r/coverage.xml: read r/coverage.xml: is a "
            "directory\n");
  EXPECT_NE(r.out.find("File:     ok/lcov.info\n"), std::string::npos) << r.out;
}

// A report cut while it is read is that report's read error: the others are still summed, and
// the program never ends on a signal. The report is cut as soon as it is mapped, long before a
// report of this size is read through.
TEST(CovAnalyze, AReportCutWhileItIsReadIsItsReadError) {
  TempDir dir;
  dir.Write("ok/lcov.info", "SF:src/app.js\nDA:1,1\nend_of_record\n");
  std::string big;
  for (int f = 0; big.size() < (size_t{16} << 20); ++f) {
    big += "SF:src/f" + std::to_string(f) + ".c\n";
    for (int l = 1; l <= 1000; ++l) big += "DA:" + std::to_string(l) + ",1\n";
    big += "end_of_record\n";
  }
  const std::string cut_path = dir.Write("big/lcov.info", big).string();

  testing::ProcessResult r;
  std::thread run([&] {
    r = RunZorv({"cov", "analyze", "--file=big/lcov.info", "--file=ok/lcov.info"}, kEnv, dir.str());
  });
  const bool cut = testing::CutOnceAChildHolds(cut_path, testing::Holds::mapped, 4096);
  run.join();
  ASSERT_TRUE(cut) << "the report was never seen mapped";
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "Failed to parse coverage file big/lcov.info: read big/lcov.info: file shrank while "
            "it was read\n");
  EXPECT_NE(r.out.find("File:     ok/lcov.info\n"), std::string::npos) << r.out;
}

TEST(CovAnalyze, ChecksComeBeforeDiscovery) {
  TempDir empty;
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--exclude", "regex:("},
       "invalid regex exclude pattern \"regex:(\": error parsing regexp: missing closing ): `(`"},
      {{"--exclude", "a/[]"}, "invalid glob exclude pattern \"a/[]\""},
      {{"--patch"},
       "--patch requires --base to be specified (or auto-detected from CI environment)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"cov", "analyze"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = RunZorv(args, kEnv, empty.str());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Error: " + c.error + "\nUsage:\n  zorv cov analyze [flags]"))
        << r.err;
  }
  // Then discovery, which finds nothing here.
  auto r = RunZorv({"cov", "analyze"}, kEnv, empty.str());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: failed to lookup coverage files: no coverage files found\nUsage:"),
            std::string::npos)
      << r.err;
}

// The overall figures of one run: hits, partials, misses.
std::vector<int> OverallTotals(const std::string& out) {
  const auto at = out.find("Overall Coverage:\n");
  if (at == std::string::npos) return {};
  int hits = -1, partials = -1, misses = -1;
  std::sscanf(out.c_str() + at, "Overall Coverage:\n  Hits: %d\n  Partials: %d\n  Misses: %d",
              &hits, &partials, &misses);
  return {hits, partials, misses};
}

TEST(CovAnalyze, AGoBlockThatClaimsEndlessLinesIsABrokenReport) {
  // Two lines of profile that once had the count walk to the end of the line numbers.
  TempDir dir;
  dir.Write("hostile.out", "mode: set\na.go:1.1,9223372036854775807.2 1 1\n");
  dir.Write("good.out", "mode: set\na.go:1.1,3.2 1 1\n");
  auto r =
      RunZorv({"cov", "analyze", "--file", "hostile.out", "--file", "good.out"}, kEnv, dir.str());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "Failed to parse coverage file hostile.out: failed to parse go coverage file: line "
            "\"a.go:1.1,9223372036854775807.2 1 1\" doesn't match expected format: a block "
            "cannot span more than 10000000 lines, found 1 to 9223372036854775807\n");
  EXPECT_NE(Printout(r.out).find("\nFile:     good.out\n"), std::string::npos) << r.out;
  EXPECT_EQ(OverallTotals(r.out), (std::vector<int>{3, 0, 0}));
}

TEST(CovAnalyze, FiguresAgreeWithTheToolsThatWroteTheReports) {
  // lcov's own summary of the report the README shows.
  const std::string example = std::string(ZORV_SOURCE_DIR) + "/examples/lcov.info";
  testing::RunOptions summary;
  summary.argv = {"/usr/bin/lcov", "--summary", example};
  summary.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  auto l = testing::Run(summary);
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_NE((l.out + l.err).find("lines......: 73.7% (14 of 19 lines)"), std::string::npos)
      << l.out << l.err;
  auto r = RunZorv({"cov", "analyze", "--file", example}, kEnv);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(OverallTotals(r.out), (std::vector<int>{14, 0, 5}));
  EXPECT_NE(r.out.find("  Coverage:  73.68%\n"), std::string::npos) << r.out;

  // JaCoCo's LINE counter and coverage.py's lines-covered count a partly covered line as
  // covered, which here is a hit or a partial.
  TempDir dir;
  dir.Write(
      "build/reports/jacoco/test/jacocoTestReport.xml",
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><!DOCTYPE report PUBLIC "-//JACOCO//DTD Report 1.1//EN" "report.dtd"><report name="demo"><sessioninfo id="ci-1" start="1700000000000" dump="1700000001000"/><package name="com/acme"><class name="com/acme/Calc" sourcefilename="Calc.java"><method name="add" desc="(II)I" line="3"><counter type="INSTRUCTION" missed="7" covered="9"/><counter type="LINE" missed="1" covered="3"/></method></class><sourcefile name="Calc.java"><line nr="3" mi="0" ci="4" mb="0" cb="0"/><line nr="4" mi="2" ci="3" mb="1" cb="1"/><line nr="7" mi="5" ci="0" mb="0" cb="0"/><line nr="8" mi="0" ci="2" mb="0" cb="2"/><counter type="INSTRUCTION" missed="7" covered="9"/><counter type="BRANCH" missed="1" covered="3"/><counter type="LINE" missed="1" covered="3"/></sourcefile><counter type="LINE" missed="1" covered="3"/></package><counter type="LINE" missed="1" covered="3"/></report>)");
  r = RunZorv({"cov", "analyze"}, kEnv, dir.str());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(OverallTotals(r.out), (std::vector<int>{2, 1, 1}));
  EXPECT_NE(r.out.find("File:     build/reports/jacoco/test/jacocoTestReport.xml\n"),
            std::string::npos);

  TempDir py;
  py.Write("coverage.xml", R"x(<?xml version="1.0" ?>
<!DOCTYPE coverage SYSTEM "https://cobertura.sourceforge.net/xml/coverage-04.dtd">
<coverage version="7.2.7" timestamp="1700000000000" lines-valid="5" lines-covered="4" line-rate="0.8" branches-covered="1" branches-valid="2" branch-rate="0.5" complexity="0">
	<sources>
		<source>/ci/work/app</source>
	</sources>
	<packages>
		<package name="." line-rate="0.8" branch-rate="0.5" complexity="0">
			<classes>
				<class name="calc.py" filename="calc.py" complexity="0" line-rate="0.8" branch-rate="0.5">
					<methods/>
					<lines>
						<line number="1" hits="1"/>
						<line number="2" hits="1" branch="true" condition-coverage="50% (1/2)" missing-branches="4"/>
						<line number="3" hits="1"/>
						<line number="4" hits="0"/>
						<line number="6" hits="3"/>
					</lines>
				</class>
			</classes>
		</package>
	</packages>
</coverage>
)x");
  r = RunZorv({"cov", "analyze"}, kEnv, py.str());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(OverallTotals(r.out), (std::vector<int>{3, 1, 1}));
  EXPECT_NE(r.out.find("  Coverage:  60.00%\n"), std::string::npos) << r.out;
}

// A repository whose feature branch changes two files and adds a third, and an LCOV report of
// the head that covers some of the new lines.
class CovAnalyzeRepo : public ::testing::Test {
 protected:
  void SetUp() override {
    cov::env::InitRepo(dir_);
    dir_.Write("src/a.js", "1\n2\n3\n4\n5\n6\n7\n8\n");
    dir_.Write("src/b.js", "1\n2\n3\n");
    dir_.Write("lib/old.js", "1\n2\n");
    Commit("base");
    cov::env::Git(dir_.path(), {"checkout", "-q", "-b", "feature"});
    dir_.Write("src/a.js", "1\nTWO\nTHREE\n4\n5\n6\n7\n8\n9\n10\n");
    dir_.Write("src/c.js", "1\n2\n3\n4\n");
    dir_.Write("lib/old.js", "1\n2\n3\n");
    Commit("head");
    dir_.Write("coverage/lcov.info",
               "SF:src/a.js\nDA:1,1\nDA:2,1\nDA:3,0\nDA:4,1\nDA:9,0\nDA:10,2\nend_of_record\n"
               "SF:src/b.js\nDA:1,1\nDA:2,0\nend_of_record\n"
               "SF:src/c.js\nDA:1,1\nDA:2,1\nDA:3,1\nDA:4,0\nend_of_record\n"
               "SF:lib/old.js\nDA:1,1\nend_of_record\n");
    // The report stays out of the diff.
    dir_.Write(".git/info/exclude", "coverage/\n");
  }
  void Commit(const std::string& message) {
    cov::env::Git(dir_.path(), {"add", "-A"});
    cov::env::Git(dir_.path(), {"commit", "-q", "-m", message});
  }

  cov::env::GitEnv git_env_;
  TempDir dir_;
};

// The three patch totals of the printout.
std::vector<int> PatchTotals(const std::string& out) {
  const auto at = out.find("Patch Coverage:\n");
  if (at == std::string::npos) return {};
  int hits = -1, partials = -1, misses = -1;
  std::sscanf(out.c_str() + at, "Patch Coverage:\n  Hits: %d\n  Partials: %d\n  Misses: %d", &hits,
              &partials, &misses);
  return {hits, partials, misses};
}

TEST_F(CovAnalyzeRepo, PatchCoverageAgreesWithDiffCover) {
  auto r = RunZorv({"cov", "analyze", "--base", "main"}, kEnv, dir_.str());
  ASSERT_EQ(r.status, 0) << r.err;
  // Changed and covered: a.js 2, 3, 9, 10 and c.js 1 to 4; lib/old.js line 3 is not in the
  // report, b.js is not in the diff.
  EXPECT_EQ(PatchTotals(r.out), (std::vector<int>{5, 0, 3})) << r.out;
  const std::string rule(110, '-');
  EXPECT_NE(Printout(r.out).find(
                "  Coverage:  62.50%\n\nCoverage by File (patch files only):\n" + rule + "\n" +
                "File                                Hits    Partials   Misses   Cov%     PHits   "
                "PPartials   PMisses   PCov%   \n" +
                rule + "\n" +
                "src/a.js                            4       0          2        67%      2       "
                "0           2         50%     \n"
                "src/c.js                            3       0          1        75%      3       "
                "0           1         75%     \n" +
                rule + "\n\n"),
            std::string::npos)
      << r.out;

  // diff-cover on the same report and diff counts the same lines.
  const std::string json = (dir_.path() / "diff-cover.json").string();
  testing::RunOptions peer;
  peer.argv = {"/usr/bin/diff-cover",
               "coverage/lcov.info",
               "--compare-branch=main",
               "--ignore-staged",
               "--ignore-unstaged",
               "--json-report",
               json};
  peer.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
              {"HOME", dir_.str()},
              {"GIT_CONFIG_NOSYSTEM", "1"},
              {"GIT_CONFIG_GLOBAL", "/dev/null"}};
  peer.cwd = dir_.str();
  auto d = testing::Run(peer);
  ASSERT_EQ(d.status, 0) << d.out << d.err;
  const auto report = nlohmann::json::parse(testing::ReadFile(json));
  EXPECT_EQ(report["total_num_lines"], 8) << report;
  EXPECT_EQ(report["total_num_violations"], 3) << report;
  EXPECT_EQ(report["src_stats"].value("src/a.js", nlohmann::json())["violation_lines"],
            nlohmann::json({3, 9}))
      << report;
  EXPECT_EQ(report["src_stats"].value("src/a.js", nlohmann::json())["percent_covered"], 50.0);
  EXPECT_EQ(report["src_stats"].value("src/c.js", nlohmann::json())["violation_lines"],
            nlohmann::json({4}));
  EXPECT_EQ(report["src_stats"].value("src/c.js", nlohmann::json())["percent_covered"], 75.0);
  EXPECT_EQ(report["total_percent_covered"], 62);
}

TEST_F(CovAnalyzeRepo, BaseWithoutPatchAndADiffThatTouchesNoReportedFile) {
  // --head given: the diff runs between the two named revisions.
  auto r = RunZorv({"cov", "analyze", "--file", "coverage/lcov.info", "--base=main",
                    "--head=feature", "--patch"},
                   kEnv, dir_.str());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(PatchTotals(r.out), (std::vector<int>{5, 0, 3}));

  // The same revision on both sides: diff lines, but none of them.
  r = RunZorv({"cov", "analyze", "--base=main", "--head=main"}, kEnv, dir_.str());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  Coverage:  N/A (no new lines in diff)\n\nCoverage by File (patch files "
                       "only):\n  No changed files with coverable lines found in diff\n\n"),
            std::string::npos)
      << r.out;

  // A base git cannot find is a warning; the summary prints without the patch section.
  r = RunZorv({"cov", "analyze", "--base=no-such-branch"}, kEnv, dir_.str());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Failed to get diff lines, patch coverage will not be shown: failed to get "
                       "git diff: exit status 128\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("Patch Coverage:"), std::string::npos);
  EXPECT_NE(r.out.find("Coverage by File:\n"), std::string::npos);
}

}  // namespace
}  // namespace zorv
