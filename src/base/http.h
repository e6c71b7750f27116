// The one HTTP client layer of the program: HTTP/1.1 over POSIX sockets and OpenSSL.
//
// It behaves as the program's peers expect of a careful client: http and https only; proxies
// chosen from the environment as Go's ProxyFromEnvironment does (loopback never proxied);
// header names canonical; header values holding CR, LF or NUL refused; no Content-Type,
// Accept-Encoding or Expect of its own; TLS with the system roots (SSL_CERT_FILE/SSL_CERT_DIR
// honoured), extra roots, client certificates and skip-verify; a time limit on the whole
// exchange, body included; a redirect policy; cancellation through a Context. An HTTP status is
// never an error: only transport failures are.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"

namespace zorv::base::url {
struct URL;
}

namespace zorv::base::http {

// The operation as an error of a request names it: "Get", "Post" (an empty method is a GET).
std::string OpName(std::string_view method);

// Whether two URLs reach the same host and port (the scheme's port when none is given): the
// origin that credentials may follow a redirect to.
bool SameOrigin(const url::URL& a, const url::URL& b);

// "x-api-key" -> "X-Api-Key" (Go's textproto.CanonicalMIMEHeaderKey).
std::string CanonicalHeaderKey(std::string_view name);

// Go's http.StatusText: "Found" for 302, "Bad Gateway" for 502, "" for an unknown code.
std::string_view StatusText(int code);

// Header fields in the order they were set, under canonical names.
class Headers {
 public:
  // Replaces every earlier value of the name.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  // The first value of the name (matched without case), or nothing.
  std::optional<std::string> Get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

struct TLSOptions {
  bool insecure_skip_verify = false;
  // The system roots (SSL_CERT_FILE / SSL_CERT_DIR, else the OS bundle) are always trusted;
  // these PEM texts are trusted besides them (blocks that do not parse are skipped).
  std::vector<std::string> extra_root_pems;
  // A client certificate (with any chain after it) and its key, PEM; both empty for none. A
  // pair that does not parse or match fails every https request with kind invalid.
  std::string client_cert_pem;
  std::string client_key_pem;
};

enum class Redirects {
  none,  // a 3xx is the answer
  // Up to max_redirects, then `Get "<location>": stopped after 10 redirects`. 301/302/303 turn
  // a non-GET/HEAD into a GET without body, 307/308 keep method and body; only http and https
  // targets; Authorization, X-Api-Key, X-Korvane-Token and cookies are dropped for good once a
  // hop leads to another host or port, or from https to http. A Referer is added as Go does.
  follow,
};

struct ClientOptions {
  TLSOptions tls;
  bool proxy_from_environment = true;
  Redirects redirects = Redirects::none;
  int max_redirects = 10;
  // With `follow`, for downloads whose content must not travel in clear text: a redirect to
  // plain http ends the exchange with a permanent error instead of being followed, unless it
  // leads from loopback http to loopback http.
  bool refuse_https_downgrade = false;
  // Limit on the whole exchange, body included; zero for none.
  std::chrono::milliseconds timeout{0};
  // Limit on connecting (TCP and TLS handshake); zero for none.
  std::chrono::milliseconds connect_timeout{0};
  // Limit on the TLS handshake alone, which connect_timeout then no longer covers; zero for
  // none.
  std::chrono::milliseconds tls_handshake_timeout{0};
  // Limit on the wait for the answer's head once the request, body included, has been sent
  // ("net/http: timeout awaiting response headers"); zero for none.
  std::chrono::milliseconds response_header_timeout{0};
  // Interval of TCP keep-alive probes on an idle connection; zero leaves the system's setting.
  std::chrono::seconds tcp_keepalive{0};
  // Limit on any one wait in which nothing arrives or leaves (connecting, sending, the answer's
  // head or body), so that a peer that accepts and stays silent cannot hold the caller
  // forever; past it the exchange fails with kind transport. Zero for none.
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(5)};
  // Connections kept open for later requests to the same scheme, host and port (HTTP/1.1
  // keep-alive, never through a proxy), and each host's addresses looked up once for the
  // client's life. A connection goes back only after its answer's body was read whole and the
  // server did not say "Connection: close"; a request that fails on a reused connection before
  // any byte of an answer is sent once more on a fresh one. Zero: one connection per request.
  int keep_alive_connections = 0;
};

// The most of an answer's body that is held in memory: Do refuses a longer one, as does Stream
// for a request that asks (Request::body_limit).
inline constexpr uint64_t kMaxHeldBody = uint64_t{256} << 20;

// The payload of the error for a body longer than its limit (kind transport).
struct BodyTooLarge {
  uint64_t limit = 0;
};

// The next bytes of a streamed request body, at most `size` into `buf`; 0 at its end.
using BodySource = std::function<Result<size_t>(char* buf, size_t size)>;

// One request. The layer writes Host, Content-Length (for a body, and "0" for an empty POST,
// PUT or PATCH) and "User-Agent: zorv" itself; those names in `headers` are ignored, except
// that a User-Agent set here replaces ours and an empty one sends none. Every other header is
// sent as set, an empty value included, sorted by name after the layer's own.
struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // When not empty, the body is these pieces sent one after another in place of `body`: the
  // same bytes and Content-Length as their concatenation, so that a large part shared by many
  // requests goes out without a copy per request. Borrowed: the caller keeps what they view
  // alive until Do or Stream returns.
  std::vector<std::string_view> body_pieces;
  // When set, the body is read from here instead of `body` while it is sent, in chunked
  // transfer coding without a Content-Length, so it is never held whole. Such a request is
  // never redirected: a 3xx is the answer. An error of the source ends the exchange with it.
  BodySource body_source;
  // Rewinds `body_source` to its start, so the request can be sent again on a fresh connection
  // when a kept-alive one turns out closed; without it such a request is sent only once.
  std::function<Result<void>()> body_restart;
  // The most bytes of the answer's body read; past it the exchange fails (BodyTooLarge). Zero
  // means kMaxHeldBody for Do and no limit for Stream.
  uint64_t body_limit = 0;
};

