// The two roads a results body is read by, and the field tables of the records the scanner
// reads, open to the package's tests.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/json_fields.h"
#include "pkg/ymr/coordinator/coordinator.h"

namespace zorv::ymr::coordinator::internal {

inline constexpr base::json::Fields kTestResultFields{
    "coordinator.TestResult", base::json::Member("status", &TestResult::status),
    base::json::Member("duration_ns", &TestResult::duration_ns)};

inline constexpr base::json::Fields kCoverageDataFields{
    "coordinator.CoverageData", base::json::Member("files", &CoverageData::files)};

inline constexpr base::json::Fields kTestsResultsRequestFields{
    "coordinator.TestsResultsRequest",
    base::json::Member("runner_id", &TestsResultsRequest::runner_id),
    base::json::Member("tests", &TestsResultsRequest::tests),
    base::json::Member("ignore_patterns", &TestsResultsRequest::ignore_patterns),
    base::json::Member("coverage", &TestsResultsRequest::coverage)};

// Reads a results body straight into the record, without a JSON tree: a coverage post is large
// and a tree of it takes many times its size. Nothing when the body is not of the plain shape
// the agents send (a key in another letter case or given twice, a number with a fraction, a
// text the decoder would mend, a broken body): ReadResultsTree then decides.
std::optional<TestsResultsRequest> ScanResultsRequest(std::string_view body);

// Reads a results body through the JSON tree, by the reading rules of every record.
base::Result<TestsResultsRequest> ReadResultsTree(std::string_view body);

}  // namespace zorv::ymr::coordinator::internal
