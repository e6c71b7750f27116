// The dynamic split: once before a parallel stage the test-selection service chooses how many
// copies of the stage to run (collect mode), and each copy then fetches its own batch of tests
// and skips every other discovered test (execute mode).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "pkg/agents/test_lists.h"
#include "qvd-client/client/client.h"
#include "qvd-client/morvelant/types/types.h"

namespace zorv::agents {

// The environment file for later steps, in the working directory.
inline constexpr std::string_view kQvdEnvFile = ".korvane_qvd_env";

// A decimal integer above 0, else a float above 0 rounded half away from zero; 0 when invalid.
int64_t parsePositiveInt(std::string_view text);

// KORVANE_QVD_PARALLELISM_MAX_STAGES, then KORVANE_QVD_MAX_PARALLEL, as parsePositiveInt
// takes them; 0 when neither holds a valid value.
int64_t GetMaxParallel();

// KORVANE_QVD_DEFAULT_TEST_DURATION_MS as parsePositiveInt takes it, 0 when unset.
int64_t GetDefaultTestDurationMs();

// True in a copy of a dynamically split stage: not collect mode, a maximum is set, and stage
// parallelism is on.
bool IsDynamicSplitExecutionMode(const Boundaries& bounds = {});

// Collect mode: sends the checksum map and the discovered tests to select-and-split, prints the
// summary and writes ".korvane_qvd_env". With no tests, writes zeros and asks nothing.
base::Result<void> RunDynamicSplitCollection(const base::Context& ctx, const std::string& workspace,
                                             qvd_client::client::HTTPClient client,
                                             const Boundaries& bounds = {});

// Execute mode: fetches this copy's batch from stage-batch and writes the skip file (every
// discovered test not in the batch) and an empty failed-test file inside `folder`.
base::Result<TestListPaths> FetchStageBatch(const base::Context& ctx, const std::string& workspace,
                                            const std::string& folder,
                                            qvd_client::client::HTTPClient client,
                                            const Boundaries& bounds = {});

// select-and-split on the road KORVANE_INFRA chooses ("VM": HTTP, else the proxy).
base::Result<qvd_client::morvelant::types::SelectAndSplitResponse> callSelectAndSplit(
    const base::Context& ctx, const std::string& workspace,
    const qvd_client::morvelant::types::SelectAndSplitRequest& request,
    const qvd_client::client::HTTPClient& client, const Boundaries& bounds = {});
base::Result<qvd_client::morvelant::types::SelectAndSplitResponse> callSelectAndSplitHTTP(
    const base::Context& ctx, const qvd_client::morvelant::types::SelectAndSplitRequest& request,
    const qvd_client::client::HTTPClient& client);
base::Result<qvd_client::morvelant::types::SelectAndSplitResponse> callSelectAndSplitGRPC(
    const base::Context& ctx, const qvd_client::morvelant::types::SelectAndSplitRequest& request,
    const Boundaries& bounds = {});

// stage-batch on the road KORVANE_INFRA chooses; `workspace` is not used.
base::Result<qvd_client::morvelant::types::StageBatchResponse> callStageBatch(
    const base::Context& ctx, int64_t stage_index, const std::string& workspace,
    const qvd_client::client::HTTPClient& client, const Boundaries& bounds = {});
base::Result<qvd_client::morvelant::types::StageBatchResponse> callStageBatchHTTP(
    const base::Context& ctx, int64_t stage_index, const qvd_client::client::HTTPClient& client);
base::Result<qvd_client::morvelant::types::StageBatchResponse> callStageBatchGRPC(
    const base::Context& ctx, int64_t stage_index, const Boundaries& bounds = {});

}  // namespace zorv::agents
