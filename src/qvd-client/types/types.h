// Records exchanged with the test-selection service, as JSON exactly as the service expects:
// fields in declaration order, absent lists and maps (nullopt) as null, empty ones as [] / {}.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "qvd-client/types/cache/dlc/dlc.h"
#include "qvd-client/types/cache/gradle/gradle.h"
#include "qvd-client/types/cache/maven/maven.h"

namespace zorv::qvd_client::types {

// Text types: plain texts on the wire.
using Status = std::string;
using FileStatus = std::string;
using Selection = std::string;
using SavingsFeature = std::string;
using QuillanceExecutionState = std::string;

// The outcome of a test: {"status","message","type","desc"}.
struct Result {
  types::Status Status{};
  std::string Message{};
  std::string Type{};
  std::string Desc{};

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

// The test record of the service: {"name","class_name","file_name","suite_name","result",
// "duration_ms","stdout","stderr","flaky","quarantine","problematic"}.
struct TestCase {
  std::string Name{};
  std::string ClassName{};
  std::string FileName{};
  std::string SuiteName{};
  types::Result Result{};
  int64_t DurationMs = 0;
  std::string SystemOut{};
  std::string SystemErr{};
  bool Flaky = false;
  bool Quarantine = false;
  bool Problematic = false;

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

// A quarantined test: {"test_id","test_name","class_name"[,"suite_name"]}; suite_name is left
// out when empty.
struct MarkedTest {
  std::string TestID{};
  std::string TestName{};
  std::string ClassName{};
  std::string SuiteName{};

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

// {"tests": [...]}.
struct MarkedTestsResponse {
  std::optional<std::vector<MarkedTest>> Tests{};

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

// The skip list: {"skipTests","failedTests"}.
struct SkipTestResponse {
  std::optional<std::vector<std::string>> SkipTests{};
  std::optional<std::vector<std::string>> FailedTests{};

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

// Which timing maps to return: {"include_filename","include_test_suite","include_test_case",
// "include_classname"}.
struct GetTestTimesReq {
  bool IncludeFilename = false;
  bool IncludeTestSuite = false;
  bool IncludeTestCase = false;
  bool IncludeClassname = false;

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

// Timings in milliseconds: {"file_time_map","suite_time_map","test_time_map","class_time_map"}.
struct GetTestTimesResp {
  std::optional<std::map<std::string, int64_t>> FileTimeMap{};
  std::optional<std::map<std::string, int64_t>> SuiteTimeMap{};
  std::optional<std::map<std::string, int64_t>> TestTimeMap{};
  std::optional<std::map<std::string, int64_t>> ClassTimeMap{};

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

// The cache metrics of a savings report: {"gradle_metrics","maven_metrics","dlc_metrics"}.
// An empty record is written as
// {"gradle_metrics":{"profiles":null},"maven_metrics":{"cacheReport":null},"dlc_metrics":{...}}.
struct SavingsRequest {
  cache::gradle::Metrics GradleMetrics{};
  cache::maven::MavenMetrics MavenMetrics{};
  cache::dlc::Metrics DlcMetrics{};

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

// {"commit_id"}.
struct CommitInfoResp {
  std::string LastSuccessfulCommitId{};

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

// Where an agent is downloaded from: {"url","rel_path"}.
struct DownloadLink {
  std::string URL{};
  std::string RelPath{};

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

// Paging of a listing: {"totalPages","totalItems","pageItemCount","pageSize"}.
struct ResponseMetadata {
  int64_t TotalPages = 0;
  int64_t TotalItems = 0;
  int64_t PageItemCount = 0;
  int64_t PageSize = 0;

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

// A page of test records: {"data","content"}.
struct TestCases {
  ResponseMetadata Metadata{};
  std::optional<std::vector<TestCase>> Tests{};

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

// Counts of a report: {"total_tests","failed_tests","successful_tests","skipped_tests",
// "skipped_by_qvd","duration_ms","flaky_tests"}.
struct SummaryResponse {
  int64_t TotalTests = 0;
  int64_t FailedTests = 0;
  int64_t SuccessfulTests = 0;
  int64_t SkippedTests = 0;
  int64_t SkippedByQVD = 0;
  int64_t TimeMs = 0;
  int64_t FlakyTests = 0;

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

// The selection settings of a repository: {"Config":{"ignore","BazelOptimization",
// "BazelFileCountThreshold"}} under exactly these keys.
struct QvdConfig {
  struct ConfigBody {
    std::optional<std::vector<std::string>> Ignore{};
    bool BazelOptimization = false;
    int64_t BazelFileCountThreshold = 0;

