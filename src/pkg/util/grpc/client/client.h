// The connection to the step runner's local gRPC proxy of the test-selection service: a lazy
// plain-text channel that never goes through a network proxy, with retried typed unary calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>

#include "base/ctx.h"
#include "base/error.h"
#include "pkg/util/grpc/client/options.h"
#include "pkg/util/grpc/proto/qvd_service_proxy.grpc.pb.h"
#include "pkg/util/grpc/proto/qvd_service_proxy.pb.h"

namespace cienginepb = ::io::korvane::product::ci::engine::proto;

namespace zorv::util::grpc::client {

// The payload of every error that a proxy call returns, found with Error::As<RpcStatus>().
struct RpcStatus {
  ::grpc::StatusCode code = ::grpc::StatusCode::UNKNOWN;
  std::string message;
};

// The code name as Go's codes package prints it ("Unavailable", "NotFound"), or "Code(17)".
std::string CodeName(::grpc::StatusCode code);

// An error for a gRPC status: "rpc error: code = <Name> desc = <message>", carrying RpcStatus.
base::Error StatusError(::grpc::StatusCode code, std::string message);

// The status code an error carries; OK is never returned for an error, UNKNOWN when the error
// did not come from a proxy call.
::grpc::StatusCode CodeOf(const base::Error& error);

// Whether a client stream goes through the retrying layer. The retrying layer refuses client
// streams, so streams are opened with Retry::no.
enum class Retry { yes, no };

// The client side of the WriteTests stream: any number of Send calls, then one CloseAndRecv.
// The stream is cancelled when the context it was opened with ends.
class WriteTestsStream {
 public:
  ~WriteTestsStream();
  WriteTestsStream(const WriteTestsStream&) = delete;
  WriteTestsStream& operator=(const WriteTestsStream&) = delete;

  // Sends one request. Fails when the stream is broken; the reason is what CloseAndRecv gives.
  base::Result<void> Send(const cienginepb::WriteTestsRequest& request);

  // Ends the sending side and waits for the proxy's answer; the call's status as an error.
  base::Result<cienginepb::WriteTestsResponse> CloseAndRecv();

  // Made by RetryingStub::WriteTests only; the state holds the open call.
  struct State;
  explicit WriteTestsStream(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

// The proxy's operations. Unary calls are retried on UNAVAILABLE and RESOURCE_EXHAUSTED with a
// fresh call per attempt; the second attempt on carries "x-retry-attempty". A context that ends
// cancels the call in flight and interrupts a wait at once. No per-attempt time limit.
class RetryingStub {
 public:
  // Calls over `channel` with the retry policy `retry`. A WriteTests stream that makes no
  // progress (a message taken, the answer) for `stream_idle` is cancelled and fails as
  // Unavailable, so that a proxy that accepts and stays silent cannot hold the step.
  RetryingStub(std::shared_ptr<::grpc::Channel> channel, RetrySettings retry,
               std::chrono::milliseconds stream_idle = kStreamIdle);

  base::Result<cienginepb::SelectTestsResponse> SelectTests(
      const base::Context& ctx, const cienginepb::SelectTestsRequest& request);
  base::Result<cienginepb::SelectTestsToSkipResponse> SelectTestsToSkip(
      const base::Context& ctx, const cienginepb::SelectTestsToSkipRequest& request);
  base::Result<cienginepb::SelectTestsToSkipResponse> SelectTestsToSkipWithFile(
      const base::Context& ctx, const cienginepb::SelectTestsToSkipWithFileRequest& request);
  base::Result<cienginepb::UploadCgResponse> UploadCg(const base::Context& ctx,
                                                      const cienginepb::UploadCgRequest& request);
  base::Result<cienginepb::UploadCgResponse> UploadCgV2(const base::Context& ctx,
                                                        const cienginepb::UploadCgRequest& request);
  base::Result<cienginepb::UploadCgResponse> UploadCgV2WithFile(
      const base::Context& ctx, const cienginepb::UploadCgWithFileRequest& request);
  base::Result<cienginepb::DownloadLinkResponse> DownloadLink(
      const base::Context& ctx, const cienginepb::DownloadLinkRequest& request);
  base::Result<cienginepb::GetTestTimesResponse> GetTestTimes(
      const base::Context& ctx, const cienginepb::GetTestTimesRequest& request);
  base::Result<cienginepb::GetLastSuccCommitInfoResponse> GetLastSuccCommitInfo(
      const base::Context& ctx, const cienginepb::GetLastSuccCommitInfoRequest& request);
  base::Result<cienginepb::GetChangedFilesPushTriggerResponse> GetChangedFilesPushTrigger(
      const base::Context& ctx, const cienginepb::GetChangedFilesPushTriggerRequest& request);
  base::Result<cienginepb::WriteSavingsResponse> WriteSavings(
      const base::Context& ctx, const cienginepb::WriteSavingsRequest& request);
  base::Result<cienginepb::ForwardResponse> Forward(const base::Context& ctx,
                                                    const cienginepb::ForwardRequest& request);
  base::Result<cienginepb::ForwardResponse> ForwardWithFile(
      const base::Context& ctx, const cienginepb::ForwardWithFileRequest& request);

  // Opens the WriteTests client stream, never retried. With Retry::yes the call is refused at
  // once with UNIMPLEMENTED, as the retrying layer cannot replay a stream.
  base::Result<std::unique_ptr<WriteTestsStream>> WriteTests(const base::Context& ctx, Retry retry);

  // Drops the connection; later calls fail with Canceled "grpc: the client connection is
  // closing".
  void Close();

 private:
  template <class Req, class Resp>
  using Method = ::grpc::Status (cienginepb::QvdProxy::Stub::*)(::grpc::ClientContext*, const Req&,
                                                                Resp*);
  template <class Req, class Resp>
  base::Result<Resp> Call(const base::Context& ctx, Method<Req, Resp> method, const Req& request);

  std::shared_ptr<::grpc::Channel> channel_;
  std::unique_ptr<cienginepb::QvdProxy::Stub> stub_;
  RetrySettings retry_;
  std::chrono::milliseconds stream_idle_;
};

// One connection to the proxy, made per command run and closed with CloseConn.
class QvdProxyClient {
 public:
  // Holds the stub; made by NewQvdProxyClient.
  explicit QvdProxyClient(std::unique_ptr<RetryingStub> stub);
  // Closes the connection if CloseConn has not.
  ~QvdProxyClient();
  QvdProxyClient(const QvdProxyClient&) = delete;
  QvdProxyClient& operator=(const QvdProxyClient&) = delete;

  // The proxy's operations over the held connection.
  RetryingStub& Client() { return *stub_; }

  // Closes the connection. Closing cannot fail with gRPC C++; the result is kept for callers
  // that check it.
  base::Result<void> CloseConn();

 private:
  std::unique_ptr<RetryingStub> stub_;
};

// Makes the client for "localhost:<port>" without waiting for the proxy: the connection is made
// on the first call. A failure is logged ("Could not create a client to QVD proxy: %v") and
// returned unchanged.
base::Result<std::unique_ptr<QvdProxyClient>> NewQvdProxyClient(const Options& options = {});

}  // namespace zorv::util::grpc::client
