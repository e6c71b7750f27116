// The wire under the HTTP client: waiting on sockets under a context and a time limit, the
// connection (plain or TLS), buffered reading, dialing, message heads and body framing, and
// the proxy road. Shared by the files of base/http only.
#pragma once

#include <netdb.h>
#include <openssl/types.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "base/http.h"
#include "base/url.h"

namespace zorv::base::http::internal {

using Clock = std::chrono::steady_clock;

// The longest single poll: the context and the time limits are checked at least this often.
inline constexpr std::chrono::milliseconds kSlice{25};
// The most a message head (status or request line and header fields) may take.
inline constexpr size_t kMaxHeadBytes = 1 << 20;

// ---- text rules of the wire --------------------------------------------------------------

// A header name (and a method) is a non-empty RFC 7230 token.
bool ValidHeaderName(std::string_view name);
// No control byte other than a tab.
bool ValidHeaderValue(std::string_view value);
// Every header name a token and every value free of control bytes, else an invalid error.
Result<void> CheckHeaders(const Headers& headers);

// Without blanks and tabs at either end (optional white space around field values).
std::string_view TrimOWS(std::string_view s);

// The URL's port, or the scheme's default ("443" for https, else "80").
std::string EffectivePort(const url::URL& u);

Error UnexpectedEOF();

// ---- waiting and the connection ----------------------------------------------------------

// Decides how long one poll may wait, and why a wait must end.
class Waiter {
 public:
  // A single wait longer than `idle` (when non-zero) fails with kind transport.
  Waiter(const Context& ctx, std::optional<Clock::time_point> limit,
         std::chrono::milliseconds idle = {})
      : ctx_(ctx), limit_(limit), idle_(idle) {}

  // The same waits for one stage of the exchange, which must also be over by `by`; past it a
  // wait fails with kind timeout and the text `what`.
  Waiter Until(Clock::time_point by, std::string what) const {
    Waiter w(ctx_, limit_, idle_);
    w.stage_ = by;
    w.stage_what_ = std::move(what);
    return w;
  }

  // Waits until `fd` is ready for `events`; fails with the context's error, a timeout (kind
  // timeout, text filled in by the caller) or, when `local` passes, kind timeout with `what`.
  Result<void> Wait(int fd, short events, std::optional<Clock::time_point> local = std::nullopt,
                    std::string_view what = "") const;

  static Error TimeoutError() { return Error("exchange time limit", ErrorKind::timeout); }
  static bool IsOwnTimeout(const Error& e) {
    return e.own_kind() == ErrorKind::timeout && e.message() == "exchange time limit";
  }

 private:
  const Context& ctx_;
  std::optional<Clock::time_point> limit_;
  std::chrono::milliseconds idle_;
  std::optional<Clock::time_point> stage_;
  std::string stage_what_;
};

// The text of OpenSSL's first queued error, which is cleared.
std::string SSLErrorText();

// A non-blocking socket, with TLS once a handshake set it; closes both when destroyed.
class Conn {
 public:
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  int fd() const { return fd_; }
  void set_fd(int fd) { fd_ = fd; }
  void set_ssl(SSL* ssl) { ssl_ = ssl; }
  SSL* ssl() const { return ssl_; }
  // "127.0.0.1:5555->127.0.0.1:80", for messages.
  std::string addrs;

  // Writes all of `data`; errors read "write tcp <addrs>: write: <errno text>".
  Result<void> WriteAll(std::string_view data, const Waiter& w);
  // Writes all of the pieces one after another, as few system calls as the socket allows.
  Result<void> WriteAll(std::span<const std::string_view> pieces, const Waiter& w);
  // Reads up to `size` bytes; 0 at the end of the stream.
  Result<size_t> Read(char* buf, size_t size, const Waiter& w);

 private:
  Error SysIOError(std::string_view op, int err) const;
  Error IOError(std::string_view op, int ssl_error) const;

  int fd_ = -1;
  SSL* ssl_ = nullptr;
};

// Buffered reading of lines and bytes from a connection.
class Reader {
 public:
  Reader(Conn& conn, const Waiter& w) : conn_(conn), w_(&w) {}

