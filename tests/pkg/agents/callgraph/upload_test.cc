/*
 * Exercises the call-graph upload path: ChainChecksum hashing, CreateUploadPayload turning a
 * Callgraph, a checksum map, test records and config into the upload request, fetchFailedTests
 * reading the previous-failures file, PayloadText rendering, and UploadCallgraph choosing between
 * a direct HTTP post and a hand-over to a gRPC proxy. The Upload fixture unsets the environment
 * variables these functions read and sets identity variables that land in every payload. It also
 * points the QVD data directory into its own temp dir. Its helpers commit a small git workspace
 * with one call-graph line, build an HTTP client aimed at a fake server, and aim the proxy options
 * at a fake gRPC server. Payload tests compare exact JSON or single fields; upload tests inspect
 * what the fakes received and the captured output.
 */
#include "pkg/agents/callgraph/upload.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../agents_fixture.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/proc.h"
#include "fakes/grpc_server.h"
#include "fakes/http_server.h"
#include "pkg/agents/parallelism.h"
#include "pkg/util/grpc/client/client.h"
#include "support/git_repo.h"

namespace zorv::agents::callgraph {
namespace {

namespace mtypes = qvd_client::morvelant::types;
using qvd_client::types::TestCase;

// XXH64 with seed 0; chain checksums are expected to be this hash of "path:sum" entries joined by
// "|", as the ChainChecksum cases show.
uint64_t Xxh(const std::string& text) { return XXH64(text.data(), text.size(), 0); }

// The payload carries checksums as decimal strings, so expected hashes are rendered with this
// before being spliced into JSON.
std::string Dec(uint64_t v) { return std::to_string(v); }

// A test-run record; the payload code matches it to test nodes either by file name or by class
// name, so tests usually fill only one of the two.
TestCase Record(std::string file, std::string class_name, std::string status) {
  TestCase t;
  t.FileName = std::move(file);
  t.ClassName = std::move(class_name);
  t.Result.Status = std::move(status);
  return t;
}

// Unset fields stay empty, and that matters: the payload test shows that a node without a file is
// keyed by what remains, e.g. "testM" from the method alone, "com.x.B" from package and class, and
// "Orphan" from a class alone.
Node MakeNode(int64_t id, std::string type, std::string file, std::string package = "",
              std::string class_name = "", std::string method = "") {
  Node n;
  n.ID = id;
  n.Type = std::move(type);
  n.File = std::move(file);
  n.Package = std::move(package);
  n.Class = std::move(class_name);
  n.Method = std::move(method);
  return n;
}

using zorv::testing::Git;

class Upload : public testing::AgentsTest {
 protected:
  void SetUp() override {
    AgentsTest::SetUp();
    // Unsetting these keeps the host's values out of extra info, previous failures, branches and
    // checksum file names; tests that need one set it themselves.
    for (const char* v :
         {"QVD_FAILED_TESTS_FILE_PATH", "KORVANE_QVD_CG_VERSION", "KORVANE_MATRIX_AXIS",
          "QUAZO_SOURCE_BRANCH", "QUAZO_TARGET_BRANCH", "QUAZO_COMMIT_SHA", "KORVANE_STEP_INDEX"}) {
      env.Unset(v);
    }
    // These identity values appear in the identifier of every payload, and the repo link becomes
    // its "repo" field.
    env.Set("KORVANE_ACCOUNT_ID", "acc");
    env.Set("KORVANE_ORG_ID", "org");
    env.Set("KORVANE_PROJECT_ID", "proj");
    env.Set("CI_REPO_LINK", "https://git.example/r.git");
    // The proxy road writes its checksum CSV under this directory, so keeping it inside aux lets
    // ProxyRoadHandsOverTheFilesAndContext check the file's location and contents.
    bounds.qvd_data_dir = aux.str() + "/qvd_data";
  }

