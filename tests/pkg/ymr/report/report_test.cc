/*
 * Tests the report package layer by layer: the formatting helpers, internal::BuildReportData
 * turning results, coverage and stored batches into ReportData, internal::GenerateHTML rendering
 * that data as one self-contained page, and GenerateReport writing the page into a fresh directory
 * and passing its path to an opener. Batch builds a stored batch with a chosen difference count
 * and changed symbols. GenerateReportTest sends every report into its own temp directory, so that
 * Made can list what each call created.
 */
#include "pkg/ymr/report/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/scoped_env.h"
#include "support/testing.h"

namespace zorv::ymr::report {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using storage::BranchCount;
using storage::TestBatchWithMatchInfo;
using storage::TestResult;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using Results = std::map<std::string, TestResult>;

// Every test is stored as passed with duration 1. Only the names, count and symbols matter to how
// explanations are chosen.
TestBatchWithMatchInfo Batch(std::vector<std::string> tests, int64_t count,
                             std::vector<std::string> changed) {
  TestBatchWithMatchInfo b;
  for (auto& t : tests) b.Batch.TestResults.push_back({t, "passed", 1});
  b.BitmapSubsetPopcount = count;
  b.ChangedSymbols = std::move(changed);
  return b;
}

// Under 1 ms a duration is shown in µs with two decimals, and under 1 s in ms. From 1 s up it uses
// h/m/s, dropping leading zero units but keeping inner ones (2h0m5s) and a fractional second
// (3.5s). The unit is chosen before rounding, so 999999ns prints 1000.00µs rather than 1.00ms.
// Status classes are case-sensitive.
TEST(ReportFormat, DurationsPercentagesAndStatusClasses) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  const Case durations[] = {
      {0ns, "0.00µs"},       {1500ns, "1.50µs"},         {999999ns, "1000.00µs"},
      {1000000ns, "1.00ms"}, {999999999ns, "1000.00ms"}, {1s, "1s"},
      {90s, "1m30s"},        {2h + 5s, "2h0m5s"},        {1h + 2min + 3500ms, "1h2m3.5s"},
      {60s, "1m0s"},
  };
  for (const auto& c : durations) EXPECT_EQ(internal::FormatDuration(c.d), c.want);
  EXPECT_EQ(internal::FormatPercentage(0), "0.0%");
  EXPECT_EQ(internal::FormatPercentage(66.66666), "66.7%");
  EXPECT_EQ(internal::FormatPercentage(100), "100.0%");
  EXPECT_EQ(internal::StatusClass("failed"), "status-failed");
  EXPECT_EQ(internal::StatusClass("passed"), "status-passed");
  EXPECT_EQ(internal::StatusClass("skipped"), "status-skipped");
  EXPECT_EQ(internal::StatusClass("error"), "status-unknown");
  EXPECT_EQ(internal::StatusClass("PASSED"), "status-unknown");
}

