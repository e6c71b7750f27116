/*
 * Implements the fake proxy. Impl is both the generated QvdProxy service and the state shared with
 * FakeGrpcServer. Each handler first records the call: method name, non-pseudo metadata and
 * serialised requests. It then takes the method's next scripted reply and answers with it after
 * any delay. Tests script replies and read calls() from their own thread while handlers run on
 * gRPC's threads, so queues, defaults and calls are all guarded by the one mutex. The constructor
 * builds and starts the server; the destructor shuts it down with a two-second deadline and waits
 * for it.
 */
#include "fakes/grpc_server.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "pkg/util/grpc/proto/qvd_service_proxy.grpc.pb.h"

// c-ares, under gRPC's resolver, loses a few bytes each time it resolves "localhost"; the leak
// is the library's and would fail every leak-checked run that talks to the fake.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcares.so\n"; }

namespace zorv::testing {

namespace pb = ::io::korvane::product::ci::engine::proto;

// Returns the value of the entry find picks for this key, or nullopt when the client sent no such
// key.
std::optional<std::string> RecordedCall::Metadata(const std::string& key) const {
  auto it = metadata.find(key);
  if (it == metadata.end()) return std::nullopt;
  return it->second;
}

struct FakeGrpcServer::Impl final : public pb::QvdProxy::Service {
  mutable std::mutex mu;
  std::vector<RecordedCall> calls;
  std::map<std::string, std::deque<ScriptedReply>> queues;
  std::map<std::string, ScriptedReply> defaults;
  std::unique_ptr<::grpc::Server> server;
  int port = 0;

  // Tries the method's queue first, then its default, which is copied so it serves every later
  // call. Otherwise it returns a default-constructed reply: OK, an empty response and no delay.
  // operator[] leaves an empty queue behind for an unscripted method, which changes nothing later.
  ScriptedReply Next(const std::string& method) {
    std::lock_guard lock(mu);
    auto& q = queues[method];
    if (!q.empty()) {
      ScriptedReply r = std::move(q.front());
      q.pop_front();
      return r;
    }
    if (auto it = defaults.find(method); it != defaults.end()) return it->second;
    return {};
  }

  // Runs before the reply is chosen, so a call is recorded even when its scripted answer is an
  // error or the client cancels. Keys starting with ':' are pseudo headers and are skipped. The
  // metadata is copied outside the lock, which is taken only for the push.
  void Record(const std::string& method, ::grpc::ServerContext* context,
              std::vector<std::string> requests) {
    RecordedCall call;
    call.method = method;
    for (const auto& [k, v] : context->client_metadata()) {
      std::string key(k.data(), k.size());
      if (!key.empty() && key[0] == ':') continue;
      call.metadata.emplace(std::move(key), std::string(v.data(), v.size()));
    }
    call.requests = std::move(requests);
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }

