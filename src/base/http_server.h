// The program's own HTTP/1.1 server for loopback peers (the test executor's agents).
//
// It listens on 127.0.0.1 and, where the machine has it, ::1 on the same port; never on a
// wildcard address, so nothing off the machine can reach it. Every connection gets its own
// thread, because peers hold requests open for long: a fixed pool would stop answering once more
// peers wait than it has threads. Request bodies are capped. Stop ends the server cleanly:
// handlers see their Context end, idle connections close, and every thread is joined.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "base/http.h"
#include "base/ip.h"

namespace zorv::base::http_server {

struct Request {
  std::string method;
  std::string target;  // as sent: path and query, still escaped
  std::string path;    // the target before "?", still escaped
  std::string query;   // after "?", raw; "" when there is none
  http::Headers headers;
  std::string body;
  std::string remote_addr;  // "127.0.0.1" or "::1"
  int local_port = 0;       // the server's port the request came in on
};

// Sends one piece of a streamed body; false once the peer has gone.
using BodyWriter = std::function<bool(std::string_view chunk)>;

struct Response {
  int status = 200;
  // Sent as set, except Content-Length, Transfer-Encoding, Connection and Keep-Alive, which the
  // server writes itself. A body without a Content-Type goes out as "text/plain".
  http::Headers headers{};
  std::string body{};
  // When set, `body` is ignored and the body is sent chunked as `stream` writes it. Returning
  // false ends the connection without the closing chunk, so the peer sees a broken body.
  std::function<bool(const BodyWriter& write)> stream{};
  // When set, nothing at all is sent: the connection is closed, so the peer sees it end without
  // an answer (a handler that could not do what the request asked, and must not say it did).
  bool close_without_answer = false;
};

// Answers one request, whatever its method (methods without a body arrive with an empty one).
// `ctx` ends when the server stops; a handler that waits must watch it. An exception escaping a
// handler answers 500 with an empty body.
using Handler = std::function<Response(const Context& ctx, const Request& request)>;

// One end of a TCP connection.
struct SocketEnd {
  ip::Addr addr;
  uint16_t port = 0;
};

// The owner (uid) of the established socket on this machine whose own address is `peer` and
// which is connected to `local`; nothing when no such socket is found, or it is closing (its
// owner has let it go: the kernel then holds it, as uid 0).
using PeerOwnerFunc =
    std::function<std::optional<uint32_t>(const SocketEnd& peer, const SocketEnd& local)>;

struct Options {
  // 0 picks a free port, the same on both addresses.
  int port = 0;
  // A larger body is refused with 413 before the handler runs (a multipart form body with 415:
  // no handler reads one).
  size_t max_body_bytes = size_t{64} << 20;
  // How long a kept-alive connection may sit idle between requests.
  std::chrono::seconds idle_timeout{5};
  // How long one read or write of a request or answer may wait for the peer.
  std::chrono::seconds io_timeout{30};
  // Every local user can reach a loopback port. When set, a connection is closed unanswered
  // unless the socket at its other end is still open and belongs to this process's user
  // (effective uid) or to root; one that is closing, or whose owner cannot be found, is closed
  // too.
  bool same_user_peers_only = false;
  // Finds the owner of the peer's socket; empty reads /proc/net/tcp and /proc/net/tcp6.
  PeerOwnerFunc peer_owner{};
};

class Server {
 public:
  // Binds and starts serving; the server answers as soon as this returns. Fails when the
  // address cannot be bound (the port is taken, or no loopback interface is up).
  [[nodiscard]] static Result<std::unique_ptr<Server>> Start(Options options, Handler handler);

  // Stops as Stop does.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>".
  std::string url() const;

  // Stops accepting, ends the handlers' Context, and returns once every connection's thread has
  // ended. A handler that ignores its Context holds Stop until it returns. Safe to call twice.
  void Stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorv::base::http_server
