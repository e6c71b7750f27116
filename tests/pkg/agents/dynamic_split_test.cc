/*
 * Tests the dynamic split flow: parsing numeric environment values, deciding whether execution
 * mode is on, the collection step, and the per-stage fetch. Collection gathers file checksums and
 * discovered tests, posts them to a select-and-split endpoint, and writes the selected count and
 * effective parallelism to an env file. The per-stage fetch turns a stage batch into a skip list.
 * The fixture puts lambdas that read its own fields into the selection table, so each test sets
 * those fields and environment variables before calling. Requests go to a fake HTTP server or
 * through a fake gRPC proxy, chosen by UseHttp or UseProxy, and tests then check the recorded
 * requests, captured output and written files.
 */
#include "pkg/agents/dynamic_split.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/env.h"
#include "base/fs.h"
#include "base/json.h"
#include "fakes/grpc_server.h"
#include "fakes/http_server.h"
#include "pkg/agents/agents_fixture.h"
#include "pkg/agents/checksums.h"
#include "pkg/agents/parallelism.h"
#include "pkg/util/grpc/client/client.h"
#include "pkg/util/korvane/korvane.h"

namespace zorv::agents {
namespace {

using testing::AgentsTest;
using testing::CapturedOutput;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Whole numbers pass unchanged and fractions round half up ("2.5" gives 3, "0.5" gives 1, "3.49"
// gives 3). Negative, non-numeric, space-padded, hex, infinite or too large input ("1e30") gives
// 0, and "0.4" rounds to 0, so it also counts as not positive.
TEST(ParsePositiveInt, IntegersThenRoundedFloats) {
  struct Case {
    std::string text;
    int64_t want;
  };
  const Case cases[] = {{"4", 4},    {"+4", 4},  {"2.5", 3},  {"3.49", 3}, {"1e1", 10}, {"0.4", 0},
                        {"0", 0},    {"-2", 0},  {"-2.5", 0}, {"abc", 0},  {"", 0},     {" 4", 0},
                        {"0x10", 0}, {"inf", 0}, {"1e30", 0}, {"0.5", 1},  {"007", 7}};
  // Streaming the input after the check labels any failing case with its text.
  for (const auto& c : cases) EXPECT_EQ(parsePositiveInt(c.text), c.want) << c.text;
}

// The discovery, fingerprint and list writer stand-ins of one test.
class DynamicSplitTest : public AgentsTest {
 protected:
  // Each selection function captures this and reads fixture members at call time, so a test can
  // change checksums, tests, stage_index or stage_parallel after SetUp and before calling.
  void SetUp() override {
    AgentsTest::SetUp();
    auto& s = table;
    s.GetGitFileChecksums =
        [this](const base::Context&,
               const std::string& ws) -> base::Result<std::map<std::string, uint64_t>> {
      // Recording the workspace lets collection tests check that the workspace argument reached
      // the checksum call.
      seen_workspace = ws;
      return checksums;
    };
    // An empty glob list is why the discovery line prints "globs=[]".
    s.TestGlobs = [] { return std::vector<std::string>{}; };
    s.SimpleAutoDetectTestFiles = [this](const std::string&, const std::vector<std::string>&)
        -> base::Result<std::vector<std::string>> { return tests; };
    s.GetQVDExecutionContext = [] {
      return std::map<std::string, std::string>{{"KORVANE_QVD_CG_VERSION", "2"}};
    };
    // The writer puts one entry per line, each followed by a break, which is why skip files read
    // "c\nd\n"; the third argument is ignored.
    s.writeResultToFile = [](const std::vector<std::string>& list, const std::string& path,
                             std::string_view) -> base::Result<void> {
      std::string text;
      for (const auto& l : list) text += l + "\n";
      return base::fs::WriteFile(path, text, 0666);
    };
    s.GetStageStrategyIteration = [this]() -> base::Result<int64_t> { return stage_index; };
    s.IsStageParallelismEnabled = [this] { return stage_parallel; };
    // The space in the account id checks query encoding: it shows up as "acc+t" in request
    // targets, while the repo link is percent-encoded.
    env.Set("KORVANE_ACCOUNT_ID", "acc t");
    env.Set("KORVANE_ORG_ID", "org");
    env.Set("KORVANE_PROJECT_ID", "proj");
    env.Set("KORVANE_PIPELINE_ID", "pipe");
    env.Set("CI_REPO_LINK", "https://git.example/r.git");
    env.Set("KORVANE_QVD_SERVICE_TOKEN", "dG9r");  // "tok"
    // The proxy road writes its request body file under qvd_data_dir. Pointing selection at table
    // makes the code under test call the lambdas above.
    bounds.qvd_data_dir = work.str() + "/addon/qvd_data";
    bounds.selection = &table;
  }
  // VM infra plus an endpoint URL selects the direct HTTP road.
  void UseHttp(const zorv::testing::FakeHttpServer& server) {
    env.Set("KORVANE_INFRA", "VM");
    env.Set("KORVANE_QVD_SERVICE_ENDPOINT", server.url());
  }
  // K8S infra selects the proxy road; a single attempt keeps a refused call from being retried, so
  // the fake records exactly one call.
  void UseProxy(const zorv::testing::FakeGrpcServer& server) {
    env.Set("KORVANE_INFRA", "K8S");
    util::grpc::client::Options o;
    o.port = server.port();
    o.retry.max_attempts = 1;
    bounds.proxy = o;
  }
  // Each call builds a fresh client and collects from the fixture's work folder.
  base::Result<void> Collect() {
    return RunDynamicSplitCollection(base::Context::Background(), work.str(),
                                     util::korvane::NewQvdClient(), bounds);
  }

  Boundaries bounds;
  // Two entries give the "Collected 2 file checksums" line in the summary.
  std::map<std::string, uint64_t> checksums{{"a.py", 1}, {"KORVANE_QVD_NON_CODE_CHAIN_PATH", 2}};
  std::vector<std::string> tests;
  std::string seen_workspace;
  int64_t stage_index = 1;
  bool stage_parallel = true;

  // Starts from the defaults; SetUp then overwrites the entries the tests depend on.
  SelectionFunctions table = DefaultSelectionFunctions();
};

using zorv::testing::Answer;

// Ten names are used so that 7 selected prints as "7 of 10 tests (70.0%)".
std::vector<std::string> TenTests() {
  std::vector<std::string> t;
  for (int i = 0; i < 10; ++i) t.push_back("tests/test_" + std::to_string(i) + ".py");
  return t;
}

// The first variable holds "abc", so a warning is logged and the second variable's "4" is used.
// Once the first holds "2.5" it wins and rounds to 3, and with both unset the result is 0.
TEST_F(DynamicSplitTest, MaxParallelTriesBothVariablesInOrder) {
  CapturedOutput captured;
  log::Setup(log::kLevelInfo);
  env.Set("KORVANE_QVD_PARALLELISM_MAX_STAGES", "abc");
  env.Set("KORVANE_QVD_MAX_PARALLEL", "4");
  EXPECT_EQ(GetMaxParallel(), 4);
  EXPECT_EQ(captured.err(),
            "GetMaxParallel: KORVANE_QVD_PARALLELISM_MAX_STAGES=\"abc\" is not a valid positive "
            "number, trying next\n");
  env.Set("KORVANE_QVD_PARALLELISM_MAX_STAGES", "2.5");
  EXPECT_EQ(GetMaxParallel(), 3);
  env.Unset("KORVANE_QVD_PARALLELISM_MAX_STAGES");
  env.Unset("KORVANE_QVD_MAX_PARALLEL");
  EXPECT_EQ(GetMaxParallel(), 0);
}

// Only the exact mode "collect" turns execution mode off, because "Collect" still yields true. A
// max of "" or "0.4" (which rounds to 0) disables it, as does stage parallelism being off.
TEST_F(DynamicSplitTest, ExecutionModeNeedsNoCollectAMaximumAndStageParallelism) {
  struct Case {
    std::string mode, max;
    bool stage_parallel, want;
  };
  const Case cases[] = {
      {"", "3", true, true}, {"collect", "3", true, false}, {"Collect", "3", true, true},
      {"", "", true, false}, {"", "0.4", true, false},      {"", "3", false, false},
  };
  for (const auto& c : cases) {
    env.Set("KORVANE_QVD_DYNAMIC_SPLIT_MODE", c.mode);
    env.Set("KORVANE_QVD_PARALLELISM_MAX_STAGES", c.max);
    stage_parallel = c.stage_parallel;
    EXPECT_EQ(IsDynamicSplitExecutionMode(bounds), c.want) << c.mode << "|" << c.max;
  }
}

// Only the second variable is set, to "x"; the error quotes the raw value of both variables, the
// unset first one as "".
TEST_F(DynamicSplitTest, CollectionWithoutMaximumNamesBothVariables) {
  env.Set("KORVANE_QVD_MAX_PARALLEL", "x");
  auto r = Collect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "neither KORVANE_QVD_PARALLELISM_MAX_STAGES (=\"\") nor KORVANE_QVD_MAX_PARALLEL "
            "(=\"x\") is set to a valid positive integer; required for dynamic split collection");
}

// Parallelism 3 is below the max of 4, so effective_stages is 3. Ten tests with 7 selected give
// 70.0% and a line for the 3 skipped, and the unknown response field does not fail parsing. The
// env file takes totalSelectedTests and parallelism from the response.
TEST_F(DynamicSplitTest, CollectionOverHttpPrintsSummaryAndWritesEnvFile) {
  zorv::testing::FakeHttpServer server;
  server.Enqueue(Answer(200, R"({"skipTests":["x"],"parallelism":3,"totalSelectedTests":7,)"
                             R"("estimatedDurationMs":{"0":100,"1":200},"unknown":true})"));
  UseHttp(server);
  env.Set("KORVANE_QVD_PARALLELISM_MAX_STAGES", "4");
  env.Set("KORVANE_QVD_DEFAULT_TEST_DURATION_MS", "1500");
  tests = TenTests();
  CapturedOutput captured;
  log::Setup(log::kLevelInfo);
  ASSERT_TRUE(Collect());
  EXPECT_EQ(captured.out(),
            "Dynamic split collection: max_parallel=4, workspace=" + work.str() +
                "\nCollected 2 file checksums\n"
                "Discovered 10 test files using globs=[]\n"
                "select-and-split response: totalSelectedTests=7, parallelism=3, skipTests=[x]\n"
                "\nQVD service selected 7 of 10 tests (70.0%)\n"
                "QVD service skipped 3 tests based on code changes\n"
                "Dynamic Test Splitting: tests=7, max_parallel=4, effective_stages=3\n\n"
                "QVD environment variables written to .korvane_qvd_env\n");
  EXPECT_EQ(zorv::testing::ReadFile(work.path() / ".korvane_qvd_env"),
            "export KORVANE_QVD_TESTS_SELECTED=7\nexport KORVANE_QVD_EFFECTIVE_PARALLELISM=3\n");
  EXPECT_EQ(seen_workspace, work.str());

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  // The HTTP road sends the build id as it is, even when empty.
  EXPECT_EQ(reqs[0].target,
            "/v2/select-and-split?accountId=acc+t&orgId=org&projectId=proj&repo=https%3A%2F%2F"
            "git.example%2Fr.git&pipelineId=pipe&buildId=");
  auto body = base::json::Parse(reqs[0].body);
  ASSERT_TRUE(body);
  // The body carries the checksum map, the execution context, every discovered test, and a split
  // config built from the max stages and default duration variables.
  EXPECT_EQ((*body)["files"]["a.py"], 1);
  EXPECT_EQ((*body)["executionContext"]["KORVANE_QVD_CG_VERSION"], "2");
  EXPECT_EQ((*body)["allTests"].size(), 10u);
  EXPECT_EQ((*body)["splitConfig"].dump(),
            R"({"defaultDurationMs":1500,"maxStages":4,"timeDataKey":"file_name"})");
  // The raw text has maxStages directly followed by timeDataKey, an order the parsed and re-dumped
  // object above cannot show.
  EXPECT_THAT(reqs[0].body, HasSubstr(R"("splitConfig":{"maxStages":4,"timeDataKey")"));
}

// Restoring the defaults makes real git checksums and real test discovery run on a freshly
// committed repository. allTests comes back sorted even though test_b was written first, and 1 of
// 2 selected prints as 50.0%.
TEST_F(DynamicSplitTest, CollectionOfARealRepositorySendsItsChecksumsAndTests) {
  table = DefaultSelectionFunctions();
  work.Write("tests/test_b.py", "b");
  work.Write("tests/test_a.py", "a");
  work.Write("README.md", "r");
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"/usr/bin/git", "init", "-q", "."},
           {"/usr/bin/git", "add", "."},
           {"/usr/bin/git", "-c", "user.name=t", "-c", "user.email=t@e", "-c",
            "commit.gpgsign=false", "commit", "-q", "-m", "c"}}) {
    zorv::testing::RunOptions o;
    o.argv = argv;
    // Setting HOME to the work folder keeps git from reading the user's own config; the -c flags
    // supply identity and turn off signing for the commit.
    o.env = {{"PATH", base::env::Get("PATH")}, {"HOME", work.str()}};
    o.cwd = work.str();
    auto r = zorv::testing::Run(o);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  zorv::testing::FakeHttpServer server;
  server.Enqueue(Answer(200, R"({"parallelism":1,"totalSelectedTests":1})"));
  UseHttp(server);
  env.Set("KORVANE_QVD_MAX_PARALLEL", "2");
  CapturedOutput captured;
  ASSERT_TRUE(Collect());
  ASSERT_EQ(server.requests().size(), 1u);
  auto body = base::json::Parse(server.requests()[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["allTests"].dump(), R"(["tests/test_a.py","tests/test_b.py"])");
  EXPECT_TRUE((*body)["files"].contains("tests/test_a.py"));
  EXPECT_TRUE((*body)["files"].contains("KORVANE_QVD_NON_CODE_CHAIN_PATH"));
  EXPECT_THAT(captured.out(), HasSubstr("QVD service selected 1 of 2 tests (50.0%)\n"));
}

// totalSelectedTests equals the 3 discovered tests, so the skipped line is absent and the summary
// runs straight into the splitting line.
TEST_F(DynamicSplitTest, AllSelectedLeavesOutTheSkippedLine) {
  zorv::testing::FakeHttpServer server;
  server.Enqueue(Answer(200, R"({"parallelism":2,"totalSelectedTests":3})"));
  UseHttp(server);
  env.Set("KORVANE_QVD_MAX_PARALLEL", "2");
  tests = {"a", "b", "c"};
  CapturedOutput captured;
  log::Setup(log::kLevelInfo);
  ASSERT_TRUE(Collect());
  EXPECT_THAT(captured.out(),
              HasSubstr("\n\nQVD service selected 3 of 3 tests (100.0%)\n"
                        "Dynamic Test Splitting: tests=3, max_parallel=2, effective_stages=2\n\n"
                        "QVD environment"));
}

// tests is left empty, so collection sends no request, writes zeros and warns on stderr.
TEST_F(DynamicSplitTest, NoTestsWritesZerosWithoutAsking) {
  zorv::testing::FakeHttpServer server;
  UseHttp(server);
  env.Set("KORVANE_QVD_MAX_PARALLEL", "2");
  CapturedOutput captured;
  log::Setup(log::kLevelInfo);
  ASSERT_TRUE(Collect());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(zorv::testing::ReadFile(work.path() / ".korvane_qvd_env"),
            "export KORVANE_QVD_TESTS_SELECTED=0\nexport KORVANE_QVD_EFFECTIVE_PARALLELISM=0\n");
  EXPECT_THAT(captured.err(), HasSubstr("No test files discovered, outputting parallelism=0\n"));
}

// A directory at the env file path makes the write fail, yet collection still succeeds. The
// failure is logged only at debug level, hence the debug setup.
TEST_F(DynamicSplitTest, EnvFileThatCannotBeWrittenIsOnlyADebugLine) {
  zorv::testing::FakeHttpServer server;
  UseHttp(server);
  env.Set("KORVANE_QVD_MAX_PARALLEL", "2");
  std::filesystem::create_directory(work.path() / ".korvane_qvd_env");
  CapturedOutput captured;
  log::Setup(log::kLevelDebug);
  ASSERT_TRUE(Collect());
  EXPECT_THAT(captured.out(), HasSubstr("Failed to write QVD environment file: "));
}

// A 400 becomes an error carrying the status and the raw body, and no env file is written.
TEST_F(DynamicSplitTest, ServiceRefusalCarriesStatusAndBody) {
  zorv::testing::FakeHttpServer server;
  server.Enqueue(Answer(400, "bad request body"));
  UseHttp(server);
  env.Set("KORVANE_QVD_MAX_PARALLEL", "2");
  tests = {"a"};
  auto r = Collect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to call select-and-split: select-and-split returned 400: bad request body");
  EXPECT_FALSE(std::filesystem::exists(work.path() / ".korvane_qvd_env"));
}

// On the proxy road the body goes to a file under qvd_data_dir named after the build id, and the
// request names that file. With no build id set, both the file name and the buildId query use
// "unknown", whereas the HTTP road sends an empty buildId.
TEST_F(DynamicSplitTest, ProxyRoadSendsTheBodyFileAndUnknownBuild) {
  zorv::testing::FakeGrpcServer proxy;
  cienginepb::ForwardResponse answer;
  answer.set_status_code(200);
  answer.set_body(R"({"parallelism":1,"totalSelectedTests":1})");
  proxy.Enqueue("ForwardWithFile", zorv::testing::ScriptedReply::With(answer));
  UseProxy(proxy);
  env.Set("KORVANE_QVD_MAX_PARALLEL", "2");
  tests = {"a", "b"};
  CapturedOutput captured;
  ASSERT_TRUE(Collect());
  auto calls = proxy.calls("ForwardWithFile");
  ASSERT_EQ(calls.size(), 1u);
  auto req = calls[0].Request<cienginepb::ForwardWithFileRequest>();
  const std::string file = work.str() + "/addon/qvd_data/select_split_unknown.json";
  EXPECT_EQ(req.method(), "POST");
  EXPECT_EQ(req.body_file_path(), file);
  EXPECT_EQ(req.path(),
            "/v2/select-and-split?accountId=acc+t&orgId=org&projectId=proj&repo=https%3A%2F%2F"
            "git.example%2Fr.git&pipelineId=pipe&buildId=unknown");
  auto body = base::json::Parse(zorv::testing::ReadFile(file));
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["allTests"].dump(), R"(["a","b"])");
  EXPECT_EQ(zorv::testing::ReadFile(work.path() / ".korvane_qvd_env"),
            "export KORVANE_QVD_TESTS_SELECTED=1\nexport KORVANE_QVD_EFFECTIVE_PARALLELISM=1\n");
}

