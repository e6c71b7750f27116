// The service coordinator against a real test-selection service stand-in on loopback (the direct
// road) and a real proxy stand-in (the proxy road), with an agent's requests on real connections.
#include "pkg/ymr/coordinator/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/b64.h"
#include "base/env.h"
#include "fakes/grpc_server.h"
#include "fakes/http_server.h"
#include "pkg/agents/checksums.h"
#include "pkg/agents/parallelism.h"
#include "pkg/log/log.h"
#include "pkg/util/grpc/client/client.h"
#include "pkg/util/grpc/proto/qvd_service_proxy.pb.h"
#include "pkg/util/httputil/httputil.h"
#include "pkg/ymr/coordinator/harness.h"
#include "support/git_repo.h"
#include "support/log_capture.h"
#include "support/raw_conn.h"
#include "support/scoped_cwd.h"
#include "support/scoped_env.h"
#include "support/testing.h"

namespace zorv::ymr::coordinator {
namespace {

using zorv::testing::FakeGrpcServer;
using zorv::testing::FakeHttpServer;
using zorv::testing::ScriptedReply;
using zorv::testing::ScriptedResponse;
using zorv::testing::TempDir;

// The query every forwarded request carries for the ids the fixture sets.
constexpr std::string_view kQuery =
    "accountId=acc&buildId=b%2F1&executionId=ex&orgId=org&pipelineId=pipe&projectId=proj+x&"
    "stageId=st&stepId=step";

// The eight run-id variables, in the order the missing-variable message lists them before the two
// service variables; the construction test empties each one to check that all eight are named
// together.
constexpr std::string_view kIds[] = {
    "KORVANE_ACCOUNT_ID", "KORVANE_ORG_ID",       "KORVANE_PROJECT_ID",  "KORVANE_BUILD_ID",
    "KORVANE_STAGE_ID",   "KORVANE_EXECUTION_ID", "KORVANE_PIPELINE_ID", "KORVANE_STEP_ID"};

// Standard output and error at debug level while alive.
using Capture = zorv::testing::LogCapture;

// Builds the proxy's Forward reply, which carries the service's HTTP status and body; enqueued on
// the gRPC server, it decides what one forwarded request gets back. It is distinct from
// zorv::testing::Answer, which scripts the HTTP server on the direct road.
cienginepb::ForwardResponse Answer(int status, const std::string& body) {
  cienginepb::ForwardResponse r;
  r.set_status_code(status);
  r.set_body(body);
  return r;
}

// Each test gets its own environment, temporary root, gRPC proxy server and error queue, and
// starts its coordinators against them; a test that takes the direct road also starts an HTTP
// server of its own and points the environment at it through Direct.
class ServiceTest : public ::testing::Test {
 protected:
  // The id values feed the query of every forwarded request: "proj x" arrives as "proj+x" and
  // "b/1" as "b%2F1" in kQuery, so both space and slash encoding are checked on each call.
  ServiceTest() {
    env.Set("KORVANE_ACCOUNT_ID", "acc");
    env.Set("KORVANE_ORG_ID", "org");
    env.Set("KORVANE_PROJECT_ID", "proj x");
    env.Set("KORVANE_BUILD_ID", "b/1");
    env.Set("KORVANE_STAGE_ID", "st");
    env.Set("KORVANE_EXECUTION_ID", "ex");
    env.Set("KORVANE_PIPELINE_ID", "pipe");
    env.Set("KORVANE_STEP_ID", "step");
    // These are cleared so that the runner's own environment cannot choose the road, turn on the
    // call-graph switch, give a parent id, or already hold the selected count that a collect-only
    // test later expects to find set.
    for (const char* name :
         {"KORVANE_INFRA", "KORVANE_QVD_SERVICE_ENDPOINT", "KORVANE_QVD_SERVICE_TOKEN",
          "CI_QVD_V2_ENHANCED_FF", "KORVANE_ADDITIONAL_CERTS_DIR", "KORVANE_PARENT_UNIQUE_ID",
          "CI_REPO_LINK", "CI_COMMIT_SHA", "QVD_OUTPUT_PATH", "KORVANE_QVD_TESTS_SELECTED"}) {
      env.Unset(name);
    }
  }

  // The direct road to `service` with the token "secret".
  void Direct(const FakeHttpServer& service, const std::string& token = "secret") {
    // Only the exact value "VM" takes the direct HTTP road; the construction cases show that "vm",
    // "K8S" and an empty value go through the proxy and do not need the service variables.
    env.Set("KORVANE_INFRA", "VM");
    env.Set("KORVANE_QVD_SERVICE_ENDPOINT", service.url());
    // The variable holds base64; the coordinator decodes it and sends the decoded text in
    // X-Korvane-Token, which is why the requests' header is checked against the plain token.
    env.Set("KORVANE_QVD_SERVICE_TOKEN", base::EncodeStdBase64(token));
  }

  // The root lies in the temporary directory, so the environment file and .korvane ignore files
  // land there. With one attempt, a scripted gRPC failure is the answer at once, and each agent
  // request costs exactly one Forward call, which the batch test counts.
  ServiceOptions Options() const {
    ServiceOptions o;
    o.root = dir.str();
    o.proxy.port = proxy.port();
    o.proxy.retry.max_attempts = 1;
    return o;
  }

