#include "pkg/cov/flag/flag.h"

#include <initializer_list>
#include <string_view>

#include "base/env.h"
#include "pkg/korvane/korvane.h"
#include "pkg/util/korvane/korvane.h"

namespace zorv::cov::flag {
namespace {

constexpr std::string_view kCoverageEndpoint = "KORVANE_COVERAGE_SERVICE_ENDPOINT";
constexpr std::string_view kCoverageToken = "KORVANE_COVERAGE_SERVICE_TOKEN";
constexpr std::string_view kQvdEndpoint = "KORVANE_QVD_SERVICE_ENDPOINT";
constexpr std::string_view kQvdToken = "KORVANE_QVD_SERVICE_TOKEN";

// The first non-empty variable, decoded. A value that does not decode is most likely a key
// that was never encoded, so it is used as it stands rather than passed over.
std::string DecodedKey(std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    std::string raw = base::env::Get(name);
    if (raw.empty()) continue;
    std::string decoded = util::korvane::DecodeFromBase64(raw);
    return decoded.empty() ? raw : decoded;
  }
  return "";
}

}  // namespace

void AddPersistentFlags(base::cli::Command& group, Flags& f) {
  auto& flags = group.PersistentFlags();
  flags.String(&f.endpoint, "endpoint", "", "", "The Korvane coverage service endpoint to use");
  flags.String(&f.api_key, "api-key", "", "", "The Korvane coverage service API key to use");
  flags.String(&f.legacy_endpoint, "legacy-endpoint", "", "",
               "The legacy QVD service endpoint for dual-write migration");
  flags.String(&f.legacy_api_key, "legacy-api-key", "", "",
               "The legacy QVD service API key for dual-write migration");
}

Settings Resolve(const Flags& f) {
  auto first = [](std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) {
      if (auto v = base::env::Get(name); !v.empty()) return v;
    }
    return std::string();
  };
  Settings s;
  s.endpoint = !f.endpoint.empty() ? f.endpoint : first({kCoverageEndpoint, kQvdEndpoint});
  if (s.endpoint.empty()) s.endpoint = korvane::DefaultCoverageEndpoint();
  s.api_key = !f.api_key.empty() ? f.api_key : DecodedKey({kCoverageToken, kQvdToken});
  s.legacy_endpoint = !f.legacy_endpoint.empty() ? f.legacy_endpoint : first({kQvdEndpoint});
  s.legacy_api_key = !f.legacy_api_key.empty() ? f.legacy_api_key : DecodedKey({kQvdToken});
  // "http://h/gw" and "http://h/gw/" are one service, which must not get every report twice.
  auto trimmed = [](std::string_view v) {
    return v.ends_with('/') ? v.substr(0, v.size() - 1) : v;
  };
  s.dual_write = !s.legacy_endpoint.empty() && trimmed(s.legacy_endpoint) != trimmed(s.endpoint);
  return s;
}

}  // namespace zorv::cov::flag