  // A committed workspace (the working directory) and one call-graph file in the data dir.
  void MakeWorkspace() {
    // The files must be committed, since checksums come from the committed git tree; without a
    // repository the proxy road fails, as ProxyRoadFailsOutsideAGitWorkspace shows.
    work.Write("tests/a_test.py", "def test_a(): pass\n");
    work.Write("lib.py", "X = 1\n");
    work.Write("README.md", "# r\n");
    Git(work.str(), {"init", "-q"});
    Git(work.str(), {"add", "-A"});
    Git(work.str(), {"commit", "-q", "-m", "c"});
    // The single line links test node 1 in tests/a_test.py with source node 10 in lib.py, which
    // the direct-road test expects to become one chain from the test to lib.py.
    aux.Write("data/cg.json", R"({"test":{"id":1,"file":"tests/a_test.py","class":"a_test.py"},)"
                              R"("source":{"id":10,"file":"lib.py"}})"
                              "\n");
  }
  std::string DataDir() const { return aux.str() + "/data"; }

  // The account, org, project, repo, pipeline, build, stage and parent values show up in the query
  // string of the direct-road POST; the query's repo is this "repo", while the payload's repo
  // comes from the environment.
  qvd_client::client::HTTPClient Client(const zorv::testing::FakeHttpServer& server) const {
    qvd_client::client::HTTPClient c;
    c.Endpoint = server.url();
    c.Token = "tok";
    c.AccountID = "acc";
    c.OrgID = "org";
    c.ProjectID = "proj";
    c.PipelineID = "pipe";
    c.BuildID = "7";
    c.StageID = "stage";
    c.Repo = "repo";
    c.ParentUniqueID = "parent";
    return c;
  }
  // A single attempt makes a scripted gRPC failure surface at once instead of being retried; the
  // proxy tests call this and leave the infra variable other than "VM".
  void UseProxy(const zorv::testing::FakeGrpcServer& proxy) {
    util::grpc::client::Options o;
    o.port = proxy.port();
    o.retry.max_attempts = 1;
    bounds.proxy = o;
  }

