// The agents' wire records: how they are read from a request body and written. Each record's
// keys and omit rules are its field table; writer and reader are both made from it.
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_fields.h"
#include "pkg/ymr/coordinator/coordinator.h"
#include "pkg/ymr/coordinator/service.h"

namespace zorv::ymr::coordinator {

namespace json = base::json;
using base::Result;
using json::Member;
using json::Omit;

namespace {

constexpr json::Fields kCollectedTestFields{
    "coordinator.CollectedTest", Member("prevent_skipping", &CollectedTest::prevent_skipping)};

constexpr json::Fields kTestsCollectedRequestFields{
    "coordinator.TestsCollectedRequest", Member("runner_id", &TestsCollectedRequest::runner_id),
    Member("tests", &TestsCollectedRequest::tests)};

constexpr json::Fields kTestsBatchRequestFields{"coordinator.TestsBatchRequest",
                                                Member("runner_id", &TestsBatchRequest::runner_id)};

constexpr json::Fields kTestsBatchResponseFields{
    "coordinator.TestsBatchResponse",
    Member("test_ids", &TestsBatchResponse::test_ids, Omit::empty),
    Member("terminate", &TestsBatchResponse::terminate, Omit::empty)};

constexpr json::Fields kTestResultFields{"coordinator.TestResult",
                                         Member("status", &TestResult::status),
                                         Member("duration_ns", &TestResult::duration_ns)};

constexpr json::Fields kCoverageDataFields{"coordinator.CoverageData",
                                           Member("files", &CoverageData::files)};

constexpr json::Fields kTestsResultsRequestFields{
    "coordinator.TestsResultsRequest", Member("runner_id", &TestsResultsRequest::runner_id),
    Member("tests", &TestsResultsRequest::tests),
    Member("ignore_patterns", &TestsResultsRequest::ignore_patterns),
    Member("coverage", &TestsResultsRequest::coverage)};

}  // namespace

ZORV_JSON_FIELDS(CollectedTest, kCollectedTestFields)
ZORV_JSON_FIELDS(TestsCollectedRequest, kTestsCollectedRequestFields)
ZORV_JSON_FIELDS(TestsBatchRequest, kTestsBatchRequestFields)
ZORV_JSON_FIELDS(TestsBatchResponse, kTestsBatchResponseFields)
ZORV_JSON_FIELDS(TestResult, kTestResultFields)
ZORV_JSON_FIELDS(CoverageData, kCoverageDataFields)
ZORV_JSON_FIELDS(TestsResultsRequest, kTestsResultsRequestFields)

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