struct Response {
  int status_code = 0;
  // The status as the server sent it: "200 OK", "404 Not Found", or "404" for an empty reason.
  std::string status;
  Headers headers;
  // The whole body for Do; empty for Stream.
  std::string body;
};

// Receives the body in pieces; returning false stops the exchange.
using BodySink = std::function<bool(std::string_view chunk)>;

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `request` and reads the whole answer. Errors read like Go's url.Error
  // (`Get "http://127.0.0.1:1/x": dial tcp 127.0.0.1:1: connect: connection refused`) and have
  // kind transport for connection failures, timeout for the exchange or connect limit,
  // cancelled/deadline when `ctx` ends, invalid for a bad URL, scheme, method, header or TLS
  // setting. A request refused before anything is sent (those invalid ones) also carries
  // ErrorKind::permanent in its chain: sending it again cannot help. Safe to call from several
  // threads at once; no two calls share a connection at the same time.
  Result<Response> Do(const Context& ctx, const Request& request) const;

  // Sends `request`; once the status and headers of the final answer are in, `on_head` is
  // called with them and returns the sink for the body (or nullptr: the body is read and
  // dropped). A sink that returns false ends the exchange early, successfully. The returned
  // Response has an empty body. A failure after `on_head` ran carries ErrorKind::eof in its
  // chain besides its own kind, so callers can tell a broken body from no answer at all.
  Result<Response> Stream(const Context& ctx, const Request& request,
                          const std::function<BodySink(const Response& head)>& on_head) const;

  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The proxy URL Go's ProxyFromEnvironment picks for `url` (HTTPS_PROXY/https_proxy for https,
// HTTP_PROXY/http_proxy for http, NO_PROXY/no_proxy, loopback and localhost never), or "".
// A value without a scheme means "http://". The environment is read at every call. Requests
// go through http:// proxies only (plain requests in absolute form, https through CONNECT).
std::string ProxyForURL(std::string_view url);

}  // namespace zorv::base::http