  zorv::testing::TempDir aux;
  // Passed to every UploadCallgraph call; it carries the QVD data dir and, once UseProxy runs, the
  // proxy options.
  Boundaries bounds;
};

// ChainChecksum skips paths absent from the map and keeps the caller's order, so "a","missing","b"
// hashes like "a","b", while swapping them hashes a different text. When no path is present the
// result is 0 rather than a hash of empty text.
TEST(ChainChecksum, HashesPresentEntriesInGivenOrder) {
  const ChecksumMap map{{"a", 1}, {"b", 2}};
  struct Case {
    std::vector<std::string> paths;
    uint64_t want;
  };
  const Case cases[] = {
      {{}, 0},
      {{"x", "y"}, 0},
      {{"a", "b"}, Xxh("a:1|b:2")},
      {{"b", "a"}, Xxh("b:2|a:1")},
      {{"a", "missing", "b"}, Xxh("a:1|b:2")},
      {{"b"}, Xxh("b:2")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChainChecksum(c.paths, map), c.want) << base::Sprintf("%v", c.paths);
  }
}

// The CG version variable set here is copied into the identifier's extraInfo.
TEST_F(Upload, PayloadOfSmallCallgraphIsExactJson) {
  env.Set("KORVANE_QVD_CG_VERSION", "v2");
  Callgraph cg;
  // Keys resolve as follows: node 1 by its file, node 2 by its method "testM", node 11 as
  // "com.x.B", node 14 as "Orphan", and nodes 10 and 13 both as src/main/A.java. Node 3's file has
  // no checksum, so that test is skipped with the message checked at the end.
  cg.Nodes = {
      MakeNode(1, "test", "src/test/ATest.java", "com.x", "ATest"),
      MakeNode(10, "source", "src/main/A.java"),
      MakeNode(2, "test", "", "", "", "testM"),
      MakeNode(11, "source", "", "com.x", "B"),
      MakeNode(3, "test", "gone/GoneTest.java"),
      MakeNode(13, "source", "src/main/A.java", "p"),
      MakeNode(14, "source", "", "", "Orphan"),
      MakeNode(20, "resource", ""),
  };
  // Relation 99 names no node; 13 repeats a key already taken from 10.
  cg.TestRelations = {{10, {1, 1, 2}}, {11, {1}}, {13, {1}}, {14, {1}}, {20, {2}}, {99, {1}}};
  // Orphan has no entry, so it appears in the indicative chain but not in the chain checksum.
  // docs/guide.md is the only path matching the "*.md" include and becomes the sentinel's source;
  // the sentinel's own sum 42 becomes its testChecksum.
  const ChecksumMap sums{{"src/test/ATest.java", 5},
                         {"src/main/A.java", 7},
                         {"com.x.B", 9},
                         {"testM", 3},
                         {"docs/guide.md", 11},
                         {"KORVANE_QVD_NON_CODE_CHAIN_PATH", 42}};
  QvdConfig config;
  config.Config.NonCode.Include = {"*.md"};
  // ATest is matched twice, by file (failed) and by package plus class "com.x.ATest" (passed);
  // failed wins, giving FAILURE and a count of 2 under its file.
  const std::vector<TestCase> records = {
      Record("src/test/ATest.java", "", "failed"), Record("other.java", "com.x.ATest", "passed"),
      Record("", "z.Z", "skipped"),  // matches the node without a file: both files are empty
  };

  testing::CapturedOutput cap;
  auto req = CreateUploadPayload(cg, sums, records, config);
  ASSERT_TRUE(req) << req.error().message();

  // Every test and chain entry carries these zero ids and zero times.
  const std::string zero_id =
      R"("_id":"000000000000000000000000","key":"000000000000000000000000")";
  const std::string times =
      R"("updatedAt":"0001-01-01T00:00:00Z","expireAt":"0001-01-01T00:00:00Z")";
  // Trace: ATest's sources are sorted and deduplicated to Orphan, com.x.B, src/main/A.java, and
  // its checksum hashes only the two with sums, "com.x.B:9|src/main/A.java:7". testM gets only
  // A.java (node 20 adds nothing) and the skipped record, hence UNKNOWN. The sentinel comes last
  // with SUCCESS. pathToTestNumMap is keyed by node file, so testM's empty file gives "":1;
  // totalTests counts all 3 records; previousFailures is empty since no failed-tests file is set.
  const std::string want =
      R"({"identifier":{"_id":"000000000000000000000000","accountId":"acc","orgId":"org",)"
      R"("projectId":"proj","repo":"https://git.example/r.git",)"
      R"("createdAt":"0001-01-01T00:00:00Z","expiresAt":"0001-01-01T00:00:00Z",)"
      R"("extraInfo":{"KORVANE_QVD_CG_VERSION":"v2"},"parentUniqueId":"","uniqueId":""},)"
      R"("tests":[{)" +
      zero_id + R"(,"path":"src/test/ATest.java",)" +
      R"("indicativeChains":[{"source_paths":["Orphan","com.x.B","src/main/A.java"]}],)" + times +
      "},{" + zero_id +
      R"(,"path":"testM","indicativeChains":[{"source_paths":["src/main/A.java"]}],)" + times +
      "},{" + zero_id + R"(,"path":"KORVANE_QVD_NON_CODE_CHAIN_PATH",)" +
      R"("indicativeChains":[{"source_paths":["docs/guide.md"]}],)" + times + R"(}],"chains":[{)" +
      zero_id + R"(,"path":"src/test/ATest.java","testChecksum":"5",)" + R"("checksum":")" +
      Dec(Xxh("com.x.B:9|src/main/A.java:7")) + R"(","state":"FAILURE",)" + times + "},{" +
      zero_id + R"(,"path":"testM","testChecksum":"3","checksum":")" +
      Dec(Xxh("src/main/A.java:7")) + R"(","state":"UNKNOWN",)" + times + "},{" + zero_id +
      R"(,"path":"KORVANE_QVD_NON_CODE_CHAIN_PATH","testChecksum":"42","checksum":")" +
      Dec(Xxh("docs/guide.md:11")) + R"(","state":"SUCCESS",)" + times +
      R"(}],"pathToTestNumMap":{"":1,"src/test/ATest.java":2},"totalTests":3,)"
      R"("previousFailures":[]})";
  EXPECT_EQ(base::json::Marshal(*req), want);
  // Skipped nodes are reported on stderr, one line each.
  EXPECT_EQ(cap.err(), "Skipping test node not found in git tree: gone/GoneTest.java\n");
}

