/*
 * Tests the parallelism helpers, starting with how the step and stage index and total variables
 * are read and how they combine with a matrix axis into one split index and total. It also covers
 * how test globs are taken from the environment and how test files are discovered in a workspace.
 * Finally it checks how test files are split across parallel copies by timing data, which comes
 * from a service either directly over HTTP or through a gRPC proxy. The Strategy fixture unsets
 * every variable these functions read, so each case starts from nothing. Split builds on Strategy
 * with a workspace of five test files and a loopback HTTP server whose queued responses answer the
 * timing request.
 */
#include "pkg/agents/parallelism.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/grpc_server.h"
#include "fakes/http_server.h"
#include "pkg/util/grpc/client/client.h"
#include "support/scoped_env.h"
#include "support/testing.h"

namespace zorv::agents {
namespace {

// Builds a client aimed at the given URL with every identity field filled. The step id sent in
// requests comes from the call, not from this client.
qvd_client::client::HTTPClient ServiceClient(const std::string& url) {
  qvd_client::client::HTTPClient c;
  c.Endpoint = url;
  c.Token = "tok";
  c.AccountID = "acc";
  c.OrgID = "org";
  c.ProjectID = "proj";
  c.PipelineID = "pipe";
  c.BuildID = "7";
  c.StageID = "stage";
  c.Repo = "repo";
  c.Sha = "sha";
  return c;
}

class Strategy : public ::testing::Test {
 protected:
  // Unsetting each variable first keeps values from the host environment out of every case.
  void SetUp() override {
    for (const char* v :
         {"KORVANE_STEP_INDEX", "KORVANE_STEP_TOTAL", "KORVANE_STAGE_INDEX", "KORVANE_STAGE_TOTAL",
          "KORVANE_MATRIX_AXIS", "KORVANE_QVD_PARALLELISM_MAX_STAGES", "KORVANE_QVD_TEST_GLOBS",
          "KORVANE_INFRA"}) {
      env_.Set(v, std::nullopt);
    }
  }
  testing::ScopedEnv env_;
};

// The same text is read once as a step index and once as a stage index. The step accepts only
// plain integers; a leading + is fine, but a blank or a decimal point is not. The stage also
// accepts decimals and rounds them: 2.5 gives 3, 2.4 gives 2, 0.5 gives 1. Negatives, NaN, text
// and 1e300 fail both.
TEST_F(Strategy, VariablesReadAsTheirKindAllows) {
  struct Case {
    std::optional<std::string> text;
    // -1 can mark an error only because no valid case yields a negative value.
    int64_t step;  // -1: error
    int64_t stage;
  };
  const Case cases[] = {
      {"3", 3, 3},    {"+1", 1, 1},           {" 1", -1, -1},   {"1.0", -1, 1},    {"2.5", -1, 3},
      {"2.4", -1, 2}, {"0.5", -1, 1},         {"-0.5", -1, -1}, {"-1", -1, -1},    {"abc", -1, -1},
      {"", -1, -1},   {std::nullopt, -1, -1}, {"NaN", -1, -1},  {"1e300", -1, -1},
  };
  for (const auto& c : cases) {
    env_.Set("KORVANE_STEP_INDEX", c.text);
    env_.Set("KORVANE_STAGE_INDEX", c.text);
    auto step = GetStepStrategyIteration();
    auto stage = GetStageStrategyIteration();
    EXPECT_EQ(step ? *step : -1, c.step) << c.text.value_or("<unset>");
    EXPECT_EQ(stage ? *stage : -1, c.stage) << c.text.value_or("<unset>");
  }
  // An unset index and an unset total each have their own message naming the variable.
  env_.Set("KORVANE_STEP_INDEX", std::nullopt);
  EXPECT_EQ(GetStepStrategyIteration().error().message(),
            "parallelism strategy iteration variable not set KORVANE_STEP_INDEX");
  EXPECT_EQ(GetStepStrategyIterations().error().message(),
            "parallelism total iteration variable not set KORVANE_STEP_TOTAL");
  // An unparsable step index names only the variable, while the unparsable stage total on the next
  // check quotes the text it got.
  env_.Set("KORVANE_STEP_INDEX", "1.0");
  EXPECT_EQ(GetStepStrategyIteration().error().message(),
            "unable to convert KORVANE_STEP_INDEX from string to int");
  env_.Set("KORVANE_STAGE_TOTAL", "x y");
  EXPECT_EQ(GetStageStrategyIterations().error().message(),
            "unable to convert KORVANE_STAGE_TOTAL=\"x y\" to int");
  env_.Set("KORVANE_STEP_TOTAL", "-3");  // totals may be negative; they just switch it off
  EXPECT_EQ(*GetStepStrategyIterations(), -3);
}

// Step and stage combine into one split. For step 1 of 2 in stage 2 of 4, the index is 2*2+1 = 5
// and the total is 2*4 = 8. A matrix axis that reads as an object of strings drops the stage and
// keeps the step's 1 of 2. An index out of range (2 of 2) or negative falls back to 0 of 1.
// Decimal stage values 1.5 and 3.0 round to 2 and 3.
TEST_F(Strategy, SplitIndexAndTotal) {
  struct Case {
    std::optional<std::string> step, step_total, stage, stage_total, axis;
    int64_t index, total;
  };
  // no marks a variable left unset in a case.
  const auto no = std::nullopt;
  const Case cases[] = {
      {"1", "2", no, no, no, 1, 2},
      {no, no, "2", "4", no, 2, 4},
      {"1", "2", "2", "4", no, 5, 8},
      {"1", "2", "2", "4", R"({"os":"linux"})", 1, 2},
      {"1", "2", "2", "4", R"({"os":1})", 5, 8},  // not a matrix axis
      {"2", "2", no, no, no, 0, 1},
      {"0", "1", no, no, no, 0, 1},
      {"-1", "2", no, no, no, 0, 1},
      {no, no, "1.5", "3.0", no, 2, 3},
  };
  for (const auto& c : cases) {
    env_.Set("KORVANE_STEP_INDEX", c.step);
    env_.Set("KORVANE_STEP_TOTAL", c.step_total);
    env_.Set("KORVANE_STAGE_INDEX", c.stage);
    env_.Set("KORVANE_STAGE_TOTAL", c.stage_total);
    env_.Set("KORVANE_MATRIX_AXIS", c.axis);
    const auto [index, total] = GetSplitIdxAndTotalWithMatrix();
    EXPECT_EQ(index, c.index) << c.step.value_or("-") << " " << c.stage.value_or("-");
    EXPECT_EQ(total, c.total) << c.step.value_or("-") << " " << c.stage.value_or("-");
  }
}

// Only a JSON object of string values gives text: its keys are sorted and joined as key=value with
// commas. An empty object, a non-string value, an array, bad JSON or empty input all give empty
// text.
TEST(MatrixAxis, SortedPairsOnlyForObjectsOfTexts) {
  EXPECT_EQ(ReadMatrixAxisString(R"({"os":"linux","jdk":"17"})"), "jdk=17,os=linux");
  EXPECT_EQ(ReadMatrixAxisString(R"({"os":1})"), "");
  EXPECT_EQ(ReadMatrixAxisString("{}"), "");
  EXPECT_EQ(ReadMatrixAxisString("[1]"), "");
  EXPECT_EQ(ReadMatrixAxisString("not json"), "");
  EXPECT_EQ(ReadMatrixAxisString(""), "");
}

TEST_F(Strategy, TestGlobsFromTheEnvironment) {
  using V = std::vector<std::string>;
  // Splitting on commas trims blanks and drops empty pieces, so this value yields no globs at all.
  env_.Set("KORVANE_QVD_TEST_GLOBS", " , ,, ");
  EXPECT_EQ(SanitizeTestGlobsV2(GetTestGlobsFromEnv()), V{});
  env_.Set("KORVANE_QVD_TEST_GLOBS", "**/*_test.go, src/**/*.spec.js");
  EXPECT_EQ(SanitizeTestGlobsV2(GetTestGlobsFromEnv()), (V{"**/*_test.go", "src/**/*.spec.js"}));
  // SanitizeTestGlobsV2 also splits entries that themselves hold commas, and drops empty ones.
  EXPECT_EQ(SanitizeTestGlobsV2({"a,,b", "", "c"}), (V{"a", "b", "c"}));
  EXPECT_EQ(DefaultTestGlobs().size(), 16u);
}

// The workspace mixes test files at several depths with files under build, node_modules, target
// and resources folders, which must not be found. It also holds a directory named like a test file
// and a directory symlink to folder a.
TEST(Discovery, GlobMajorSortedDeduplicatedWithoutExcludedFolders) {
  testing::TempDir ws;
  for (const char* f : {"z_test.py", "a/b_test.py", "a/test_c.py", "app/build/x_test.py",
                        "node_modules/m/y_test.py", "buildTest.java", "src/FooTest.java",
                        "target/T_test.py", "spec/models/u_spec.rb", "x/resources/r_test.py"}) {
    ws.Write(f, "");
  }
  std::filesystem::create_directory_symlink(ws.path() / "a", ws.path() / "linked");
  std::filesystem::create_directory(ws.path() / "dir_test.py");

  using V = std::vector<std::string>;
  auto found = SimpleAutoDetectTestFiles(ws.str(), {});
  ASSERT_TRUE(found.has_value());
  // Results are grouped by the default glob that matched and sorted within each group. The
  // directory dir_test.py is listed. Nothing is found through linked, so a's files appear only
  // once.
  EXPECT_EQ(*found, (V{"a/b_test.py", "dir_test.py", "z_test.py", "a/test_c.py",
                       "spec/models/u_spec.rb", "buildTest.java", "src/FooTest.java"}));

  // Two globs matching the same file, a literal path, a missing one and a malformed one.
  auto custom = SimpleAutoDetectTestFiles(
      ws.str(), {"**/test_*.py", "a/*.py", "z_test.py", "missing.py", "[", "./linked"});
  ASSERT_TRUE(custom.has_value());
  EXPECT_EQ(*custom, (V{"a/test_c.py", "a/b_test.py", "z_test.py", "linked"}));

  // The same from a relative workspace.
  const auto old = std::filesystem::current_path();
  // The working directory is restored right after the call so later tests see the old one.
  std::filesystem::current_path(ws.path());
  auto rel = SimpleAutoDetectTestFiles(".", {"**/*_test.py"});
  std::filesystem::current_path(old);
  // A relative workspace gives the same workspace-relative paths as an absolute one.
  EXPECT_EQ(*rel, (V{"a/b_test.py", "dir_test.py", "z_test.py"}));
}

// A folder name counts only with a slash after it, either at the start or between slashes. So
// "build/x" is excluded, but "app/build" and "buildTest.java" are not. Matching is case sensitive,
// so "Build/x" passes.
TEST(Discovery, ExcludedPathNeedsBothSlashes) {
  EXPECT_TRUE(IsExcludedPath("app/build/x"));
  EXPECT_TRUE(IsExcludedPath("build/x"));
  EXPECT_TRUE(IsExcludedPath("a/.gradle/x"));
  EXPECT_FALSE(IsExcludedPath("buildTest.java"));
  EXPECT_FALSE(IsExcludedPath("app/build"));
  EXPECT_FALSE(IsExcludedPath("Build/x"));
}

class Split : public Strategy {
 protected:
  // KORVANE_INFRA=VM sends the timing request straight to the HTTP server rather than through the
  // proxy. The globs name exactly the five files written here.
  void SetUp() override {
    Strategy::SetUp();
    for (const char* f : {"a", "b", "c", "d", "e"}) ws_.Write(std::string(f) + "_test.py", "");
    env_.Set("KORVANE_QVD_TEST_GLOBS", "a_test.py,b_test.py,c_test.py,d_test.py,e_test.py");
    env_.Set("KORVANE_INFRA", "VM");
  }
  // Asks for the skip list of this copy for step "step1". It holds the given skip entries first,
  // then the tests assigned to other copies.
  std::vector<std::string> Distribute(const std::vector<std::string>& skip) {
    auto r = DistributeSkipTestsForParallelism(base::Context::Background(), skip, "step1",
                                               ws_.str(), client_);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::vector<std::string>{};
  }
  testing::TempDir ws_;
  testing::FakeHttpServer server_;
  qvd_client::client::HTTPClient client_ = ServiceClient(server_.url());
};

// Known times are a=10, b=10 and c=5, while d and e have none and are given the mean of the known
// times. Copy 0 of 3 ends up running a and e and skipping b, c and d. The entry already in the
// skip list stays at the front.
TEST_F(Split, GreedyByServiceTimesWithTheMeanForUnknownTests) {
  env_.Set("KORVANE_STEP_INDEX", "0");
  env_.Set("KORVANE_STEP_TOTAL", "3");
  testing::ScriptedResponse times;
  times.body = R"({"file_time_map":{"a_test.py":10,"b_test.py":10,"c_test.py":5}})";
  server_.Enqueue(times);
  EXPECT_EQ(Distribute({"KORVANE_QVD_NON_CODE_CHAIN_PATH"}),
            (std::vector<std::string>{"KORVANE_QVD_NON_CODE_CHAIN_PATH", "b_test.py", "c_test.py",
                                      "d_test.py"}));
  // Exactly one POST goes to /tests/timedata, with build start time 0, averages off, the step id
  // in the query, and include_filename set in the JSON body.
  const auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/tests/timedata");
  EXPECT_NE(reqs[0].query.find("buildStartTime=0"), std::string::npos) << reqs[0].query;
  EXPECT_NE(reqs[0].query.find("enableAverages=false"), std::string::npos);
  EXPECT_NE(reqs[0].query.find("stepId=step1"), std::string::npos);
  EXPECT_NE(reqs[0].body.find(R"("include_filename":true)"), std::string::npos) << reqs[0].body;
}

// A 400 from the service does not fail the split. Every test gets a default time and the tests go
// round the buckets in turn: a to 0, b to 1, c to 0, d to 1.
TEST_F(Split, ServiceFailureCyclesThroughBucketsWithDefaultTimes) {
  env_.Set("KORVANE_STEP_INDEX", "1");
  env_.Set("KORVANE_STEP_TOTAL", "2");
  env_.Set("KORVANE_QVD_TEST_GLOBS", "a_test.py,b_test.py,c_test.py,d_test.py");
  testing::ScriptedResponse bad;
  bad.status = 400;
  bad.body = "no";
  server_.Enqueue(bad);
  // Copy 1 skips bucket 0: the first and the third test.
  EXPECT_EQ(Distribute({}), (std::vector<std::string>{"a_test.py", "c_test.py"}));
}

// Zero times never raise a bucket's load, so the least-loaded choice keeps landing on bucket 0 for
// every test.
TEST_F(Split, ZeroTimesKeepEveryTestInTheFirstBucket) {
  env_.Set("KORVANE_STEP_INDEX", "1");
  env_.Set("KORVANE_STEP_TOTAL", "2");
  testing::ScriptedResponse times;
  times.body =
      R"({"file_time_map":{"a_test.py":0,"b_test.py":0,"c_test.py":0,"d_test.py":0,"e_test.py":0}})";
  server_.Enqueue(times);
  // Everything sits in bucket 0, so copy 1 skips all of it.
  EXPECT_EQ(Distribute({}).size(), 5u);
}

// With no times, the four remaining tests fill buckets 0 to 3, one each, so copy 999999999 skips
// all of them. a_test.py was skipped already and is listed only once. The test expects a billion
// copies to cost no more than a few.
TEST_F(Split, SkippedTestsAreNeverAssignedAndHugeTotalsAreCheap) {
  env_.Set("KORVANE_STEP_INDEX", "999999999");
  env_.Set("KORVANE_STEP_TOTAL", "1000000000");
  testing::ScriptedResponse empty;
  empty.body = "{}";
  server_.Enqueue(empty);
  // Each remaining test gets a bucket of its own; the last copy runs none of them.
  EXPECT_EQ(
      Distribute({"a_test.py"}),
      (std::vector<std::string>{"a_test.py", "b_test.py", "c_test.py", "d_test.py", "e_test.py"}));
}

// Any value of KORVANE_QVD_PARALLELISM_MAX_STAGES, even "0" or the unparsable "abc", leaves the
// skip list as given.
TEST_F(Split, DynamicSplitOrNoRemainingTestsLeaveTheListAlone) {
  env_.Set("KORVANE_STEP_INDEX", "0");
  env_.Set("KORVANE_STEP_TOTAL", "2");
  for (const char* v : {"0", "abc"}) {
    env_.Set("KORVANE_QVD_PARALLELISM_MAX_STAGES", v);
    EXPECT_EQ(Distribute({"x"}), std::vector<std::string>{"x"});
  }
  env_.Set("KORVANE_QVD_PARALLELISM_MAX_STAGES", std::nullopt);
  const std::vector<std::string> all = {"a_test.py", "b_test.py", "c_test.py", "d_test.py",
                                        "e_test.py"};
  // When every test is already skipped, the list comes back unchanged and no timing request is
  // sent at all.
  EXPECT_EQ(Distribute(all), all);
  EXPECT_TRUE(server_.requests().empty());
}

// Because KORVANE_INFRA is not the exact text "VM", the timing request goes through the gRPC
// proxy. The answer carries the time map as JSON text, which is parsed into FileTimeMap.
TEST_F(Split, ProxyRoadAsksForTimesAsText) {
  testing::FakeGrpcServer proxy;
  util::grpc::client::Options opts;
  opts.port = proxy.port();
  // With one attempt, the INTERNAL reply further down is returned as an error at once instead of
  // being retried.
  opts.retry.max_attempts = 1;
  Boundaries bounds;
  bounds.proxy = opts;
  env_.Set("KORVANE_INFRA", "vm");  // only "VM" selects the direct road
  env_.Set("CI_REPO_LINK", "https://git.example/r");
  cienginepb::GetTestTimesResponse answer;
  answer.set_time_data_map(R"({"file_time_map":{"a_test.py":30}})");
  proxy.Enqueue("GetTestTimes", testing::ScriptedReply::With(answer));

  qvd_client::types::GetTestTimesReq req;
  req.IncludeFilename = true;
  auto r = GetTestTimesFromQVD(base::Context::Background(), "s1", req, client_, bounds);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->FileTimeMap, (std::map<std::string, int64_t>{{"a_test.py", 30}}));
  const auto calls = proxy.calls("GetTestTimes");
  ASSERT_EQ(calls.size(), 1u);
  const auto sent = calls[0].Request<cienginepb::GetTestTimesRequest>();
  // The repo comes from CI_REPO_LINK. The body is the request serialized as JSON with all four
  // include flags, and only the filename flag is true.
  EXPECT_EQ(sent.repo(), "https://git.example/r");
  EXPECT_EQ(sent.step_id(), "s1");
  EXPECT_EQ(sent.build_start_time(), "0");
  EXPECT_EQ(
      sent.body(),
      R"({"include_filename":true,"include_test_suite":false,"include_test_case":false,"include_classname":false})");