// Run counts passed and failed only: 3 + 1 = 4, with error and skipped left out. TestResults
// follow the map's name order, so index 3 is "d".
TEST(ReportData, CountsStatusesAndExplainsEveryTestThatRan) {
  const Results results = {
      {"a", {"a", "passed", 10}}, {"b", {"b", "failed", 20}}, {"c", {"c", "skipped", 30}},
      {"d", {"d", "error", 40}},  {"e", {"e", "passed", 50}}, {"f", {"f", "passed", 60}},
  };
  // Each test that ran is explained by the batch with the smallest count among those naming it,
  // the earliest winning a tie. "c" has a batch but was skipped, so it gets no explanation.
  const std::vector<TestBatchWithMatchInfo> batches = {
      Batch({"a", "b"}, 7, {"k7"}), Batch({"a"}, 3, {"k3-first"}), Batch({"a", "d"}, 3, {"k3"}),
      Batch({"b"}, 9, {}),          Batch({"c"}, 0, {"kc"}),
  };
  // The fields are parallelism, total time and command; the last two are left empty.
  RunStatistics run{4, 90s, "mvn test", {}, {}};
  const ReportData d = internal::BuildReportData(results, {}, batches, run, {});

  EXPECT_EQ(d.TestStatistics.TotalTests, 6);
  EXPECT_EQ(d.TestStatistics.RunTests, 4);
  EXPECT_EQ(d.TestStatistics.PassedTests, 3);
  EXPECT_EQ(d.TestStatistics.FailedTests, 1);
  EXPECT_EQ(d.TestStatistics.SkippedTests, 1);
  ASSERT_EQ(d.TestResults.size(), 6u);
  EXPECT_EQ(d.TestResults[3].Status, "error");
  EXPECT_EQ(d.TestResults[3].Duration, 40ns);
  EXPECT_EQ(d.RunStatistics.Command, "mvn test");

  struct Want {
    std::string test, reason;
    std::vector<std::string> symbols;
  };
  const Want want[] = {
      {"a", "files_changed", {"k3-first"}},  // 7 and 3 and 3: the first of the smallest
      {"b", "files_changed", {"k7"}},
      {"d", "files_changed", {"k3"}},  // an error ran, so it is explained
      {"e", "never_run", {}},
      {"f", "never_run", {}},
  };
  ASSERT_EQ(d.SkipExplanations.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(d.SkipExplanations[i].TestName, want[i].test);
    EXPECT_EQ(d.SkipExplanations[i].Reason, want[i].reason) << want[i].test;
    EXPECT_EQ(d.SkipExplanations[i].ChangedSymbols, want[i].symbols) << want[i].test;
  }

  // Without stored batches every test that ran was never run before.
  const ReportData none = internal::BuildReportData(results, {}, {}, run, {});
  ASSERT_EQ(none.SkipExplanations.size(), 5u);
  for (const auto& e : none.SkipExplanations) EXPECT_EQ(e.Reason, "never_run");
}

// The summary takes the result's own totals (6 of 8 lines, 75%), not sums over the files; the
// files sum to 3 of 6. Zero total branches gives 0% rather than a division by zero.
TEST(ReportData, CoverageTotalsAndFiles) {
  storage::CoverageResult cov;
  cov.TotalLines = 8;
  cov.TotalLinesCovered = 6;
  cov.TotalBranches = 0;
  cov.Files.emplace();
  (*cov.Files)["a.java"] = {std::vector<int64_t>{1, 2, 3, 4}, std::vector<int64_t>{1, 2, 3},
                            std::vector<BranchCount>{{1, 4}, {2, 2}},
                            std::vector<BranchCount>{{1, 3}}};
  (*cov.Files)["b.java"] = {std::vector<int64_t>{1, 2}, std::vector<int64_t>{}, std::nullopt,
                            std::nullopt};
  const ReportData d = internal::BuildReportData({}, cov, {}, {}, {});
  EXPECT_EQ(d.CoverageStatistics.CoveredLines, 6);
  EXPECT_DOUBLE_EQ(d.CoverageStatistics.LinePercentage, 75.0);
  EXPECT_DOUBLE_EQ(d.CoverageStatistics.BranchPercentage, 0.0);
  ASSERT_EQ(d.CoverageFiles.size(), 2u);
  const CoverageFileInfo& a = d.CoverageFiles[0];
  EXPECT_EQ(a.FilePath, "a.java");
  EXPECT_EQ(a.TotalLines, 4);
  EXPECT_EQ(a.CoveredLines, 3);
  // Branch totals add up the per-line counts: {1,4} and {2,2} make 6, and covered {1,3} makes 3,
  // so 50%.
  EXPECT_EQ(a.TotalBranches, 6);
  EXPECT_EQ(a.CoveredBranches, 3);
  EXPECT_DOUBLE_EQ(a.BranchPercentage, 50.0);
  // b.java has no branch lists at all and reads as 0%.
  EXPECT_DOUBLE_EQ(d.CoverageFiles[1].BranchPercentage, 0.0);
}