// With no version variable, extraInfo is an empty object rather than absent, and the sentinel test
// is still emitted with one empty indicative chain, zero checksums and SUCCESS.
TEST_F(Upload, WithoutMatchesOnlySentinelAndEmptyShapesRemain) {
  Callgraph cg;
  cg.Nodes = {MakeNode(1, "test", "")};
  cg.TestRelations = {{1, {1}}};
  // An empty map: the test node (key "test_node_1") is skipped and the sentinel has no entry.
  testing::CapturedOutput cap;
  auto req = CreateUploadPayload(cg, {}, {}, QvdConfig{});
  ASSERT_TRUE(req) << req.error().message();
  const std::string json = base::json::Marshal(*req);
  EXPECT_NE(json.find(R"("extraInfo":{})"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("path":"KORVANE_QVD_NON_CODE_CHAIN_PATH","indicativeChains":[{}])"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("testChecksum":"0","checksum":"0","state":"SUCCESS")"), std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("pathToTestNumMap":{},"totalTests":0,"previousFailures":[]})"),
            std::string::npos)
      << json;
  // Only the sentinel remains in both lists.
  ASSERT_EQ(req->Tests->size(), 1u);
  ASSERT_EQ(req->Chains->size(), 1u);
  // A node with no file, class or method is named test_node_ followed by its id.
  EXPECT_EQ(cap.err(), "Skipping test node not found in git tree: test_node_1\n");
}

// State precedence is failed over skipped over passed; any other status, including a differently
// cased "Failed", leaves SUCCESS. The count is the number of matching records, never below 1.
TEST_F(Upload, ChainStateAndTestCountFollowMatchingRecords) {
  struct Case {
    const char* name;
    Node node;
    std::vector<TestCase> records;
    std::string state;
    int64_t count;
  };
  const Node java = MakeNode(1, "test", "T.java", "p", "T");
  // A Python node matches a class name formed from its file path with slashes turned into dots and
  // ".py" dropped, here "pkg.a_test".
  const Node py = MakeNode(1, "test", "pkg/a_test.py", "", "a_test.py");
  const Case cases[] = {
      {"no records", java, {}, "SUCCESS", 1},
      {"passed", java, {Record("T.java", "", "passed")}, "SUCCESS", 1},
      {"skipped wins over passed",
       java,
       {Record("T.java", "", "passed"), Record("", "p.T", "skipped")},
       "UNKNOWN",
       2},
      {"failed wins over skipped",
       java,
       {Record("T.java", "", "skipped"), Record("T.java", "", "failed")},
       "FAILURE",
       2},
      {"error is neither", java, {Record("T.java", "", "error")}, "SUCCESS", 1},
      {"status must match exactly", java, {Record("T.java", "", "Failed")}, "SUCCESS", 1},
      {"other file and class", java, {Record("U.java", "p.U", "failed")}, "SUCCESS", 1},
      {"python module path", py, {Record("x", "pkg.a_test", "failed")}, "FAILURE", 1},
  };
  for (const auto& c : cases) {
    Callgraph cg;
    cg.Nodes = {c.node};
    // Only the node's file has a sum, so the payload holds exactly that chain followed by the
    // sentinel's; this is why two chains are expected and front() is the node's.
    const ChecksumMap sums{{c.node.File, 1}};
    auto req = CreateUploadPayload(cg, sums, c.records, QvdConfig{});
    ASSERT_TRUE(req) << c.name;
    ASSERT_EQ(req->Chains->size(), 2u) << c.name;
    EXPECT_EQ(req->Chains->front().State, c.state) << c.name;
    EXPECT_EQ(req->PathToTestNumMap->at(c.node.File), c.count) << c.name;
    // TotalTests counts every record given, matched or not.
    EXPECT_EQ(req->TotalTests, static_cast<int64_t>(c.records.size())) << c.name;
  }
}

