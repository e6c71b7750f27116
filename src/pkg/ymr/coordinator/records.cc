// The agents' wire records: how they are read from a request body and written.
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "pkg/ymr/coordinator/coordinator.h"
#include "pkg/ymr/coordinator/service.h"

namespace zorv::ymr::coordinator {

namespace json = base::json;
using base::Fail;
using base::Result;

namespace {

Result<void> NeedObject(const nlohmann::json& j, std::string_view type) {
  if (!j.is_object()) return Fail(json::TypeError(j, type));
  return {};
}

}  // namespace

void CollectedTest::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("prevent_skipping", prevent_skipping);
  w.EndObject();
}

Result<void> CollectedTest::ReadJSON(const nlohmann::json& j) {
  ZORV_CHECK(NeedObject(j, "coordinator.CollectedTest"));
  return json::ReadField(j, "prevent_skipping", prevent_skipping);
}

void TestsCollectedRequest::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("runner_id", runner_id);
  w.Key("tests");
  json::Write(w, tests);
  w.EndObject();
}

Result<void> TestsCollectedRequest::ReadJSON(const nlohmann::json& j) {
  ZORV_CHECK(NeedObject(j, "coordinator.TestsCollectedRequest"));
  ZORV_CHECK(json::ReadField(j, "runner_id", runner_id));
  return json::ReadField(j, "tests", tests);
}

void TestsBatchRequest::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("runner_id", runner_id);
  w.EndObject();
}

Result<void> TestsBatchRequest::ReadJSON(const nlohmann::json& j) {
  ZORV_CHECK(NeedObject(j, "coordinator.TestsBatchRequest"));
  return json::ReadField(j, "runner_id", runner_id);
}

void TestsBatchResponse::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  if (!test_ids.empty()) {
    w.Key("test_ids");
    json::Write(w, test_ids);
  }
  if (terminate) w.Field("terminate", terminate);
  w.EndObject();
}

Result<void> TestsBatchResponse::ReadJSON(const nlohmann::json& j) {
  ZORV_CHECK(NeedObject(j, "coordinator.TestsBatchResponse"));
  ZORV_CHECK(json::ReadField(j, "test_ids", test_ids));
  return json::ReadField(j, "terminate", terminate);
}

void TestResult::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("status", status);
  w.Field("duration_ns", duration_ns);
  w.EndObject();
}

Result<void> TestResult::ReadJSON(const nlohmann::json& j) {
  ZORV_CHECK(NeedObject(j, "coordinator.TestResult"));
  ZORV_CHECK(json::ReadField(j, "status", status));
  return json::ReadField(j, "duration_ns", duration_ns);
}

void CoverageData::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("files");
  json::Write(w, files);
  w.EndObject();
}

Result<void> CoverageData::ReadJSON(const nlohmann::json& j) {
  ZORV_CHECK(NeedObject(j, "coordinator.CoverageData"));
  return json::ReadField(j, "files", files);
}

void TestsResultsRequest::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("runner_id", runner_id);
  w.Key("tests");
  json::Write(w, tests);
  w.Key("ignore_patterns");
  json::Write(w, ignore_patterns);
  w.Key("coverage");
  json::Write(w, coverage);
  w.EndObject();
}

Result<void> TestsResultsRequest::ReadJSON(const nlohmann::json& j) {
  ZORV_CHECK(NeedObject(j, "coordinator.TestsResultsRequest"));
  ZORV_CHECK(json::ReadField(j, "runner_id", runner_id));
  ZORV_CHECK(json::ReadField(j, "tests", tests));
  ZORV_CHECK(json::ReadField(j, "ignore_patterns", ignore_patterns));
  return json::ReadField(j, "coverage", coverage);
}

template <class T>
Result<T> DecodeRequest(std::string_view body) {
  const nlohmann::json value = ZORV_TRY(json::ParseFirst(body));
  T out;
  // A null first value leaves every field empty, as it does for a field.
  ZORV_CHECK(json::Read(value, out));
  return out;
}

template Result<TestsCollectedRequest> DecodeRequest(std::string_view);
template Result<TestsBatchRequest> DecodeRequest(std::string_view);
template Result<TestsResultsRequest> DecodeRequest(std::string_view);
template Result<TestsBatchResponse> DecodeRequest(std::string_view);
// The service's answers are read by the same rules.
template Result<QVDTestsCollectedResponse> DecodeRequest(std::string_view);
template Result<QVDNewBatchResponse> DecodeRequest(std::string_view);

}  // namespace zorv::ymr::coordinator