// Returns "" after recording the failure, so callers' own checks still run on something.
std::string Page(const ReportData& d) {
  auto html = internal::GenerateHTML(d);
  EXPECT_TRUE(html);
  return html ? *html : "";
}

// An empty ReportData renders zeros, an empty table body and no skip section. The generation time
// is formatted in local time, so the zone is pinned.
TEST(ReportPage, AnEmptyRunShowsZerosAndNoSkipSection) {
  ReportData d;
  d.GeneratedAt = std::chrono::sys_days(std::chrono::year(2026) / 1 / 2) + 15h + 4min;
  std::string page;
  {
    // tzset is needed because the C library caches the zone. TZ=UTC makes 15:04 print as 3:04 PM.
    testing::ScopedEnv tz("TZ", "UTC");
    ::tzset();
    page = Page(d);
  }
  ::tzset();
  EXPECT_THAT(page, HasSubstr("<title>Korvane Test Executor Results</title>"));
  EXPECT_THAT(page, HasSubstr("Generated on January 2, 2026 at 3:04 PM"));
  EXPECT_THAT(page, HasSubstr("Generated by zorv ymr • Report created 3:04 PM on January 2, 2026"));
  EXPECT_THAT(page, HasSubstr("<span class=\"stat-label\">Line Coverage</span>"
                              "<span class=\"stat-value\">0.0%</span>"));
  EXPECT_THAT(page, HasSubstr("<span class=\"stat-label\">Lines Covered</span>"
                              "<span class=\"stat-value\">0 / 0</span>"));
  EXPECT_THAT(page, Not(HasSubstr("Skip Analysis")));
  EXPECT_THAT(page, HasSubstr("<tbody>\n</tbody>"));
  // Self-contained: nothing is fetched and nothing runs.
  EXPECT_THAT(page, Not(HasSubstr("<script")));
  EXPECT_THAT(page, Not(HasSubstr("http://")));
  EXPECT_THAT(page, Not(HasSubstr("https://")));
}