TEST_F(Upload, FirstNodeOfAFileDecidesItsTestCount) {
  Callgraph cg;
  cg.Nodes = {MakeNode(1, "test", "T.java", "p", "T", "a"),
              MakeNode(2, "test", "T.java", "p", "Other", "b")};
  // The second node matches two records, but the first node of the file already counted 1.
  auto req = CreateUploadPayload(
      cg, {{"T.java", 1}}, {Record("", "p.Other", "passed"), Record("", "p.Other", "passed")}, {});
  ASSERT_TRUE(req);
  // Each node still gets its own test entry under the shared path, plus the sentinel, giving 3.
  EXPECT_EQ(req->Tests->size(), 3u);
  EXPECT_EQ(req->PathToTestNumMap->at("T.java"), 1);
}

// Spaces, tabs and a trailing CR are trimmed, blank lines are dropped, and a last line without a
// newline is kept. A line of 65535 bytes is still accepted. A missing file is not an error and
// yields an empty list.
TEST(FetchFailedTests, TrimsNamesAndDropsBlankLines) {
  zorv::testing::TempDir dir;
  struct Case {
    std::string content;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"\n  a.Test \n\n\tb\r\n   \nc", {"a.Test", "b", "c"}},
      {std::string(64 * 1024 - 1, 'x'), {std::string(64 * 1024 - 1, 'x')}},
  };
  for (const auto& c : cases) {
    const auto path = dir.Write("failed", c.content).string();
    auto got = fetchFailedTests(path);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want) << base::Quote(c.content.substr(0, 40));
  }
  auto missing = fetchFailedTests(dir.str() + "/missing");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
}

// A line of 65536 bytes and a directory both fail, with the path and the read error in the
// message.
TEST(FetchFailedTests, UnreadableFilesAreErrors) {
  zorv::testing::TempDir dir;
  const auto long_line = dir.Write("long", "a\n" + std::string(64 * 1024, 'x') + "\n").string();
  auto got = fetchFailedTests(long_line);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "failed to read file " + long_line + ": bufio.Scanner: token too long");

  // Writing a file inside sub creates the directory that is then passed as the path.
  dir.Write("sub/x", "");
  const std::string sub = dir.str() + "/sub";
  got = fetchFailedTests(sub);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "failed to read file " + sub + ": read " + sub + ": is a directory");
}

// Previous failures are read from the file named by the environment variable, trimmed, with blank
// lines dropped.
TEST_F(Upload, PreviousFailuresComeFromTheFailedTestFile) {
  Callgraph cg;
  aux.Write("failed", "\n  com.x.ATest\n\n\tcom.x.BTest  \n");
  env.Set("QVD_FAILED_TESTS_FILE_PATH", aux.str() + "/failed");
  auto req = CreateUploadPayload(cg, {}, {}, {});
  ASSERT_TRUE(req);
  EXPECT_EQ(*req->PreviousFailures, (std::vector<std::string>{"com.x.ATest", "com.x.BTest"}));

  // A read error aborts the whole payload rather than leaving previous failures empty, and is also
  // logged to stderr with a prefix.
  env.Set("QVD_FAILED_TESTS_FILE_PATH", aux.str());  // a directory cannot be read
  testing::CapturedOutput cap;
  req = CreateUploadPayload(cg, {}, {}, {});
  ASSERT_FALSE(req);
  EXPECT_EQ(req.error().message(),
            "failed to read file " + aux.str() + ": read " + aux.str() + ": is a directory");
  EXPECT_EQ(cap.err(), "Failed to fetch failed tests: " + req.error().message() + "\n");
}

