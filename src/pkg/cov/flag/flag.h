// The coverage commands' service settings: which coverage service to talk to, with which key,
// and whether each report also goes to the legacy test-selection service. The group's flags
// land in one Flags record per command tree; a command resolves them, with the environment,
// into Settings once before it runs.
#pragma once

#include <string>

#include "base/cli.h"

namespace zorv::cov::flag {

// The group's four persistent flags as given; "" when absent or given empty.
struct Flags {
  std::string endpoint, api_key, legacy_endpoint, legacy_api_key;
};

// Adds the group's four persistent flags (--endpoint, --api-key, --legacy-endpoint,
// --legacy-api-key) to `group`, bound to `flags`, which must outlive the group.
void AddPersistentFlags(base::cli::Command& group, Flags& flags);

// The effective service settings.
struct Settings {
  // --endpoint, KORVANE_COVERAGE_SERVICE_ENDPOINT, KORVANE_QVD_SERVICE_ENDPOINT, then the
  // built-in gateway. Empty values count as absent.
  std::string endpoint;
  // --api-key as given, else the first non-empty of KORVANE_COVERAGE_SERVICE_TOKEN and
  // KORVANE_QVD_SERVICE_TOKEN, base64-decoded (its raw value when it does not decode), else "".
  std::string api_key;
  // --legacy-endpoint, else KORVANE_QVD_SERVICE_ENDPOINT, possibly "".
  std::string legacy_endpoint;
  // --legacy-api-key as given, else KORVANE_QVD_SERVICE_TOKEN decoded (raw when it does not
  // decode), else "".
  std::string legacy_api_key;
  // Reports also go to the legacy endpoint: it is set and differs from the primary endpoint,
  // the two compared as text after one trailing "/" is removed from each.
  bool dual_write = false;
};

// The settings of `flags` and the environment as it is now; each key is decoded once.
Settings Resolve(const Flags& flags);

}  // namespace zorv::cov::flag