    void WriteJSON(base::json::Writer& w) const;
    base::Result<void> ReadJSON(const nlohmann::json& j);
  };
  ConfigBody Config{};

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

// A changed file: {"name","status","package"}.
struct File {
  std::string Name{};
  FileStatus Status{};
  std::string Package{};

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

// {"select_all","files","source_branch","target_branch","repo","qvd_config","test_globs",
// "language"}.
struct SelectTestsReq {
  bool SelectAll = false;
  std::optional<std::vector<File>> Files{};
  std::string SourceBranch{};
  std::string TargetBranch{};
  std::string Repo{};
  types::QvdConfig QvdConfig{};
  std::optional<std::vector<std::string>> TestGlobs{};
  std::string Language{};

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

// {"rule"}.
struct AutoDetect {
  std::string Rule{};

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

// A test chosen to run: {"pkg","class","method","selection","autodetect"}.
struct RunnableTest {
  std::string Pkg{};
  std::string Class{};
  std::string Method{};
  types::Selection Selection{};
  types::AutoDetect AutoDetect{};

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

// {"total_tests","selected_tests","new_tests","updated_tests","src_code_tests",
// "previous_failures","select_all","tests"}.
struct SelectTestsResp {
  int64_t TotalTests = 0;
  int64_t SelectedTests = 0;
  int64_t NewTests = 0;
  int64_t UpdatedTests = 0;
  int64_t SrcCodeTests = 0;
  int64_t PreviousFailures = 0;
  bool SelectAll = false;
  std::optional<std::vector<RunnableTest>> Tests{};

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

// {"project_dir","run_id","use_cached","changed_files","pr_id","class_name","method_name",
// "time_created","pr_commits","pr_additions","pr_deletions","authors"}.
struct MLServiceAPIRequest {
  std::string ProjectDir{};
  std::string RunID{};
  bool UseCached = false;
  std::optional<std::vector<std::string>> ChangedFiles{};
  int64_t PrID = 0;
  std::optional<std::vector<std::string>> ClassName{};
  std::optional<std::vector<std::string>> MethodName{};
  std::string TimeCreated{};
  int64_t PrCommits = 0;
  int64_t PrAdditions = 0;
  int64_t PrDeletions = 0;
  std::string Authors{};

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

// {"select_all","ml_service_api_request","percentile","files","specs","test_runner"}.
struct MLSelectTestsRequest {
  bool SelectAll = false;
  types::MLServiceAPIRequest MLServiceAPIRequest{};
  int64_t Percentile = 0;
  std::optional<std::vector<File>> Files{};
  std::optional<std::map<std::string, std::string>> Specs{};
  std::string TestRunner{};

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

// The query of a report summary (no JSON form).
struct SummaryRequest {
  bool AllStages = false;
  std::string OrgID{};
  std::string ProjectID{};
  std::string PipelineID{};
  std::string BuildID{};
  std::string StageID{};
  std::string StepID{};
  std::string ReportType{};
};

// The query of a test-record listing (no JSON form).
struct TestCasesRequest {
  SummaryRequest BasicInfo{};
  std::string TestCaseSearchTerm{};
  std::string Sort{};
  std::string Order{};
  std::string PageIndex{};
  std::string PageSize{};
  std::string SuiteName{};
};

}  // namespace zorv::qvd_client::types
