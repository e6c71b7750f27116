// What both coordinators share: the agents' HTTP endpoints, the checks made before a handler
// runs, and the server's life.
#include <utility>

#include "base/http_server.h"
#include "base/json.h"
#include "pkg/ymr/coordinator/coordinator.h"

namespace zorv::ymr::coordinator::internal {

namespace http_server = base::http_server;
using http_server::Response;

// Request bodies as large as a big coverage post; anything larger is refused with 413.
constexpr size_t kMaxBodyBytes = size_t{1} << 30;

Response ErrorAnswer(int status, std::string_view message) {
  Response r{.status = status};
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.headers.Set("X-Content-Type-Options", "nosniff");
  r.body = std::string(message) + "\n";
  return r;
}

Response EmptyAnswer() { return Response{.status = 200}; }

Response BatchAnswer(const TestsBatchResponse& batch) {
  auto text = base::json::TryEncode(batch);
  if (!text) return ErrorAnswer(500, "Internal server error");
  Response r{.status = 200};
  r.headers.Set("Content-Type", "application/json");
  r.body = std::move(*text);
  return r;
}

Response DropConnection() { return Response{.close_without_answer = true}; }

namespace {

// Runs `handle` with the body read as the record T, or answers as a body that is no record.
template <class T, class Handle>
Response Decoded(const http_server::Request& request, Handle&& handle) {
  if (request.method != "POST") return ErrorAnswer(405, "Method not allowed");
  auto decoded = DecodeRequest<T>(request.body);
  if (!decoded) return ErrorAnswer(400, "Invalid JSON payload");
  return handle(std::move(*decoded));
}

}  // namespace

ServedCoordinator::~ServedCoordinator() { Stop(); }

Response ServedCoordinator::Route(const base::Context& ctx, const http_server::Request& request) {
  if (request.path == "/tests/collected") {
    return Decoded<TestsCollectedRequest>(
        request, [&](TestsCollectedRequest r) { return HandleTestsCollected(ctx, std::move(r)); });
  }
  if (request.path == "/tests/new-batch") {
    return Decoded<TestsBatchRequest>(
        request, [&](TestsBatchRequest r) { return HandleTestsBatch(ctx, std::move(r)); });
  }
  if (request.path == "/tests/results") {
    return Decoded<TestsResultsRequest>(
        request, [&](TestsResultsRequest r) { return HandleTestsResults(ctx, std::move(r)); });
  }
  return ErrorAnswer(404, "404 page not found");
}

void ServedCoordinator::Run(const base::Context& ctx, ErrorQueue& errors) {
  if (auto err = ctx.Err()) {
    errors.Send(*err);
    return;
  }
  // Running from the start: a request may arrive before Start has returned.
  {
    std::lock_guard lock(mu_);
    running_ = true;
  }
  auto server = http_server::Server::Start(
      http_server::Options{.port = 0, .max_body_bytes = kMaxBodyBytes},
      [this](const base::Context& c, const http_server::Request& r) { return Route(c, r); });
  if (!server) {
    {
      std::lock_guard lock(mu_);
      running_ = false;
      runners_changed_.notify_all();
    }
    errors.Send(server.error());
    return;
  }
  std::lock_guard lock(mu_);
  server_ = std::move(*server);
  port_ = server_->port();
}

int ServedCoordinator::GetPort() const { return port_.load(); }

void ServedCoordinator::Stop() {
  {
    std::lock_guard lock(mu_);
    if (!server_) return;
    running_ = false;
    runners_changed_.notify_all();
  }
  // Outside the lock: the handlers that were waiting need it to see the server stopped.
  server_->Stop();
  std::lock_guard lock(mu_);
  server_.reset();
}

}  // namespace zorv::ymr::coordinator::internal
