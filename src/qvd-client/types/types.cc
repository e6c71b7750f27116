#include "qvd-client/types/types.h"

namespace zorv::qvd_client::types {

namespace json = base::json;
using base::Fail;

namespace {

template <class T>
void Put(json::Writer& w, std::string_view key, const T& v) {
  w.Key(key);
  json::Write(w, v);
}

}  // namespace

void Result::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("status", Status);
  w.Field("message", Message);
  w.Field("type", Type);
  w.Field("desc", Desc);
  w.EndObject();
}

base::Result<void> Result::ReadJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(json::TypeError(j, "types.Result"));
  ZORV_CHECK(json::ReadField(j, "status", Status));
  ZORV_CHECK(json::ReadField(j, "message", Message));
  ZORV_CHECK(json::ReadField(j, "type", Type));
  return json::ReadField(j, "desc", Desc);
}

void TestCase::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("name", Name);
  w.Field("class_name", ClassName);
  w.Field("file_name", FileName);
  w.Field("suite_name", SuiteName);
  Put(w, "result", Result);
  w.Field("duration_ms", DurationMs);
  w.Field("stdout", SystemOut);
  w.Field("stderr", SystemErr);
  w.Field("flaky", Flaky);
  w.Field("quarantine", Quarantine);
  w.Field("problematic", Problematic);
  w.EndObject();
}

base::Result<void> TestCase::ReadJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(json::TypeError(j, "types.TestCase"));
  ZORV_CHECK(json::ReadField(j, "name", Name));
  ZORV_CHECK(json::ReadField(j, "class_name", ClassName));
  ZORV_CHECK(json::ReadField(j, "file_name", FileName));
  ZORV_CHECK(json::ReadField(j, "suite_name", SuiteName));
  ZORV_CHECK(json::ReadField(j, "result", Result));
  ZORV_CHECK(json::ReadField(j, "duration_ms", DurationMs));
  ZORV_CHECK(json::ReadField(j, "stdout", SystemOut));
  ZORV_CHECK(json::ReadField(j, "stderr", SystemErr));
  ZORV_CHECK(json::ReadField(j, "flaky", Flaky));
  ZORV_CHECK(json::ReadField(j, "quarantine", Quarantine));
  return json::ReadField(j, "problematic", Problematic);
}

void MarkedTest::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("test_id", TestID);
  w.Field("test_name", TestName);
  w.Field("class_name", ClassName);
  if (!SuiteName.empty()) w.Field("suite_name", SuiteName);
  w.EndObject();
}

base::Result<void> MarkedTest::ReadJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(json::TypeError(j, "types.MarkedTest"));
  ZORV_CHECK(json::ReadField(j, "test_id", TestID));
  ZORV_CHECK(json::ReadField(j, "test_name", TestName));
  ZORV_CHECK(json::ReadField(j, "class_name", ClassName));
  return json::ReadField(j, "suite_name", SuiteName);
}

void MarkedTestsResponse::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  Put(w, "tests", Tests);
  w.EndObject();
}

base::Result<void> MarkedTestsResponse::ReadJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(json::TypeError(j, "types.MarkedTestsResponse"));
  return json::ReadField(j, "tests", Tests);
}

void SkipTestResponse::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  Put(w, "skipTests", SkipTests);
  Put(w, "failedTests", FailedTests);
  w.EndObject();
}

base::Result<void> SkipTestResponse::ReadJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(json::TypeError(j, "types.SkipTestResponse"));
  ZORV_CHECK(json::ReadField(j, "skipTests", SkipTests));
  return json::ReadField(j, "failedTests", FailedTests);
}

void GetTestTimesReq::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("include_filename", IncludeFilename);
  w.Field("include_test_suite", IncludeTestSuite);
  w.Field("include_test_case", IncludeTestCase);
  w.Field("include_classname", IncludeClassname);
  w.EndObject();
}