// Text, attribute-like content and the command are all escaped. " becomes &#34;, ' becomes &#39;
// and & becomes &amp;. A status holding a quote matches no known class and is shown escaped under
// status-unknown.
TEST(ReportPage, EveryOutsideValueIsEscapedForItsPlace) {
  ReportData d;
  d.TestResults = {{"<script>alert(1)</script>", "passed\" onmouseover=\"x", 2ms},
                   {"Prüfung \"quoted\" 'single' ✓", "error", 999999ns}};
  // An explanation with symbols gets a changed-symbols div. A never-run one, or a changed one
  // without symbols, closes right after its reason div.
  d.SkipExplanations = {{"<b>t</b>", "files_changed", {"A#<init>()", "x&y"}},
                        {"n", "never_run", {}},
                        {"quiet", "files_changed", {}}};
  // Fields are path, lines, covered lines, line %, branches, covered branches and branch %, as
  // mid.java's 50.0 and 75.0 show. A file with zero lines is left out of the table.
  d.CoverageFiles = {{"<img src=x onerror=alert(1)>.java", 10, 9, 90.0, 0, 0, 0.0},
                     {"none.java", 0, 0, 0.0, 0, 0, 0.0},
                     {"mid.java", 4, 2, 50.0, 4, 3, 75.0}};
  d.RunStatistics.Command = "sh -c 'echo <x>' && rm";
  const std::string page = Page(d);

  EXPECT_THAT(page,
              HasSubstr("<td class=\"test-name\">&lt;script&gt;alert(1)&lt;/script&gt;</td>"));
  EXPECT_THAT(page, HasSubstr("<span class=\"status-badge status-unknown\">"
                              "passed&#34; onmouseover=&#34;x</span>"));
  EXPECT_THAT(page, HasSubstr("Prüfung &#34;quoted&#34; &#39;single&#39; ✓"));
  EXPECT_THAT(page, HasSubstr("<td>1000.00µs</td>"));
  EXPECT_THAT(page, HasSubstr("&lt;img src=x onerror=alert(1)&gt;.java"));
  EXPECT_THAT(page, HasSubstr("sh -c &#39;echo &lt;x&gt;&#39; &amp;&amp; rm"));
  EXPECT_THAT(page, Not(HasSubstr("<img")));
  EXPECT_THAT(page, Not(HasSubstr("<script>")));

  EXPECT_THAT(page, HasSubstr("The following tests were not skipped. Here's why:"));
  EXPECT_THAT(page, HasSubstr("<div class=\"test-name\">&lt;b&gt;t&lt;/b&gt;</div>"
                              "<div class=\"reason\">📝 Files have changed since last run</div>"
                              "<div class=\"changed-symbols\"><span>Changed symbols:</span>"
                              "<span class=\"symbol-tag\">A#&lt;init&gt;()</span>"
                              "<span class=\"symbol-tag\">x&amp;y</span></div>"));
  EXPECT_THAT(page,
              HasSubstr("<div class=\"test-name\">n</div>"
                        "<div class=\"reason\">🆕 Test has never been run before</div></div>"));
  EXPECT_THAT(page, HasSubstr("<div class=\"test-name\">quiet</div><div class=\"reason\">📝 Files "
                              "have changed since last run</div></div>"));

  // Rows only for files with lines; classes from the three levels, widths from the numbers.
  EXPECT_THAT(page, Not(HasSubstr("none.java")));
  // 90% falls in the high class, 50% and 75% in medium, and 0% in low. The bar width is the same
  // formatted percentage.
  EXPECT_THAT(page, HasSubstr("<span class=\"percentage high\">90.0%</span><div class=\"bar\">"
                              "<div class=\"bar-fill high\" style=\"width: 90.0%\"></div></div>"));
  EXPECT_THAT(page, HasSubstr("<span class=\"percentage low\">0.0%</span>"));
  EXPECT_THAT(page, HasSubstr("<span class=\"percentage medium\">50.0%</span>"));
  EXPECT_THAT(page, HasSubstr("<span class=\"percentage medium\">75.0%</span>"));
}

class GenerateReportTest : public ::testing::Test {
 protected:
  // Every report goes under dir_ so Made can see it.
  ReportOptions Options(Opener opener) {
    ReportOptions o;
    o.open_in_browser = std::move(opener);
    o.temp_dir = dir_.str();
    return o;
  }
  // The report directories made so far.
  std::vector<stdfs::path> Made() const {
    std::vector<stdfs::path> out;
    for (const auto& e : stdfs::directory_iterator(dir_.path())) out.push_back(e.path());
    return out;
  }
  testing::TempDir dir_;
  const Results results_ = {{"t1", {"t1", "passed", 1000}}};
};