// The body file, named after build id b9, stays on disk after the proxy reports 503.
TEST_F(DynamicSplitTest, ProxyRoadRefusalIsReported) {
  zorv::testing::FakeGrpcServer proxy;
  cienginepb::ForwardResponse answer;
  answer.set_status_code(503);
  answer.set_body("busy");
  proxy.Enqueue("ForwardWithFile", zorv::testing::ScriptedReply::With(answer));
  UseProxy(proxy);
  env.Set("KORVANE_BUILD_ID", "b9");
  env.Set("KORVANE_QVD_MAX_PARALLEL", "2");
  tests = {"a"};
  auto r = Collect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to call select-and-split: select-and-split returned 503: busy");
  EXPECT_TRUE(std::filesystem::exists(work.path() / "addon/qvd_data/select_split_b9.json"));
}

// Of a, b, c and d the service returns a and b, so c and d go to the skip file and the failed
// tests file is written empty. The "Stage 5/3" line echoes the response's stageIndex and
// totalStages. The next line uses the requested index 1 with the response's total. The request
// body sends the index from GetStageStrategyIteration.
TEST_F(DynamicSplitTest, StageBatchOverHttpSkipsEveryOtherTest) {
  zorv::testing::FakeHttpServer server;
  server.Enqueue(Answer(200, R"({"testIds":["a","b"],"stageIndex":5,"totalStages":3,)"
                             R"("estimatedDurationMs":1234})"));
  UseHttp(server);
  env.Set("KORVANE_BUILD_ID", "b1");
  tests = {"a", "b", "c", "d"};
  stage_index = 1;
  CapturedOutput captured;
  log::Setup(log::kLevelInfo);
  auto paths = FetchStageBatch(base::Context::Background(), work.str(), work.str() + "/D",
                               util::korvane::NewQvdClient(), bounds);
  ASSERT_TRUE(paths) << paths.error().message();
  EXPECT_EQ(paths->skip_file, work.str() + "/D/qvd/v2/filter/skip_tests");
  EXPECT_EQ(zorv::testing::ReadFile(paths->skip_file), "c\nd\n");
  EXPECT_EQ(zorv::testing::ReadFile(paths->failed_tests_file), "");
  EXPECT_EQ(captured.out(),
            "\nDynamic split execution mode: stage 1\n"
            "Fetching stage batch for stageIndex=1\n"
            "Stage 5/3: received 2 test IDs, estimated duration=1234ms\n"
            "Stage 1/3: running 2 tests, skipping 2 tests\n"
            "Estimated duration for this stage: 1234ms\n"
            "QVD environment variables written to skip file\n\n");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target,
            "/v2/stage-batch?accountId=acc+t&orgId=org&projectId=proj&pipelineId=pipe&buildId=b1");
  EXPECT_EQ(reqs[0].body, R"({"stageIndex":1})");
}