  // A running coordinator of "pytest -x".
  std::unique_ptr<QVDCoordinator> Start(std::optional<hashing::SymbolHashMap> hashes = {},
                                        const std::string& skip_file = "",
                                        ServiceOptions options = {}) {
    // A default-constructed ServiceOptions has root ".", which marks that the caller passed no
    // options, so the fixture's own are used; a caller's options with another root are kept as
    // given.
    if (options.root == ".") options = Options();
    // The data directory is dir/data, the directory a proxy-road Finish later names as data_dir in
    // its call-graph upload.
    auto made = NewQVDCoordinator({"pytest", "-x"}, std::move(hashes), dir.str() + "/data",
                                  skip_file, options);
    EXPECT_TRUE(made) << made.error().message();
    // On a failed construction the error is already recorded and callers get null.
    if (!made) return nullptr;
    (*made)->Run(base::Context::Background(), errors);
    EXPECT_NE((*made)->GetPort(), 0);
    return std::move(*made);
  }

  // A running coordinator whose Finish uploads one report of one test case.
  std::unique_ptr<QVDCoordinator> StartWithReport(ServiceOptions options = {}) {
    // One suite holding one test case, so a proxy-road upload carries exactly one test in
    // WriteTests and the direct road's body names the class "pkg.C".
    dir.Write("reports/r.xml",
              R"(<testsuite name="S"><testcase name="t" classname="pkg.C" time="1"/></testsuite>)");
    if (options.root == ".") options = Options();
    // A glob, not a file name; Finish logs this list in brackets before parsing.
    options.report_paths = {dir.str() + "/reports/*.xml"};
    return Start({}, "", std::move(options));
  }

  // Options of a collect-only run, which forwards the collected tests.
  ServiceOptions CollectOnly() const {
    // Collection plus collect-only: collected tests are forwarded to the service, and every batch
    // request is answered with terminate without asking it.
    ServiceOptions o = Options();
    o.do_collection = o.collect_only = true;
    return o;
  }

  // Posts through the harness on a real connection; a transport failure fails the test but returns
  // an empty response with status 0, so the caller's checks still run instead of crashing.
  static base::http::Response Post(const QVDCoordinator& c, const std::string& path,
                                   const std::string& body) {
    auto r = testing::Served::PostTo(c.GetPort(), path, body);
    EXPECT_TRUE(r) << path << ": " << r.error().message();
    return r ? *r : base::http::Response{};
  }

  zorv::testing::ScopedEnv env;
  TempDir dir;
  FakeGrpcServer proxy;
  // Unbounded so no error Run reports is dropped while a test runs.
  ErrorQueue errors{ErrorQueue::kUnbounded};
};

// --- construction ----------------------------------------------------------------------------

TEST_F(ServiceTest, ConstructionNamesEveryMissingVariable) {
  struct Case {
    std::string infra;
    std::vector<std::string> unset;
    std::string want;  // "" for success
  };
  // The eight ids in kIds order, then the endpoint and the token: the message keeps this fixed
  // order rather than the order in which variables were found missing.
  const std::string all_ten =
      "required environment variables not set: [KORVANE_ACCOUNT_ID KORVANE_ORG_ID "
      "KORVANE_PROJECT_ID KORVANE_BUILD_ID KORVANE_STAGE_ID KORVANE_EXECUTION_ID "
      "KORVANE_PIPELINE_ID KORVANE_STEP_ID KORVANE_QVD_SERVICE_ENDPOINT KORVANE_QVD_SERVICE_TOKEN]";
  std::vector<std::string> ids(std::begin(kIds), std::end(kIds));
  // Each case sets the infra value and both service variables, then unsets only its own list, so
  // exactly the listed names are missing. An empty want means construction must succeed.
  const Case cases[] = {
      {"VM",
       {"KORVANE_QVD_SERVICE_ENDPOINT"},
       "required environment variables not set: [KORVANE_QVD_SERVICE_ENDPOINT]"},
      {"VM",
       {"KORVANE_QVD_SERVICE_TOKEN"},
       "required environment variables not set: [KORVANE_QVD_SERVICE_TOKEN]"},
      {"VM", {}, ""},
      // Off the VM road the service variables are not needed.
      {"K8S", {"KORVANE_QVD_SERVICE_ENDPOINT", "KORVANE_QVD_SERVICE_TOKEN"}, ""},
      {"vm", {"KORVANE_QVD_SERVICE_ENDPOINT"}, ""},
      {"", {"KORVANE_STEP_ID"}, "required environment variables not set: [KORVANE_STEP_ID]"},
  };
  for (const Case& c : cases) {
    zorv::testing::ScopedEnv local;
    local.Set("KORVANE_INFRA", c.infra);
    local.Set("KORVANE_QVD_SERVICE_ENDPOINT", "http://127.0.0.1:1");
    local.Set("KORVANE_QVD_SERVICE_TOKEN", "c2VjcmV0");
    for (const auto& name : c.unset) local.Unset(name);
    // Construction alone is checked here: no hashes, no data directory and no skip file are needed
    // for the environment check to pass or fail.
    auto made = NewQVDCoordinator({"x"}, std::nullopt, "", "", Options());
    if (c.want.empty()) {
      EXPECT_TRUE(made) << c.infra << ": " << made.error().message();
    } else {
      ASSERT_FALSE(made) << c.infra;
      EXPECT_EQ(made.error().message(), c.want);
    }
  }
  // An empty value counts as unset; on VM all ten names are listed.
  env.Set("KORVANE_INFRA", "VM");
  for (const auto& name : ids) env.Set(name, "");
  auto made = NewQVDCoordinator({"x"}, std::nullopt, "", "", Options());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), all_ten);
}

TEST_F(ServiceTest, ConstructionFailsOnAnUnreadableIgnoreFile) {
  // A directory stands where the loader expects an ignore file under the root's .korvane, so
  // reading it fails and construction refuses with that error as its cause.
  std::filesystem::create_directories(dir.path() / ".korvane" / "broken.qvd-ignore");
  auto made = NewQVDCoordinator({"x"}, std::nullopt, "", "", Options());
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().message().starts_with("failed to load ignore files: "))
      << made.error().message();
}

