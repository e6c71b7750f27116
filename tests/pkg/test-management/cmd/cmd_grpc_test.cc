// The test-management commands on the proxy road: the built binary reaches the step runner's
// proxy only at its fixed port, so these runs hold the port's lock.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/b64.h"
#include "fakes/grpc_server.h"
#include "pkg/util/grpc/proto/qvd_service_proxy.pb.h"
#include "support/testing.h"

namespace zorv::test_management::cmd {
namespace {

namespace pb = ::io::korvane::product::ci::engine::proto;
using testing::FakeGrpcServer;
using testing::RunZorv;
using testing::ScriptedReply;
using testing::TempDir;

// Wraps a status code and a body in the ForwardResponse that the proxy gives for one forwarded
// HTTP request. The tests queue these in the order the calls are expected.
ScriptedReply Answer(int status, std::string body) {
  pb::ForwardResponse r;
  r.set_status_code(status);
  r.set_body(std::move(body));
  return ScriptedReply::With(r);
}

// No KORVANE_INFRA and no endpoint: the proxy road needs neither.
std::map<std::string, std::string> ProxyEnv() {
  // The token holds the base64 form of "proxy-secret", so the last test can search call metadata
  // for the plain text.
  return {{"KORVANE_ACCOUNT_ID", "acc"},
          {"KORVANE_ORG_ID", "org"},
          {"KORVANE_PROJECT_ID", "proj"},
          {"KORVANE_QVD_SERVICE_TOKEN", base::EncodeStdBase64("proxy-secret")},
          {"CI_REPO_LINK", "https://h/r"}};
}

TEST(TestManagementProxy, SetForwardsBothMarksInOrder) {
  TempDir dir;
  // The fake listens on 20001, the fixed port the built binary dials.
  FakeGrpcServer proxy(20001);
  proxy.Enqueue("Forward", Answer(200, R"({"updated":1,"message":"f"})"));
  proxy.Enqueue("Forward", Answer(200, R"({"updated":1,"message":"q"})"));
  // Flaky is set before quarantine, each as its own Forward call, and each result is printed
  // before the next step starts.
  auto r = RunZorv({"test-management", "set", "--class-name", "C", "--test-name", "T",
                    "--quarantine", "unmark", "--flaky", "false"},
                   ProxyEnv());
  ASSERT_EQ(r.status, 0) << r.err;
  // repo is CI_REPO_LINK with ".git" added and percent-escaped as a query value. Here the keys run
  // accountId, repo, orgId, projectId, whereas the policies query below is sorted.
  const std::string query = "accountId=acc&repo=https%3A%2F%2Fh%2Fr.git&orgId=org&projectId=proj";
  EXPECT_EQ(r.out,
            "Setting flaky status for C::T to false\n"
            "Forwarding test-management request via engine gRPC: POST /test-management/flaky?" +
                query +
                "\nFlaky: f\n"
                "Setting quarantine status for C::T to unmark\n"
                "Forwarding test-management request via engine gRPC: POST "
                "/test-management/quarantine?" +
                query + "\nQuarantine: q\n");
  auto calls = proxy.calls("Forward");
  ASSERT_EQ(calls.size(), 2u);
  auto flaky = calls[0].Request<pb::ForwardRequest>();
  auto quarantine = calls[1].Request<pb::ForwardRequest>();
  EXPECT_EQ(flaky.method(), "POST");
  EXPECT_EQ(flaky.path(), "/test-management/flaky?" + query);
  EXPECT_EQ(flaky.body(), R"([{"class_name":"C","test_name":"T","marking":"false"}])");
  EXPECT_EQ(quarantine.path(), "/test-management/quarantine?" + query);
  // The quarantine marking "unmark" is sent as "unset", while the flaky value "false" is passed on
  // unchanged.
  EXPECT_EQ(quarantine.body(), R"([{"class_name":"C","test_name":"T","marking":"unset"}])");
}

TEST(TestManagementProxy, GetAndPolicyCommandsUseThePathsOfTheDirectRoad) {
  FakeGrpcServer proxy(20001);
  proxy.Enqueue("Forward", Answer(200, R"({"tests":[{"class_name":"C","test_name":"T"}]})"));
  proxy.Enqueue("Forward", Answer(200, R"({"policies":[{"rule":[1],"action":[]}]})"));
  // The third reply answers the policy set with status 500.
  proxy.Enqueue("Forward", Answer(500, "broken"));
  TempDir dir;
  // The file's bytes "[ ]", space included, are forwarded as the PUT body unchanged.
  auto file = dir.Write("p.json", "[ ]");

  // Each RunZorv is a separate run of the binary, and all three are served by this one fake in
  // queue order.
  auto r = RunZorv({"test-management", "quarantine", "get"}, ProxyEnv());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("Found 1 quarantined test(s):\n  - C::T\n")) << r.out;

  r = RunZorv({"test-management", "policy", "get"}, ProxyEnv());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(
      r.out.ends_with("Found 1 policy(ies):\n[\n  {\n    \"rule\": [\n      1\n    ],\n"
                      "    \"action\": []\n  }\n]\n"))
      << r.out;

  r = RunZorv({"test-management", "policy", "set", "--file", file.string()}, ProxyEnv());
  // A 500 from the proxy makes the command exit with status 1 and report both the status and the
  // body.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: request failed with status 500: broken\n")) << r.err;

  auto calls = proxy.calls("Forward");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].Request<pb::ForwardRequest>().path(),
            "/test-management/quarantined?accountId=acc&repo=https%3A%2F%2Fh%2Fr.git&orgId=org&"
            "projectId=proj");
  // Policy get and set share one path, whose query keys are in sorted order: accountId, orgId,
  // projectId, repo.
  const std::string policies =
      "/test-management/"
      "policies?accountId=acc&orgId=org&projectId=proj&repo=https%3A%2F%2Fh%2Fr.git";
  EXPECT_EQ(calls[1].Request<pb::ForwardRequest>().method(), "GET");
  EXPECT_EQ(calls[1].Request<pb::ForwardRequest>().path(), policies);
  EXPECT_EQ(calls[1].Request<pb::ForwardRequest>().body(), "");
  EXPECT_EQ(calls[2].Request<pb::ForwardRequest>().method(), "PUT");
  EXPECT_EQ(calls[2].Request<pb::ForwardRequest>().path(), policies);
  EXPECT_EQ(calls[2].Request<pb::ForwardRequest>().body(), "[ ]");
  // The key stays in this process: the proxy authenticates on its own.
  for (const auto& c : calls) {
    // Every metadata value of every call is searched for the plain key text.
    for (const auto& [k, v] : c.metadata) EXPECT_EQ(v.find("proxy-secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace zorv::test_management::cmd