  // An empty response has no time map text and gives an empty map, not an error.
  proxy.Enqueue("GetTestTimes", testing::ScriptedReply::With(cienginepb::GetTestTimesResponse()));
  EXPECT_TRUE(GetTestTimesFromQVD(base::Context::Background(), "s1", req, client_, bounds)
                  ->FileTimeMap.empty());
  // Text that is not JSON fails with the unmarshal prefix followed by the parser's message.
  cienginepb::GetTestTimesResponse broken;
  broken.set_time_data_map("{not json");
  proxy.Enqueue("GetTestTimes", testing::ScriptedReply::With(broken));
  auto bad = GetTestTimesFromQVD(base::Context::Background(), "s1", req, client_, bounds);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("failed to unmarshal test times response: "));
  // A failed RPC gives a message that names GetTestTimes and the gRPC status code and description.
  proxy.Enqueue("GetTestTimes",
                testing::ScriptedReply::Status(::grpc::StatusCode::INTERNAL, "boom"));
  auto failed = GetTestTimesFromQVD(base::Context::Background(), "s1", req, client_, bounds);
  EXPECT_EQ(failed.error().message(),
            "failed to call GetTestTimes via gRPC: rpc error: code = Internal desc = boom");
}

}  // namespace
}  // namespace zorv::agents