// The directory is made private (0700). The page gets 0644 reduced by the process umask, and the
// opener is called once with the page's full path.
TEST_F(GenerateReportTest, WritesAPrivateDirectoryAndOpensThePage) {
  std::vector<std::string> opened;
  auto r = GenerateReport(results_, {}, {}, {}, Options([&](const std::string& path) {
                            opened.push_back(path);
                            return base::Result<void>();
                          }));
  ASSERT_TRUE(r) << r.error().message();
  const auto made = Made();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_THAT(made[0].filename().string(), ::testing::StartsWith("zorv-ymr-report-"));
  struct stat st {};
  ASSERT_EQ(::stat(made[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((made[0] / "report.html").c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0644u & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
  EXPECT_THAT(opened, ElementsAre((made[0] / "report.html").string()));
  EXPECT_THAT(testing::ReadFile(made[0] / "report.html"), HasSubstr("<td class=\"test-name\">t1"));

  // A second report gets a directory of its own; no opener opens nothing.
  ASSERT_TRUE(GenerateReport(results_, {}, {}, {}, Options(nullptr)));
  EXPECT_EQ(Made().size(), 2u);
}

// An opener failure is returned with a "failed to open in browser" prefix, yet the page stays on
// disk. A directory that cannot be created fails before anything is written.
TEST_F(GenerateReportTest, FailuresAreReportedAfterThePageWasWritten) {
  auto opener = GenerateReport(results_, {}, {}, {}, Options([](const std::string&) {
                                 return base::Result<void>(base::Fail("no display"));
                               }));
  ASSERT_FALSE(opener);
  EXPECT_EQ(opener.error().message(), "failed to open in browser: no display");
  ASSERT_EQ(Made().size(), 1u);
  EXPECT_TRUE(stdfs::exists(Made()[0] / "report.html"));

  // The real opener on a machine without xdg-open.
  stdfs::remove_all(Made()[0]);
  // dir_ holds no xdg-open, so the real opener's lookup fails with an exec-style message.
  testing::ScopedEnv path("PATH", dir_.str());
  auto missing = GenerateReport(results_, {}, {}, {}, Options(OpenInBrowser));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "failed to open in browser: exec: \"xdg-open\": executable file not found in $PATH");
  ASSERT_EQ(Made().size(), 1u);
  EXPECT_TRUE(stdfs::exists(Made()[0] / "report.html"));

  auto no_dir = GenerateReport(results_, {}, {}, {}, [&] {
    ReportOptions o = Options(nullptr);
    // The parent is not created, so mkdir of the report directory fails.
    o.temp_dir = (dir_.path() / "missing").string();
    return o;
  }());
  ASSERT_FALSE(no_dir);
  EXPECT_THAT(no_dir.error().message(),
              ::testing::MatchesRegex("failed to create temp directory: mkdir .*/missing/"
                                      "zorv-ymr-report-.*: no such file or directory"));
}

// The fake xdg-open blocks until "go" exists, and the test creates it only after GenerateReport
// returns. If the opener were waited for, the test would hang. The script writes $# and its
// arguments to a temp file and renames it, so the poll never reads a half-written "opened".
TEST_F(GenerateReportTest, TheRealOpenerGetsThePathAsItsOneArgumentAndIsNotWaitedFor) {
  const stdfs::path bin = dir_.path() / "bin";
  stdfs::create_directories(bin);
  // The opener waits for a file the test makes only after GenerateReport returned.
  dir_.Write("bin/xdg-open", "#!/bin/sh\nwhile [ ! -f \"" + dir_.str() +
                                 "/go\" ]; do sleep 0.01; done\n"
                                 "printf '%s\\n' \"$#\" \"$@\" > \"" +
                                 dir_.str() +
                                 "/opened.tmp\"\n"
                                 "mv \"" +
                                 dir_.str() + "/opened.tmp\" \"" + dir_.str() + "/opened\"\n");
  ::chmod((bin / "xdg-open").c_str(), 0755);
  testing::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  // Reports go into their own subdirectory because dir_ now also holds bin and the script's files.
  const stdfs::path reports = dir_.path() / "reports";
  stdfs::create_directories(reports);
  auto r = GenerateReport(results_, {}, {}, {}, [&] {
    ReportOptions o = Options(OpenInBrowser);
    o.temp_dir = reports.string();
    return o;
  }());
  ASSERT_TRUE(r) << r.error().message();
  std::ofstream(dir_.path() / "go") << "";
  // Polls for at most 1000 × 10 ms, i.e. 10 s.
  for (int i = 0; i < 1000 && !stdfs::exists(dir_.path() / "opened"); ++i) ::usleep(10000);
  std::vector<stdfs::path> made;
  for (const auto& e : stdfs::directory_iterator(reports)) made.push_back(e.path());
  ASSERT_EQ(made.size(), 1u);
  // "1" is $#: exactly one argument, the page path.
  EXPECT_EQ(testing::ReadFile(dir_.path() / "opened"),
            "1\n" + (made[0] / "report.html").string() + "\n");
}

}  // namespace
}  // namespace zorv::ymr::report