// PayloadText prints the request as space-separated fields in nested braces: ids as
// ObjectID("..."), zero times in the "0001-01-01 00:00:00 +0000 UTC" form, maps as map[k:v] and
// lists in brackets. Empty strings still take a slot, so "acc" is followed by four spaces: empty
// org, project and repo, then createdAt.
TEST_F(Upload, PayloadTextIsTheDefaultFormOfTheRequest) {
  mtypes::UploadCgRequest r;
  r.Identifier.AccountID = "acc";
  r.Identifier.ExtraInfo = std::map<std::string, std::string>{};
  r.Tests = std::vector<mtypes::Test>(1);
  r.Tests->front().Path = "t";
  r.Tests->front().IndicativeChains = std::vector<mtypes::IndicativeChain>{{{"a", "b"}}};
  r.Chains = std::vector<mtypes::Chain>(1);
  r.Chains->front().Path = "t";
  r.Chains->front().TestChecksum = "1";
  r.Chains->front().Checksum = "2";
  r.Chains->front().State = "SUCCESS";
  r.PathToTestNumMap = std::map<std::string, int64_t>{{"t", 1}};
  r.PreviousFailures = std::vector<std::string>{"x"};
  const std::string id = "ObjectID(\"000000000000000000000000\")";
  const std::string zero = "0001-01-01 00:00:00 +0000 UTC";
  EXPECT_EQ(PayloadText(r), "{{" + id + " acc    " + zero + " " + zero + " map[]  } [{" + id + " " +
                                id + " t [{[a b]}] " + zero + " " + zero + "}] [{" + id + " " + id +
                                " t 1 2 SUCCESS " + zero + " " + zero + "}] map[t:1] 0 [x]}");
}

// Infra "VM" takes the direct road. The query joins the client's ids with the step id variable,
// the time argument and both branch variables.
TEST_F(Upload, DirectRoadPostsThePayloadToTheService) {
  MakeWorkspace();
  env.Set("KORVANE_INFRA", "VM");
  env.Set("KORVANE_STEP_ID", "step");
  env.Set("QUAZO_SOURCE_BRANCH", "feat");
  env.Set("QUAZO_TARGET_BRANCH", "main");
  aux.Write("failed", " tests/a_test.py \n\n");
  env.Set("QVD_FAILED_TESTS_FILE_PATH", aux.str() + "/failed");
  zorv::testing::FakeHttpServer server;

  testing::CapturedOutput cap;
  auto r = UploadCallgraph(base::Context::Background(), Client(server), DataDir(),
                           {Record("tests/a_test.py", "", "failed")}, 1234, bounds);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(cap.out().find("Uploading callgraph to QVD service\n"), std::string::npos);

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target,
            "/v2/uploadcg?accountId=acc&orgId=org&projectId=proj&repo=repo&pipelineId=pipe"
            "&buildId=7&stageId=stage&stepId=step&timeMs=1234&sourceBranch=feat"
            "&targetBranch=main&parentUniqueId=parent");
  // The body is posted without a trailing newline.
  ASSERT_FALSE(reqs[0].body.empty());
  EXPECT_NE(reqs[0].body.back(), '\n');
  auto body = nlohmann::json::parse(reqs[0].body);
  // One test from the call graph plus the sentinel.
  ASSERT_EQ(body["tests"].size(), 2u);
  EXPECT_EQ(body["tests"][0]["path"], "tests/a_test.py");
  EXPECT_EQ(body["tests"][0]["indicativeChains"][0]["source_paths"],
            nlohmann::json::array({"lib.py"}));
  EXPECT_EQ(body["tests"][1]["path"], "KORVANE_QVD_NON_CODE_CHAIN_PATH");
  EXPECT_EQ(body["chains"][0]["state"], "FAILURE");
  EXPECT_EQ(body["pathToTestNumMap"], nlohmann::json::parse(R"({"tests/a_test.py":1})"));
  EXPECT_EQ(body["totalTests"], 1);
  // The failed-tests file's padded line comes back trimmed.
  EXPECT_EQ(body["previousFailures"], nlohmann::json::array({"tests/a_test.py"}));

  // The chain checksum is the one of the workspace's committed file.
  auto sums = GetGitFileChecksums(base::Context::Background(), work.str());
  ASSERT_TRUE(sums);
  // The expected value is Xxh of "lib.py:" plus lib.py's decimal sum, the same text ChainChecksum
  // builds for a one-path chain.
  EXPECT_EQ(body["chains"][0]["checksum"], Dec(Xxh("lib.py:" + Dec(sums->first.at("lib.py")))));
  EXPECT_EQ(body["chains"][0]["testChecksum"], Dec(sums->first.at("tests/a_test.py")));
}