// For a stage batch the proxy road uses Forward with an inline body, so no body file or addon
// folder appears. The response has no estimatedDurationMs, so no duration line is printed, and
// buildId is empty.
TEST_F(DynamicSplitTest, StageBatchOverProxyGoesInline) {
  zorv::testing::FakeGrpcServer proxy;
  cienginepb::ForwardResponse answer;
  answer.set_status_code(200);
  answer.set_body(R"({"testIds":["c"],"stageIndex":0,"totalStages":2})");
  proxy.Enqueue("Forward", zorv::testing::ScriptedReply::With(answer));
  UseProxy(proxy);
  tests = {"a", "c"};
  stage_index = 0;
  CapturedOutput captured;
  auto paths = FetchStageBatch(base::Context::Background(), work.str(), work.str(),
                               util::korvane::NewQvdClient(), bounds);
  ASSERT_TRUE(paths) << paths.error().message();
  EXPECT_EQ(zorv::testing::ReadFile(paths->skip_file), "a\n");
  EXPECT_THAT(captured.out(), ::testing::Not(HasSubstr("Estimated duration")));
  auto calls = proxy.calls("Forward");
  ASSERT_EQ(calls.size(), 1u);
  auto req = calls[0].Request<cienginepb::ForwardRequest>();
  EXPECT_EQ(req.body(), R"({"stageIndex":0})");
  EXPECT_EQ(req.path(),
            "/v2/stage-batch?accountId=acc+t&orgId=org&projectId=proj&pipelineId=pipe&buildId=");
  EXPECT_FALSE(std::filesystem::exists(work.path() / "addon"));
}

