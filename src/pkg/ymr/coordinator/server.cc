// What both coordinators share: the agents' HTTP endpoints, the checks made before a handler
// runs, and the server's life.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/http_server.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/strings.h"
#include "pkg/ymr/coordinator/coordinator.h"

namespace zorv::ymr::coordinator::internal {

namespace http_server = base::http_server;
using http_server::Response;

// Request bodies as large as a big coverage post; anything larger is refused with 413.
constexpr size_t kMaxBodyBytes = size_t{256} << 20;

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

// Whether a Host header names this machine's loopback interface, with or without a port. A web
// page can reach the port through a name it made resolve to 127.0.0.1; its requests still carry
// that name. A request without the header comes from no browser.
bool LoopbackHost(const std::optional<std::string>& header) {
  if (!header) return true;
  std::string_view host = *header;
  std::string_view port;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port.empty() && !port.starts_with(':')) return false;
    if (!port.empty()) port.remove_prefix(1);
  } else if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (!std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) return false;
  return base::ip::IsLoopbackHost(host);
}

// Whether an Origin header names this coordinator: a loopback name with the port the request
// came in on, which the server listens on for both loopback addresses.
bool OurOrigin(std::string_view origin, int port) {
  for (const std::string_view ours : {"http://localhost:", "http://127.0.0.1:", "http://[::1]:"}) {
    if (origin.starts_with(ours)) return origin.substr(ours.size()) == std::to_string(port);
  }
  return false;
}

// Whether a request may come from a web page of another site. A page in the user's browser can
// send a text/plain POST to this port without a preflight, yet its browser names the page's
// origin ("null" for a sandboxed or local page) and, in newer ones, how it relates to ours;
// the agents' clients send neither header.
bool CrossSite(const base::http::Headers& headers, int port) {
  for (const auto& [name, value] : headers.entries()) {
    if (base::EqualFoldAscii(name, "Origin")) {
      if (!OurOrigin(value, port)) return true;
    } else if (base::EqualFoldAscii(name, "Sec-Fetch-Site")) {
      const std::string_view site = base::TrimSpace(value);
      if (base::EqualFoldAscii(site, "cross-site") || base::EqualFoldAscii(site, "same-site")) {
        return true;
      }
    }
  }
  return false;
}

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
  if (!LoopbackHost(request.headers.Get("Host")) ||
      CrossSite(request.headers, request.local_port)) {
    return ErrorAnswer(403, "Forbidden");
  }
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
      // Only processes of this user (the test processes) may drive the run.
      http_server::Options{
          .port = 0, .max_body_bytes = kMaxBodyBytes, .same_user_peers_only = true},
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
