// The two roads a results body is read by, open to the package's tests.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "pkg/ymr/coordinator/coordinator.h"

namespace zorv::ymr::coordinator::internal {

// Reads a results body straight into the record, without a JSON tree: a coverage post is large
// and a tree of it takes many times its size. Nothing when the body is not of the plain shape
// the agents send (a key in another letter case or given twice, a number with a fraction, a
// text the decoder would mend, a broken body): ReadResultsTree then decides.
std::optional<TestsResultsRequest> ScanResultsRequest(std::string_view body);

// Reads a results body through the JSON tree, by the reading rules of every record.
base::Result<TestsResultsRequest> ReadResultsTree(std::string_view body);

}  // namespace zorv::ymr::coordinator::internal
