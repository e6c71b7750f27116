// The run report as a browser shows it: loaded once in headless Chromium, asserted on the
// rendered DOM, with a screenshot kept beside the test log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "base/proc.h"
#include "pkg/ymr/report/report.h"
#include "support/testing.h"

namespace zorv::ymr::report {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Counts non-overlapping matches: each search resumes just past the end of the previous match, so
// the needle "aa" in "aaaa" counts 2, not 3.
size_t Occurrences(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// Runs the headless browser with a profile kept inside the temp directory and the caller's flags
// appended after the fixed ones. HOME points into the same directory and PATH is cut down to the
// system directories, so the user's own settings play no part.
testing::ProcessResult Chromium(const testing::TempDir& dir, std::vector<std::string> args) {
  auto chromium = base::proc::LookPath("chromium");
  // A missing binary fails the test but still runs the bare name, so the run below reports its own
  // error instead of dereferencing an empty optional.
  EXPECT_TRUE(chromium) << "chromium is installed by scripts/setup";
  std::vector<std::string> argv = {chromium ? *chromium : "chromium",
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-dev-shm-usage",
                                   "--no-first-run",
                                   "--disable-extensions",
                                   "--user-data-dir=" + (dir.path() / "profile").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::Run({argv, {{"HOME", dir.str()}, {"PATH", "/usr/bin:/bin"}}, dir.str(), {}, 120});
}

// Builds a report whose test names, file path, changed symbol and command all hold markup, lets
// the browser parse the page, and checks two things: the markup stayed inert text, and the summary
// numbers and rows are right.
TEST(ReportInBrowser, ShowsCountsRowsAndOutsideNamesAsTextWithoutRunningAnything) {
  testing::TempDir dir;
  // If either name reached the page unescaped, the script would rewrite the title and the image's
  // error handler would set data-pwned on body. The checks below look for exactly those traces.
  const std::string script_name = "<script>document.title='pwned'</script>";
  const std::string img_name =
      "<img src=x onerror=\"document.body.setAttribute('data-pwned','1')\">";
  // The third field is nanoseconds: 1500000 is 1.5 ms, and 90000000000 is 90 s, shown as 1m30s
  // below. One test per status gives Total 4. Run 2 counts only passed and failed, and Skipped is
  // 1.
  const std::map<std::string, storage::TestResult> results = {
      {script_name, {script_name, "passed", 1500000}},
      {"com.acme.Prüfung#test_\"quoted\"_ü✓",
       {"com.acme.Prüfung#test_\"quoted\"_ü✓", "failed", 2000}},
      {"skipped.Test", {"skipped.Test", "skipped", 90000000000}},
      {"error.Test", {"error.Test", "error", 5}},
  };
  storage::CoverageResult cov;
  // emplace makes Files present. The image-named file has 5 lines with 4 covered, which gives "4 /
  // 5". no-lines.java has no lines and so gets no row, which is why only one file-path cell is
  // expected.
  cov.Files.emplace();
  (*cov.Files)[img_name + ".java"] = {
      std::vector<int64_t>{1, 2, 3, 4, 5}, std::vector<int64_t>{1, 2, 3, 4},
      std::vector<storage::BranchCount>{{2, 2}}, std::vector<storage::BranchCount>{{2, 1}}};
  (*cov.Files)["no-lines.java"] = {};
  cov.RecalculateStatistics();
  storage::TestBatchWithMatchInfo changed;
  changed.Batch.TestResults = {{script_name, "passed", 1}};
  // Only the script-named test has a stored batch, so it is explained as changed. The failed and
  // error tests that ran are explained as never run, which makes three explanation divs; the
  // skipped test gets none.
  changed.BitmapSubsetPopcount = 2;
  changed.ChangedSymbols = {"A#<init>()", img_name};

  ReportOptions options;
  options.temp_dir = dir.str();
  std::string page_path;
  // The opener records the path instead of launching anything, so the test learns where the page
  // was written.
  options.open_in_browser = [&](const std::string& path) {
    page_path = path;
    return base::Result<void>();
  };
  ASSERT_TRUE(
      GenerateReport(results, cov, {changed}, {2, 95s, "mvn test -Dx='<y>'", {}, {}}, options));
  ASSERT_FALSE(page_path.empty());

  // --dump-dom prints the document after parsing and scripts, so any script that ran would leave
  // its effects in this text.
  const auto dom = Chromium(dir, {"--dump-dom", "file://" + page_path});
  ASSERT_EQ(dom.status, 0) << dom.err;
  const std::string& d = dom.out;

  // Nothing ran: the title is the page's own, no attribute was set, no element was injected.
  EXPECT_THAT(d, HasSubstr("<title>Korvane Test Executor Results</title>"));
  EXPECT_THAT(d, Not(HasSubstr("pwned\"")));
  // The escaped name contains data-pwned followed by a quote; data-pwned= only appears if the
  // handler actually set the attribute.
  EXPECT_THAT(d, Not(HasSubstr("data-pwned=")));
  EXPECT_THAT(d, Not(HasSubstr("<script")));
  EXPECT_THAT(d, Not(HasSubstr("<img")));
  // The outside names are there as text.
  EXPECT_THAT(d, HasSubstr("<td class=\"test-name\">&lt;script&gt;document.title='pwned'"
                           "&lt;/script&gt;</td>"));
  // The generator writes quotes as &#34; (see report_test), but the browser serializes text nodes
  // with quotes restored and only <, > and & escaped. These strings match that serialization.
  EXPECT_THAT(d, HasSubstr("<td class=\"file-path\">&lt;img src=x onerror=\"document.body."
                           "setAttribute('data-pwned','1')\"&gt;.java</td>"));
  EXPECT_THAT(d, HasSubstr("<span class=\"symbol-tag\">A#&lt;init&gt;()</span>"));
  EXPECT_THAT(d, HasSubstr("com.acme.Prüfung#test_\"quoted\"_ü✓"));
  EXPECT_THAT(d, HasSubstr("mvn test -Dx='&lt;y&gt;'"));

  // Counts and rows.
  EXPECT_THAT(d, HasSubstr("Total Tests</span><span class=\"stat-value\">4</span>"));
  EXPECT_THAT(d, HasSubstr("Tests Run</span><span class=\"stat-value run\">2</span>"));
  EXPECT_THAT(d, HasSubstr("Tests Skipped</span><span class=\"stat-value skipped\">1</span>"));
  EXPECT_THAT(d, HasSubstr("Lines Covered</span><span class=\"stat-value\">4 / 5</span>"));
  EXPECT_THAT(d, HasSubstr("Parallelism</span><span class=\"stat-value\">2</span>"));
  EXPECT_THAT(d, HasSubstr("Total Time</span><span class=\"stat-value\">1m35s</span>"));
  // One badge per test row, so all four statuses are listed.
  EXPECT_EQ(Occurrences(d, "<span class=\"status-badge "), 4u);
  EXPECT_EQ(Occurrences(d, "<td class=\"file-path\">"), 1u);
  EXPECT_EQ(Occurrences(d, "<div class=\"explanation\">"), 3u);
  // "error" has no status class of its own and falls back to status-unknown.
  EXPECT_THAT(d, HasSubstr("<span class=\"status-badge status-unknown\">error</span>"));
  EXPECT_THAT(d, HasSubstr("<td>1m30s</td>"));

  // The screenshot goes into the working directory, not the temp directory, so it outlives the
  // test.
  const stdfs::path shot = stdfs::current_path() / "ymr_report_page.png";
  const auto taken = Chromium(dir, {"--hide-scrollbars", "--window-size=1280,1600",
                                    "--screenshot=" + shot.string(), "file://" + page_path});
  EXPECT_EQ(taken.status, 0) << taken.err;
  EXPECT_TRUE(stdfs::exists(shot));
  std::cout << "screenshot of the report: " << shot.string() << "\n";
  // RecordProperty attaches the path to the test's XML result, alongside the console line above.
  RecordProperty("screenshot", shot.string());
}

}  // namespace
}  // namespace zorv::ymr::report