  // Later reads wait through `w` (which must outlive them).
  void set_waiter(const Waiter& w) { w_ = &w; }

  // One line without its CR LF; nothing at a clean end of the stream before any byte. Each
  // line's bytes are taken from `budget`; a head over budget fails.
  Result<std::optional<std::string>> ReadLine(size_t& budget);

  // Up to `size` bytes; 0 at the end of the stream.
  Result<size_t> Read(char* out, size_t size);

  // Whether any byte at all came from the connection.
  bool received() const { return received_; }
  // Whether bytes that were read from the connection still wait in the buffer.
  bool buffered() const { return pos_ < buf_.size(); }

 private:
  Result<size_t> Fill();

  Conn& conn_;
  const Waiter* w_;
  std::string buf_;
  size_t pos_ = 0;
  bool received_ = false;
};

// "127.0.0.1:80" or "[::1]:80".
std::string SockAddrText(const sockaddr* sa);

// The addresses of one host and port as the resolver gave them.
struct Addrs {
  Addrs() = default;
  Addrs(const Addrs&) = delete;
  Addrs& operator=(const Addrs&) = delete;
  ~Addrs();
  std::string host;
  addrinfo* list = nullptr;
};

// Looks up `host`; errors read "dial tcp: lookup <host>: no such host".
Result<std::shared_ptr<const Addrs>> Resolve(const std::string& host, const std::string& port);

// Connects to the first of `addrs` that answers, by `connect_by` when set. Errors read as Go's
// dialer words them ("dial tcp 127.0.0.1:1: connect: connection refused").
Result<std::unique_ptr<Conn>> Dial(const Addrs& addrs, const Waiter& w,
                                   std::optional<Clock::time_point> connect_by);

// Resolve, then Dial.
Result<std::unique_ptr<Conn>> Dial(const std::string& host, const std::string& port,
                                   const Waiter& w, std::optional<Clock::time_point> connect_by);

// ---- TLS ---------------------------------------------------------------------------------

struct SSLCtxDeleter {
  void operator()(SSL_CTX* c) const;
};
using SSLCtxPtr = std::unique_ptr<SSL_CTX, SSLCtxDeleter>;

// A client context trusting the system roots and the options' extra roots, with the client
// certificate when one is given; a pair that does not parse or match fails with kind invalid.
Result<SSLCtxPtr> BuildTLSContext(const TLSOptions& o);

// The client handshake on `conn` for `host` (certificate checked for that name or address
// unless `skip_verify`), by `connect_by` when set.
Result<void> Handshake(Conn& conn, SSL_CTX* ctx, const std::string& host, bool skip_verify,
                       const Waiter& w, std::optional<Clock::time_point> connect_by);

// ---- message heads and bodies ------------------------------------------------------------

// Reads a status line and headers, skipping informational answers.
Result<Response> ReadHead(Reader& reader);

// How an answer's body is delimited.
struct Framing {
  bool none = false;
  bool chunked = false;
  std::optional<uint64_t> length;
};

// The framing of the answer to `method` with head `head`; a bad Content-Length fails.
Result<Framing> FramingOf(const std::string& method, const Response& head);

// Copies the body to `sink` (which may be empty: the bytes are read and dropped); a sink that
// returns false ends the reading early, successfully. A body longer than `limit` (when
// non-zero) fails with BodyTooLarge, before any of it is read when its length says so.
Result<void> ReadBody(Reader& reader, const Framing& framing, const BodySink& sink,
                      uint64_t limit = 0);

// ---- the proxy road ----------------------------------------------------------------------

// The Proxy-Authorization value for the proxy URL's user info ("Basic ..."), or "".
std::string ProxyAuthorization(const url::URL& proxy);

// CONNECT through an HTTP proxy for an https target; an answer other than 200 fails with its
// status text.
Result<void> Tunnel(Conn& conn, const url::URL& target, const std::string& auth, const Waiter& w);

}  // namespace zorv::base::http::internal
