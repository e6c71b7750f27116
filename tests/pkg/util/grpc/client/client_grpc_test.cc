// The proxy client on the step runner's fixed port 20001, the one setting the other client tests
// replace with a free port. This binary runs in a private network namespace where it can (see
// tests/CMakeLists.txt), so a step runner or a second checkout on this machine cannot collide.
#include <gtest/gtest.h>

#include <chrono>

#include "fakes/grpc_server.h"
#include "pkg/util/grpc/client/client.h"

namespace zorv::util::grpc::client {
namespace {

using ::grpc::StatusCode;
using std::chrono::milliseconds;
using testing::FakeGrpcServer;
using testing::ScriptedReply;
using Clock = std::chrono::steady_clock;

// The real settings: port 20001 and 100 ms doubling. Two retries wait 100 + 200 ms, and each
// attempt after the first says which retry it is.
TEST(ProxyClientOnFixedPort, RetriesUnavailableOnTheDefaultPortWithAttemptMetadata) {
  FakeGrpcServer server(20001);
  server.Enqueue("Forward", ScriptedReply::Status(StatusCode::UNAVAILABLE, "warming up"));
  server.Enqueue("Forward", ScriptedReply::Status(StatusCode::UNAVAILABLE, "warming up"));
  cienginepb::ForwardResponse answer;
  answer.set_status_code(200);
  answer.set_body("{}");
  server.Enqueue("Forward", ScriptedReply::With(answer));

  cienginepb::ForwardRequest request;
  request.set_method("GET");
  request.set_path("/v2/x?a=1");
  auto client = NewQvdProxyClient();
  ASSERT_TRUE(client.has_value());
  auto start = Clock::now();
  auto got = (*client)->Client().Forward(base::Context::Background(), request);
  auto took = Clock::now() - start;
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->status_code(), 200);
  EXPECT_EQ(got->body(), "{}");
  EXPECT_GE(took, milliseconds(300));

  auto calls = server.calls("Forward");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].Metadata("x-retry-attempty"), std::nullopt);
  EXPECT_EQ(calls[1].Metadata("x-retry-attempty"), "1");
  EXPECT_EQ(calls[2].Metadata("x-retry-attempty"), "2");
  for (const auto& c : calls) {
    auto req = c.Request<cienginepb::ForwardRequest>();
    EXPECT_EQ(req.method(), "GET");
    EXPECT_EQ(req.path(), "/v2/x?a=1");
  }
  EXPECT_TRUE((*client)->CloseConn().has_value());
}

}  // namespace
}  // namespace zorv::util::grpc::client
