#include "pkg/util/grpc/client/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "fakes/grpc_server.h"
#include "support/scoped_env.h"

namespace zorv::util::grpc::client {
namespace {

using ::grpc::StatusCode;
using std::chrono::milliseconds;
using testing::FakeGrpcServer;
using testing::ScriptedReply;
using Clock = std::chrono::steady_clock;

// A client on the fake's port whose waits are short enough for a test.
std::unique_ptr<QvdProxyClient> ClientFor(const FakeGrpcServer& server,
                                          milliseconds base_wait = milliseconds(1)) {
  Options o;
  o.port = server.port();
  o.retry.base_wait = base_wait;
  auto c = NewQvdProxyClient(o);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// Cancels once the server has seen `calls` calls: a fixed wait would race a loaded machine,
// where the first call can take longer than the wait to arrive.
std::thread CancelOnArrival(const FakeGrpcServer& server, size_t calls,
                            base::Context::CancelFunc cancel) {
  return std::thread([&server, calls, cancel = std::move(cancel)] {
    for (int i = 0; i < 6000 && server.calls().size() < calls; ++i) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    cancel();
  });
}

cienginepb::ForwardRequest GetRequest(std::string path) {
  cienginepb::ForwardRequest r;
  r.set_method("GET");
  r.set_path(std::move(path));
  return r;
}

TEST(ProxyClient, OtherCodesAreReturnedAfterOneAttemptInGoForm) {
  struct Case {
    StatusCode code;
    const char* text;
  };
  const Case cases[] = {
      {StatusCode::NOT_FOUND, "rpc error: code = NotFound desc = no such step"},
      {StatusCode::INTERNAL, "rpc error: code = Internal desc = no such step"},
      {StatusCode::INVALID_ARGUMENT, "rpc error: code = InvalidArgument desc = no such step"},
      {StatusCode::PERMISSION_DENIED, "rpc error: code = PermissionDenied desc = no such step"},
      {StatusCode::DEADLINE_EXCEEDED, "rpc error: code = DeadlineExceeded desc = no such step"},
      {StatusCode::UNKNOWN, "rpc error: code = Unknown desc = no such step"},
  };
  for (const auto& c : cases) {
    FakeGrpcServer server;
    server.SetDefault("GetTestTimes", ScriptedReply::Status(c.code, "no such step"));
    auto client = ClientFor(server);
    auto got = client->Client().GetTestTimes(base::Context::Background(), {});
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message(), c.text);
    EXPECT_EQ(CodeOf(got.error()), c.code) << c.text;
    ASSERT_NE(got.error().As<RpcStatus>(), nullptr);
    EXPECT_EQ(got.error().As<RpcStatus>()->message, "no such step");
    EXPECT_EQ(server.calls().size(), 1u) << c.text;
  }
  // A peer's own deadline is not the context's while the context has long to run.
  FakeGrpcServer server;
  server.SetDefault("GetTestTimes",
                    ScriptedReply::Status(StatusCode::DEADLINE_EXCEEDED, "upstream was slow"));
  auto client = ClientFor(server);
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), milliseconds(30000));
  auto got = client->Client().GetTestTimes(ctx, {});
  cancel();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "rpc error: code = DeadlineExceeded desc = upstream was slow");
}

// Nine attempts in all, the last eight numbered 1 to 8, and the last failure comes back.
TEST(ProxyClient, ResourceExhaustedIsRetriedNineTimesInAll) {
  FakeGrpcServer server;
  server.SetDefault("WriteSavings", ScriptedReply::Status(StatusCode::RESOURCE_EXHAUSTED, "busy"));
  auto client = ClientFor(server);
  auto got = client->Client().WriteSavings(base::Context::Background(), {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "rpc error: code = ResourceExhausted desc = busy");
  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 9u);
  EXPECT_EQ(calls[0].Metadata("x-retry-attempty"), std::nullopt);
  for (size_t i = 1; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].Metadata("x-retry-attempty"), std::to_string(i));
    EXPECT_EQ(calls[i].metadata.count("x-retry-attempty"), 1u);
  }
}