// --- collected tests -------------------------------------------------------------------------

TEST_F(ServiceTest, CollectOnlyForwardsTheTestsAndWritesTheEnvironmentFile) {
  FakeHttpServer service;
  Direct(service);
  // The service's one answer selects 3 of 10 tests; the 3 reaches both the environment file and
  // this process's environment.
  service.Enqueue(zorv::testing::Answer(200, R"({"tests_selected":3,"total_tests":10})"));
  auto c =
      Start(hashing::SymbolHashMap{{"a.py:file", "h1"}, {"b<c>.py:file", "h2"}}, "", CollectOnly());

  // A test given as null is forwarded as {}, and prevent_skipping is kept as sent; the runner id
  // is not forwarded, as the expected body shows.
  auto r = Post(*c, "/tests/collected",
                R"({"runner_id":"0","tests":{"t1":{"prevent_skipping":true},"t2":{},"t3":null}})");
  EXPECT_EQ(r.status_code, 200);
  EXPECT_EQ(r.body, "");
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v3/tests/collected?" + std::string(kQuery));
  EXPECT_EQ(requests[0].Header("X-Korvane-Token"), "secret");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body,
            R"({"command_args":["pytest","-x"],"tests":{"t1":{"prevent_skipping":true},"t2":{},)"
            R"("t3":{}},"hashes":{"a.py:file":"h1","b\u003cc\u003e.py:file":"h2"}})");

  // The file lives in the root, holds one export line, and is written with mode 0644 for later
  // steps to source.
  const auto env_file = dir.path() / ".korvane_qvd_env";
  EXPECT_EQ(zorv::testing::ReadFile(env_file), "export KORVANE_QVD_TESTS_SELECTED=3\n");
  struct stat st {};
  ASSERT_EQ(::stat(env_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(base::env::Get("KORVANE_QVD_TESTS_SELECTED"), "3");

  // Collect-only batches end at once, without asking the service.
  for (int i = 0; i < 2; ++i) {
    auto batch = Post(*c, "/tests/new-batch", R"({"runner_id":"0"})");
    EXPECT_EQ(batch.status_code, 200);
    EXPECT_EQ(batch.body, "{\"terminate\":true}\n");
  }
  EXPECT_EQ(service.requests().size(), 1u);
  // Returns at once because the collected tests were accepted; blocking here would hang the test.
  c->WaitUntilAgentConnected("");  // returns: the collected tests were accepted
}

// Equal selected and total counts give FULL_RUN, fewer give OPTIMIZED, and text after the first
// JSON value is ignored. A string, a fraction, an array or an empty body gives FULL_RUN and no
// file, so only an integer is ever written.
TEST_F(ServiceTest, TheSelectionDecidesTheSavingsStateAndOnlyIntegersReachTheFile) {
  struct Case {
    std::string answer;
    std::string state;
    std::optional<std::string> file;  // nothing: no file written
  };
  const Case cases[] = {
      {R"({"tests_selected":10,"total_tests":10})", "FULL_RUN",
       "export KORVANE_QVD_TESTS_SELECTED=10\n"},
      {R"({"tests_selected":3,"total_tests":10} trailing)", "OPTIMIZED",
       "export KORVANE_QVD_TESTS_SELECTED=3\n"},
      // Nothing the service sends as text may reach a file that later steps source.
      {R"({"tests_selected":"3; rm -rf ~","total_tests":10})", "FULL_RUN", std::nullopt},
      {R"({"tests_selected":3.5,"total_tests":10})", "FULL_RUN", std::nullopt},
      {R"([3,10])", "FULL_RUN", std::nullopt},
      {"", "FULL_RUN", std::nullopt},
  };
  for (const Case& c : cases) {
    // A fresh root and proxy per case, so each case's file and recorded calls are its own.
    TempDir root;
    FakeGrpcServer server;
    ServiceOptions o = Options();
    o.root = root.str();
    o.proxy.port = server.port();
    // The proxy road: one Forward answer carrying the case's body, then one WriteSavings reply for
    // the upload below.
    server.Enqueue("Forward", ScriptedReply::With(Answer(200, c.answer)));
    cienginepb::WriteSavingsResponse saved;
    saved.set_savings_msg("ok");
    server.Enqueue("WriteSavings", ScriptedReply::With(saved));
    o.do_collection = o.collect_only = true;
    auto coordinator = Start({}, "", o);
    // The decode failure is logged, and the agent's post is still accepted.
    EXPECT_EQ(Post(*coordinator, "/tests/collected", R"({"tests":{"a":{}}})").status_code, 200)
        << c.answer;
    // The savings state comes from the selection the Forward answer produced: 42 is only the
    // command time and does not affect it.
    coordinator->UploadQVDSavings(base::Context::Background(), 42);
    const auto forwarded = server.calls("Forward");
    ASSERT_EQ(forwarded.size(), 1u);
    // Without hashes, collected tests carry "hashes":null; results without hashes carry {}
    // instead, as ResultsWithoutHashesSendAnEmptyMap checks.
    EXPECT_EQ(forwarded[0].Request<cienginepb::ForwardRequest>().body(),
              R"({"command_args":["pytest","-x"],"tests":{"a":{}},"hashes":null})");
    const auto calls = server.calls("WriteSavings");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Request<cienginepb::WriteSavingsRequest>().qvd_optimization_state(), c.state)
        << c.answer;
    const auto path = root.path() / ".korvane_qvd_env";
    if (c.file) {
      EXPECT_EQ(zorv::testing::ReadFile(path), *c.file) << c.answer;
    } else {
      EXPECT_FALSE(std::filesystem::exists(path)) << c.answer;
    }
  }
}

