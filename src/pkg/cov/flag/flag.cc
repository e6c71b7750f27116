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

// The flag's value as the command sees it; "" for a flag the command does not inherit.
std::string FlagValue(const base::cli::Command& cmd, std::string_view name) {
  const base::cli::Flag* f = cmd.LookupFlag(name);
  return f ? f->ValueText() : std::string();
}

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

void AddPersistentFlags(base::cli::Command& group) {
  // The flags bind to variables the framework keeps; the settings read them back through the
  // command, so one record per process is all that is needed.
  static std::string endpoint, api_key, legacy_endpoint, legacy_api_key;
  auto& flags = group.PersistentFlags();
  flags.String(&endpoint, "endpoint", "", "", "The Korvane coverage service endpoint to use");
  flags.String(&api_key, "api-key", "", "", "The Korvane coverage service API key to use");
  flags.String(&legacy_endpoint, "legacy-endpoint", "", "",
               "The legacy QVD service endpoint for dual-write migration");
  flags.String(&legacy_api_key, "legacy-api-key", "", "",
               "The legacy QVD service API key for dual-write migration");
}

std::string GetEndpoint(const base::cli::Command& cmd) {
  if (auto v = FlagValue(cmd, "endpoint"); !v.empty()) return v;
  if (auto v = base::env::Get(kCoverageEndpoint); !v.empty()) return v;
  if (auto v = base::env::Get(kQvdEndpoint); !v.empty()) return v;
  return korvane::DefaultCoverageEndpoint();
}

std::string GetAPIKey(const base::cli::Command& cmd) {
  if (auto v = FlagValue(cmd, "api-key"); !v.empty()) return v;
  return DecodedKey({kCoverageToken, kQvdToken});
}

std::string GetExplicitLegacyEndpoint(const base::cli::Command& cmd) {
  if (auto v = FlagValue(cmd, "legacy-endpoint"); !v.empty()) return v;
  return base::env::Get(kQvdEndpoint);
}

std::string GetLegacyAPIKey(const base::cli::Command& cmd) {
  if (auto v = FlagValue(cmd, "legacy-api-key"); !v.empty()) return v;
  return DecodedKey({kQvdToken});
}

bool IsDualWriteEnabled(const base::cli::Command& cmd) {
  const std::string legacy = GetExplicitLegacyEndpoint(cmd);
  if (legacy.empty()) return false;
  // "http://h/gw" and "http://h/gw/" are one service, which must not get every report twice.
  auto trimmed = [](std::string_view s) {
    return s.ends_with('/') ? s.substr(0, s.size() - 1) : s;
  };
  const std::string primary = GetEndpoint(cmd);
  return trimmed(legacy) != trimmed(primary);
}

}  // namespace zorv::cov::flag
