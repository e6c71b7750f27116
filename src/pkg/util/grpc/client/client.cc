#include "pkg/util/grpc/client/client.h"

#include <google/protobuf/stubs/logging.h>
#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include "base/backoff.h"
#include "base/fmt.h"
#include "base/standalone.h"
#include "pkg/log/log.h"

namespace zorv::util::grpc::client {
namespace {

constexpr std::string_view kAttemptHeader = "x-retry-attempty";
constexpr std::string_view kRefuseStreams =
    "grpc_retry: cannot retry on ClientStreams, set grpc_retry.Disable()";
constexpr std::string_view kClosing = "grpc: the client connection is closing";

// Both runtimes print to standard error on their own (connection trouble, strings that are not
// UTF-8); the program's console belongs to its own logging, and the failure reaches the caller
// as the call's status anyway. Installed with the first channel so that start-up stays cheap.
void QuietRuntimeLogging() {
  static std::once_flag once;
  std::call_once(once, [] {
    gpr_set_log_function([](gpr_log_func_args*) {});
    google::protobuf::SetLogHandler(
        [](google::protobuf::LogLevel, const char*, int, const std::string&) {});
  });
}

base::ErrorKind KindOf(::grpc::StatusCode code) {
  switch (code) {
    case ::grpc::StatusCode::CANCELLED:
      return base::ErrorKind::cancelled;
    case ::grpc::StatusCode::DEADLINE_EXCEEDED:
      return base::ErrorKind::deadline;
    case ::grpc::StatusCode::UNAVAILABLE:
      return base::ErrorKind::transport;
    default:
      return base::ErrorKind::other;
  }
}

base::Error FromStatus(const ::grpc::Status& status) {
  return StatusError(status.error_code(), status.error_message());
}

// The status Go's runtime gives a call whose context ended: Canceled or DeadlineExceeded with the
// context's own text.
base::Error FromContextError(const base::Error& err) {
  return StatusError(err.Is(base::ErrorKind::deadline) ? ::grpc::StatusCode::DEADLINE_EXCEEDED
                                                       : ::grpc::StatusCode::CANCELLED,
                     err.message());
}

bool IsContextCode(::grpc::StatusCode code) {
  return code == ::grpc::StatusCode::CANCELLED || code == ::grpc::StatusCode::DEADLINE_EXCEEDED;
}

// The context's error when a failed call ended because its context did. The runtime keeps the
// deadline it was given on a clock of its own and may report it a moment before the context sees
// it pass; such a report waits that moment out and is the context's. A deadline the peer reports
// long before ours stands as the peer's.
std::optional<base::Error> EndedContext(const base::Context& ctx, const ::grpc::Status& status) {
  if (!IsContextCode(status.error_code())) return std::nullopt;
  if (auto e = ctx.Err()) return e;
  if (status.error_code() != ::grpc::StatusCode::DEADLINE_EXCEEDED) return std::nullopt;
  constexpr auto kClockSkew = std::chrono::milliseconds(50);
  auto deadline = ctx.Deadline();
  if (!deadline || base::Context::Clock::now() + kClockSkew < *deadline) return std::nullopt;
  if (auto slept = ctx.Sleep(*deadline - base::Context::Clock::now()); !slept) {
    return slept.error();
  }
  return ctx.Err().value_or(base::DeadlineExceededError());
}

bool Retryable(::grpc::StatusCode code) {
  return code == ::grpc::StatusCode::UNAVAILABLE || code == ::grpc::StatusCode::RESOURCE_EXHAUSTED;
}

// Hands the context's deadline to the call so that the proxy sees it too.
void ApplyDeadline(const base::Context& ctx, ::grpc::ClientContext& call) {
  if (auto deadline = ctx.Deadline()) {
    auto left = *deadline - base::Context::Clock::now();
    call.set_deadline(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
}

// Cancels a call when its context ends, which ClientContext allows from any thread. Destroying
// the watch waits for a cancellation in progress, so the call may be destroyed right after.
class CancelWatch {
 public:
  CancelWatch(const base::Context& ctx, ::grpc::ClientContext* call)
      : stop_(ctx.AfterFunc([call] { call->TryCancel(); })) {}
  ~CancelWatch() { (void)stop_(); }
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

 private:
  std::function<bool()> stop_;
};

// Cancels a call that makes no progress for `idle`: every Touch starts the wait again. The
// runtime's own keepalive would not notice a peer that answers pings but never the call.
class IdleWatch {
 public:
  IdleWatch(std::chrono::milliseconds idle, ::grpc::ClientContext* call)
      : idle_(idle), last_(std::chrono::steady_clock::now()) {
    thread_ = std::thread([this, call] {
      std::unique_lock lock(mu_);
      for (;;) {
        const auto due = last_ + idle_;
        if (cv_.wait_until(lock, due, [&] { return stop_ || last_ + idle_ != due; })) {
          if (stop_) return;
          continue;  // touched meanwhile
        }
        expired_ = true;
        call->TryCancel();
        return;
      }
    });
  }
  ~IdleWatch() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  IdleWatch(const IdleWatch&) = delete;
  IdleWatch& operator=(const IdleWatch&) = delete;

  void Touch() {
    {
      std::lock_guard lock(mu_);
      last_ = std::chrono::steady_clock::now();
    }
    cv_.notify_all();
  }
  bool expired() {
    std::lock_guard lock(mu_);
    return expired_;
  }
  std::chrono::milliseconds idle() const { return idle_; }

 private:
  const std::chrono::milliseconds idle_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point last_;
  bool stop_ = false;
  bool expired_ = false;
  std::thread thread_;
};

}  // namespace

std::string CodeName(::grpc::StatusCode code) {
  switch (code) {
    case ::grpc::StatusCode::OK:
      return "OK";
    case ::grpc::StatusCode::CANCELLED:
      return "Canceled";
    case ::grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case ::grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case ::grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case ::grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case ::grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case ::grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case ::grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case ::grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case ::grpc::StatusCode::ABORTED:
      return "Aborted";
    case ::grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case ::grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case ::grpc::StatusCode::INTERNAL:
      return "Internal";
    case ::grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case ::grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case ::grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return base::Sprintf("Code(%d)", static_cast<int>(code));
  }
}

base::Error StatusError(::grpc::StatusCode code, std::string message) {
  std::string text = base::Sprintf("rpc error: code = %s desc = %s", CodeName(code), message);
  return base::Error::WithPayload(std::move(text), RpcStatus{code, std::move(message)},
                                  KindOf(code));
}

::grpc::StatusCode CodeOf(const base::Error& error) {
  if (const auto* s = error.As<RpcStatus>()) return s->code;
  return ::grpc::StatusCode::UNKNOWN;
}

// --- the WriteTests stream ------------------------------------------------------------------

struct WriteTestsStream::State {
  // Destroyed in reverse: the watch stops before the writer and the call context go.
  ::grpc::ClientContext call;
  cienginepb::WriteTestsResponse response;
  std::unique_ptr<::grpc::ClientWriter<cienginepb::WriteTestsRequest>> writer;
  std::unique_ptr<CancelWatch> watch;
  std::unique_ptr<IdleWatch> idle;
  base::Context ctx = base::Context::Background();
  bool finished = false;
};

WriteTestsStream::WriteTestsStream(std::unique_ptr<State> state) : state_(std::move(state)) {}

WriteTestsStream::~WriteTestsStream() {
  if (state_ && !state_->finished) {
    // An abandoned stream is cancelled, not half-closed: the proxy must not take a partial
    // upload for a whole one.
    state_->call.TryCancel();
    (void)state_->writer->Finish();
  }
}

base::Result<void> WriteTestsStream::Send(const cienginepb::WriteTestsRequest& request) {
  if (state_->finished) return base::Fail("stream already closed", base::ErrorKind::invalid);
  state_->idle->Touch();
  const bool written = state_->writer->Write(request);
  state_->idle->Touch();
  if (!written) return base::Fail("EOF", base::ErrorKind::eof);
  return {};
}

base::Result<cienginepb::WriteTestsResponse> WriteTestsStream::CloseAndRecv() {
  if (state_->finished) return base::Fail("stream already closed", base::ErrorKind::invalid);
  state_->finished = true;
  state_->idle->Touch();
  state_->writer->WritesDone();
  ::grpc::Status status = state_->writer->Finish();
  if (!status.ok() && state_->idle->expired()) {
    return base::Fail(
        StatusError(::grpc::StatusCode::UNAVAILABLE,
                    base::Sprintf("no progress on the stream for %v", state_->idle->idle())));
  }
  if (!status.ok()) {
    if (auto e = EndedContext(state_->ctx, status)) return base::Fail(FromContextError(*e));
    return base::Fail(FromStatus(status));
  }
  return std::move(state_->response);
}

// --- the retrying stub ----------------------------------------------------------------------

RetryingStub::RetryingStub(std::shared_ptr<::grpc::Channel> channel, RetrySettings retry,
                           std::chrono::milliseconds stream_idle)
    : channel_(std::move(channel)),
      stub_(cienginepb::QvdProxy::NewStub(channel_)),
      retry_(retry),
      stream_idle_(stream_idle) {}

void RetryingStub::Close() {
  stub_.reset();
  channel_.reset();
}

template <class Req, class Resp>
base::Result<Resp> RetryingStub::Call(const base::Context& ctx, Method<Req, Resp> method,
                                      const Req& request) {
  if (!stub_) return base::Fail(StatusError(::grpc::StatusCode::CANCELLED, std::string(kClosing)));
  for (int attempt = 1;; ++attempt) {
    if (auto e = ctx.Err()) return base::Fail(FromContextError(*e));
    Resp response;
    ::grpc::Status status;
    {
      ::grpc::ClientContext call;
      ApplyDeadline(ctx, call);
      if (attempt > 1) call.AddMetadata(std::string(kAttemptHeader), std::to_string(attempt - 1));
      CancelWatch watch(ctx, &call);
      status = ((*stub_).*method)(&call, request, &response);
    }
    if (status.ok()) return response;
    // An answer that came in as the context ended is still the answer; only a call the context
    // itself ended reports the context. A retryable answer then ends in the wait below, with
    // the context's error.
    if (auto e = EndedContext(ctx, status)) return base::Fail(FromContextError(*e));
    if (!Retryable(status.error_code()) || attempt >= retry_.max_attempts) {
      return base::Fail(FromStatus(status));
    }
    if (auto slept = ctx.Sleep(base::Doubling(retry_.base_wait, attempt - 1)); !slept) {
      return base::Fail(FromContextError(slept.error()));
    }
  }
}

base::Result<std::unique_ptr<WriteTestsStream>> RetryingStub::WriteTests(const base::Context& ctx,
                                                                         Retry retry) {
  if (retry == Retry::yes) {
    return base::Fail(StatusError(::grpc::StatusCode::UNIMPLEMENTED, std::string(kRefuseStreams)));
  }
  if (!stub_) return base::Fail(StatusError(::grpc::StatusCode::CANCELLED, std::string(kClosing)));
  if (auto e = ctx.Err()) return base::Fail(FromContextError(*e));
  auto state = std::make_unique<WriteTestsStream::State>();
  state->ctx = ctx;
  ApplyDeadline(ctx, state->call);
  state->writer = stub_->WriteTests(&state->call, &state->response);
  state->watch = std::make_unique<CancelWatch>(ctx, &state->call);
  state->idle = std::make_unique<IdleWatch>(stream_idle_, &state->call);
  return std::make_unique<WriteTestsStream>(std::move(state));
}

#define ZORV_UNARY(Name, Req, Resp)                                                        \
  base::Result<cienginepb::Resp> RetryingStub::Name(const base::Context& ctx,              \
                                                    const cienginepb::Req& request) {      \
    return Call<cienginepb::Req, cienginepb::Resp>(ctx, &cienginepb::QvdProxy::Stub::Name, \
                                                   request);                               \
  }

ZORV_UNARY(SelectTests, SelectTestsRequest, SelectTestsResponse)
ZORV_UNARY(SelectTestsToSkip, SelectTestsToSkipRequest, SelectTestsToSkipResponse)
ZORV_UNARY(SelectTestsToSkipWithFile, SelectTestsToSkipWithFileRequest, SelectTestsToSkipResponse)
ZORV_UNARY(UploadCg, UploadCgRequest, UploadCgResponse)
ZORV_UNARY(UploadCgV2, UploadCgRequest, UploadCgResponse)
ZORV_UNARY(UploadCgV2WithFile, UploadCgWithFileRequest, UploadCgResponse)
ZORV_UNARY(DownloadLink, DownloadLinkRequest, DownloadLinkResponse)
ZORV_UNARY(GetTestTimes, GetTestTimesRequest, GetTestTimesResponse)
ZORV_UNARY(GetLastSuccCommitInfo, GetLastSuccCommitInfoRequest, GetLastSuccCommitInfoResponse)
ZORV_UNARY(GetChangedFilesPushTrigger, GetChangedFilesPushTriggerRequest,
           GetChangedFilesPushTriggerResponse)
ZORV_UNARY(WriteSavings, WriteSavingsRequest, WriteSavingsResponse)
ZORV_UNARY(Forward, ForwardRequest, ForwardResponse)
ZORV_UNARY(ForwardWithFile, ForwardWithFileRequest, ForwardResponse)

#undef ZORV_UNARY

// --- the client -----------------------------------------------------------------------------

QvdProxyClient::QvdProxyClient(std::unique_ptr<RetryingStub> stub) : stub_(std::move(stub)) {}

QvdProxyClient::~QvdProxyClient() {
  if (stub_) stub_->Close();
}

base::Result<void> QvdProxyClient::CloseConn() {
  stub_->Close();
  return {};
}

base::Result<std::unique_ptr<QvdProxyClient>> NewQvdProxyClient(const Options& options) {
  base::Result<std::unique_ptr<QvdProxyClient>> result;
  try {
    QuietRuntimeLogging();
    // The runtime resolves "localhost" on threads of its own, through the C library when told
    // to (GRPC_DNS_RESOLVER=native).
    base::standalone::UseBuiltInNameServices();
    ::grpc::ChannelArguments args;
    // The runtime would otherwise take grpc_proxy/https_proxy/http_proxy from the environment;
    // the proxy is on this machine and must be reached directly.
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    // CreateCustomChannel is lazy: nothing connects until the first call.
    auto channel = ::grpc::CreateCustomChannel(base::Sprintf("localhost:%d", options.port),
                                               ::grpc::InsecureChannelCredentials(), args);
    if (!channel) {
      result = base::Fail("could not create a channel", base::ErrorKind::transport);
    } else {
      result = std::make_unique<QvdProxyClient>(
          std::make_unique<RetryingStub>(std::move(channel), options.retry, options.stream_idle));
    }
  } catch (const std::exception& e) {
    result = base::Fail(e.what(), base::ErrorKind::transport);
  }
  if (!result) log::Errorf("Could not create a client to QVD proxy: %v", result.error());
  return result;
}

}  // namespace zorv::util::grpc::client