base::Result<void> GetTestTimesReq::ReadJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(json::TypeError(j, "types.GetTestTimesReq"));
  ZORV_CHECK(json::ReadField(j, "include_filename", IncludeFilename));
  ZORV_CHECK(json::ReadField(j, "include_test_suite", IncludeTestSuite));
  ZORV_CHECK(json::ReadField(j, "include_test_case", IncludeTestCase));
  return json::ReadField(j, "include_classname", IncludeClassname);
}

void GetTestTimesResp::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  Put(w, "file_time_map", FileTimeMap);
  Put(w, "suite_time_map", SuiteTimeMap);
  Put(w, "test_time_map", TestTimeMap);
  Put(w, "class_time_map", ClassTimeMap);
  w.EndObject();
}

base::Result<void> GetTestTimesResp::ReadJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(json::TypeError(j, "types.GetTestTimesResp"));
  ZORV_CHECK(json::ReadField(j, "file_time_map", FileTimeMap));
  ZORV_CHECK(json::ReadField(j, "suite_time_map", SuiteTimeMap));
  ZORV_CHECK(json::ReadField(j, "test_time_map", TestTimeMap));
  return json::ReadField(j, "class_time_map", ClassTimeMap);
}

void SavingsRequest::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  Put(w, "gradle_metrics", GradleMetrics);
  Put(w, "maven_metrics", MavenMetrics);
  Put(w, "dlc_metrics", DlcMetrics);
  w.EndObject();
}

base::Result<void> SavingsRequest::ReadJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(json::TypeError(j, "types.SavingsRequest"));
  ZORV_CHECK(json::ReadField(j, "gradle_metrics", GradleMetrics));
  ZORV_CHECK(json::ReadField(j, "maven_metrics", MavenMetrics));
  return json::ReadField(j, "dlc_metrics", DlcMetrics);
}

void CommitInfoResp::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("commit_id", LastSuccessfulCommitId);
  w.EndObject();
}

base::Result<void> CommitInfoResp::ReadJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(json::TypeError(j, "types.CommitInfoResp"));
  return json::ReadField(j, "commit_id", LastSuccessfulCommitId);
}

void DownloadLink::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("url", URL);
  w.Field("rel_path", RelPath);
  w.EndObject();
}

base::Result<void> DownloadLink::ReadJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(json::TypeError(j, "types.DownloadLink"));
  ZORV_CHECK(json::ReadField(j, "url", URL));
  return json::ReadField(j, "rel_path", RelPath);
}

void ResponseMetadata::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("totalPages", TotalPages);
  w.Field("totalItems", TotalItems);
  w.Field("pageItemCount", PageItemCount);
  w.Field("pageSize", PageSize);
  w.EndObject();
}

base::Result<void> ResponseMetadata::ReadJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(json::TypeError(j, "types.ResponseMetadata"));
  ZORV_CHECK(json::ReadField(j, "totalPages", TotalPages));
  ZORV_CHECK(json::ReadField(j, "totalItems", TotalItems));
  ZORV_CHECK(json::ReadField(j, "pageItemCount", PageItemCount));
  return json::ReadField(j, "pageSize", PageSize);
}

void TestCases::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  Put(w, "data", Metadata);
  Put(w, "content", Tests);
  w.EndObject();
}

base::Result<void> TestCases::ReadJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(json::TypeError(j, "types.TestCases"));
  ZORV_CHECK(json::ReadField(j, "data", Metadata));
  return json::ReadField(j, "content", Tests);
}

void SummaryResponse::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("total_tests", TotalTests);
  w.Field("failed_tests", FailedTests);
  w.Field("successful_tests", SuccessfulTests);
  w.Field("skipped_tests", SkippedTests);
  w.Field("skipped_by_qvd", SkippedByQVD);
  w.Field("duration_ms", TimeMs);
  w.Field("flaky_tests", FlakyTests);
  w.EndObject();
}

