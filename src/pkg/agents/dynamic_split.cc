/*
 * Talks to the test-selection service for dynamic test splitting. RunDynamicSplitCollection
 * gathers git file checksums and discovered tests, sends them to select-and-split, prints a
 * summary and writes the environment file. FetchStageBatch asks stage-batch for one stage's test
 * IDs and writes every other discovered test into the skip file. Each service call picks its road
 * from stepenv::ServiceRoad(): the direct road uses the given HTTP client with retries, and any
 * other road uses a gRPC proxy client built from bounds.proxy. Both roads share the path builders,
 * which read the step environment on every call, and Answer, which turns a status and body into a
 * result.
 */
#include "pkg/agents/dynamic_split.h"

#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include "base/env.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/out.h"
#include "base/parse.h"
#include "base/url.h"
#include "pkg/agents/checksums.h"
#include "pkg/agents/parallelism.h"
#include "pkg/log/log.h"
#include "pkg/util/grpc/client/client.h"
#include "pkg/util/stepenv/stepenv.h"

namespace zorv::agents {
namespace {

namespace fs = base::fs;
namespace mtypes = qvd_client::morvelant::types;
namespace grpcc = util::grpc::client;
using base::Errorf;
using base::Result;
using base::Sprintf;

// Checked in this order by GetMaxParallel; the first one that holds a valid value wins.
constexpr const char* kMaxStagesVar = "KORVANE_QVD_PARALLELISM_MAX_STAGES";
constexpr const char* kMaxParallelVar = "KORVANE_QVD_MAX_PARALLEL";

using util::stepenv::Road;
namespace stepenv = util::stepenv;

// Every query value is escaped, so an ID containing '&' or '=' cannot add or split query
// parameters.
std::string Q(std::string_view value) { return base::url::QueryEscape(value); }

std::string SelectAndSplitPath(Road road) {
  std::string build = stepenv::BuildID();
  // Only the proxy road replaces an empty build ID with "unknown"; the direct road sends
  // "buildId=" empty, and StageBatchPath never substitutes.
  if (road == Road::proxy && build.empty()) build = "unknown";
  return Sprintf(
      "/v2/select-and-split?accountId=%s&orgId=%s&projectId=%s&repo=%s&pipelineId=%s&"
      "buildId=%s",
      Q(stepenv::AccountID()), Q(stepenv::OrgID()), Q(stepenv::ProjectID()), Q(stepenv::RepoLink()),
      Q(stepenv::PipelineID()), Q(build));
}

std::string StageBatchPath() {
  return Sprintf("/v2/stage-batch?accountId=%s&orgId=%s&projectId=%s&pipelineId=%s&buildId=%s",
                 Q(stepenv::AccountID()), Q(stepenv::OrgID()), Q(stepenv::ProjectID()),
                 Q(stepenv::PipelineID()), Q(stepenv::BuildID()));
}

// T must offer ReadJSON on a parsed value and return a Result. A JSON parse failure and a
// field-reading failure get the same prefix.
template <class T>
Result<T> Decode(std::string_view body) {
  auto j = base::json::Parse(body);
  if (!j) return base::Fail(Errorf("failed to decode response: %w", j.error()));
  T out;
  if (auto r = out.ReadJSON(*j); !r) {
    return base::Fail(Errorf("failed to decode response: %w", r.error()));
  }
  return out;
}

// One answer of the service: decoded on 2xx, else "<call> returned %d: %s".
template <class T>
Result<T> Answer(std::string_view call, int status, std::string_view body) {
  // Only 200 to 299 are decoded; anything else, redirects included, becomes an error carrying the
  // raw body, e.g. "stage-batch returned 404: not found".
  if (status >= 200 && status <= 299) return Decode<T>(body);
  return base::Fail(Errorf("%s returned %d: %s", call, status, body));
}

// Both HTTP calls retry server errors, but all attempts together stop after 30 seconds.
qvd_client::client::ForwardRetryOptions RetryOptions() {
  qvd_client::client::ForwardRetryOptions o;
  o.MaxElapsed = std::chrono::seconds(30);
  o.RetryOnServerErrors = true;
  return o;
}

// The path is relative, so the file lands in the current working directory and replaces any
// earlier one. A write failure is only logged at debug level and never fails the caller.
void WriteEnvFile(int64_t selected, int64_t parallelism) {
  const std::string text =
      Sprintf("export KORVANE_QVD_TESTS_SELECTED=%d\nexport KORVANE_QVD_EFFECTIVE_PARALLELISM=%d\n",
              selected, parallelism);
  if (auto r = fs::WriteFile(std::string(kQvdEnvFile), text, 0644); !r) {
    log::Debugf("Failed to write QVD environment file: %v", r.error());
    return;
  }
  log::Infof("QVD environment variables written to %s", kQvdEnvFile);
}

// Discovered tests with the globs of the environment; `globs` receives what was used.
Result<std::vector<std::string>> Discover(const std::string& workspace,
                                          std::vector<std::string>* globs,
                                          const Boundaries& bounds) {
  *globs = SelectionOf(bounds).TestGlobs();
  // The globs are stored before discovery runs, so the caller has them for logging even when
  // discovery fails.
  return SelectionOf(bounds).SimpleAutoDetectTestFiles(workspace, *globs);
}

}  // namespace

// Integer parse first; e.g. "3" gives 3. "-1" fails the > 0 test here and then again as a float,
// giving 0.
int64_t parsePositiveInt(std::string_view text) {
  if (auto i = base::ParseInt(text, 10, 64); i && *i > 0) return *i;
  auto f = base::ParseFloat(text);
  // The negated comparison also rejects NaN, and isfinite rejects "inf".
  if (!f || !(*f > 0) || !std::isfinite(*f)) return 0;
  // Half rounds away from zero: "2.5" gives 3. "0.4" rounds to 0, which callers read as invalid,
  // just like a parse failure.
  const double r = std::round(*f);
  // Beyond the integer range the value is no usable count.
  if (r >= 9.2233720368547758e18) return 0;
  return static_cast<int64_t>(r);
}

int64_t GetMaxParallel() {
  // A value that is set but invalid only logs a warning and falls through to the next variable; it
  // does not stop the search.
  for (const char* name : {kMaxStagesVar, kMaxParallelVar}) {
    const std::string value = base::env::Get(name);
    log::Debugf("GetMaxParallel: %s=%q", name, value);
    if (value.empty()) continue;
    if (int64_t v = parsePositiveInt(value); v > 0) {
      log::Debugf("GetMaxParallel: resolved to %d from %s", v, name);
      return v;
    }
    log::Warnf("GetMaxParallel: %s=%q is not a valid positive number, trying next", name, value);
  }
  log::Debugf("GetMaxParallel: no valid value found, returning 0");
  return 0;
}

int64_t GetDefaultTestDurationMs() {
  const std::string v = base::env::Get("KORVANE_QVD_DEFAULT_TEST_DURATION_MS");
  // Unset and invalid both give 0, and 0 is sent as DefaultDurationMs unchanged.
  return v.empty() ? 0 : parsePositiveInt(v);
}

bool IsDynamicSplitExecutionMode(const Boundaries& bounds) {
  // Collect mode is ruled out first, so a collecting step is never treated as an executing copy,
  // whatever the other settings say.
  if (stepenv::DynamicSplitMode() == "collect") return false;
  if (GetMaxParallel() == 0) return false;
  return SelectionOf(bounds).IsStageParallelismEnabled();
}

Result<void> RunDynamicSplitCollection(const base::Context& ctx, const std::string& workspace,
                                       qvd_client::client::HTTPClient client,
                                       const Boundaries& bounds) {
  // Validated before any git or discovery work. The error quotes both raw values so a typo in
  // either variable is visible.
  const int64_t m = GetMaxParallel();
  if (m == 0) {
    return base::Fail(Errorf(
        "neither %s (=%q) nor %s (=%q) is set to a valid positive integer; required for dynamic "
        "split collection",
        kMaxStagesVar, base::env::Get(kMaxStagesVar), kMaxParallelVar,
        base::env::Get(kMaxParallelVar)));
  }
  log::Infof("Dynamic split collection: max_parallel=%d, workspace=%s", m, workspace);
  // The checksum map is moved into the request below, so it must not be used after that point.
  auto checksums = SelectionOf(bounds).GetGitFileChecksums(ctx, workspace);
  if (!checksums) {
    return base::Fail(Errorf("failed to get git file checksums: %w", checksums.error()));
  }
  log::Infof("Collected %d file checksums", checksums->size());

  std::vector<std::string> globs;
  auto tests = Discover(workspace, &globs, bounds);
  if (!tests) return base::Fail(Errorf("failed to discover test files: %w", tests.error()));
  log::Infof("Discovered %d test files using globs=%v", tests->size(), globs);
  for (size_t i = 0; i < tests->size(); ++i) log::Debugf("  test[%d]: %s", i, (*tests)[i]);

  // With no tests the service is never called; later steps still find a file, holding zeros.
  if (tests->empty()) {
    log::Warnf("No test files discovered, outputting parallelism=0");
    WriteEnvFile(0, 0);
    return {};
  }

  mtypes::SelectAndSplitRequest request;
  request.Files = std::move(*checksums);
  request.ExecutionContext = SelectionOf(bounds).GetQVDExecutionContext();
  request.AllTests = *tests;
  request.SplitConfig.MaxStages = m;
  request.SplitConfig.TimeDataKey = "file_name";
  request.SplitConfig.DefaultDurationMs = GetDefaultTestDurationMs();
  auto answer = callSelectAndSplit(ctx, workspace, request, client, bounds);
  if (!answer) return base::Fail(Errorf("failed to call select-and-split: %w", answer.error()));

  // SkipTests is optional in the response; an absent list is treated as empty and is only logged.
  const std::vector<std::string> skip = answer->SkipTests.value_or(std::vector<std::string>{});
  log::Infof("select-and-split response: totalSelectedTests=%d, parallelism=%d, skipTests=%v",
             answer->TotalSelectedTests, answer->Parallelism, skip);

  const int64_t s = answer->TotalSelectedTests;
  const int64_t n = static_cast<int64_t>(tests->size());
  const int64_t p = answer->Parallelism;
  std::string summary = "\n";
  // n is at least 1 here because the empty case returned above. Example: s=30, n=120 prints "30 of
  // 120 tests (25.0%)".
  summary += Sprintf("QVD service selected %d of %d tests (%.1f%%)\n", s, n,
                     static_cast<double>(s) / static_cast<double>(n) * 100);
  // Printed only when the service selected fewer tests than were sent; a larger count prints no
  // skip line.
  if (n - s > 0) summary += Sprintf("QVD service skipped %d tests based on code changes\n", n - s);
  summary +=
      Sprintf("Dynamic Test Splitting: tests=%d, max_parallel=%d, effective_stages=%d\n", s, m, p);
  summary += "\n";
  base::out::Write(base::out::Stream::out, summary);

  // The file records the service's selected count and parallelism, not the requested maximum m.
  WriteEnvFile(s, p);
  return {};
}

Result<mtypes::SelectAndSplitResponse> callSelectAndSplit(
    const base::Context& ctx, const std::string&, const mtypes::SelectAndSplitRequest& request,
    const qvd_client::client::HTTPClient& client, const Boundaries& bounds) {
  // Only Road::direct uses HTTP; every other road goes through the proxy.
  if (stepenv::ServiceRoad() == Road::direct) return callSelectAndSplitHTTP(ctx, request, client);
  return callSelectAndSplitGRPC(ctx, request, bounds);
}

Result<mtypes::SelectAndSplitResponse> callSelectAndSplitHTTP(
    const base::Context& ctx, const mtypes::SelectAndSplitRequest& request,
    const qvd_client::client::HTTPClient& client) {
  const std::string path = SelectAndSplitPath(Road::direct);
  auto body = base::json::TryMarshal(request);
  if (!body) return base::Fail(Errorf("failed to marshal request: %w", body.error()));
  auto resp = client.ForwardWithRetry(ctx, "POST", path, *body, RetryOptions());
  if (!resp) return base::Fail(Errorf("failed to call select-and-split: %w", resp.error()));
  return Answer<mtypes::SelectAndSplitResponse>("select-and-split", resp->status_code, resp->body);
}

Result<mtypes::SelectAndSplitResponse> callSelectAndSplitGRPC(
    const base::Context& ctx, const mtypes::SelectAndSplitRequest& request,
    const Boundaries& bounds) {
  // A new proxy client is created on each call; nothing is cached between calls.
  auto proxy = grpcc::NewQvdProxyClient(bounds.proxy);
  if (!proxy) return base::Fail(Errorf("failed to create QVD proxy client: %w", proxy.error()));

  auto body = base::json::TryMarshal(request);
  if (!body) return base::Fail(Errorf("failed to marshal request: %w", body.error()));
  // On this road the payload is not sent inline. It is written to a file in qvd_data_dir, and
  // ForwardWithFile receives only that file's path.
  const std::string& dir = bounds.qvd_data_dir;
  if (auto r = fs::MkdirAll(dir, 0777); !r) {
    return base::Fail(Errorf("failed to create qvd_data directory: %w", r.error()));
  }
  std::string build = stepenv::BuildID();
  if (build.empty()) build = "unknown";
  // The build ID becomes part of the file name, so it is checked before use. An empty ID has
  // already become "unknown" here, giving "select_split_unknown.json".
  if (auto r = CheckNameFromEnv("KORVANE_BUILD_ID", build); !r) {
    return base::Fail(Errorf("failed to write select-and-split payload to file: %w", r.error()));
  }
  // Example: dir "/d" and build "42" give "/d/select_split_42.json".
  const std::string file = Sprintf("%s/select_split_%s.json", dir, build);
  if (auto r = fs::WriteFile(file, *body, 0644); !r) {
    return base::Fail(Errorf("failed to write select-and-split payload to file: %w", r.error()));
  }
  cienginepb::ForwardWithFileRequest req;
  req.set_method("POST");
  req.set_path(SelectAndSplitPath(Road::proxy));
  req.set_body_file_path(file);
  auto resp = (*proxy)->Client().ForwardWithFile(ctx, req);
  if (!resp) {
    return base::Fail(Errorf("failed to forward select-and-split via gRPC: %w", resp.error()));
  }
  return Answer<mtypes::SelectAndSplitResponse>("select-and-split", resp->status_code(),
                                                resp->body());
}

Result<mtypes::StageBatchResponse> callStageBatch(const base::Context& ctx, int64_t stage_index,
                                                  const std::string&,
                                                  const qvd_client::client::HTTPClient& client,
                                                  const Boundaries& bounds) {
  // Same routing rule as callSelectAndSplit; the workspace argument is not used.
  if (stepenv::ServiceRoad() == Road::direct) return callStageBatchHTTP(ctx, stage_index, client);
  return callStageBatchGRPC(ctx, stage_index, bounds);
}

Result<mtypes::StageBatchResponse> callStageBatchHTTP(
    const base::Context& ctx, int64_t stage_index, const qvd_client::client::HTTPClient& client) {
  mtypes::StageBatchRequest request;
  request.StageIndex = stage_index;
  auto body = base::json::TryMarshal(request);
  if (!body) return base::Fail(Errorf("failed to marshal request: %w", body.error()));
  auto resp = client.ForwardWithRetry(ctx, "POST", StageBatchPath(), *body, RetryOptions());
  if (!resp) return base::Fail(Errorf("failed to call stage-batch: %w", resp.error()));
  return Answer<mtypes::StageBatchResponse>("stage-batch", resp->status_code, resp->body);
}

Result<mtypes::StageBatchResponse> callStageBatchGRPC(const base::Context& ctx, int64_t stage_index,
                                                      const Boundaries& bounds) {
  auto proxy = grpcc::NewQvdProxyClient(bounds.proxy);
  if (!proxy) return base::Fail(Errorf("failed to create QVD proxy client: %w", proxy.error()));
  mtypes::StageBatchRequest request;
  request.StageIndex = stage_index;
  auto body = base::json::TryMarshal(request);
  if (!body) return base::Fail(Errorf("failed to marshal request: %w", body.error()));
  // The stage-batch body only holds the stage index, so this road sends it inline with Forward
  // rather than through a file.
  cienginepb::ForwardRequest req;
  req.set_method("POST");
  req.set_path(StageBatchPath());
  req.set_body(*body);
  auto resp = (*proxy)->Client().Forward(ctx, req);
  if (!resp) return base::Fail(Errorf("failed to forward stage-batch via gRPC: %w", resp.error()));
  return Answer<mtypes::StageBatchResponse>("stage-batch", resp->status_code(), resp->body());
}

Result<TestListPaths> FetchStageBatch(const base::Context& ctx, const std::string& workspace,
                                      const std::string& folder,
                                      qvd_client::client::HTTPClient client,
                                      const Boundaries& bounds) {
  // This index is both printed and sent as StageIndex, so the copy's own iteration decides which
  // batch it gets.
  auto k = SelectionOf(bounds).GetStageStrategyIteration();
  if (!k) return base::Fail(Errorf("failed to get stage index: %w", k.error()));
  base::out::Write(base::out::Stream::out,
                   Sprintf("\nDynamic split execution mode: stage %d\n", *k));
  log::Infof("Fetching stage batch for stageIndex=%d", *k);
  auto batch = callStageBatch(ctx, *k, workspace, client, bounds);
  if (!batch) return base::Fail(Errorf("failed to call stage-batch: %w", batch.error()));
  // An absent TestIDs list means an empty batch, so every discovered test ends up in the skip
  // file.
  const std::vector<std::string> ids = batch->TestIDs.value_or(std::vector<std::string>{});
  log::Infof("Stage %d/%d: received %d test IDs, estimated duration=%dms", batch->StageIndex,
             batch->TotalStages, ids.size(), batch->EstimatedDurationMs);

  TestListPaths paths;
  paths.skip_file = SelectionOf(bounds).getSkipTestsFilePath(folder);
  paths.failed_tests_file = SelectionOf(bounds).getFailedTestsFilePath(folder);
  // The filter directory is created before either list file is written.
  if (auto r = fs::MkdirAll(Sprintf("%s/qvd/v2/filter", folder), 0777); !r) {
    return base::Fail(Errorf("failed to create filter directory: %w", r.error()));
  }

  std::vector<std::string> globs;
  auto tests = Discover(workspace, &globs, bounds);
  // A discovery failure is only logged. The skip list is then empty, and the stage goes on.
  if (!tests) {
    log::Warnf("Failed to discover test files for skip list: %v", tests.error());
    tests = std::vector<std::string>{};
  }
  // Membership is exact string equality. Example: batch {a}, discovered {a, b, c} gives skip {b,
  // c}; an ID spelled differently from the discovered path matches nothing.
  const std::set<std::string> mine(ids.begin(), ids.end());
  std::vector<std::string> skip;
  for (const auto& t : *tests) {
    if (!mine.contains(t)) skip.push_back(t);
  }

  std::string text = Sprintf("Stage %d/%d: running %d tests, skipping %d tests\n", *k,
                             batch->TotalStages, ids.size(), skip.size());
  if (batch->EstimatedDurationMs > 0) {
    text += Sprintf("Estimated duration for this stage: %dms\n", batch->EstimatedDurationMs);
  }
  text += "QVD environment variables written to skip file\n\n";
  base::out::Write(base::out::Stream::out, text);

  if (auto r = SelectionOf(bounds).writeResultToFile(skip, paths.skip_file, "skip tests"); !r) {
    return base::Fail(Errorf("failed to write skip tests file: %w", r.error()));
  }
  // The failed-tests file is written with an empty list, replacing anything left from an earlier
  // run.
  if (auto r = SelectionOf(bounds).writeResultToFile({}, paths.failed_tests_file, "failed tests");
      !r) {
    return base::Fail(Errorf("failed to write failed tests file: %w", r.error()));
  }
  return paths;
}

}  // namespace zorv::agents
