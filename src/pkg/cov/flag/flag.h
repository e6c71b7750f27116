// The coverage commands' service settings: which coverage service to talk to, with which key,
// and whether each report also goes to the legacy test-selection service. Every call reads the
// flags and the environment afresh.
#pragma once

#include <string>

#include "base/cli.h"

namespace zorv::cov::flag {

// Adds the group's four persistent flags (--endpoint, --api-key, --legacy-endpoint,
// --legacy-api-key) to `group`.
void AddPersistentFlags(base::cli::Command& group);

// The coverage service endpoint: --endpoint, KORVANE_COVERAGE_SERVICE_ENDPOINT,
// KORVANE_QVD_SERVICE_ENDPOINT, then the built-in gateway. Empty values count as absent.
std::string GetEndpoint(const base::cli::Command& cmd);

// The coverage service key: --api-key as given, else the first non-empty of
// KORVANE_COVERAGE_SERVICE_TOKEN and KORVANE_QVD_SERVICE_TOKEN, base64-decoded (its raw value
// when it does not decode), else "".
std::string GetAPIKey(const base::cli::Command& cmd);

// The legacy endpoint as configured: --legacy-endpoint, else KORVANE_QVD_SERVICE_ENDPOINT,
// possibly "".
std::string GetExplicitLegacyEndpoint(const base::cli::Command& cmd);

// The legacy key: --legacy-api-key as given, else KORVANE_QVD_SERVICE_TOKEN decoded (raw when it
// does not decode), else "".
std::string GetLegacyAPIKey(const base::cli::Command& cmd);

// Whether reports also go to the legacy endpoint: it is set and differs from the primary
// endpoint, the two compared as text after one trailing "/" is removed from each.
bool IsDualWriteEnabled(const base::cli::Command& cmd);

}  // namespace zorv::cov::flag