TEST_F(ServiceTest, CollectedTestsThatTheServiceRefusesAreNotAccepted) {
  // The first Forward answers 404 from the service, the second fails at the gRPC level: the first
  // status passes through with its body, and the gRPC failure becomes 500.
  proxy.Enqueue("Forward", ScriptedReply::With(Answer(404, "no such step")));
  proxy.Enqueue("Forward", ScriptedReply::Status(::grpc::StatusCode::UNAVAILABLE, "down"));
  auto c = Start({}, "", CollectOnly());
  Capture cap;
  auto refused = Post(*c, "/tests/collected", "{}");
  EXPECT_EQ(refused.status_code, 404);
  EXPECT_EQ(refused.body, "QVD service returned error: no such step\n");
  auto failed = Post(*c, "/tests/collected", "{}");
  EXPECT_EQ(failed.status_code, 500);
  EXPECT_EQ(failed.body,
            "Failed to forward to QVD service: failed to forward request via SVH: rpc error: "
            "code = Unavailable desc = down\n");
  EXPECT_NE(cap.err().find("QVD service returned error: no such step"), std::string::npos);
  EXPECT_NE(cap.err().find("Error posting collected tests: failed to forward request via SVH"),
            std::string::npos);
  // Neither refused post wrote a selection, so no environment file exists.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".korvane_qvd_env"));
}

TEST_F(ServiceTest, TheSkipFileDecidesWithoutCollection) {
  struct Case {
    std::optional<std::string> content;  // nothing: no file at that path
    std::string state;
  };
  // After trimming, lines equal to KORVANE_QVD_NON_CODE_CHAIN_PATH and blank lines select nothing,
  // and any other line means OPTIMIZED; CRLF endings are handled. An empty or missing file, or a
  // 70000-byte line, gives FULL_RUN.
  const Case cases[] = {
      {"KORVANE_QVD_NON_CODE_CHAIN_PATH\n\n  \n KORVANE_QVD_NON_CODE_CHAIN_PATH \n", "FULL_RUN"},
      {"\n   test_a  \n", "OPTIMIZED"},
      {"KORVANE_QVD_NON_CODE_CHAIN_PATH\r\npkg.Test\r\n", "OPTIMIZED"},
      {"", "FULL_RUN"},
      {std::nullopt, "FULL_RUN"},
      // A line beyond the scanner's limit is a read error: no selection.
      {std::string(70000, 'x') + "\n", "FULL_RUN"},
  };
  for (const Case& c : cases) {
    TempDir d;
    const std::string skip = (d.path() / "skip.txt").string();
    if (c.content) d.Write("skip.txt", *c.content);
    // Replies go on the shared proxy, whose calls accumulate across cases, so this case's savings
    // call is the last one recorded.
    proxy.Enqueue("WriteSavings", ScriptedReply::With(cienginepb::WriteSavingsResponse()));
    auto coordinator = Start({}, skip);
    // Without the collection options these collected tests are accepted and not forwarded, which
    // the final check on Forward calls confirms.
    EXPECT_EQ(Post(*coordinator, "/tests/collected", R"({"tests":{"a":{},"b":{}}})").status_code,
              200);
    coordinator->UploadQVDSavings(base::Context::Background(), 1);
    const auto calls = proxy.calls("WriteSavings");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().Request<cienginepb::WriteSavingsRequest>().qvd_optimization_state(),
              c.state)
        << (c.content ? c.content->substr(0, 40) : "<none>");
  }
  EXPECT_TRUE(proxy.calls("Forward").empty());
}

// --- batches ---------------------------------------------------------------------------------

TEST_F(ServiceTest, BatchesAreRelayedAndTheServicesFailuresMapped) {
  struct Case {
    ScriptedReply reply;
    int status;
    std::string body;
  };
  // Returned when the service answers 200 with no test ids and without terminate set, including an
  // empty object.
  const std::string invalid = "Invalid QVD response, no tests but terminate was set to false\n";
  // Extra fields are dropped and test ids relayed; empty ids with terminate become a terminate
  // answer. Statuses 0, 1000 and -1 become 502, while 999, 429 and 503 pass through, and a gRPC
  // failure is 500 with its code and text.
  const Case cases[] = {
      {ScriptedReply::With(Answer(200, R"({"test_ids":["a","b"],"extra":1})")), 200,
       "{\"test_ids\":[\"a\",\"b\"]}\n"},
      {ScriptedReply::With(Answer(200, R"({"test_ids":[],"terminate":true})")), 200,
       "{\"terminate\":true}\n"},
      {ScriptedReply::With(Answer(200, R"({"test_ids":[],"terminate":false})")), 500, invalid},
      {ScriptedReply::With(Answer(200, "{}")), 500, invalid},
      {ScriptedReply::With(Answer(200, R"({"test_ids":"a"})")), 500,
       "Failed to decode QVD service response: json: cannot unmarshal string into Go value of "
       "type []string\n"},
      {ScriptedReply::With(Answer(200, "")), 500, "Failed to decode QVD service response: EOF\n"},
      {ScriptedReply::With(Answer(429, "slow down")), 429,
       "QVD service returned error: slow down\n"},
      {ScriptedReply::With(Answer(503, "busy")), 503, "QVD service returned error: busy\n"},
      // Statuses no HTTP answer can carry are the proxy's failure to reach the service.
      {ScriptedReply::With(Answer(0, "")), 502, "QVD service returned error: \n"},
      {ScriptedReply::With(Answer(1000, "odd")), 502, "QVD service returned error: odd\n"},
      {ScriptedReply::With(Answer(-1, "odd")), 502, "QVD service returned error: odd\n"},
      {ScriptedReply::With(Answer(999, "odd")), 999, "QVD service returned error: odd\n"},
      {ScriptedReply::Status(::grpc::StatusCode::INTERNAL, "boom"), 500,
       "Failed to forward to QVD service: failed to forward request via SVH: rpc error: code = "
       "Internal desc = boom\n"},
  };
  // Default options take the proxy road, so every case below is one Forward call.
  auto c = Start();
  for (const Case& k : cases) {
    proxy.Enqueue("Forward", k.reply);
    auto r = Post(*c, "/tests/new-batch", R"({"runner_id":"x"})");
    EXPECT_EQ(r.status_code, k.status) << k.body;
    EXPECT_EQ(r.body, k.body);
  }
  const auto calls = proxy.calls("Forward");
  // One call per case proves nothing was retried, given max_attempts of 1.
  ASSERT_EQ(calls.size(), std::size(cases));
  const auto forward = calls[0].Request<cienginepb::ForwardRequest>();
  EXPECT_EQ(forward.method(), "POST");
  EXPECT_EQ(forward.path(), "/v3/tests/new-batch?" + std::string(kQuery));
  // The agent's body {"runner_id":"x"} is forwarded as {}: the runner id never reaches the
  // service.
  EXPECT_EQ(forward.body(), "{}");
}

