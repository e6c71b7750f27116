/*
 * Turns a test run's results, coverage totals and stored batches into one self-contained HTML
 * page, written to a fresh temporary directory. GenerateReport drives it: it fixes the time, has
 * BuildReportData fold the inputs into a ReportData of counts, percentages, per-file rows and skip
 * explanations, has GenerateHTML render that into a Page, then writes report.html and optionally
 * calls the open_in_browser hook. The formatting helpers are shared by the data step and the page.
 * Text from the inputs reaches the page only through Page's Text, Attr and Style calls, never
 * spliced into the markup strings.
 */
#include "pkg/ymr/report/report.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "base/env.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/html.h"
#include "base/parse.h"
#include "base/proc.h"

namespace zorv::ymr::report {

using base::Errorf;
using base::Fail;
using base::Result;
using base::Sprintf;
using base::html::Page;

namespace internal {

// Picks the unit by size: below one millisecond it shows microseconds, below one second
// milliseconds, both with two decimals; 1,500,000 ns gives 1500000 / 1e6 = "1.50ms", and 999 ns
// rounds up to "1.00µs". One second and more is left to base::FormatDuration.
std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  if (ns < 1000000) return Sprintf("%.2fµs", static_cast<double>(ns) / 1000.0);
  if (ns < 1000000000) return Sprintf("%.2fms", static_cast<double>(ns) / 1e6);
  return base::FormatDuration(d);
}

// One decimal and a percent sign, e.g. 66.666 becomes "66.7%".
std::string FormatPercentage(double p) { return Sprintf("%.1f%%", p); }

// Only these four fixed class names ever leave this function; any other status, the empty one
// included, falls to "status-unknown".
std::string_view StatusClass(std::string_view status) {
  if (status == "failed") return "status-failed";
  if (status == "passed") return "status-passed";
  if (status == "skipped") return "status-skipped";
  return "status-unknown";
}

namespace {

// A zero or negative total gives 0 rather than dividing by zero, so an empty file or run shows 0%;
// 3 of 4 gives 75.
double Percentage(int64_t part, int64_t total) {
  return total > 0 ? static_cast<double>(part) / static_cast<double>(total) * 100 : 0;
}

// An absent list counts as zero entries.
int64_t Count(const std::optional<std::vector<int64_t>>& list) {
  return list ? static_cast<int64_t>(list->size()) : 0;
}

// Adds the count field of every branch entry; an absent list sums to 0.
int64_t Sum(const std::optional<std::vector<storage::BranchCount>>& list) {
  int64_t sum = 0;
  if (list) {
    for (const auto& b : *list) sum += b.count;
  }
  return sum;
}

}  // namespace

// Each result adds one row and one to TotalTests. Failed and passed both count as run, skipped is
// counted on its own, and any other status counts only toward the total. For statuses failed,
// passed, skipped and "error", that gives Total 4, Run 2, Skipped 1.
ReportData BuildReportData(const std::map<std::string, storage::TestResult>& results,
                           const storage::CoverageResult& coverage,
                           const std::vector<storage::TestBatchWithMatchInfo>& non_matching,
                           const RunStatistics& run, base::TimePoint now) {
  ReportData data;
  TestStatistics& t = data.TestStatistics;
  for (const auto& [id, r] : results) {
    ++t.TotalTests;
    data.TestResults.push_back({id, r.Status, std::chrono::nanoseconds(r.DurationNs)});
    if (r.Status == "failed") {
      ++t.FailedTests;
      ++t.RunTests;
    } else if (r.Status == "passed") {
      ++t.PassedTests;
      ++t.RunTests;
    } else if (r.Status == "skipped") {
      ++t.SkippedTests;
    }
  }

  CoverageStatistics& c = data.CoverageStatistics;
  c.TotalLines = coverage.TotalLines;
  c.CoveredLines = coverage.TotalLinesCovered;
  c.LinePercentage = Percentage(c.CoveredLines, c.TotalLines);
  c.TotalBranches = coverage.TotalBranches;
  c.CoveredBranches = coverage.TotalBranchesCovered;
  c.BranchPercentage = Percentage(c.CoveredBranches, c.TotalBranches);

  // The per-file list is optional. The two zeros are the percentage slots, filled in just below
  // once the counts are in the struct.
  if (coverage.Files) {
    for (const auto& [path, f] : *coverage.Files) {
      CoverageFileInfo info{path, Count(f.LineNumbers), Count(f.CoveredLineNumbers),
                            0,    Sum(f.Branches),      Sum(f.CoveredBranches),
                            0};
      info.LinePercentage = Percentage(info.CoveredLines, info.TotalLines);
      info.BranchPercentage = Percentage(info.CoveredBranches, info.TotalBranches);
      data.CoverageFiles.push_back(std::move(info));
    }
  }

  // The closest stored batch of each test: the smallest count, the earlier one on a tie.
  std::unordered_map<std::string_view, const storage::TestBatchWithMatchInfo*> closest;
  // emplace keeps the first batch seen for a test name; a later batch replaces it only with a
  // strictly smaller popcount, so a tie keeps the earlier one. The string_view keys point into
  // non_matching, which outlives this map.
  for (const auto& b : non_matching) {
    for (const auto& r : b.Batch.TestResults) {
      auto [it, added] = closest.emplace(r.TestName, &b);
      if (!added && b.BitmapSubsetPopcount < it->second->BitmapSubsetPopcount) it->second = &b;
    }
  }
  // Every test that was not skipped gets one explanation, in the map's sorted order of ids. It is
  // "never_run" when no stored batch names the test. Otherwise it is "files_changed", carrying the
  // ChangedSymbols of the closest batch. Tests with an unknown status are explained too.
  for (const auto& [id, r] : results) {
    if (r.Status == "skipped") continue;
    auto it = closest.find(id);
    if (it == closest.end()) {
      data.SkipExplanations.push_back({id, "never_run", {}});
    } else {
      data.SkipExplanations.push_back({id, "files_changed", it->second->ChangedSymbols});
    }
  }

  data.RunStatistics = run;
  data.GeneratedAt = now;
  return data;
}

namespace {

// The fixed head and inline stylesheet. Its Content-Security-Policy allows only inline styles, so
// the page loads nothing else and runs no script.
constexpr base::html::Markup kHead = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'">
<title>Korvane Test Executor Results</title>
<style>
* { box-sizing: border-box; margin: 0; padding: 0; }
body { background: #0d1117; color: #e6edf3; font-family: -apple-system, "Segoe UI", Helvetica, Arial, sans-serif; line-height: 1.5; padding: 24px; }
.container { max-width: 1200px; margin: 0 auto; }
.header { text-align: center; margin-bottom: 32px; }
.header h1 { color: #58a6ff; font-size: 2em; margin-bottom: 8px; }
.header .generated { color: #8b949e; }
.cards { display: grid; grid-template-columns: repeat(3, 1fr); gap: 16px; margin-bottom: 32px; }
.card { background: #161b22; border: 1px solid #30363d; border-radius: 8px; padding: 20px; }
.card-header { display: flex; align-items: center; gap: 12px; margin-bottom: 16px; }
.card-icon { display: inline-flex; align-items: center; justify-content: center; width: 32px; height: 32px; border-radius: 6px; background: #1f6feb; color: #ffffff; font-weight: bold; }
.card h2 { font-size: 1.1em; }
.stat { display: flex; justify-content: space-between; padding: 6px 0; border-bottom: 1px solid #21262d; }
.stat:last-child { border-bottom: none; }
.stat-label { color: #8b949e; }
.stat-value { font-weight: 600; word-break: break-all; text-align: right; margin-left: 12px; }
.stat-value.run { color: #58a6ff; }
.stat-value.passed { color: #3fb950; }
.stat-value.failed { color: #f85149; }
.stat-value.skipped { color: #d29922; }
.section { background: #161b22; border: 1px solid #30363d; border-radius: 8px; margin-bottom: 24px; overflow: hidden; }
.section-header { background: #21262d; padding: 12px 20px; }
.section-header h2 { font-size: 1.2em; }
.section-body { padding: 16px 20px; }
.explanation { padding: 10px 0; border-bottom: 1px solid #21262d; }
.explanation:last-child { border-bottom: none; }
.test-name { color: #58a6ff; font-family: ui-monospace, "SFMono-Regular", Menlo, monospace; word-break: break-all; }
.reason { color: #8b949e; margin-top: 4px; }
.changed-symbols { margin-top: 6px; display: flex; flex-wrap: wrap; gap: 6px; align-items: center; }
.symbol-tag { background: rgba(248, 81, 73, 0.15); color: #f85149; border: 1px solid rgba(248, 81, 73, 0.4); border-radius: 4px; padding: 1px 6px; font-family: ui-monospace, Menlo, monospace; font-size: 0.85em; word-break: break-all; }
table { width: 100%; border-collapse: collapse; }
th { text-align: left; color: #8b949e; font-weight: 600; padding: 8px 12px; border-bottom: 1px solid #30363d; }
td { padding: 8px 12px; border-bottom: 1px solid #21262d; vertical-align: top; }
.status-badge { display: inline-block; padding: 2px 8px; border-radius: 10px; font-size: 0.85em; font-weight: 600; }
.status-passed { background: rgba(63, 185, 80, 0.15); color: #3fb950; }
.status-failed { background: rgba(248, 81, 73, 0.15); color: #f85149; }
.status-skipped { background: rgba(210, 153, 34, 0.15); color: #d29922; }
.status-unknown { background: rgba(139, 148, 158, 0.15); color: #8b949e; }
.file-path { font-family: ui-monospace, Menlo, monospace; word-break: break-all; }
.percentage { font-weight: 600; }
.percentage.high { color: #3fb950; }
.percentage.medium { color: #d29922; }
.percentage.low { color: #f85149; }
.bar { height: 6px; background: #30363d; border-radius: 3px; margin-top: 4px; overflow: hidden; min-width: 80px; }
.bar-fill { height: 100%; border-radius: 3px; }
.bar-fill.high { background: linear-gradient(90deg, #2ea043, #3fb950); }
.bar-fill.medium { background: linear-gradient(90deg, #bb8009, #d29922); }
.bar-fill.low { background: linear-gradient(90deg, #da3633, #f85149); }
.footer { text-align: center; color: #8b949e; margin-top: 32px; font-size: 0.9em; }
@media (max-width: 768px) { .cards { grid-template-columns: 1fr; } body { padding: 12px; } }
</style>
</head>
<body>
<div class="container">
)html";

// Only these three names ever reach a class attribute.
std::string_view Level(double p) {
  // Thresholds are inclusive at the bottom: 80.0 is high, 79.9 is medium, 49.9 is low.
  if (p >= 80.0) return "high";
  if (p >= 50.0) return "medium";
  return "low";
}

// open_value is raw markup that opens the value span, while label and value are escaped through
// Text. The closing span written at the end belongs to open_value.
void Stat(Page& p, base::html::Markup open_value, std::string_view label, std::string_view value) {
  p << "<div class=\"stat\"><span class=\"stat-label\">";
  p.Text(label) << "</span>" << open_value;
  p.Text(value) << "</span></div>\n";
}

// One level names both the text's colour class and the bar's fill class. The bar width is clamped
// to 0–100, so 120 draws a full bar while the text still reads "120.0%".
void Percent(Page& p, double pct) {
  const std::string_view level = Level(pct);
  p << "<span class=\"percentage ";
  p.Attr(level) << "\">";
  p.Text(FormatPercentage(pct)) << "</span><div class=\"bar\"><div class=\"bar-fill ";
  p.Attr(level) << "\" style=\"width: ";
  p.Style(Sprintf("%.1f%%", std::clamp(pct, 0.0, 100.0))) << "\"></div></div>";
}

// Plain "covered / total", e.g. "3 / 4".
std::string Ratio(int64_t part, int64_t total) { return Sprintf("%d / %d", part, total); }

}  // namespace

// Writes, in order: the header, three statistic cards, the skip analysis only when there are
// explanations, the test results table, the file coverage table and the footer. The date and clock
// strings are formatted once and reused, in opposite order, by header and footer.
Result<std::string> GenerateHTML(const ReportData& d) {
  Page p;
  p << kHead;
  const std::string date = base::FormatLayout(d.GeneratedAt, "January 2, 2006");
  const std::string clock = base::FormatLayout(d.GeneratedAt, "3:04 PM");

  p << "<header class=\"header\">\n<h1>🚀 Korvane CI Executor Report</h1>\n"
    << "<p class=\"generated\">Generated on ";
  p.Text(date + " at " + clock) << "</p>\n</header>\n";

  const TestStatistics& t = d.TestStatistics;
  p << "<div class=\"cards\">\n<div class=\"card\" id=\"test-statistics\">\n"
    << "<div class=\"card-header\"><span class=\"card-icon\">T</span><h2>Test Statistics</h2>"
    << "</div>\n";
  Stat(p, "<span class=\"stat-value\">", "Total Tests", base::Itoa(t.TotalTests));
  Stat(p, "<span class=\"stat-value run\">", "Tests Run", base::Itoa(t.RunTests));
  Stat(p, "<span class=\"stat-value passed\">", "Tests Passed", base::Itoa(t.PassedTests));
  Stat(p, "<span class=\"stat-value failed\">", "Tests Failed", base::Itoa(t.FailedTests));
  Stat(p, "<span class=\"stat-value skipped\">", "Tests Skipped", base::Itoa(t.SkippedTests));

  const CoverageStatistics& c = d.CoverageStatistics;
  p << "</div>\n<div class=\"card\" id=\"coverage-statistics\">\n"
    << "<div class=\"card-header\"><span class=\"card-icon\">C</span><h2>Coverage Statistics</h2>"
    << "</div>\n";
  Stat(p, "<span class=\"stat-value\">", "Lines Covered", Ratio(c.CoveredLines, c.TotalLines));
  Stat(p, "<span class=\"stat-value\">", "Line Coverage", FormatPercentage(c.LinePercentage));
  Stat(p, "<span class=\"stat-value\">", "Branches Covered",
       Ratio(c.CoveredBranches, c.TotalBranches));
  Stat(p, "<span class=\"stat-value\">", "Branch Coverage", FormatPercentage(c.BranchPercentage));

  const RunStatistics& r = d.RunStatistics;
  p << "</div>\n<div class=\"card\" id=\"run-statistics\">\n"
    << "<div class=\"card-header\"><span class=\"card-icon\">R</span><h2>Run Statistics</h2>"
    << "</div>\n";
  Stat(p, "<span class=\"stat-value\">", "Parallelism", base::Itoa(r.Parallelism));
  Stat(p, "<span class=\"stat-value\">", "Total Time", FormatDuration(r.TotalTime));
  Stat(p, "<span class=\"stat-value\">", "Command", r.Command);
  p << "</div>\n</div>\n";

  // The whole section is left out when there are no explanations.
  if (!d.SkipExplanations.empty()) {
    p << "<section class=\"section\" id=\"skip-analysis\">\n<div class=\"section-header\">"
      << "<h2>⚡ Skip Analysis</h2></div>\n<div class=\"section-body\">\n"
      << "<p>The following tests were not skipped. Here's why:</p>\n";
    for (const auto& e : d.SkipExplanations) {
      p << "<div class=\"explanation\"><div class=\"test-name\">";
      p.Text(e.TestName) << "</div>";
      // Any reason other than "never_run" renders as changed files; the symbol list appears only
      // when it is not empty.
      if (e.Reason == "never_run") {
        p << "<div class=\"reason\">🆕 Test has never been run before</div>";
      } else {
        p << "<div class=\"reason\">📝 Files have changed since last run</div>";
        if (!e.ChangedSymbols.empty()) {
          p << "<div class=\"changed-symbols\"><span>Changed symbols:</span>";
          for (const auto& s : e.ChangedSymbols) {
            p << "<span class=\"symbol-tag\">";
            p.Text(s) << "</span>";
          }
          p << "</div>";
        }
      }
      p << "</div>\n";
    }
    p << "</div>\n</section>\n";
  }

  p << "<section class=\"section\" id=\"test-results\">\n<div class=\"section-header\">"
    << "<h2>🧪 Test Results</h2></div>\n<div class=\"section-body\">\n<table>\n<thead><tr>"
    << "<th>Test Name</th><th>Status</th><th>Duration</th></tr></thead>\n<tbody>\n";
  for (const auto& tr : d.TestResults) {
    p << "<tr><td class=\"test-name\">";
    p.Text(tr.TestName) << "</td><td><span class=\"status-badge ";
    p.Attr(StatusClass(tr.Status)) << "\">";
    p.Text(tr.Status) << "</span></td><td>";
    p.Text(FormatDuration(tr.Duration)) << "</td></tr>\n";
  }
  p << "</tbody>\n</table>\n</div>\n</section>\n";

  p << "<section class=\"section\" id=\"file-coverage\">\n<div class=\"section-header\">"
    << "<h2>📊 File Coverage</h2></div>\n<div class=\"section-body\">\n<table>\n<thead><tr>"
    << "<th>File Path</th><th>Lines</th><th>Line Coverage</th><th>Branches</th>"
    << "<th>Branch Coverage</th></tr></thead>\n<tbody>\n";
  for (const auto& f : d.CoverageFiles) {
    // Files with no lines are left out of the table. The card totals come from the coverage
    // totals, not from these rows, so they are unaffected.
    if (f.TotalLines == 0) continue;
    p << "<tr><td class=\"file-path\">";
    p.Text(f.FilePath) << "</td><td>";
    p.Text(Ratio(f.CoveredLines, f.TotalLines)) << "</td><td>";
    Percent(p, f.LinePercentage);
    p << "</td><td>";
    p.Text(Ratio(f.CoveredBranches, f.TotalBranches)) << "</td><td>";
    Percent(p, f.BranchPercentage);
    p << "</td></tr>\n";
  }
  p << "</tbody>\n</table>\n</div>\n</section>\n";

  p << "<footer class=\"footer\">Generated by zorv ymr • Report created ";
  p.Text(clock + " on " + date) << "</footer>\n</div>\n</body>\n</html>\n";
  // Hands back the accumulated page text.
  return p.Take();
}

}  // namespace internal

// Launches xdg-open on the file with its output and error discarded, and returns whatever Spawn
// reports.
Result<void> OpenInBrowser(const std::string& path) {
  base::proc::Options o;
  o.argv = {"xdg-open", path};
  o.out = base::proc::Stream::discard;
  o.err = base::proc::Stream::discard;
  return base::proc::Spawn(o);
}

// options.now, when set, replaces the system clock, so a caller can fix the time shown in the
// page.
Result<void> GenerateReport(const std::map<std::string, storage::TestResult>& results,
                            const storage::CoverageResult& coverage,
                            const std::vector<storage::TestBatchWithMatchInfo>& non_matching,
                            const RunStatistics& run, const ReportOptions& options) {
  const base::TimePoint now = options.now ? options.now() : std::chrono::system_clock::now();
  const ReportData data = internal::BuildReportData(results, coverage, non_matching, run, now);

  // The parent directory comes from options.temp_dir, then the TMPDIR variable, then "/tmp", each
  // used only when the one before is empty.
  std::string parent = options.temp_dir;
  if (parent.empty()) parent = base::env::Get("TMPDIR");
  if (parent.empty()) parent = "/tmp";
  // mkdtemp makes the directory 0700: the page names the project's tests and code.
  std::string dir = base::fs::Join({parent, "zorv-ymr-report-XXXXXX"});
  // mkdtemp replaces the trailing XXXXXX inside dir's own buffer, so afterwards dir names the
  // directory it created.
  if (!::mkdtemp(dir.data())) {
    return Fail(Errorf("failed to create temp directory: %w", base::SysError("mkdir", dir, errno)));
  }

  const std::string path = dir + "/report.html";
  auto page = internal::GenerateHTML(data);
  if (!page) return Fail(Errorf("failed to generate HTML file: %w", page.error()));
  // The page is written 0644, but the 0700 directory still keeps other users out.
  if (auto w = base::fs::WriteFile(path, *page, 0644); !w) {
    return Fail(Errorf("failed to generate HTML file: %w", w.error()));
  }
  // The browser hook is optional. When it fails, the error is returned even though report.html has
  // already been written.
  if (options.open_in_browser) {
    if (auto o = options.open_in_browser(path); !o) {
      return Fail(Errorf("failed to open in browser: %w", o.error()));
    }
  }
  return {};
}

}  // namespace zorv::ymr::report
