// The HTML page about a local run: counts, coverage, the run's parallelism, time and command,
// every test with its status and duration, per-file coverage, and why each test that ran could
// not be skipped. It is written to a new private temporary directory and handed to the
// desktop's opener.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "pkg/ymr/storage/storage.h"

namespace zorv::ymr::report {

struct TestStatistics {
  int64_t TotalTests = 0;
  int64_t RunTests = 0;
  int64_t SkippedTests = 0;
  int64_t FailedTests = 0;
  int64_t PassedTests = 0;
};

struct CoverageStatistics {
  int64_t TotalLines = 0;
  int64_t CoveredLines = 0;
  double LinePercentage = 0;
  int64_t TotalBranches = 0;
  int64_t CoveredBranches = 0;
  double BranchPercentage = 0;
};

struct RunStatistics {
  int64_t Parallelism = 0;  // the test processes that took part
  std::chrono::nanoseconds TotalTime{0};
  std::string Command;  // the test command's words joined by blanks
  base::TimePoint StartTime;
  base::TimePoint EndTime;
};

struct SkipExplanation {
  std::string TestName;
  std::string Reason;  // "never_run" or "files_changed"
  std::vector<std::string> ChangedSymbols;
};

struct TestResultInfo {
  std::string TestName;
  std::string Status;
  std::chrono::nanoseconds Duration{0};
};

struct CoverageFileInfo {
  std::string FilePath;
  int64_t TotalLines = 0;
  int64_t CoveredLines = 0;
  double LinePercentage = 0;
  int64_t TotalBranches = 0;
  int64_t CoveredBranches = 0;
  double BranchPercentage = 0;
};

struct ReportData {
  report::TestStatistics TestStatistics;
  report::CoverageStatistics CoverageStatistics;
  report::RunStatistics RunStatistics;
  std::vector<SkipExplanation> SkipExplanations;
  std::vector<TestResultInfo> TestResults;
  std::vector<CoverageFileInfo> CoverageFiles;
  base::TimePoint GeneratedAt;
};

// Opens a written page; fails when it cannot be handed over.
using Opener = std::function<base::Result<void>(const std::string& path)>;

// Starts "xdg-open <path>" from an argument vector and does not wait for it; a missing
// xdg-open is an error.
base::Result<void> OpenInBrowser(const std::string& path);

// Boundaries a test may replace.
struct ReportOptions {
  // Called with the page's path once it is written; an empty opener opens nothing.
  Opener open_in_browser = OpenInBrowser;
  // The directory in which the report's directory is made; empty is $TMPDIR, else /tmp.
  std::string temp_dir;
  // The local time the page says it was made.
  std::function<base::TimePoint()> now;
};

// Builds the page and writes it to "report.html" in a new directory "zorv-ymr-report-*" (mode
// 0700, never removed), then opens it. Errors: "failed to create temp directory: %w", "failed
// to generate HTML file: %w", and, after the page was written, "failed to open in browser: %w".
base::Result<void> GenerateReport(const std::map<std::string, storage::TestResult>& results,
                                  const storage::CoverageResult& coverage,
                                  const std::vector<storage::TestBatchWithMatchInfo>& non_matching,
                                  const RunStatistics& run, const ReportOptions& options = {});

namespace internal {
ReportData BuildReportData(const std::map<std::string, storage::TestResult>& results,
                           const storage::CoverageResult& coverage,
                           const std::vector<storage::TestBatchWithMatchInfo>& non_matching,
                           const RunStatistics& run, base::TimePoint now);
base::Result<std::string> GenerateHTML(const ReportData& data);
// "1000.00µs" below a millisecond, "1.50ms" below a second, else the duration text ("1m30s").
std::string FormatDuration(std::chrono::nanoseconds d);
// "%.1f%%".
std::string FormatPercentage(double p);
// "status-failed", "status-passed", "status-skipped", else "status-unknown".
std::string_view StatusClass(std::string_view status);
}  // namespace internal

}  // namespace zorv::ymr::report
