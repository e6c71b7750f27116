// The test-selection service client as a pipeline step's environment describes it, and the
// decoding of the base64 tokens that environment carries. Nothing is cached: every call reads
// the environment afresh.
#pragma once

#include <string>
#include <string_view>

#include "qvd-client/client/client.h"

namespace zorv::util::korvane {

// Builds the client from KORVANE_QVD_SERVICE_ENDPOINT, KORVANE_QVD_SERVICE_TOKEN (decoded),
// the account/org/project/pipeline/build/stage ids, CI_REPO_LINK, CI_COMMIT_SHA,
// KORVANE_ADDITIONAL_CERTS_DIR and KORVANE_PARENT_UNIQUE_ID. Never fails; missing values are
// reported by the operations that need them.
qvd_client::client::HTTPClient NewQvdClient();

// The decoded text of standard, padded base64 (line breaks skipped). On failure logs
// "failed to decode QVD token: <error>" and returns ""; "" decodes to "" silently.
std::string DecodeFromBase64(std::string_view text);

}  // namespace zorv::util::korvane