// An error status becomes an error wrapping a client Error whose Code holds the status and whose
// message holds the body.
TEST_F(Upload, DirectRoadReportsARefusedUpload) {
  MakeWorkspace();
  env.Set("KORVANE_INFRA", "VM");
  env.Set("KORVANE_STEP_ID", "step");
  zorv::testing::FakeHttpServer server;
  zorv::testing::ScriptedResponse refused;
  refused.status = 400;
  refused.body = "bad callgraph";
  server.Enqueue(refused);

  testing::CapturedOutput cap;
  auto r = UploadCallgraph(base::Context::Background(), Client(server), DataDir(), {}, 0, bounds);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to upload callgraph: 400: bad callgraph");
  ASSERT_TRUE(r.error().As<qvd_client::client::Error>());
  EXPECT_EQ(r.error().As<qvd_client::client::Error>()->Code, 400);
  // One request only: the refused upload is not retried.
  EXPECT_EQ(server.requests().size(), 1u);
}

// Without cg.json the upload succeeds and sends nothing; an empty data dir is an error instead.
TEST_F(Upload, DirectRoadWithoutCallgraphSendsNothing) {
  MakeWorkspace();
  std::filesystem::remove(DataDir() + "/cg.json");
  env.Set("KORVANE_INFRA", "VM");
  zorv::testing::FakeHttpServer server;
  testing::CapturedOutput cap;
  auto r = UploadCallgraph(base::Context::Background(), Client(server), DataDir(), {}, 0, bounds);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(server.requests().empty());

  r = UploadCallgraph(base::Context::Background(), Client(server), "", {}, 0, bounds);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to parse callgraph files: dataDir not present in request");
}

// Every request field is taken from the environment, the fixture's data dir and the time argument,
// and the HTTP server must stay untouched. The matrix axis JSON is flattened to "os=linux" and
// joined with the CG version in the execution context.
TEST_F(Upload, ProxyRoadHandsOverTheFilesAndContext) {
  MakeWorkspace();
  SetStepVariables();
  env.Set("KORVANE_INFRA", "vm");  // only "VM" takes the direct road
  env.Set("QUAZO_COMMIT_SHA", "abc");
  env.Set("QUAZO_SOURCE_BRANCH", "feat");
  env.Set("QUAZO_TARGET_BRANCH", "main");
  env.Set("QVD_FAILED_TESTS_FILE_PATH", "/tmp/failed_tests");
  env.Set("KORVANE_QVD_CG_VERSION", "v2");
  env.Set("KORVANE_MATRIX_AXIS", R"({"os":"linux"})");
  zorv::testing::FakeGrpcServer proxy;
  cienginepb::UploadCgResponse answer;
  answer.set_cg_msg("stored");
  proxy.Enqueue("UploadCgV2WithFile", zorv::testing::ScriptedReply::With(answer));
  UseProxy(proxy);
  zorv::testing::FakeHttpServer server;

  testing::CapturedOutput cap;
  auto r = UploadCallgraph(base::Context::Background(), Client(server), DataDir(), {}, 99, bounds);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(server.requests().empty());

  const auto calls = proxy.calls("UploadCgV2WithFile");
  ASSERT_EQ(calls.size(), 1u);
  const auto req = calls[0].Request<cienginepb::UploadCgWithFileRequest>();
  EXPECT_EQ(req.step_id(), "step");
  EXPECT_EQ(req.repo(), "https://git.example/r.git");
  EXPECT_EQ(req.sha(), "abc");
  EXPECT_EQ(req.source(), "feat");
  EXPECT_EQ(req.target(), "main");
  EXPECT_EQ(req.data_dir(), DataDir());
  EXPECT_EQ(req.time_ms(), 99);
  // This road sends no tests file path.
  EXPECT_EQ(req.tests_file_path(), "");
  EXPECT_EQ(req.failed_tests_file_path(), "/tmp/failed_tests");
  EXPECT_EQ(req.execution_context(),
            R"({"KORVANE_MATRIX_AXIS":"os=linux","KORVANE_QVD_CG_VERSION":"v2"})");
  // The checksum CSV is written under the QVD data dir from bounds, and its path is passed along
  // for the proxy to read.
  EXPECT_TRUE(req.checksum_file_path().starts_with(aux.str() + "/qvd_data/checksums_"))
      << req.checksum_file_path();
  const std::string csv = zorv::testing::ReadFile(req.checksum_file_path());
  EXPECT_NE(csv.find("lib.py"), std::string::npos) << csv;

  const std::string out = cap.out();
  EXPECT_NE(out.find("Uploading callgraph to QVD service\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Successfully uploaded callgraph in "), std::string::npos) << out;
}

