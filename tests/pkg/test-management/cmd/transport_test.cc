/*
 * Drives ForwardViaEngine against a fake gRPC server on a local port. It checks that the method,
 * path and body reach the Forward call unchanged, and that a reply becomes an HTTP-style answer
 * while a failed status becomes a wrapped error.
 */
#include <gtest/gtest.h>

#include "fakes/grpc_server.h"
#include "pkg/test-management/cmd/cmd_internal.h"
#include "pkg/util/grpc/client/client.h"

namespace zorv::test_management::cmd {
namespace {

using testing::FakeGrpcServer;
using testing::ScriptedReply;

const base::Context kBackground = base::Context::Background();

TEST(ForwardViaEngine, ForwardsTheRequestAndTurnsTheAnswerIntoAnHttpAnswer) {
  FakeGrpcServer proxy;
  cienginepb::ForwardResponse answer;
  answer.set_status_code(404);
  answer.set_body("nf");
  proxy.Enqueue("Forward", ScriptedReply::With(answer));
  util::grpc::client::Options options;
  // Only the port is set; the other client options keep their defaults.
  options.port = proxy.port();
  auto r =
      ForwardViaEngine(kBackground, "POST", "/test-management/flaky?accountId=a", "[{}]", options);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status_code, 404);
  // The status text comes from the code alone: the reply carries 404, and the answer gives Not
  // Found.
  EXPECT_EQ(r->status, "Not Found");
  EXPECT_EQ(r->body, "nf");
  EXPECT_TRUE(r->headers.entries().empty());
  auto calls = proxy.calls("Forward");
  ASSERT_EQ(calls.size(), 1u);
  auto req = calls[0].Request<cienginepb::ForwardRequest>();
  EXPECT_EQ(req.method(), "POST");
  EXPECT_EQ(req.path(), "/test-management/flaky?accountId=a");
  EXPECT_EQ(req.body(), "[{}]");
}

TEST(ForwardViaEngine, FailedCallIsWrapped) {
  FakeGrpcServer proxy;
  // SetDefault rather than Enqueue, so every Forward call gets the NOT_FOUND status.
  proxy.SetDefault("Forward", ScriptedReply::Status(::grpc::StatusCode::NOT_FOUND, "no route"));
  util::grpc::client::Options options;
  options.port = proxy.port();
  auto r = ForwardViaEngine(kBackground, "GET", "/x", "", options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "failed to forward request via engine: rpc error: code = NotFound desc = no route");
}

}  // namespace
}  // namespace zorv::test_management::cmd
