// `zorv ymr` inside a pipeline step on the proxy road: the built binary against a fake of the
// step runner's proxy on its fixed port.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fakes/grpc_server.h"
#include "pkg/util/grpc/client/client.h"
#include "support/git_repo.h"
#include "support/step_env.h"
#include "support/testing.h"

namespace zorv {
namespace {

using testing::FakeGrpcServer;
using testing::ScriptedReply;

// Gives each test a fresh committed repository and a temporary home; Ymr runs the built binary in
// that repository with the step's environment.
class ProxyPipelineRun {
 public:
  ProxyPipelineRun() {
    repo.Write("README.md", "# readme\n");
    repo.CommitAll();
  }

  // The arguments come out as `ymr --setup-agents=false --disable-agents <args> -- <command>`; for
  // example, Ymr({"python3","runner.py"},{"--collect-only"}) runs `ymr --setup-agents=false
  // --disable-agents --collect-only -- python3 runner.py`.
  testing::ProcessResult Ymr(const std::vector<std::string>& command,
                             std::vector<std::string> args = {},
                             const std::map<std::string, std::string>& extra = {}) const {
    args.insert(args.begin(), {"ymr", "--setup-agents=false", "--disable-agents"});
    args.push_back("--");
    args.insert(args.end(), command.begin(), command.end());
    // The repository link holds '#' and '&' so that the quarantine request's query shows them
    // escaped as %23 and %26.
    auto env = testing::StepIdentifiers({{"HOME", home.str()},
                                         {"PWD", repo.root()},
                                         {"PATH", "/usr/bin:/bin"},
                                         {"CI_REPO_LINK", "https://git.example/o/r#x&y"}});
    // Entries of `extra` replace the base entries of the same name.
    for (const auto& [k, v] : extra) env[k] = v;
    return testing::RunZorv(args, env, repo.root());
  }

  testing::GitRepo repo;
  testing::TempDir home;
};

// Writes a report with the failed tests A::t1 and B::t2, then exits with 3.
const std::vector<std::string> kFailing = {
    "sh", "-c",
    "printf '%s' '<testsuites><testsuite name=\"S\">"
    "<testcase classname=\"A\" name=\"t1\"><failure/></testcase>"
    "<testcase classname=\"B\" name=\"t2\"><failure/></testcase>"
    "</testsuite></testsuites>' > junit.xml; exit 3"};

// Scripts the fake proxy's answer to Forward, with the service's HTTP status and body carried
// inside the ForwardResponse.
ScriptedReply Forwarded(int status, const std::string& body) {
  cienginepb::ForwardResponse answer;
  answer.set_status_code(status);
  answer.set_body(body);
  return ScriptedReply::With(answer);
}

// Both failed tests of kFailing, A::t1 and B::t2, are in the list, so the command's exit status 3
// is overridden to 0.
TEST(YmrPipelineProxy, TheQuarantinedListComesThroughTheProxy) {
  ProxyPipelineRun run;
  FakeGrpcServer proxy(20001);
  proxy.SetDefault("Forward",
                   Forwarded(200, R"({"tests":[{"test_id":"1","test_name":"t1","class_name":"A"},)"
                                  R"({"test_id":"2","test_name":"t2","class_name":"B"}]})"));
  auto r = run.Ymr(kFailing);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Fetching quarantined tests via engine\n"
                       "Fetched 2 quarantined test(s) from QVD service\n"
                       "All 2 failed test(s) are quarantined\n"
                       "All failed tests are quarantined, overriding exit code to 0\n"),
            std::string::npos)
      << r.out;
  // Exactly one Forward is expected: the quarantine fetch, a GET with no body whose query carries
  // the step identifiers and the escaped repository link.
  const auto forwarded = proxy.calls("Forward");
  ASSERT_EQ(forwarded.size(), 1u);
  const auto request = forwarded[0].Request<cienginepb::ForwardRequest>();
  EXPECT_EQ(request.method(), "GET");
  EXPECT_EQ(request.path(),
            "/test-management/quarantined?accountId=acc&orgId=org&projectId=proj"
            "&repo=https%3A%2F%2Fgit.example%2Fo%2Fr%23x%26y");
  EXPECT_EQ(request.body(), "");
  // The report is still written once, and one savings record for the step reports FULL_RUN, since
  // nothing was selected.
  EXPECT_EQ(proxy.calls("WriteTests").size(), 1u);
  const auto savings = proxy.calls("WriteSavings");
  ASSERT_EQ(savings.size(), 1u);
  const auto record = savings[0].Request<cienginepb::WriteSavingsRequest>();
  EXPECT_EQ(record.step_id(), "step");
  EXPECT_EQ(record.qvd_optimization_state(), "FULL_RUN");
}

// A 404 from the service is reported on standard error and the command's own status 3 is kept.
TEST(YmrPipelineProxy, AnErrorAnswerKeepsTheCommandsStatus) {
  ProxyPipelineRun run;
  FakeGrpcServer proxy(20001);
  proxy.SetDefault("Forward", Forwarded(404, "no such list"));
  auto r = run.Ymr(kFailing);
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_NE(r.err.find("Failed to fetch quarantined tests from QVD service: "
                       "GetQuarantinedTests returned status 404: no such list\n"),
            std::string::npos)
      << r.err;
}