base::Result<void> SummaryResponse::ReadJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(json::TypeError(j, "types.SummaryResponse"));
  ZORV_CHECK(json::ReadField(j, "total_tests", TotalTests));
  ZORV_CHECK(json::ReadField(j, "failed_tests", FailedTests));
  ZORV_CHECK(json::ReadField(j, "successful_tests", SuccessfulTests));
  ZORV_CHECK(json::ReadField(j, "skipped_tests", SkippedTests));
  ZORV_CHECK(json::ReadField(j, "skipped_by_qvd", SkippedByQVD));
  ZORV_CHECK(json::ReadField(j, "duration_ms", TimeMs));
  return json::ReadField(j, "flaky_tests", FlakyTests);
}

void QvdConfig::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("Config");
  w.BeginObject();
  Put(w, "ignore", Config.Ignore);
  w.Field("BazelOptimization", Config.BazelOptimization);
  w.Field("BazelFileCountThreshold", Config.BazelFileCountThreshold);
  w.EndObject();
  w.EndObject();
}

base::Result<void> QvdConfig::ReadJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(json::TypeError(j, "types.QvdConfig"));
  const nlohmann::json* c = json::Find(j, "Config");
  if (!c || c->is_null()) return {};
  if (!c->is_object()) return Fail(json::TypeError(*c, "struct"));
  ZORV_CHECK(json::ReadField(*c, "ignore", Config.Ignore));
  ZORV_CHECK(json::ReadField(*c, "BazelOptimization", Config.BazelOptimization));
  return json::ReadField(*c, "BazelFileCountThreshold", Config.BazelFileCountThreshold);
}

void File::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("name", Name);
  w.Field("status", Status);
  w.Field("package", Package);
  w.EndObject();
}

base::Result<void> File::ReadJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(json::TypeError(j, "types.File"));
  ZORV_CHECK(json::ReadField(j, "name", Name));
  ZORV_CHECK(json::ReadField(j, "status", Status));
  return json::ReadField(j, "package", Package);
}

void SelectTestsReq::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("select_all", SelectAll);
  Put(w, "files", Files);
  w.Field("source_branch", SourceBranch);
  w.Field("target_branch", TargetBranch);
  w.Field("repo", Repo);
  Put(w, "qvd_config", QvdConfig);
  Put(w, "test_globs", TestGlobs);
  w.Field("language", Language);
  w.EndObject();
}

base::Result<void> SelectTestsReq::ReadJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(json::TypeError(j, "types.SelectTestsReq"));
  ZORV_CHECK(json::ReadField(j, "select_all", SelectAll));
  ZORV_CHECK(json::ReadField(j, "files", Files));
  ZORV_CHECK(json::ReadField(j, "source_branch", SourceBranch));
  ZORV_CHECK(json::ReadField(j, "target_branch", TargetBranch));
  ZORV_CHECK(json::ReadField(j, "repo", Repo));
  ZORV_CHECK(json::ReadField(j, "qvd_config", QvdConfig));
  ZORV_CHECK(json::ReadField(j, "test_globs", TestGlobs));
  return json::ReadField(j, "language", Language);
}

void AutoDetect::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("rule", Rule);
  w.EndObject();
}

base::Result<void> AutoDetect::ReadJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(json::TypeError(j, "types.AutoDetect"));
  return json::ReadField(j, "rule", Rule);
}

void RunnableTest::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("pkg", Pkg);
  w.Field("class", Class);
  w.Field("method", Method);
  w.Field("selection", Selection);
  Put(w, "autodetect", AutoDetect);
  w.EndObject();
}

base::Result<void> RunnableTest::ReadJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(json::TypeError(j, "types.RunnableTest"));
  ZORV_CHECK(json::ReadField(j, "pkg", Pkg));
  ZORV_CHECK(json::ReadField(j, "class", Class));
  ZORV_CHECK(json::ReadField(j, "method", Method));
  ZORV_CHECK(json::ReadField(j, "selection", Selection));
  return json::ReadField(j, "autodetect", AutoDetect);
}