TEST_F(ServiceTest, AHungProxyEndsAtTheForwardDeadline) {
  ScriptedReply slow = ScriptedReply::With(Answer(200, R"({"terminate":true})"));
  // The reply would come after 30 seconds, but the forward deadline of 300 ms ends the call first,
  // so the agent gets 500 with DeadlineExceeded.
  slow.delay = std::chrono::seconds(30);
  proxy.Enqueue("Forward", slow);
  ServiceOptions o = Options();
  o.forward_timeout = std::chrono::milliseconds(300);
  auto c = Start({}, "", o);
  auto r = Post(*c, "/tests/new-batch", "{}");
  EXPECT_EQ(r.status_code, 500);
  EXPECT_TRUE(
      r.body.starts_with("Failed to forward to QVD service: failed to forward request via "
                         "SVH: rpc error: code = DeadlineExceeded"))
      << r.body;
}

TEST_F(ServiceTest, TheDirectRoadRetriesBusyAnswers) {
  ServiceOptions fast = Options();
  // The retry wait is called with an attempt number; returning zero makes the retries run without
  // pause.
  fast.durable.wait = [](int) { return std::chrono::nanoseconds(0); };
  FakeHttpServer service;
  Direct(service);
  auto c = Start({}, "", fast);

  // 503 and 502 are retried: the third request's 200 is what the agent receives, after three
  // requests in all.
  service.Enqueue(zorv::testing::Answer(503, "busy"));
  service.Enqueue(zorv::testing::Answer(502, "bad"));
  service.Enqueue(zorv::testing::Answer(200, R"({"test_ids":["t"]})"));
  auto r = Post(*c, "/tests/new-batch", "{}");
  EXPECT_EQ(r.status_code, 200);
  EXPECT_EQ(r.body, "{\"test_ids\":[\"t\"]}\n");
  EXPECT_EQ(service.requests().size(), 3u);

  service.ClearRequests();
  // Four 503s exhaust the attempts: four requests, and the error quotes the last body with its
  // surrounding spaces and line break trimmed.
  for (int i = 0; i < 4; ++i) service.Enqueue(zorv::testing::Answer(503, " busy \n"));
  r = Post(*c, "/tests/new-batch", "{}");
  EXPECT_EQ(r.status_code, 500);
  EXPECT_EQ(r.body,
            "Failed to forward to QVD service: failed to make request to QVD service: all retries "
            "failed, last error: status 503: busy\n");
  EXPECT_EQ(service.requests().size(), 4u);

  // Other statuses are the service's answer.
  service.Enqueue(zorv::testing::Answer(409, "conflict"));
  r = Post(*c, "/tests/new-batch", "{}");
  EXPECT_EQ(r.status_code, 409);
  EXPECT_EQ(r.body, "QVD service returned error: conflict\n");
}

TEST_F(ServiceTest, TheDirectRoadBuildsTheURLAndTheToken) {
  struct Case {
    std::string base_suffix;  // after the fake's URL
    std::string token;        // as the variable holds it
    std::string header;       // X-Korvane-Token as sent
    std::string path;         // the request's path at the service
  };
  // A trailing slash on the endpoint is kept, giving "//v3". A base path is kept while its own
  // query is dropped for the id query. Line breaks in the token are skipped, and an all-break
  // token sends an empty header.
  const Case cases[] = {
      {"", base::EncodeStdBase64("secret"), "secret", "/v3/tests/new-batch"},
      {"/", base::EncodeStdBase64("secret"), "secret", "//v3/tests/new-batch"},
      {"/api?old=1", base::EncodeStdBase64("pat.abc.def"), "pat.abc.def",
       "/api/v3/tests/new-batch"},
      // Line breaks are skipped, so this token decodes to nothing; the header still goes.
      {"", "\n", "", "/v3/tests/new-batch"},
      {"", "c2Vj\ncmV0", "secret", "/v3/tests/new-batch"},
  };
  for (const Case& k : cases) {
    FakeHttpServer service;
    // Every request gets the same terminate answer, so the agent always sees 200.
    service.SetDefault(zorv::testing::Answer(200, R"({"terminate":true})"));
    Direct(service);
    // Replaces the endpoint Direct set, adding the case's suffix.
    env.Set("KORVANE_QVD_SERVICE_ENDPOINT", service.url() + k.base_suffix);
    env.Set("KORVANE_QVD_SERVICE_TOKEN", k.token);
    auto c = Start();
    auto r = Post(*c, "/tests/new-batch", "{}");
    EXPECT_EQ(r.status_code, 200) << r.body;
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u) << k.base_suffix;
    EXPECT_EQ(requests[0].target, k.path + "?" + std::string(kQuery));
    EXPECT_EQ(requests[0].Header("X-Korvane-Token"), k.header);
    EXPECT_EQ(requests[0].Header("X-Api-Key"), std::nullopt);
  }
}