// With neither context variable set, the execution context is empty text, not "{}".
TEST_F(Upload, ProxyRoadWithoutContextSendsEmptyText) {
  MakeWorkspace();
  SetStepVariables();
  zorv::testing::FakeGrpcServer proxy;
  UseProxy(proxy);
  zorv::testing::FakeHttpServer server;
  testing::CapturedOutput cap;
  ASSERT_TRUE(
      UploadCallgraph(base::Context::Background(), Client(server), DataDir(), {}, 0, bounds));
  const auto calls = proxy.calls("UploadCgV2WithFile");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Request<cienginepb::UploadCgWithFileRequest>().execution_context(), "");
}

// Without the step variables from SetStepVariables the run counts as manual: nothing is contacted
// and the call still succeeds.
TEST_F(Upload, ProxyRoadOutsideAPipelineContactsNobody) {
  MakeWorkspace();
  zorv::testing::FakeGrpcServer proxy;
  UseProxy(proxy);
  zorv::testing::FakeHttpServer server;
  testing::CapturedOutput cap;
  auto r = UploadCallgraph(base::Context::Background(), Client(server), DataDir(), {}, 0, bounds);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(proxy.calls().empty());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_NE(cap.out().find("Skipping call graph collection since it is a manual run\n"),
            std::string::npos)
      << cap.out();
}

// A gRPC status error is wrapped with its code name and description, and no success line is
// printed.
TEST_F(Upload, ProxyRoadReportsAFailedCall) {
  MakeWorkspace();
  SetStepVariables();
  zorv::testing::FakeGrpcServer proxy;
  proxy.Enqueue("UploadCgV2WithFile",
                zorv::testing::ScriptedReply::Status(::grpc::StatusCode::INVALID_ARGUMENT, "bad"));
  UseProxy(proxy);
  zorv::testing::FakeHttpServer server;
  testing::CapturedOutput cap;
  auto r = UploadCallgraph(base::Context::Background(), Client(server), DataDir(), {}, 0, bounds);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to upload callgraph to QVD server: rpc error: code = InvalidArgument desc = "
            "bad");
  EXPECT_EQ(cap.out().find("Successfully uploaded"), std::string::npos);
}

// Without MakeWorkspace there is no repository, so the checksums fail first and the proxy is never
// called.
TEST_F(Upload, ProxyRoadFailsOutsideAGitWorkspace) {
  SetStepVariables();
  zorv::testing::FakeGrpcServer proxy;
  UseProxy(proxy);
  zorv::testing::FakeHttpServer server;
  testing::CapturedOutput cap;
  auto r = UploadCallgraph(base::Context::Background(), Client(server), DataDir(), {}, 0, bounds);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to get git file checksums: "))
      << r.error().message();
  EXPECT_TRUE(proxy.calls().empty());
}

}  // namespace
}  // namespace zorv::agents::callgraph
