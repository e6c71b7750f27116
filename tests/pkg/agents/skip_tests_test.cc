/*
 * Tests CreateSkipAndFailedTestsFiles end to end against a fake HTTP server and a fake gRPC proxy,
 * along with the helpers GetQVDExecutionContext and WriteResultToFile. The SkipFiles fixture
 * builds a committed git workspace holding a pom.xml and two Python tests, and clears the step,
 * stage, matrix and version variables. It also fills an HTTP client, so each test only scripts the
 * answers it needs and sets the variables it cares about. Create runs the whole step, and Skip and
 * Failed read back the two lists it wrote. The fakes record every request so the tests can check
 * what was sent.
 */
#include "pkg/agents/skip_tests.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/proc.h"
#include "fakes/grpc_server.h"
#include "fakes/http_server.h"
#include "pkg/agents/parallelism.h"
#include "pkg/util/grpc/client/client.h"
#include "support/git_repo.h"
#include "support/scoped_env.h"
#include "support/testing.h"

namespace zorv::agents {
namespace {

using zorv::testing::Git;

class SkipFiles : public ::testing::Test {
 protected:
  // Unsets every variable that switches parallel splitting, matrix context or the call-graph
  // version, so a value left in the runner's environment cannot change which road a test takes.
  void SetUp() override {
    for (const char* v :
         {"KORVANE_STEP_INDEX", "KORVANE_STEP_TOTAL", "KORVANE_STAGE_INDEX", "KORVANE_STAGE_TOTAL",
          "KORVANE_MATRIX_AXIS", "KORVANE_QVD_CG_VERSION", "KORVANE_QVD_PARALLELISM_MAX_STAGES",
          "KORVANE_QVD_TEST_GLOBS", "KORVANE_STEP_ID"}) {
      env_.Set(v, std::nullopt);
    }
    // The HTTP tests keep this value; the proxy test sets bounds_.proxy and writes the value in
    // lower case.
    env_.Set("KORVANE_INFRA", "VM");
    env_.Set("QUAZO_COMMIT_SHA", "quazo-sha");
    env_.Set("CI_REPO_LINK", "https://git.example/r");
    // The proxy road writes its checksum CSV under this folder; that test checks for a
    // qvd_data/checksums_ prefix.
    bounds_.qvd_data_dir = dir_.str() + "/qvd_data";
    dir_.Write("ws/pom.xml", "<project/>\n");
    dir_.Write("ws/a_test.py", "");
    dir_.Write("ws/b_test.py", "");
    // The workspace must be a committed repository because checksums come from git ls-tree, which
    // exits with status 128 once .git is removed.
    Git(Ws(), {"init", "-q"});
    Git(Ws(), {"add", "-A"});
    Git(Ws(), {"commit", "-q", "-m", "c"});

    // These client values reappear in the request target and in the X-Request-ID header that the
    // first test checks.
    client_.Endpoint = server_.url();
    client_.Token = "tok";
    client_.AccountID = "acc";
    client_.OrgID = "org";
    client_.ProjectID = "proj";
    client_.PipelineID = "pipe";
    client_.BuildID = "7";
    client_.StageID = "stage";
    client_.Repo = "repo";
    client_.Sha = "commit-sha";
    client_.ParentUniqueID = "parent";
  }
  std::string Ws() const { return dir_.str() + "/ws"; }
  std::string Folder() const { return dir_.str() + "/agents"; }
  // Queues one scripted reply carrying the given JSON body for the next request to the fake
  // server.
  void Answer(const std::string& json) {
    testing::ScriptedResponse r;
    r.body = json;
    server_.Enqueue(r);
  }
  // Runs the step as step1 against the fixture's folders. A failure is recorded as a test failure
  // and an empty TestListPaths is returned, so the later reads still run.
  TestListPaths Create() {
    auto r = CreateSkipAndFailedTestsFiles(base::Context::Background(), "step1", Ws(), Folder(),
                                           client_, bounds_);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : TestListPaths{};
  }
  // Reads whatever the step left at the skip path that GetSkipTestsFilePath derives from the
  // folder.
  std::string Skip() const { return testing::ReadFile(GetSkipTestsFilePath(Folder())); }
  std::string Failed() const { return testing::ReadFile(GetFailedTestsFilePath(Folder())); }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
  testing::FakeHttpServer server_;
  qvd_client::client::HTTPClient client_;
  Boundaries bounds_;
};

// The sentinel in the skip list means the answer is used as given. Both lists are written one
// entry per line with a trailing newline, and the sentinel is kept.
TEST_F(SkipFiles, HttpRoadWritesTheAnswerWithTheSentinelLine) {
  Answer(
      R"({"skipTests":["a_test.py","KORVANE_QVD_NON_CODE_CHAIN_PATH"],"failedTests":["b_test.py"]})");
  const TestListPaths paths = Create();
  EXPECT_EQ(paths.skip_file, Folder() + "/qvd/v2/filter/skip_tests");
  EXPECT_EQ(paths.failed_tests_file, Folder() + "/qvd/v2/filter/failed_tests");
  EXPECT_EQ(Skip(), "a_test.py\nKORVANE_QVD_NON_CODE_CHAIN_PATH\n");
  EXPECT_EQ(Failed(), "b_test.py\n");

  const auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  // The query carries the account, org, project, repo and parent ids from the client, but not the
  // pipeline, build or stage ids.
  EXPECT_EQ(reqs[0].target,
            "/v2/select?accountId=acc&orgId=org&projectId=proj&repo=repo&parentUniqueId=parent");
  EXPECT_EQ(reqs[0].Header("X-Request-ID").value_or(""), "commit-sha");
  // With every matrix and version variable unset, the execution context is sent as an empty JSON
  // object.
  EXPECT_TRUE(reqs[0].body.starts_with(R"({"files":{"KORVANE_QVD_NON_CODE_CHAIN_PATH":)"));
  EXPECT_TRUE(reqs[0].body.ends_with(R"(},"executionContext":{}})"
                                     "\n"))
      << reqs[0].body;
}

TEST_F(SkipFiles, HttpRoadRunAllRule) {
  // A skip list without the sentinel: a non-code file changed, nothing is skipped.
  Answer(R"({"skipTests":["a_test.py"],"failedTests":["b_test.py"]})");
  Create();
  // The failed list is emptied too, not only the skip list.
  EXPECT_EQ(Skip(), "");
  EXPECT_EQ(Failed(), "");
  // An empty skip list keeps the failed tests.
  Answer(R"({"skipTests":[],"failedTests":["t1"]})");
  // The same folder is reused, so this run overwrites the files left by the first one.
  Create();
  EXPECT_EQ(Skip(), "");
  EXPECT_EQ(Failed(), "t1\n");
}

TEST_F(SkipFiles, ProxyRoadSendsTheChecksumFileAndEmptiesListsWithoutTheSentinel) {
  testing::FakeGrpcServer proxy;
  util::grpc::client::Options opts;
  opts.port = proxy.port();
  // A single attempt keeps the recorded call count exact.
  opts.retry.max_attempts = 1;
  bounds_.proxy = opts;
  env_.Set("KORVANE_INFRA", "vm");
  cienginepb::SelectTestsToSkipResponse answer;
  // This answer has failed tests but no sentinel, so both files must come out empty.
  answer.add_failed_tests("t1");
  proxy.Enqueue("SelectTestsToSkipWithFile", testing::ScriptedReply::With(answer));
  Create();
  EXPECT_EQ(Skip(), "");
  EXPECT_EQ(Failed(), "");

  const auto calls = proxy.calls("SelectTestsToSkipWithFile");
  ASSERT_EQ(calls.size(), 1u);
  const auto req = calls[0].Request<cienginepb::SelectTestsToSkipWithFileRequest>();
  // On this road the repo and sha come from CI_REPO_LINK and QUAZO_COMMIT_SHA, not from the HTTP
  // client's fields.
  EXPECT_EQ(req.repo(), "https://git.example/r");
  EXPECT_EQ(req.sha(), "quazo-sha");
  // An empty context is sent as an empty string here, whereas the HTTP body carries {}.
  EXPECT_EQ(req.execution_context(), "");
  EXPECT_TRUE(req.checksum_file_path().starts_with(dir_.str() + "/qvd_data/checksums_"));
  EXPECT_TRUE(req.checksum_file_path().ends_with("_unknown_0.csv"));
  const std::string csv = testing::ReadFile(req.checksum_file_path());
  // The CSV lists the committed pom.xml, followed by a comma and its checksum column.
  EXPECT_NE(csv.find("pom.xml,"), std::string::npos) << csv;
  // The proxy call replaces the HTTP query; it does not add to it.
  EXPECT_TRUE(server_.requests().empty());

  // With the sentinel the answer stands; the execution context travels as sorted JSON.
  env_.Set("KORVANE_QVD_CG_VERSION", "v2");
  env_.Set("KORVANE_MATRIX_AXIS", R"({"os":"linux","jdk":"17"})");
  cienginepb::SelectTestsToSkipResponse kept;
  kept.add_skip_tests("KORVANE_QVD_NON_CODE_CHAIN_PATH");
  kept.add_skip_tests("a_test.py");
  kept.add_failed_tests("t1");
  proxy.Enqueue("SelectTestsToSkipWithFile", testing::ScriptedReply::With(kept));
  Create();
  // Entries are written in the order the answer gave them.
  EXPECT_EQ(Skip(), "KORVANE_QVD_NON_CODE_CHAIN_PATH\na_test.py\n");
  EXPECT_EQ(Failed(), "t1\n");
  // Keys are sorted, and the matrix axis is flattened into key=value pairs sorted by key:
  // {"os":"linux","jdk":"17"} becomes "jdk=17,os=linux".
  EXPECT_EQ(proxy.calls("SelectTestsToSkipWithFile")[1]
                .Request<cienginepb::SelectTestsToSkipWithFileRequest>()
                .execution_context(),
            R"({"KORVANE_MATRIX_AXIS":"jdk=17,os=linux","KORVANE_QVD_CG_VERSION":"v2"})");
}

TEST_F(SkipFiles, FailedQueryEmptiesStaleFiles) {
  // Leftover lists from an earlier run must not survive a failed query.
  std::filesystem::create_directories(Folder() + "/qvd/v2/filter");
  dir_.Write("agents/qvd/v2/filter/skip_tests", "old_test.py\n");
  dir_.Write("agents/qvd/v2/filter/failed_tests", "old\n");
  testing::ScriptedResponse bad;
  bad.status = 400;
  bad.body = "bad checksums";
  server_.Enqueue(bad);
  // A 400 answer is not an error of the step, since Create's own check passes; the files are
  // rewritten empty instead.
  Create();
  EXPECT_EQ(Skip(), "");
  EXPECT_EQ(Failed(), "");
}

TEST_F(SkipFiles, PreparationFailuresAreErrors) {
  // A regular file sits where the agents folder should go, so the directory cannot be created.
  dir_.Write("agents", "a file where the folder should be");
  auto r = CreateSkipAndFailedTestsFiles(base::Context::Background(), "s", Ws(), Folder(), client_,
                                         bounds_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("failed to create skip tests directory: "));

  // A fresh folder under dir_ lets directory creation succeed, so the next failure comes from git.
  std::filesystem::remove_all(Ws() + "/.git");
  auto no_git = CreateSkipAndFailedTestsFiles(base::Context::Background(), "s", Ws(),
                                              dir_.str() + "/f", client_, bounds_);
  ASSERT_FALSE(no_git.has_value());
  EXPECT_EQ(
      no_git.error().message(),
      "failed to get git file checksums: failed to execute git ls-tree command: exit status 128");
}

TEST_F(SkipFiles, ParallelCopiesSplitTheRemainingTestsOnly) {
  // Copy 0 of 2: after the server's skip list, the remaining tests are divided between the copies.
  env_.Set("KORVANE_STEP_INDEX", "0");
  env_.Set("KORVANE_STEP_TOTAL", "2");
  Answer(R"({"skipTests":["KORVANE_QVD_NON_CODE_CHAIN_PATH"],"failedTests":["f"]})");
  // The second request gets timing data with an empty map.
  Answer(R"({"file_time_map":{}})");
  Create();
  // The server's skip list stays, and b_test.py is added because it belongs to the other copy;
  // a_test.py is left for this copy to run.
  EXPECT_EQ(Skip(), "KORVANE_QVD_NON_CODE_CHAIN_PATH\nb_test.py\n");
  EXPECT_EQ(Failed(), "f\n");

  // A matrix stage with stage parallelism only is not split.
  env_.Set("KORVANE_STEP_INDEX", std::nullopt);
  env_.Set("KORVANE_STAGE_INDEX", "0");
  env_.Set("KORVANE_STAGE_TOTAL", "2");
  env_.Set("KORVANE_MATRIX_AXIS", R"({"os":"linux"})");
  Answer(R"({"skipTests":["KORVANE_QVD_NON_CODE_CHAIN_PATH"]})");
  Create();
  // Only the server's list is written; no test is added.
  EXPECT_EQ(Skip(), "KORVANE_QVD_NON_CODE_CHAIN_PATH\n");
}

TEST(ExecutionContext, OnlyNonEmptyValuesAndObjectsOfTexts) {
  testing::ScopedEnv env;
  env.Set("KORVANE_QVD_CG_VERSION", std::nullopt);
  // A non-string value in the axis drops the whole axis, and with the version unset the map is
  // empty.
  env.Set("KORVANE_MATRIX_AXIS", R"({"os":1})");
  EXPECT_TRUE(GetQVDExecutionContext().empty());
  env.Set("KORVANE_QVD_CG_VERSION", "3");
  // Axis pairs come out sorted by key, so {"b":"2","a":"1"} becomes "a=1,b=2".
  env.Set("KORVANE_MATRIX_AXIS", R"({"b":"2","a":"1"})");
  EXPECT_EQ(GetQVDExecutionContext(),
            (std::map<std::string, std::string>{{"KORVANE_MATRIX_AXIS", "a=1,b=2"},
                                                {"KORVANE_QVD_CG_VERSION", "3"}}));
}

TEST(WriteResult, BytesAndErrors) {
  testing::TempDir dir;
  // Each entry is followed by a newline: {"a","b"} gives "a\nb\n".
  ASSERT_TRUE(WriteResultToFile({"a", "b"}, dir.str() + "/x", "skip tests"));
  EXPECT_EQ(testing::ReadFile(dir.path() / "x"), "a\nb\n");
  // An empty list truncates the earlier file to zero bytes instead of leaving it unchanged.
  ASSERT_TRUE(WriteResultToFile({}, dir.str() + "/x", "skip tests"));
  EXPECT_EQ(testing::ReadFile(dir.path() / "x"), "");
  // A missing parent directory is not created, and the error names the label that was passed in.
  auto bad = WriteResultToFile({"a"}, dir.str() + "/no/x", "failed tests");
  EXPECT_EQ(bad.error().message(), "failed to create failed tests file: open " + dir.str() +
                                       "/no/x: no such file or directory");
  // With an empty list the message says "empty" before the label.
  auto bad_empty = WriteResultToFile({}, dir.str() + "/no/x", "skip tests");
  EXPECT_TRUE(bad_empty.error().message().starts_with("failed to create empty skip tests file: "));
}

}  // namespace
}  // namespace zorv::agents
