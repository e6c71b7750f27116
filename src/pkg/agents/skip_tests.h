// The skip-list query: before the tests run, the service says which test files the commit may
// skip and which failed before. The answer goes into two plain files for the agents, after the
// rule that runs everything when non-code files changed and after this copy's parallel split.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "pkg/agents/checksums.h"
#include "pkg/agents/test_lists.h"
#include "qvd-client/client/client.h"
#include "qvd-client/morvelant/types/types.h"

namespace zorv::agents {

// The service's answer: both lists exactly as it sent them.
struct SkipTestsResponse {
  std::vector<std::string> SkipTests;
  std::vector<std::string> FailedTests;
};

// "<folder>/qvd/v2/filter/skip_tests" and "<folder>/qvd/v2/filter/failed_tests".
std::string GetSkipTestsFilePath(const std::string& folder);
std::string GetFailedTestsFilePath(const std::string& folder);

// Writes the entries, each followed by "\n", with one write (an empty list: a 0-byte file),
// mode 0666. `kind` ("skip tests" / "failed tests") is part of the messages.
base::Result<void> WriteResultToFile(const std::vector<std::string>& list, const std::string& path,
                                     std::string_view kind);

// KORVANE_QVD_CG_VERSION and the matrix axis text, each when non-empty.
std::map<std::string, std::string> GetQVDExecutionContext();

// Queries the service on the road KORVANE_INFRA chooses and applies that road's run-all rule.
base::Result<SkipTestsResponse> SendFileChecksumsToQVD(
    const base::Context& ctx, std::string_view step_id, const std::string& workspace,
    const ChecksumMap& checksums, const qvd_client::client::Client& client, const QvdConfig& config,
    const Boundaries& bounds = {});
base::Result<SkipTestsResponse> GetSkipTestsFromQVD(
    const base::Context& ctx, const ChecksumMap& checksums,
    const std::map<std::string, std::string>& execution_context, const std::string& workspace,
    const qvd_client::client::Client& client, const Boundaries& bounds = {});
// POST /v2/select through the service client; its errors unchanged.
base::Result<SkipTestsResponse> GetSkipTestsViaHTTP(
    const base::Context& ctx, const qvd_client::morvelant::types::SkipTestsRequest& request,
    const qvd_client::client::Client& client);
// SelectTestsToSkipWithFile through the proxy, with the map recomputed and the checksum file
// written (or reused); an answer without the sentinel empties both lists.
base::Result<SkipTestsResponse> GetSkipTestsViaGRPC(
    const base::Context& ctx, const qvd_client::morvelant::types::SkipTestsRequest& request,
    const std::string& workspace, const Boundaries& bounds = {});

// Fingerprints the workspace, queries the service, splits for this parallel copy and writes
// the two files under `folder`. A failed query is a warning and leaves both files empty (a list
// of an earlier run must not skip tests on an old answer). Errors: the directory, the
// fingerprint and the file writes. The paths are GetSkipTestsFilePath / GetFailedTestsFilePath
// of the folder in every case.
base::Result<TestListPaths> CreateSkipAndFailedTestsFiles(const base::Context& ctx,
                                                          std::string_view step_id,
                                                          const std::string& workspace,
                                                          const std::string& folder,
                                                          const qvd_client::client::Client& client,
                                                          const Boundaries& bounds = {});

}  // namespace zorv::agents