void SelectTestsResp::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("total_tests", TotalTests);
  w.Field("selected_tests", SelectedTests);
  w.Field("new_tests", NewTests);
  w.Field("updated_tests", UpdatedTests);
  w.Field("src_code_tests", SrcCodeTests);
  w.Field("previous_failures", PreviousFailures);
  w.Field("select_all", SelectAll);
  Put(w, "tests", Tests);
  w.EndObject();
}

base::Result<void> SelectTestsResp::ReadJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(json::TypeError(j, "types.SelectTestsResp"));
  ZORV_CHECK(json::ReadField(j, "total_tests", TotalTests));
  ZORV_CHECK(json::ReadField(j, "selected_tests", SelectedTests));
  ZORV_CHECK(json::ReadField(j, "new_tests", NewTests));
  ZORV_CHECK(json::ReadField(j, "updated_tests", UpdatedTests));
  ZORV_CHECK(json::ReadField(j, "src_code_tests", SrcCodeTests));
  ZORV_CHECK(json::ReadField(j, "previous_failures", PreviousFailures));
  ZORV_CHECK(json::ReadField(j, "select_all", SelectAll));
  return json::ReadField(j, "tests", Tests);
}

void MLServiceAPIRequest::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("project_dir", ProjectDir);
  w.Field("run_id", RunID);
  w.Field("use_cached", UseCached);
  Put(w, "changed_files", ChangedFiles);
  w.Field("pr_id", PrID);
  Put(w, "class_name", ClassName);
  Put(w, "method_name", MethodName);
  w.Field("time_created", TimeCreated);
  w.Field("pr_commits", PrCommits);
  w.Field("pr_additions", PrAdditions);
  w.Field("pr_deletions", PrDeletions);
  w.Field("authors", Authors);
  w.EndObject();
}

base::Result<void> MLServiceAPIRequest::ReadJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(json::TypeError(j, "types.MLServiceAPIRequest"));
  ZORV_CHECK(json::ReadField(j, "project_dir", ProjectDir));
  ZORV_CHECK(json::ReadField(j, "run_id", RunID));
  ZORV_CHECK(json::ReadField(j, "use_cached", UseCached));
  ZORV_CHECK(json::ReadField(j, "changed_files", ChangedFiles));
  ZORV_CHECK(json::ReadField(j, "pr_id", PrID));
  ZORV_CHECK(json::ReadField(j, "class_name", ClassName));
  ZORV_CHECK(json::ReadField(j, "method_name", MethodName));
  ZORV_CHECK(json::ReadField(j, "time_created", TimeCreated));
  ZORV_CHECK(json::ReadField(j, "pr_commits", PrCommits));
  ZORV_CHECK(json::ReadField(j, "pr_additions", PrAdditions));
  ZORV_CHECK(json::ReadField(j, "pr_deletions", PrDeletions));
  return json::ReadField(j, "authors", Authors);
}

void MLSelectTestsRequest::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("select_all", SelectAll);
  Put(w, "ml_service_api_request", MLServiceAPIRequest);
  w.Field("percentile", Percentile);
  Put(w, "files", Files);
  Put(w, "specs", Specs);
  w.Field("test_runner", TestRunner);
  w.EndObject();
}

base::Result<void> MLSelectTestsRequest::ReadJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(json::TypeError(j, "types.MLSelectTestsRequest"));
  ZORV_CHECK(json::ReadField(j, "select_all", SelectAll));
  ZORV_CHECK(json::ReadField(j, "ml_service_api_request", MLServiceAPIRequest));
  ZORV_CHECK(json::ReadField(j, "percentile", Percentile));
  ZORV_CHECK(json::ReadField(j, "files", Files));
  ZORV_CHECK(json::ReadField(j, "specs", Specs));
  return json::ReadField(j, "test_runner", TestRunner);
}

}  // namespace zorv::qvd_client::types