  // Polls every 5 ms so a client cancel ends the wait early. For example, a 100 ms delay makes
  // about 20 cancellation checks, and zero skips the loop. A non-OK code returns its message and
  // ignores the response. An empty response leaves the message in its default state, and bytes
  // that fail to parse yield INTERNAL.
  static ::grpc::Status Answer(::grpc::ServerContext* context, const ScriptedReply& reply,
                               google::protobuf::MessageLite* response) {
    auto until = std::chrono::steady_clock::now() + reply.delay;
    while (std::chrono::steady_clock::now() < until) {
      if (context->IsCancelled()) return ::grpc::Status(::grpc::StatusCode::CANCELLED, "cancelled");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (reply.code != ::grpc::StatusCode::OK) return ::grpc::Status(reply.code, reply.message);
    if (!reply.response.empty() && !response->ParseFromString(reply.response)) {
      return ::grpc::Status(::grpc::StatusCode::INTERNAL, "fake: scripted response does not parse");
    }
    return ::grpc::Status::OK;
  }

// #Name is both the recorded method and the queue key, so Enqueue and SetDefault must use the
// exact RPC name, such as "Forward".
#define FAKE_UNARY(Name, Req, Resp)                                                               \
  ::grpc::Status Name(::grpc::ServerContext* context, const pb::Req* request, pb::Resp* response) \
      override {                                                                                  \
    Record(#Name, context, {request->SerializeAsString()});                                       \
    return Answer(context, Next(#Name), response);                                                \
  }

  // UploadCgV2 shares UploadCg's message types but has its own name, and so its own queue and
  // records.
  FAKE_UNARY(SelectTests, SelectTestsRequest, SelectTestsResponse)
  FAKE_UNARY(SelectTestsToSkip, SelectTestsToSkipRequest, SelectTestsToSkipResponse)
  FAKE_UNARY(SelectTestsToSkipWithFile, SelectTestsToSkipWithFileRequest, SelectTestsToSkipResponse)
  FAKE_UNARY(UploadCg, UploadCgRequest, UploadCgResponse)
  FAKE_UNARY(UploadCgV2, UploadCgRequest, UploadCgResponse)
  FAKE_UNARY(UploadCgV2WithFile, UploadCgWithFileRequest, UploadCgResponse)
  FAKE_UNARY(DownloadLink, DownloadLinkRequest, DownloadLinkResponse)
  FAKE_UNARY(GetTestTimes, GetTestTimesRequest, GetTestTimesResponse)
  FAKE_UNARY(GetLastSuccCommitInfo, GetLastSuccCommitInfoRequest, GetLastSuccCommitInfoResponse)
  FAKE_UNARY(GetChangedFilesPushTrigger, GetChangedFilesPushTriggerRequest,
             GetChangedFilesPushTriggerResponse)
  FAKE_UNARY(WriteSavings, WriteSavingsRequest, WriteSavingsResponse)
  FAKE_UNARY(Forward, ForwardRequest, ForwardResponse)
  FAKE_UNARY(ForwardWithFile, ForwardWithFileRequest, ForwardResponse)
#undef FAKE_UNARY

  ::grpc::Status WriteTests(::grpc::ServerContext* context,
                            ::grpc::ServerReader<pb::WriteTestsRequest>* reader,
                            pb::WriteTestsResponse* response) override {
    // Drains the whole stream before recording, so a call appears only after the client
    // half-closes or the stream ends.
    std::vector<std::string> requests;
    pb::WriteTestsRequest request;
    while (reader->Read(&request)) requests.push_back(request.SerializeAsString());
    // A stream the client cancelled is recorded too, so tests can tell it from a whole one.
    Record(context->IsCancelled() ? "WriteTests(cancelled)" : "WriteTests", context,
           std::move(requests));
    // The reply is taken from the "WriteTests" queue even when the call was recorded as cancelled.
    return Answer(context, Next("WriteTests"), response);
  }
};

// Port 0 lets the kernel choose. AddListeningPort writes the bound port into impl_->port when
// BuildAndStart runs, and 0 there means binding failed.
FakeGrpcServer::FakeGrpcServer(uint16_t port) : impl_(std::make_unique<Impl>()) {
  ::grpc::ServerBuilder builder;
  // gRPC binds with SO_REUSEPORT by default, so a second fake on the fixed port would silently
  // share its connections with this one; make such a clash fail loudly instead.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), ::grpc::InsecureServerCredentials(),
                           &impl_->port);
  builder.RegisterService(impl_.get());
  impl_->server = builder.BuildAndStart();
  if (!impl_->server || impl_->port == 0) {
    throw std::runtime_error("fake gRPC server: cannot listen on 127.0.0.1:" +
                             std::to_string(port));
  }
}

// Once the two-second deadline passes, pending calls are cancelled, so a long scripted delay in
// Answer sees IsCancelled and returns. Wait then blocks until every handler has finished.
FakeGrpcServer::~FakeGrpcServer() {
  impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  impl_->server->Wait();
}

uint16_t FakeGrpcServer::port() const { return static_cast<uint16_t>(impl_->port); }

void FakeGrpcServer::Enqueue(const std::string& method, ScriptedReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->queues[method].push_back(std::move(reply));
}

void FakeGrpcServer::SetDefault(const std::string& method, ScriptedReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->defaults[method] = std::move(reply);
}

// Returns a copy, so callers can iterate while handlers keep appending.
std::vector<RecordedCall> FakeGrpcServer::calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

// Matches the name exactly, so cancelled streams recorded as "WriteTests(cancelled)" are not
// returned for "WriteTests".
std::vector<RecordedCall> FakeGrpcServer::calls(const std::string& method) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedCall> out;
  for (const auto& c : impl_->calls) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

}  // namespace zorv::testing