TEST_F(ServiceTest, AnInvalidTokenFailsEveryDirectRequest) {
  FakeHttpServer service;
  Direct(service);
  // Not valid base64: every direct request fails with 500 before anything is sent, on batches and
  // results alike.
  env.Set("KORVANE_QVD_SERVICE_TOKEN", "not base64!");
  auto c = Start();
  for (const char* path : {"/tests/new-batch", "/tests/results"}) {
    auto r = Post(*c, path, "{}");
    EXPECT_EQ(r.status_code, 500);
    EXPECT_EQ(r.body,
              "Failed to forward to QVD service: invalid KORVANE_QVD_SERVICE_TOKEN, should be "
              "base64 encoded\n");
  }
  EXPECT_TRUE(service.requests().empty());
}

// --- results ---------------------------------------------------------------------------------

TEST_F(ServiceTest, ResultsCarryTheHashesLeftByTheBaseAndTheRequestsRules) {
  FakeHttpServer service;
  Direct(service);
  dir.Write(".korvane/base.qvd-ignore", "vendor/**\n");
  auto c = Start(hashing::SymbolHashMap{
      {"a.py:file", "h1"}, {"gen/y.py:file", "h3"}, {"vendor/x.py:file", "h2"}});
  const std::string tests = R"("tests":{"t1":{"status":"passed","duration_ns":3000000000}})";
  const std::string args = R"({"command_args":["pytest","-x"],)";

  struct Case {
    std::string patterns;
    std::string hashes;
  };
  const Case cases[] = {
      {R"(["gen/**"])", R"({"a.py:file":"h1"})"},
      {"[]", R"({"a.py:file":"h1","gen/y.py:file":"h3"})"},
      {R"(["gen/**"])", R"({"a.py:file":"h1"})"},  // the same list again, from the cache
      {R"(["*.py","!vendor/**"])", R"({"vendor/x.py:file":"h2"})"},
  };
  for (const Case& k : cases) {
    service.ClearRequests();
    // Runner id, ignore patterns and coverage are not forwarded; the body holds only the command,
    // the tests and the filtered hashes.
    auto r = Post(*c, "/tests/results",
                  R"({"runner_id":"0",)" + tests + R"(,"ignore_patterns":)" + k.patterns +
                      R"(,"coverage":{"files":{"a.py":{"line_numbers":[1]}}}})");
    EXPECT_EQ(r.status_code, 200);
    EXPECT_EQ(r.body, "");
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v3/tests/results?" + std::string(kQuery));
    EXPECT_EQ(requests[0].body, args + tests + R"(,"hashes":)" + k.hashes + "}") << k.patterns;
  }

  // A service error on results passes its status and body through, as it does on batches.
  service.Enqueue(zorv::testing::Answer(400, "bad results"));
  auto r = Post(*c, "/tests/results", "{}");
  EXPECT_EQ(r.status_code, 400);
  EXPECT_EQ(r.body, "QVD service returned error: bad results\n");
}

// The service coordinator shares the checks of the local one: a browser's request from another
// site, or from a page that is no origin at all, is refused on either address before anything
// is forwarded; its own origin's request goes through.
TEST_F(ServiceTest, ARequestOfAnotherSiteIsRefusedBeforeItIsForwarded) {
  FakeHttpServer service;
  Direct(service);
  auto c = Start();
  const std::string port = std::to_string(c->GetPort());
  const std::string body = R"({"tests":{"planted":{"status":"passed"}}})";
  // A fresh connection per request; the status line is returned, or "no connection" when the
  // address family cannot connect.
  auto post = [&](int family, const std::string& header) {
    zorv::testing::RawConn conn(family, c->GetPort());
    if (!conn.connected()) return std::string("no connection");
    conn.Send("POST /tests/results HTTP/1.1\r\nHost: localhost:" + port + "\r\n" + header +
              "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body);
    const std::string answer = conn.ReadAnswer();
    return answer.substr(0, answer.find("\r\n"));
  };
  std::vector<int> families = {AF_INET};
  // IPv6 is tried only where a loopback connection succeeds.
  if (zorv::testing::RawConn(AF_INET6, c->GetPort()).connected()) families.push_back(AF_INET6);
  for (int family : families) {
    // Two foreign origins and two cross-site fetch values, each refused with 403 on every
    // reachable family.
    for (const std::string header : {"Origin: http://evil.example", "Origin: null",
                                     "Sec-Fetch-Site: cross-site", "Sec-Fetch-Site: same-site"}) {
      EXPECT_EQ(post(family, header), "HTTP/1.1 403 Forbidden") << header << " " << family;
    }
  }
  // None of the refused requests reached the service.
  EXPECT_TRUE(service.requests().empty());
  // Posted on the last family with the origin [::1] and this port; it succeeds even when that
  // family is IPv4, since the check is on the origin's loopback name and port.
  EXPECT_EQ(post(families.back(), "Origin: http://[::1]:" + port), "HTTP/1.1 200 OK");
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v3/tests/results");
}

// Results without hashes are forwarded with an empty map rather than null.
TEST_F(ServiceTest, ResultsWithoutHashesSendAnEmptyMap) {
  proxy.Enqueue("Forward", ScriptedReply::With(Answer(200, "")));
  auto c = Start();
  EXPECT_EQ(Post(*c, "/tests/results", R"({"tests":{}})").status_code, 200);
  const auto calls = proxy.calls("Forward");
  ASSERT_EQ(calls.size(), 1u);
  const auto forward = calls[0].Request<cienginepb::ForwardRequest>();
  EXPECT_EQ(forward.path(), "/v3/tests/results?" + std::string(kQuery));
  EXPECT_EQ(forward.body(), R"({"command_args":["pytest","-x"],"tests":{},"hashes":{}})");
}

// --- savings and the run's end ---------------------------------------------------------------

TEST_F(ServiceTest, SavingsGoToTheServiceOnTheDirectRoad) {
  FakeHttpServer service;
  Direct(service);
  // A skip file with one test line and no collected tests: the state is OPTIMIZED when the savings
  // are uploaded.
  dir.Write("skip.txt", "pkg.TestA\n");
  auto c = Start({}, (dir.path() / "skip.txt").string());
  Capture cap;
  // The agent never posted its tests: the skip file decides at the end.
  c->UploadQVDSavings(base::Context::Background(), 1234);
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/savings");
  // The query ends with the feature's name, the state, the time and an empty parent id, the
  // variable being unset by the fixture.
  EXPECT_TRUE(requests[0].query.ends_with(
      "&featureName=test_quillance&featureState=OPTIMIZED&timeMs=1234&parentUniqueId="))
      << requests[0].query;
  // The body is the metrics document with empty sections and zero layer counts.
  EXPECT_EQ(requests[0].body,
            "{\"gradle_metrics\":{\"profiles\":null},\"maven_metrics\":{\"cacheReport\":null},"
            "\"dlc_metrics\":{\"total_layers\":0,\"done\":0,\"cached\":0,\"error\":0,"
            "\"canceled\":0,\"layers\":null}}\n");
  const std::string out = cap.out();
  EXPECT_NE(out.find("QVD savings: skip file selection detected\n"), std::string::npos);
  EXPECT_NE(out.find("QVD savings: state=OPTIMIZED, cmdTimeTakenMs=1234\n"), std::string::npos);
  EXPECT_NE(out.find("QVD savings: uploading via HTTP (VM mode)\n"), std::string::npos);
  EXPECT_NE(out.find("QVD savings: HTTP WriteSavings succeeded in "), std::string::npos);
}

TEST_F(ServiceTest, SavingsGoThroughTheProxyOffTheDirectRoad) {
  cienginepb::WriteSavingsResponse saved;
  saved.set_savings_msg("saved 3m");
  // The first upload succeeds with this message; the second fails at the gRPC level and is only
  // logged.
  proxy.Enqueue("WriteSavings", ScriptedReply::With(saved));
  proxy.Enqueue("WriteSavings", ScriptedReply::Status(::grpc::StatusCode::INTERNAL, "no"));
  const std::string missing = (dir.path() / "absent.txt").string();
  // The skip file is absent, so reading it fails, the error is logged, and the state is FULL_RUN.
  auto c = Start({}, missing);
  Capture cap;
  c->UploadQVDSavings(base::Context::Background(), 77);
  c->UploadQVDSavings(base::Context::Background(), 78);
  const auto calls = proxy.calls("WriteSavings");
  ASSERT_EQ(calls.size(), 2u);
  const auto req = calls[0].Request<cienginepb::WriteSavingsRequest>();
  EXPECT_EQ(req.step_id(), "step");
  EXPECT_EQ(req.cmd_time_taken_ms(), 77);
  EXPECT_EQ(req.qvd_optimization_state(), "FULL_RUN");
  // Only the QVD state and time are filled; the other optimization fields stay empty.
  EXPECT_EQ(req.dlc_optimization_state(), "");
  EXPECT_EQ(req.gradle_metrics(), "");
  EXPECT_NE(cap.out().find("QVD savings: uploading via gRPC (K8s mode)\n"), std::string::npos);
  EXPECT_NE(cap.out().find(", response: saved 3m\n"), std::string::npos);
  EXPECT_NE(cap.err().find("QVD savings: failed to read skip file \"" + missing + "\": open " +
                           missing + ": no such file or directory\n"),
            std::string::npos)
      << cap.err();
  EXPECT_NE(cap.err().find("QVD savings: gRPC WriteSavings failed: rpc error: code = Internal "
                           "desc = no\n"),
            std::string::npos)
      << cap.err();
}

TEST_F(ServiceTest, FinishUploadsTheReportsAndTheCallGraph) {
  FakeHttpServer service;
  Direct(service);
  // The switch turns on the call-graph upload alongside the reports.
  env.Set("CI_QVD_V2_ENHANCED_FF", "true");
  auto c = StartWithReport();
  Capture cap;
  c->Finish(base::Context::Background());
  const auto requests = service.requests();
  // Only the report upload is a request: with no call-graph files in the data directory the upload
  // has nothing to send and still reports success.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/reports/write");
  EXPECT_NE(requests[0].body.find("pkg.C"), std::string::npos);
  const std::string out = cap.out();
  EXPECT_NE(out.find("Parsing and uploading JUnit reports from: [" + dir.str() + "/reports/*.xml]"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Successfully uploaded JUnit reports\n"), std::string::npos) << out;
  // No call-graph files in the data directory: nothing to send, which is success.
  EXPECT_NE(out.find("Successfully uploaded callgraph\n"), std::string::npos) << out;
}

TEST_F(ServiceTest, FinishUploadsThroughTheProxyOffTheDirectRoad) {
  zorv::testing::GitRepo work;
  work.Write("lib.py", "X = 1\n");
  work.Write("tests/a_test.py", "def test_a(): pass\n");
  work.CommitAll();
  const std::string data_dir = dir.str() + "/data";
  // One call-graph record linking a test file to a source file, in the data directory the proxy
  // upload later names.
  dir.Write("data/cg.json", R"({"test":{"id":1,"file":"tests/a_test.py","class":"a_test.py"},)"
                            R"("source":{"id":10,"file":"lib.py"}})"
                            "\n");
  env.Set("CI_QVD_V2_ENHANCED_FF", "true");
  env.Set("CI_REPO_LINK", "https://git.example/r");
  ServiceOptions to_fake = Options();
  // The checksum directory is set inside the temporary root.
  to_fake.checksum_dir = dir.str() + "/qvd_data";
  {
    // Finish runs with the committed repository as its working directory, the repository the
    // call-graph record's files belong to.
    zorv::testing::ScopedCwd cwd(work.root());
    auto c = StartWithReport(to_fake);
    Capture cap;
    c->Finish(base::Context::Background());
    EXPECT_NE(cap.out().find("Successfully uploaded JUnit reports\n"), std::string::npos)
        << cap.out() << cap.err();
    EXPECT_NE(cap.out().find("Successfully uploaded callgraph\n"), std::string::npos)
        << cap.out() << cap.err();
  }

  // One WriteTests call carrying a single request with the report's one test.
  const auto tests = proxy.calls("WriteTests");
  ASSERT_EQ(tests.size(), 1u);
  ASSERT_EQ(tests[0].requests.size(), 1u);
  EXPECT_EQ(tests[0].Request<cienginepb::WriteTestsRequest>().tests_size(), 1);
  const auto cg = proxy.calls("UploadCgV2WithFile");
  ASSERT_EQ(cg.size(), 1u);
  // The upload names the data directory, the step id and the repository link from CI_REPO_LINK;
  // the time is 0.
  const auto upload = cg[0].Request<cienginepb::UploadCgWithFileRequest>();
  EXPECT_EQ(upload.data_dir(), data_dir);
  EXPECT_EQ(upload.step_id(), "step");
  EXPECT_EQ(upload.repo(), "https://git.example/r");
  EXPECT_EQ(upload.time_ms(), 0);
}

TEST_F(ServiceTest, FinishOnlyLogsWhatFails) {
  FakeHttpServer service;
  Direct(service);
  // Every direct request is refused with 400, so the report upload fails and is only logged;
  // Finish itself does not fail.
  service.SetDefault(zorv::testing::Answer(400, "refused"));
  auto c = StartWithReport();
  Capture cap;
  c->Finish(base::Context::Background());
  EXPECT_NE(cap.err().find("Failed to parse and upload JUnit reports: "), std::string::npos)
      << cap.err();
  // Without the switch there is no call-graph upload at all.
  EXPECT_EQ(cap.out().find("callgraph"), std::string::npos) << cap.out();

  service.ClearRequests();
  // A coordinator with no report paths sends nothing at all on Finish.
  Start()->Finish(base::Context::Background());
  EXPECT_TRUE(service.requests().empty());
}

// The run's end is bounded by the context it is given: one that has ended sends nothing.
TEST_F(ServiceTest, FinishStopsWithItsContext) {
  FakeHttpServer service;
  Direct(service);
  auto c = StartWithReport();
  // Cancelled before Finish starts, so the report upload fails with "context canceled" and no
  // request is made.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  Capture cap;
  c->Finish(ctx);
  EXPECT_NE(cap.err().find("Failed to parse and upload JUnit reports: "), std::string::npos)
      << cap.err();
  EXPECT_NE(cap.err().find("context canceled"), std::string::npos) << cap.err();
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(ServiceTest, AWaitForTheAgentEndsWhenItsTestsArrive) {
  // Every Forward answers 200 with an empty body, whichever requests are forwarded.
  proxy.SetDefault("Forward", ScriptedReply::With(Answer(200, "")));
  auto c = Start();
  std::atomic<bool> connected = false;
  // The wait returns only once collected tests are accepted; the flag shows it ended after the
  // post below and not before.
  std::thread waiter([&] {
    c->WaitUntilAgentConnected("");
    connected = true;
  });
  EXPECT_EQ(Post(*c, "/tests/collected", "{}").status_code, 200);
  waiter.join();
  EXPECT_TRUE(connected);

  // A server that stops ends a wait that nothing else would.
  auto other = Start();
  // Nothing is ever posted to this coordinator, so only Stop can end the wait; without that, join
  // would hang.
  std::thread stopped([&] { other->WaitUntilAgentConnected(""); });
  other->Stop();
  stopped.join();
}

// Collected tests wait for the service one request at a time; the end of the run (the savings
// record, then the server's stop) must not wait behind one the service never answers.
TEST_F(ServiceTest, TheRunsEndDoesNotWaitBehindAHungCollectedRequest) {
  // The selection would come after 90 seconds, so during the test the collected request is never
  // answered.
  ScriptedReply hung = ScriptedReply::With(Answer(200, R"({"tests_selected":1,"total_tests":2})"));
  hung.delay = std::chrono::seconds(90);
  proxy.Enqueue("Forward", hung);
  auto c = Start({}, "", CollectOnly());
  std::thread agent(
      [&] { (void)testing::Served::PostTo(c->GetPort(), "/tests/collected", R"({"tests":{}})"); });
  while (proxy.calls("Forward").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  const auto start = std::chrono::steady_clock::now();
  // The savings upload and then the stop must both finish well inside the hung call's delay; 45
  // seconds is half of it.
  c->UploadQVDSavings(base::Context::Background(), 5);
  c->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(45));
  // The agent's post ends once the coordinator has stopped; its result is not checked.
  agent.join();
  ASSERT_EQ(proxy.calls("WriteSavings").size(), 1u);
  // No selection ever arrived, so the state recorded is FULL_RUN.
  EXPECT_EQ(proxy.calls("WriteSavings")[0]
                .Request<cienginepb::WriteSavingsRequest>()
                .qvd_optimization_state(),
            "FULL_RUN");
}

}  // namespace
}  // namespace zorv::ymr::coordinator
