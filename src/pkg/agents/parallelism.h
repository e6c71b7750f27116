// Which copy of a parallel step or stage this process is, the discovery of the workspace's test
// files, and the static split: each copy balances the tests left after the skip query over all
// copies by the service's test times and adds the other copies' tests to its skip list.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "pkg/agents/boundaries.h"
#include "qvd-client/client/client.h"
#include "qvd-client/types/types.h"

namespace zorv::agents {

// KORVANE_STEP_INDEX / KORVANE_STEP_TOTAL as decimal integers. Unset or empty: "parallelism
// strategy iteration variable not set %s" / "parallelism total iteration variable not set %s";
// not an integer: "unable to convert %s from string to int". A negative index is refused with
// the conversion error as well (a copy below 0 does not exist).
base::Result<int64_t> GetStepStrategyIteration();
base::Result<int64_t> GetStepStrategyIterations();
// KORVANE_STAGE_INDEX / KORVANE_STAGE_TOTAL: integers, or decimals of at least 0 rounded half
// away from zero; otherwise "unable to convert %s=%q to int" (negative indexes included).
base::Result<int64_t> GetStageStrategyIteration();
base::Result<int64_t> GetStageStrategyIterations();
// A decimal number of at least 0 rounded half away from zero, or -1 ("2.5" -> 3, "-0.5" -> -1).
int64_t ParseNonNegativeInt(std::string_view text);

// Both variables readable, index below total and total above 1.
bool IsStepParallelismEnabled();
bool IsStageParallelismEnabled();
// Step or stage parallelism.
bool IsParallelismEnabled();
// KORVANE_MATRIX_AXIS is a JSON object of texts with at least one member.
bool IsMatrixEnabledStage();
// The sorted "k=v" pairs of a matrix axis object joined by ","; "" for anything but a non-empty
// JSON object of texts.
std::string ReadMatrixAxisString(std::string_view text);

// (index, total) of this copy over step and stage parallelism; the stage counts only outside a
// matrix stage. (0, 1) without parallelism.
std::pair<int64_t, int64_t> GetSplitIdxAndTotalWithMatrix();

// The 16 default test globs, in their order.
const std::vector<std::string>& DefaultTestGlobs();
// KORVANE_QVD_TEST_GLOBS split at ",", trimmed, empty pieces dropped.
std::vector<std::string> GetTestGlobsFromEnv();
// Every element split again at ",", empty pieces dropped, order kept.
std::vector<std::string> SanitizeTestGlobsV2(const std::vector<std::string>& globs);
// Whether "/" + path holds one of the excluded folders (/resources/, /build/, /target/,
// /.gradle/, /node_modules/).
bool IsExcludedPath(std::string_view path);

// The workspace's test files matching `globs` (the defaults when empty), relative to the
// workspace: glob after glob, each glob's matches in sorted walk order, first occurrence kept,
// excluded folders dropped. Symbolic links are listed, never followed. Never fails.
base::Result<std::vector<std::string>> SimpleAutoDetectTestFiles(
    const std::string& workspace, const std::vector<std::string>& globs);

// The result of one timing query: test file path to the service's time for it.
struct TestTimesResponse {
  std::map<std::string, int64_t> FileTimeMap;
};

// The timing query on the road KORVANE_INFRA chooses ("VM": the service client; otherwise the
// proxy, over a connection of its own closed before returning).
base::Result<TestTimesResponse> GetTestTimesFromQVD(const base::Context& ctx,
                                                    std::string_view step_id,
                                                    const qvd_client::types::GetTestTimesReq& req,
                                                    const qvd_client::client::Client& client,
                                                    const Boundaries& bounds = {});
base::Result<TestTimesResponse> GetTestTimesViaHTTP(const base::Context& ctx,
                                                    std::string_view step_id,
                                                    const qvd_client::types::GetTestTimesReq& req,
                                                    const qvd_client::client::Client& client);
base::Result<TestTimesResponse> GetTestTimesViaGRPC(const base::Context& ctx,
                                                    std::string_view step_id,
                                                    const qvd_client::types::GetTestTimesReq& req,
                                                    const Boundaries& bounds = {});

// The static split: the skip list `skip` followed by the tests of every other copy's bucket.
// Returns `skip` unchanged when the dynamic split is configured or no test remains; a failed
// timing query falls back to default times.
base::Result<std::vector<std::string>> DistributeSkipTestsForParallelism(
    const base::Context& ctx, const std::vector<std::string>& skip, std::string_view step_id,
    const std::string& workspace, const qvd_client::client::Client& client,
    const Boundaries& bounds = {});

}  // namespace zorv::agents