// With --collect-only the collected tests go to the service through the proxy as a POST, and the
// answer's tests_selected value ends up in the env file.
TEST(YmrPipelineProxy, CollectOnlyForwardsTheCollectedTests) {
  ProxyPipelineRun run;
  const std::string src = std::string(ZORV_SOURCE_DIR) + "/examples/ymr/";
  run.repo.Write("runner.py", testing::ReadFile(src + "runner.py"));
  run.repo.Write("tests/test_arithmetic.py", testing::ReadFile(src + "tests/test_arithmetic.py"));
  run.repo.CommitAll();
  FakeGrpcServer proxy(20001);
  proxy.SetDefault("Forward", Forwarded(200, R"({"tests_selected":1,"total_tests":4})"));
  // The runner is only asked to collect, so it runs no tests.
  auto r = run.Ymr({"python3", "runner.py"}, {"--collect-only"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("runner default ran 0 tests\n"), std::string::npos) << r.out;
  const auto forwarded = proxy.calls("Forward");
  ASSERT_EQ(forwarded.size(), 1u);
  const auto request = forwarded[0].Request<cienginepb::ForwardRequest>();
  EXPECT_EQ(request.method(), "POST");
  EXPECT_EQ(request.path(),
            "/v3/tests/collected?accountId=acc&buildId=7&executionId=exec&orgId=org"
            "&pipelineId=pipe&projectId=proj&stageId=stage&stepId=step");
  // Only the start of the body is checked: the command's arguments come first, then the map of
  // collected tests keyed by file and name.
  EXPECT_TRUE(request.body().starts_with(
      R"({"command_args":["python3","runner.py"],"tests":{"test_arithmetic.py::test_addition":{})"))
      << request.body();
  // The answer's tests_selected of 1 becomes this export line; its total_tests of 4 is not
  // written.
  EXPECT_EQ(testing::ReadFile(run.repo.dir().path() / ".korvane_qvd_env"),
            "export KORVANE_QVD_TESTS_SELECTED=1\n");
  // A collect-only run is recorded as OPTIMIZED, where a full run is FULL_RUN.
  const auto savings = proxy.calls("WriteSavings");
  ASSERT_EQ(savings.size(), 1u);
  EXPECT_EQ(savings[0].Request<cienginepb::WriteSavingsRequest>().qvd_optimization_state(),
            "OPTIMIZED");
}

// The proxy parses the agents' folder itself; what this side reads of it is the class map, from
// the folder as the command is given it (a trailing "/", a graph two levels down).
TEST(YmrPipelineProxy, TheCallGraphFolderReachesTheProxyAndNamesTheReportsFiles) {
  ProxyPipelineRun run;
  testing::TempDir fixtures;
  // The report's test case names only the class com.x.CalcTest, so its file_name can only come
  // from this graph, through Package "com.x" plus Class "CalcTest" giving "src/CalcTest.java".
  fixtures.Write(
      "deep.json",
      R"({"Test":{"ID":1,"Package":"com.x","Class":"CalcTest","File":"src/CalcTest.java"}})"
      "\n");
  FakeGrpcServer proxy(20001);
  // The graph is copied two levels below $QVD_OUTPUT_PATH; "--disable-agents=false" follows the
  // fixed "--disable-agents" in the argument list.
  auto r = run.Ymr({"sh", "-c",
                    "mkdir -p \"$QVD_OUTPUT_PATH/m/n\" && cp " + fixtures.str() +
                        "/deep.json \"$QVD_OUTPUT_PATH/m/n/\" && printf '%s' '<testsuites>"
                        "<testsuite name=\"S\"><testcase classname=\"com.x.CalcTest\" name=\"t1\"/>"
                        "</testsuite></testsuites>' > junit.xml"},
                   {"--disable-agents=false"}, {{"CI_QVD_V2_ENHANCED_FF", "true"}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto written = proxy.calls("WriteTests");
  ASSERT_EQ(written.size(), 1u);
  const auto tests = written[0].Request<cienginepb::WriteTestsRequest>();
  ASSERT_EQ(tests.tests_size(), 1);
  // The report record shows the class map found the nested graph file.
  EXPECT_NE(tests.tests(0).find(R"("class_name":"com.x.CalcTest","file_name":"src/CalcTest.java")"),
            std::string::npos)
      << tests.tests(0);
  const auto cg = proxy.calls("UploadCgV2WithFile");
  ASSERT_EQ(cg.size(), 1u);
  const auto upload = cg[0].Request<cienginepb::UploadCgWithFileRequest>();
  // The folder is handed over with its trailing "/", unchanged, and the proxy parses it itself.
  EXPECT_TRUE(upload.data_dir().ends_with("/qvd/v2/callgraph/cg/")) << upload.data_dir();
}

}  // namespace
}  // namespace zorv
