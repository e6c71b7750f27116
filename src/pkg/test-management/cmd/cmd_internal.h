// The pieces of the `test-management` commands that only the package and its tests call: the
// wire records, where settings come from and how they are checked, the two roads to the
// service, and the policy commands' own HTTP client.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cli.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "pkg/test-management/cmd/cmd.h"
#include "pkg/util/grpc/client/options.h"
#include "qvd-client/client/client.h"

namespace zorv::test_management::cmd {

// --- records ---------------------------------------------------------------------------------

// One entry of the body of a marking request (the body is a JSON array of one).
struct TestMarkingRequest {
  std::string ClassName;
  std::string TestName;
  std::string SuiteName;  // left out of the JSON when empty
  std::string Marking;

  void WriteJSON(base::json::Writer& w) const;
};

// The service's answer to a marking request.
struct TestMarkingResponse {
  int Updated = 0;
  std::string Message;

  base::Result<void> ReadJSON(const nlohmann::json& v);
};

// A test in a flaky listing.
struct FlakyMarkedTest {
  std::string TestID;
  std::string TestName;
  std::string ClassName;
  std::string SuiteName;

  base::Result<void> ReadJSON(const nlohmann::json& v);
};

// A test in a quarantine listing (the same layout as FlakyMarkedTest).
struct QuarantinedMarkedTest {
  std::string TestID;
  std::string TestName;
  std::string ClassName;
  std::string SuiteName;

  base::Result<void> ReadJSON(const nlohmann::json& v);
};

struct FlakyTestsResponse {
  std::vector<FlakyMarkedTest> Tests;

  base::Result<void> ReadJSON(const nlohmann::json& v);
};

struct QuarantinedTestsResponse {
  std::vector<QuarantinedMarkedTest> Tests;

  base::Result<void> ReadJSON(const nlohmann::json& v);
};

// A list of untyped JSON values; nullopt is a list that was absent or null (written as null).
using AnyList = std::optional<std::vector<nlohmann::json>>;

// One policy: conditions, actions and the values that fill the rule's "?" placeholders. Read
// as untyped values, so writing it back renders numbers as 64-bit floats and objects sorted.
struct Policy {
  static constexpr std::string_view kGoTypeName = "cmd.Policy";

  AnyList Rule;
  AnyList Action;
  std::vector<AnyList> Values;  // left out of the JSON when empty

  base::Result<void> ReadJSON(const nlohmann::json& v);
  void WriteJSON(base::json::Writer& w) const;
};

struct PoliciesResponse {
  std::vector<Policy> Policies;

  base::Result<void> ReadJSON(const nlohmann::json& v);
};

struct PolicyOperationResponse {
  std::string Message;
  int Count = 0;

  base::Result<void> ReadJSON(const nlohmann::json& v);
};

// Renders policies as the listing of `policy get` prints them: indented by two blanks, no
// trailing line break. Fails when a value cannot be encoded.
base::Result<std::string> FormatPolicies(const std::vector<Policy>& policies);

// --- settings and validation -----------------------------------------------------------------

// The identifiers every command sends; each command (the two policy commands together) has
// its own set.
struct Ids {
  std::string account;
  std::string org;
  std::string project;
  std::string repo;
};

// The repository default: CI_REPO_LINK, else QUAZO_REMOTE_URL, with ".git" appended to a
// non-empty value that lacks it.
std::string GetRepoFromEnv();

// The endpoint: the nearest non-empty persistent --endpoint from `cmd` up, else
// KORVANE_QVD_SERVICE_ENDPOINT.
std::string GetEndpoint(const base::cli::Command& cmd);

// The key: the nearest non-empty persistent --api-key from `cmd` up, else the decoded
// KORVANE_QVD_SERVICE_TOKEN.
std::string GetAPIKey(const base::cli::Command& cmd);

// Fails with "--<flag> must be 'true', 'false', or 'unmark'" for a non-empty other value.
base::Result<void> ValidateStatus(std::string_view value, std::string_view flag);

// Whether the key is a personal access token (its prefix matched without case).
bool IsPAT(std::string_view key);

// "/test-management/policies?" + the form query of the four ids, keys sorted.
std::string PolicyPath(std::string_view account, std::string_view org, std::string_view project,
                       std::string_view repo);

// Fills the group's flags from the environment. The decoded key becomes the flag's value and
// never its default, so neither help nor the usage printed after an error can show it.
// The hook never fails: a text flag takes any value.
base::Result<void> FillFromEnvironment(base::cli::Command& cmd, const base::cli::Args&);

// The checks before a marking or listing request (account, repository, endpoint on the direct
// road) and before a policy request (all four ids and the endpoint); the first miss fails.
base::Result<void> ValidateMarking(const base::cli::Command& cmd, const Ids& ids);
base::Result<void> ValidatePolicy(const base::cli::Command& cmd, const Ids& ids);

// "accountId=..&repo=..[&orgId=..][&projectId=..]", the query of the marking and listing calls.
std::string MarkingQuery(const Ids& ids);

// --- transport -------------------------------------------------------------------------------

// The proxy road through the step runner's proxy at `options` (the fixed port by default):
// connects, logs the request line, forwards it and closes. Failures read "failed to create QVD
// proxy client: %w" and "failed to forward request via engine: %w".
base::Result<base::http::Response> ForwardViaEngine(
    const base::Context& ctx, std::string_view method, std::string_view path, std::string_view body,
    const util::grpc::client::Options& options = {});

// Whether KORVANE_INFRA chooses the direct road.
bool DirectRoad();

// The service client of the direct road for one request, built from the command's endpoint
// and key and the given ids.
qvd_client::client::HTTPClient NewQvdClientWithConfig(const base::cli::Command& cmd,
                                                      std::string_view account,
                                                      std::string_view org,
                                                      std::string_view project,
                                                      std::string_view repo);

// One request of the marking and listing commands on the road KORVANE_INFRA chooses.
base::Result<base::http::Response> Send(const base::cli::Command& cmd, const Ids& ids,
                                        std::string_view method, std::string_view path,
                                        std::string_view body);

// One policy request on the road KORVANE_INFRA chooses; a failed forward reads "failed to make
// request: %w".
base::Result<base::http::Response> SendPolicy(const base::cli::Command& cmd,
                                              std::string_view method, std::string_view path,
                                              std::string_view body);

// --- the policy client -----------------------------------------------------------------------

// How many redirects the policy client follows in a row before it gives up.
inline constexpr int kMaxPolicyRedirects = 10;

// The direct road of the policy commands: one request to `url` with a 30-second limit per
// exchange, "Content-Type: application/json", the key in X-Api-Key (PAT) or X-Korvane-Token
// (none when empty), redirects followed by hand (301/302/303 turn a non-GET/HEAD into a GET
// without body, 307/308 keep both; the key is dropped for good once a hop changes host or port
// or goes from https to http). A body cut short keeps what was read. Failures read "failed to
// create request: %w" and "failed to make request: %w".
base::Result<base::http::Response> PolicyRequest(const base::Context& ctx, std::string_view method,
                                                 std::string_view url, std::string_view body,
                                                 std::string_view key);

}  // namespace zorv::test_management::cmd