// Nothing listens: every attempt fails UNAVAILABLE and the waits (255 x base) all happen.
TEST(ProxyClient, NoProxyListeningGivesUnavailableAfterAllWaits) {
  uint16_t port;
  {
    // Take a free port and release it so that nothing listens there.
    FakeGrpcServer probe;
    port = probe.port();
  }
  Options o;
  o.port = port;
  o.retry.base_wait = milliseconds(2);
  auto client = NewQvdProxyClient(o);
  ASSERT_TRUE(client.has_value());
  auto start = Clock::now();
  auto got = (*client)->Client().Forward(base::Context::Background(), GetRequest("/"));
  ASSERT_FALSE(got.has_value());
  EXPECT_GE(Clock::now() - start, milliseconds(255 * 2));
  EXPECT_EQ(CodeOf(got.error()), StatusCode::UNAVAILABLE);
  EXPECT_TRUE(got.error().message().starts_with("rpc error: code = Unavailable desc = "))
      << got.error().message();
  EXPECT_TRUE(got.error().Is(base::ErrorKind::transport));
}

TEST(ProxyClient, CancellingDuringAWaitReturnsAtOnce) {
  FakeGrpcServer server;
  server.SetDefault("Forward", ScriptedReply::Status(StatusCode::UNAVAILABLE, "down"));
  auto client = ClientFor(server, milliseconds(30000));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread canceller = CancelOnArrival(server, 1, cancel);
  auto start = Clock::now();
  auto got = client->Client().Forward(ctx, GetRequest("/"));
  auto took = Clock::now() - start;
  canceller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "rpc error: code = Canceled desc = context canceled");
  EXPECT_TRUE(got.error().Is(base::ErrorKind::cancelled));
  EXPECT_LT(took, milliseconds(5000));
  EXPECT_EQ(server.calls().size(), 1u);
}

// The context also ends a call in flight: by cancellation or by its deadline.
TEST(ProxyClient, EndedContextEndsTheCallInFlight) {
  FakeGrpcServer server;
  ScriptedReply slow;
  slow.delay = milliseconds(20000);
  server.SetDefault("SelectTestsToSkipWithFile", slow);
  auto client = ClientFor(server);

  {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    std::thread canceller = CancelOnArrival(server, 1, cancel);
    auto start = Clock::now();
    auto got = client->Client().SelectTestsToSkipWithFile(ctx, {});
    canceller.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "rpc error: code = Canceled desc = context canceled");
    EXPECT_LT(Clock::now() - start, milliseconds(5000));
  }
  {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), milliseconds(200));
    auto start = Clock::now();
    auto got = client->Client().SelectTestsToSkipWithFile(ctx, {});
    cancel();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(),
              "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
    EXPECT_TRUE(got.error().Is(base::ErrorKind::deadline));
    EXPECT_LT(Clock::now() - start, milliseconds(5000));
  }
  // The deadline may pass before the call has reached a loaded server, so that one may not
  // count; a context that has already ended sends nothing at all.
  const size_t before = server.calls().size();
  {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel();
    auto got = client->Client().SelectTestsToSkipWithFile(ctx, {});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "rpc error: code = Canceled desc = context canceled");
  }
  EXPECT_EQ(server.calls().size(), before);
}

TEST(ProxyClient, WriteTestsStreamsEveryRequestThenReceivesTheAnswer) {
  FakeGrpcServer server;
  auto client = ClientFor(server);
  auto stream = client->Client().WriteTests(base::Context::Background(), Retry::no);
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  for (int i = 0; i < 3; ++i) {
    cienginepb::WriteTestsRequest r;
    r.set_step_id("step");
    r.add_tests("t" + std::to_string(i));
    if (i == 2) r.set_commit_link("https://example.test/c/1");
    ASSERT_TRUE((*stream)->Send(r).has_value());
  }
  auto done = (*stream)->CloseAndRecv();
  ASSERT_TRUE(done.has_value()) << done.error().message();

  auto calls = server.calls("WriteTests");
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].requests.size(), 3u);
  EXPECT_EQ(calls[0].Request<cienginepb::WriteTestsRequest>(1).tests(0), "t1");
  EXPECT_EQ(calls[0].Request<cienginepb::WriteTestsRequest>(0).commit_link(), "");
  EXPECT_EQ(calls[0].Request<cienginepb::WriteTestsRequest>(2).commit_link(),
            "https://example.test/c/1");
  EXPECT_EQ(calls[0].Metadata("x-retry-attempty"), std::nullopt);
}