// CreateQvdEnvironment wraps the stage-batch error in its own prefix, so the message shows three
// layers.
TEST_F(DynamicSplitTest, StageBatchFailureEndsTheEnvironment) {
  zorv::testing::FakeHttpServer server;
  server.Enqueue(Answer(404, "no batch"));
  UseHttp(server);
  SetStepVariables();
  env.Set("KORVANE_QVD_PARALLELISM_MAX_STAGES", "3");
  tests = {"a"};
  CapturedOutput captured;
  auto e = CreateQvdEnvironment(base::Context::Background(), work.str(), 0, "", 1, bounds);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(),
            "failed to fetch stage batch: failed to call stage-batch: stage-batch returned 404: "
            "no batch");
}

// The environment's skip and failed-tests paths lie inside a stage folder under the work folder.
// The skip file there holds "b", the one discovered test outside the batch.
TEST_F(DynamicSplitTest, EnvironmentOfAStageCopyPointsAtItsBatchLists) {
  zorv::testing::FakeHttpServer server;
  server.Enqueue(Answer(200, R"({"testIds":["a"],"stageIndex":1,"totalStages":2})"));
  UseHttp(server);
  SetStepVariables();
  env.Set("KORVANE_QVD_PARALLELISM_MAX_STAGES", "3");
  tests = {"a", "b"};
  CapturedOutput captured;
  auto e = CreateQvdEnvironment(base::Context::Background(), work.str(), 0, "", 1, bounds);
  ASSERT_TRUE(e) << e.error().message();
  const std::string folder = work.str() + "/s7_stage_pipe_step_0";
  EXPECT_EQ(e->vars.at("QVD_SKIP_FILE_PATH"), folder + "/qvd/v2/filter/skip_tests");
  EXPECT_EQ(e->vars.at("QVD_FAILED_TESTS_FILE_PATH"), folder + "/qvd/v2/filter/failed_tests");
  EXPECT_EQ(zorv::testing::ReadFile(folder + "/qvd/v2/filter/skip_tests"), "b\n");
}

}  // namespace
}  // namespace zorv::agents