// A failing stream is not retried: one call, and its status reaches the caller at the close.
TEST(ProxyClient, WriteTestsFailureIsNotRetried) {
  FakeGrpcServer server;
  server.SetDefault("WriteTests", ScriptedReply::Status(StatusCode::UNAVAILABLE, "later"));
  auto client = ClientFor(server);
  auto stream = client->Client().WriteTests(base::Context::Background(), Retry::no);
  ASSERT_TRUE(stream.has_value());
  (void)(*stream)->Send(cienginepb::WriteTestsRequest());
  auto done = (*stream)->CloseAndRecv();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message(), "rpc error: code = Unavailable desc = later");
  EXPECT_EQ(server.calls().size(), 1u);
}

TEST(ProxyClient, WriteTestsThroughTheRetryingLayerIsRefused) {
  FakeGrpcServer server;
  auto client = ClientFor(server);
  auto stream = client->Client().WriteTests(base::Context::Background(), Retry::yes);
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().message(),
            "rpc error: code = Unimplemented desc = grpc_retry: cannot retry on ClientStreams, "
            "set grpc_retry.Disable()");
  EXPECT_EQ(CodeOf(stream.error()), StatusCode::UNIMPLEMENTED);
  EXPECT_TRUE(server.calls().empty());
}

// A proxy that takes the stream and never answers holds the step no longer than the idle limit;
// one that answers within it is untouched.
TEST(ProxyClient, SilentWriteTestsPeerFailsAfterTheIdleLimit) {
  FakeGrpcServer server;
  ScriptedReply silent;
  silent.delay = milliseconds(30000);
  server.Enqueue("WriteTests", silent);
  ScriptedReply slow;
  slow.delay = milliseconds(100);
  server.Enqueue("WriteTests", slow);
  Options o;
  o.port = server.port();
  o.stream_idle = milliseconds(500);
  auto client = NewQvdProxyClient(o);
  ASSERT_TRUE(client.has_value());
  auto stream = (*client)->Client().WriteTests(base::Context::Background(), Retry::no);
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE((*stream)->Send(cienginepb::WriteTestsRequest()).has_value());
  const auto start = Clock::now();
  auto done = (*stream)->CloseAndRecv();
  ASSERT_FALSE(done.has_value());
  EXPECT_LT(Clock::now() - start, milliseconds(20000));
  EXPECT_EQ(done.error().message(),
            "rpc error: code = Unavailable desc = no progress on the stream for 500ms");
  EXPECT_TRUE(done.error().Is(base::ErrorKind::transport));

  stream = (*client)->Client().WriteTests(base::Context::Background(), Retry::no);
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE((*stream)->Send(cienginepb::WriteTestsRequest()).has_value());
  auto answered = (*stream)->CloseAndRecv();
  EXPECT_TRUE(answered.has_value()) << answered.error().message();
  EXPECT_EQ(Options{}.stream_idle, std::chrono::minutes(5));
}

// An abandoned stream is cancelled, so the proxy never sees it as a finished upload.
TEST(ProxyClient, AbandonedWriteTestsStreamIsCancelled) {
  FakeGrpcServer server;
  auto client = ClientFor(server);
  {
    auto stream = client->Client().WriteTests(base::Context::Background(), Retry::no);
    ASSERT_TRUE(stream.has_value());
    ASSERT_TRUE((*stream)->Send(cienginepb::WriteTestsRequest()).has_value());
  }
  for (int i = 0; i < 200 && server.calls().empty(); ++i)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_TRUE(server.calls("WriteTests").empty());
  EXPECT_EQ(server.calls("WriteTests(cancelled)").size(), 1u);
}

TEST(ProxyProtocol, WriteSavingsResponseTravelsUnderFieldTwo) {
  cienginepb::WriteSavingsResponse answer;
  answer.set_savings_msg("saved 3m");
  const std::string wire = answer.SerializeAsString();
  ASSERT_FALSE(wire.empty());
  EXPECT_EQ(static_cast<unsigned char>(wire[0]), (2u << 3) | 2u);  // field 2, length-delimited

  FakeGrpcServer server;
  server.Enqueue("WriteSavings", ScriptedReply::With(answer));
  auto client = ClientFor(server);
  cienginepb::WriteSavingsRequest req;
  req.set_step_id("s1");
  req.set_cmd_time_taken_ms(1234);
  req.set_maven_time_taken_ms(77);
  auto got = client->Client().WriteSavings(base::Context::Background(), req);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->savings_msg(), "saved 3m");
  auto sent = server.calls()[0].Request<cienginepb::WriteSavingsRequest>();
  EXPECT_EQ(sent.cmd_time_taken_ms(), 1234);
  EXPECT_EQ(sent.maven_time_taken_ms(), 77);
}

TEST(ProxyProtocol, ForwardResponseWithoutStatusCodeReadsZero) {
  cienginepb::ForwardResponse answer;
  answer.set_body("only a body");
  FakeGrpcServer server;
  server.Enqueue("Forward", ScriptedReply::With(answer));
  auto client = ClientFor(server);
  auto got = client->Client().Forward(base::Context::Background(), GetRequest("/"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->status_code(), 0);
  EXPECT_EQ(got->body(), "only a body");
}

TEST(ProxyProtocol, FieldNumbersAndTypesMatchTheWire) {
  // GetTestTimesRequest.build_start_time is a text under number 4.
  cienginepb::GetTestTimesRequest times;
  times.set_build_start_time("1700000000");
  EXPECT_EQ(times.SerializeAsString(), std::string("\x22\x0a", 2) + "1700000000");
  // The two call-graph requests number tests_file_path differently.
  cienginepb::UploadCgRequest cg;
  cg.set_tests_file_path("t");
  EXPECT_EQ(cg.SerializeAsString(), std::string("\x4a\x01t", 3));  // field 9
  cienginepb::UploadCgWithFileRequest cg_file;
  cg_file.set_tests_file_path("t");
  EXPECT_EQ(cg_file.SerializeAsString(), std::string("\x42\x01t", 3));  // field 8
  EXPECT_EQ(cienginepb::QvdProxy::service_full_name(),
            std::string("io.korvane.product.ci.engine.proto.QvdProxy"));
}

// The runtime reads grpc_proxy/https_proxy/http_proxy unless told not to; a proxy that does
// not exist would make every call fail.
TEST(ProxyClient, NetworkProxyFromTheEnvironmentIsNeverUsed) {
  FakeGrpcServer server;
  testing::ScopedEnv env;
  for (const char* k : {"grpc_proxy", "https_proxy", "http_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) {
    env.Set(k, "http://127.0.0.1:9");
  }
  env.Unset("no_proxy");
  env.Unset("NO_PROXY");
  auto client = ClientFor(server);
  auto got = client->Client().DownloadLink(base::Context::Background(), {});
  env.Restore();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(server.calls().size(), 1u);
}

TEST(ProxyClient, CallsAfterCloseConnFailWithoutCrashing) {
  FakeGrpcServer server;
  auto client = ClientFor(server);
  ASSERT_TRUE(client->CloseConn().has_value());
  auto got = client->Client().Forward(base::Context::Background(), GetRequest("/"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "rpc error: code = Canceled desc = grpc: the client connection is closing");
  EXPECT_TRUE(server.calls().empty());
}

// Protobuf rejects a string field that is not UTF-8 and would say so on standard error.
TEST(ProxyClient, RuntimeLoggingIsQuietOnceAClientExists) {
  FakeGrpcServer server;
  auto client = ClientFor(server);
  std::string wire = "\x12\x02\xff\xfe";  // ForwardResponse.body = invalid UTF-8

  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  int saved = ::dup(2);
  ::dup2(pipefd[1], 2);
  cienginepb::ForwardResponse parsed;
  bool ok = parsed.ParseFromString(wire);
  ::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(pipefd[1]);
  char buf[512];
  ssize_t n = ::read(pipefd[0], buf, sizeof buf);
  ::close(pipefd[0]);
  EXPECT_FALSE(ok);
  EXPECT_EQ(n, 0) << std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace
}  // namespace zorv::util::grpc::client
