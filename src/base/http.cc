// A small HTTP/1.1 client over POSIX sockets and OpenSSL: one exchange, its redirects and the
// errors it reports. The wire (http_wire.cc), TLS (http_tls.cc) and the proxy road
// (http_proxy.cc) sit below it.
//
// The wire is written here rather than through a client library because the program's peers
// see every byte of it: the library at hand adds "Accept: */*" and "Content-Type: text/plain"
// on its own, cannot be woken while it waits for an answer, and hides the errno of a failed
// connect.
#include "base/http.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "base/http_internal.h"
#include "base/ip.h"
#include "base/strings.h"
#include "base/url.h"

namespace zorv::base::http {

using internal::CheckHeaders;
using internal::Clock;
using internal::Conn;
using internal::Dial;
using internal::EffectivePort;
using internal::Framing;
using internal::Reader;
using internal::Waiter;

std::string OpName(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op = LowerAscii(method);
  op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
  return op;
}

bool SameOrigin(const url::URL& a, const url::URL& b) {
  return EqualFoldAscii(a.host, b.host) && EffectivePort(a) == EffectivePort(b);
}

namespace {

constexpr std::string_view kUserAgent = "zorv";

// `Get "http://host/x": <cause>`; the wrapper keeps the cause's kind so own_kind() tells too.
Error URLError(std::string_view method, std::string_view url_text, const Error& cause) {
  return Error(Sprintf("%s %s: %s", OpName(method), Quote(url_text), cause.message()),
               cause.own_kind())
      .Wrapping(cause);
}

// Marks a request refused before anything was sent: it would be refused again, so callers that
// retry stop at it. The error keeps its own kind.
Error Refused(const Error& e) {
  return Error(e.message(), e.own_kind())
      .Wrapping(Error(e.message(), ErrorKind::permanent).Wrapping(e));
}

// Marks an error that happened after the answer's head arrived, keeping its own kinds.
Error AfterHead(const Error& e) {
  if (e.Is(ErrorKind::eof)) return e;
  return Error(e.message(), e.own_kind()).Wrapping(Error(e.message(), ErrorKind::eof).Wrapping(e));
}

bool IsExcludedRequestHeader(std::string_view name) {
  return EqualFoldAscii(name, "Host") || EqualFoldAscii(name, "User-Agent") ||
         EqualFoldAscii(name, "Content-Length") || EqualFoldAscii(name, "Transfer-Encoding") ||
         EqualFoldAscii(name, "Trailer");
}

// OpenSSL writes to its socket without MSG_NOSIGNAL, so a peer that went away would raise
// SIGPIPE. Blocks it on this thread for one exchange and swallows one that arrived meanwhile,
// leaving the process's own handling of the signal untouched.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{0, 0};
        sigtimedwait(&pipe_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

// ---- one request on the wire -------------------------------------------------------------

struct Hop {
  std::string method;
  url::URL url;
  Headers headers;
  // The request's own body (every hop that keeps one sends the same bytes), in the pieces the
  // caller gave: borrowed, since it can be the whole of a large upload.
  std::span<const std::string_view> body;
  uint64_t body_size = 0;
  const BodySource* body_source = nullptr;
  const std::function<Result<void>()>* body_restart = nullptr;
};

// The size of one chunk of a streamed body: large enough that framing and system calls cost
// nothing beside the copy.
constexpr size_t kChunkBytes = 256 * 1024;

// Sends the body from its source in chunked transfer coding, each chunk in one write.
Result<void> WriteChunked(Conn& conn, const BodySource& source, const Waiter& w) {
  constexpr size_t kPrefix = 16;  // room for the hex size and its CR LF in front of the data
  std::vector<char> buf(kPrefix + kChunkBytes + 2);
  for (;;) {
    size_t n = ZORV_TRY(source(buf.data() + kPrefix, kChunkBytes));
    if (n == 0) return conn.WriteAll("0\r\n\r\n", w);
    n = std::min(n, kChunkBytes);
    std::string size_line = Sprintf("%x\r\n", n);
    char* start = buf.data() + kPrefix - size_line.size();
    std::memcpy(start, size_line.data(), size_line.size());
    buf[kPrefix + n] = '\r';
    buf[kPrefix + n + 1] = '\n';
    ZORV_CHECK(conn.WriteAll(std::string_view(start, size_line.size() + n + 2), w));
  }
}

// A connection whose answer's head has been read; the body is still on the wire.
struct OpenAnswer {
  std::unique_ptr<Conn> conn;
  std::unique_ptr<Reader> reader;
  Response head;
  Framing framing;
  // The pool the connection may go back to once its body is read; "" for none.
  std::string pool_key;
  // The whole request went out: a server that answered early left part of it unread.
  bool sent_whole = false;
};

// How long a kept connection may sit unused: servers close idle ones after some seconds, and
// one closed in the moment it is taken costs a failed attempt.
constexpr std::chrono::seconds kIdleKeep{30};

// "Connection: close" in any of the answer's Connection fields.
bool SaysClose(const Response& head) {
  for (const auto& [name, value] : head.headers.entries()) {
    if (!EqualFoldAscii(name, "Connection")) continue;
    for (std::string_view token : Split(value, ',')) {
      if (EqualFoldAscii(TrimAsciiSpace(token), "close")) return true;
    }
  }
  return false;
}

// An idle connection that has something to read holds the server's close (or bytes nobody
// asked for): either way it cannot carry another exchange.
bool StillOpen(const Conn& conn) {
  pollfd p{conn.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

std::string HeadText(const Hop& hop, std::string_view target, std::string_view proxy_auth) {
  std::string out;
  out.reserve(256);
  out += hop.method;
  out += ' ';
  out += target;
  out += " HTTP/1.1\r\nHost: ";
  out += hop.url.HostPort();
  out += "\r\n";
  auto ua = hop.headers.Get("User-Agent");
  if (!ua) {
    out += "User-Agent: ";
    out += kUserAgent;
    out += "\r\n";
  } else if (!ua->empty()) {
    out += "User-Agent: " + *ua + "\r\n";
  }
  bool wants_length =
      hop.body_size > 0 || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH";
  if (hop.body_source) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (wants_length) {
    out += Sprintf("Content-Length: %d\r\n", hop.body_size);
  }
  if (!proxy_auth.empty()) {
    out += "Proxy-Authorization: ";
    out += proxy_auth;
    out += "\r\n";
  }
  std::vector<std::pair<std::string, std::string>> sorted;
  for (const auto& kv : hop.headers.entries()) {
    if (!IsExcludedRequestHeader(kv.first)) sorted.push_back(kv);
  }
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, value] : sorted) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

void SetKeepAlive(int fd, std::chrono::seconds interval) {
  int on = 1;
  int secs = static_cast<int>(interval.count());
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

bool IsRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

std::string RefererFor(const url::URL& last, const url::URL& next) {
  if (last.scheme == "https" && next.scheme == "http") return "";
  url::URL r = last;
  r.user_info.clear();
  r.has_user_info = false;
  r.fragment.clear();
  return r.String();
}

}  // namespace

struct Client::Impl {
  explicit Impl(const ClientOptions& o) : options(o) {}

  const ClientOptions& options;
  std::once_flag tls_once;
  internal::SSLCtxPtr tls;
  std::optional<Error> tls_error;

  // Kept-alive connections by "scheme://host:port", and looked-up addresses by "host:port".
  struct Idle {
    std::unique_ptr<Conn> conn;
    Clock::time_point since;
  };
  std::mutex pool_mu;
  std::map<std::string, std::vector<Idle>> idle;
  std::map<std::string, std::shared_ptr<const internal::Addrs>> resolved;

  std::unique_ptr<Conn> TakeIdle(const std::string& key) {
    std::lock_guard lock(pool_mu);
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    while (!it->second.empty()) {
      Idle i = std::move(it->second.back());
      it->second.pop_back();
      if (Clock::now() - i.since <= kIdleKeep && StillOpen(*i.conn)) return std::move(i.conn);
    }
    return nullptr;
  }

  void PutIdle(const std::string& key, std::unique_ptr<Conn> conn) {
    std::lock_guard lock(pool_mu);
    auto& list = idle[key];
    if (list.size() < static_cast<size_t>(options.keep_alive_connections)) {
      list.push_back(Idle{std::move(conn), Clock::now()});
    }
  }

  Result<std::shared_ptr<const internal::Addrs>> Lookup(const std::string& host,
                                                        const std::string& port) {
    const std::string key = host + ":" + port;
    {
      std::lock_guard lock(pool_mu);
      if (auto it = resolved.find(key); it != resolved.end()) return it->second;
    }
    auto addrs = ZORV_TRY(internal::Resolve(host, port));
    std::lock_guard lock(pool_mu);
    return resolved.emplace(key, std::move(addrs)).first->second;
  }

  // Sends the hop's head and body on `a.conn` and reads the answer's head. `body_drawn` learns
  // whether the body source was read from.
  Result<void> Transmit(OpenAnswer& a, const Hop& hop, const std::string& target,
                        const std::string& proxy_auth, const Waiter& w, bool& body_drawn) {
    std::string head = HeadText(hop, target, proxy_auth);
    ZORV_CHECK(a.conn->WriteAll(head, w));
    Result<void> sent_body;
    if (hop.body_source) {
      body_drawn = true;
      sent_body = WriteChunked(*a.conn, *hop.body_source, w);
    } else if (hop.body_size > 0) {
      sent_body = a.conn->WriteAll(hop.body, w);
    }
    // A server may answer (401, 413...) and close before taking the whole body: its answer
    // says more than the broken write. Any other failure (the source's own, a time limit)
    // ends the exchange at once.
    if (!sent_body && sent_body.error().own_kind() != ErrorKind::transport) {
      return Fail(sent_body.error());
    }
    std::optional<Waiter> head_waiter;
    if (options.response_header_timeout.count() > 0) {
      head_waiter.emplace(w.Until(Clock::now() + options.response_header_timeout,
                                  "net/http: timeout awaiting response headers"));
    }
    a.reader = std::make_unique<Reader>(*a.conn, head_waiter ? *head_waiter : w);
    auto head_read = internal::ReadHead(*a.reader);
    a.reader->set_waiter(w);
    if (!sent_body && !head_read) return Fail(sent_body.error());
    a.head = ZORV_TRY(std::move(head_read));
    a.framing = ZORV_TRY(internal::FramingOf(hop.method, a.head));
    a.sent_whole = static_cast<bool>(sent_body);
    return {};
  }

  Result<SSL_CTX*> TLS() {
    std::call_once(tls_once, [&] {
      auto built = internal::BuildTLSContext(options.tls);
      if (built) {
        tls = std::move(*built);
      } else {
        tls_error = built.error();
      }
    });
    if (tls_error) return Fail(*tls_error);
    return tls.get();
  }

  // Connects (through a proxy when one applies), sends the hop and reads the answer's head.
  Result<OpenAnswer> Send(const Hop& hop, const Waiter& w) {
    std::optional<Clock::time_point> connect_by;
    if (options.connect_timeout.count() > 0) connect_by = Clock::now() + options.connect_timeout;

    std::optional<url::URL> proxy;
    if (options.proxy_from_environment) {
      std::string p = ProxyForURL(hop.url.String());
      if (!p.empty()) {
        auto parsed = url::Parse(p);
        if (!parsed)
          return Fail(
              Error(Sprintf("proxyconnect tcp: %s", parsed.error().message()), ErrorKind::invalid));
        if (parsed->scheme != "http") {
          return Fail(
              Error(Sprintf("proxyconnect tcp: unsupported proxy scheme %s", Quote(parsed->scheme)),
                    ErrorKind::invalid));
        }
        proxy = *parsed;
      }
    }
    bool tls_needed = hop.url.scheme == "https";
    SSL_CTX* ssl_ctx = nullptr;
    if (tls_needed) ssl_ctx = ZORV_TRY(TLS());

    std::string target = hop.url.RequestURI();
    std::string key;
    if (options.keep_alive_connections > 0 && !proxy) {
      key = hop.url.scheme + "://" + LowerAscii(hop.url.host) + ":" + EffectivePort(hop.url);
      if (auto kept = TakeIdle(key)) {
        OpenAnswer a;
        a.conn = std::move(kept);
        a.pool_key = key;
        bool body_drawn = false;
        auto sent = Transmit(a, hop, target, "", w, body_drawn);
        if (sent) return a;
        // Nothing of an answer came on a connection that sat idle: the server had closed it,
        // and the request goes once more on a fresh one. Any other failure stands.
        const Error& e = sent.error();
        const bool closed_before_answer = !a.reader || !a.reader->received();
        if (!closed_before_answer || e.own_kind() != ErrorKind::transport ||
            Waiter::IsOwnTimeout(e) || (body_drawn && !(hop.body_restart && *hop.body_restart))) {
          return Fail(e);
        }
        if (body_drawn) ZORV_CHECK((*hop.body_restart)());
      }
    }

    OpenAnswer a;
    a.pool_key = key;
    std::string proxy_auth;
    if (proxy) {
      auto dialed = Dial(proxy->host, EffectivePort(*proxy), w, connect_by);
      if (!dialed) {
        const Error& e = dialed.error();
        if (e.Is(ErrorKind::cancelled) || e.Is(ErrorKind::deadline) || Waiter::IsOwnTimeout(e)) {
          return Fail(e);
        }
        return Fail(Error(Sprintf("proxyconnect tcp: %s", e.message()), e.own_kind()).Wrapping(e));
      }
      a.conn = std::move(*dialed);
      proxy_auth = internal::ProxyAuthorization(*proxy);
      if (tls_needed) {
        ZORV_CHECK(internal::Tunnel(*a.conn, hop.url, proxy_auth, w));
        proxy_auth.clear();
      } else {
        url::URL absolute = hop.url;
        absolute.user_info.clear();
        absolute.has_user_info = false;
        absolute.fragment.clear();
        std::string path_and_query = hop.url.RequestURI();
        target = absolute.scheme + "://" + absolute.HostPort() + path_and_query;
      }
    } else if (!key.empty()) {
      auto addrs = ZORV_TRY(Lookup(hop.url.host, EffectivePort(hop.url)));
      a.conn = ZORV_TRY(Dial(*addrs, w, connect_by));
    } else {
      a.conn = ZORV_TRY(Dial(hop.url.host, EffectivePort(hop.url), w, connect_by));
    }
    if (options.tcp_keepalive.count() > 0) SetKeepAlive(a.conn->fd(), options.tcp_keepalive);
    if (tls_needed) {
      std::optional<Clock::time_point> handshake_by = connect_by;
      if (options.tls_handshake_timeout.count() > 0) {
        handshake_by = Clock::now() + options.tls_handshake_timeout;
      }
      ZORV_CHECK(internal::Handshake(*a.conn, ssl_ctx, hop.url.host,
                                     options.tls.insecure_skip_verify, w, handshake_by));
    }
    bool body_drawn = false;
    ZORV_CHECK(Transmit(a, hop, target, proxy_auth, w, body_drawn));
    return a;
  }

  Result<Response> Exchange(const Context& ctx, const Request& request,
                            const std::function<BodySink(const Response& head)>* on_head);
};

Client::Client(ClientOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>(options_)) {}

Client::~Client() = default;

// The exchange behind both Do and Stream. `on_head` is null for Do, which collects the body.
Result<Response> Client::Impl::Exchange(
    const Context& ctx, const Request& request,
    const std::function<BodySink(const Response& head)>* on_head) {
  Impl& impl = *this;
  SigpipeGuard no_sigpipe;
  std::string method = request.method.empty() ? "GET" : request.method;
  if (!internal::ValidHeaderName(method)) {
    return Fail(
        Refused(Error(Sprintf("net/http: invalid method %s", Quote(method)), ErrorKind::invalid)));
  }
  Hop hop;
  hop.method = method;
  auto parsed = url::ParseReference(request.url);
  if (!parsed) return Fail(Refused(parsed.error()));
  hop.url = std::move(*parsed);
  hop.headers = request.headers;
  const std::string_view whole_body = request.body;
  hop.body = request.body_pieces.empty() ? std::span(&whole_body, 1)
                                         : std::span<const std::string_view>(request.body_pieces);
  for (std::string_view piece : hop.body) hop.body_size += piece.size();
  if (request.body_source) hop.body_source = &request.body_source;
  if (request.body_restart) hop.body_restart = &request.body_restart;
  if (auto checked = CheckHeaders(hop.headers); !checked) return Fail(Refused(checked.error()));
  uint64_t body_limit = request.body_limit;
  if (!on_head && body_limit == 0) body_limit = kMaxHeldBody;

  std::optional<Clock::time_point> limit;
  if (options.timeout.count() > 0) limit = Clock::now() + options.timeout;
  Waiter waiter(ctx, limit, options.idle_timeout);

  bool credentials_dropped = false;
  int redirects = 0;
  std::string shown_url = hop.url.String(true);
  for (;;) {
    if (hop.url.scheme != "http" && hop.url.scheme != "https") {
      return Fail(
          Refused(URLError(method, shown_url,
                           Error(Sprintf("unsupported protocol scheme %s", Quote(hop.url.scheme)),
                                 ErrorKind::invalid))));
    }
    if (hop.url.host.empty()) {
      return Fail(Refused(
          URLError(method, shown_url, Error("http: no Host in request URL", ErrorKind::invalid))));
    }
    if (auto e = ctx.Err()) return Fail(URLError(hop.method, shown_url, *e));

    auto sent = impl.Send(hop, waiter);
    if (!sent) {
      Error e = sent.error();
      if (Waiter::IsOwnTimeout(e)) {
        e = Error("context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
                  ErrorKind::timeout);
      }
      // A setting that cannot work (a bad proxy, client certificate) fails before any byte
      // goes out, every time.
      if (e.own_kind() == ErrorKind::invalid)
        return Fail(Refused(URLError(hop.method, shown_url, e)));
      return Fail(URLError(hop.method, shown_url, e));
    }
    OpenAnswer answer = std::move(*sent);

    if (options.redirects == Redirects::follow && !hop.body_source &&
        IsRedirect(answer.head.status_code)) {
      auto loc = answer.head.headers.Get("Location");
      if (loc && !loc->empty()) {
        int code = answer.head.status_code;
        std::string next_method = hop.method;
        bool keep_body = code == 307 || code == 308;
        if (!keep_body && hop.method != "GET" && hop.method != "HEAD") next_method = "GET";

        auto ref = url::ParseReference(*loc);
        if (!ref) {
          return Fail(URLError(hop.method, shown_url,
                               Error(Sprintf("failed to parse Location header %s: %s", Quote(*loc),
                                             ref.error().message()),
                                     ErrorKind::other)));
        }
        url::URL next = url::ResolveReference(hop.url, *ref);
        next.fragment.clear();
        if (redirects >= options.max_redirects) {
          return Fail(URLError(next_method, *loc,
                               Error(Sprintf("stopped after %d redirects", options.max_redirects),
                                     ErrorKind::other)));
        }
        ++redirects;
        if (options.refuse_https_downgrade && next.scheme == "http") {
          // Clear text stays on this machine: from loopback http to loopback http only.
          if (hop.url.scheme == "https") {
            return Fail(
                URLError(next_method, *loc,
                         Error("refusing a redirect from https to http", ErrorKind::permanent)));
          }
          if (!ip::IsLoopbackHost(hop.url.host) || !ip::IsLoopbackHost(next.host)) {
            return Fail(URLError(
                next_method, *loc,
                Error("refusing a redirect to http outside loopback", ErrorKind::permanent)));
          }
        }
        // Credentials are for the origin they were given for: not for another host, and not
        // in clear text after https.
        if (!credentials_dropped &&
            (!SameOrigin(hop.url, next) || (hop.url.scheme == "https" && next.scheme == "http"))) {
          credentials_dropped = true;
        }
        Hop follow;
        follow.method = next_method;
        follow.headers = request.headers;
        if (credentials_dropped) {
          for (const char* h : {"Authorization", "X-Api-Key", "X-Korvane-Token", "Cookie",
                                "Cookie2", "Www-Authenticate"}) {
            follow.headers.Del(h);
          }
        }
        if (!request.headers.Get("Referer")) {
          std::string referer = RefererFor(hop.url, next);
          if (!referer.empty()) follow.headers.Set("Referer", referer);
        }
        if (keep_body) {
          follow.body = hop.body;
          follow.body_size = hop.body_size;
        }
        follow.url = std::move(next);
        hop = std::move(follow);
        shown_url = hop.url.String(true);
        continue;
      }
    }

    Response res = answer.head;
    BodySink sink;
    if (on_head) {
      sink = (*on_head)(res);
    } else {
      sink = [&res](std::string_view chunk) {
        res.body.append(chunk);
        return true;
      };
    }
    // A body left unread would be the start of the next answer on a kept connection.
    bool stopped = false;
    if (!answer.pool_key.empty()) {
      sink = [inner = std::move(sink), &stopped](std::string_view chunk) {
        stopped = inner && !inner(chunk);
        return !stopped;
      };
    }
    auto body = internal::ReadBody(*answer.reader, answer.framing, sink, body_limit);
    if (!body) {
      Error e = body.error();
      if (Waiter::IsOwnTimeout(e)) {
        e = Error(
            "net/http: request canceled (Client.Timeout or context cancellation while "
            "reading body)",
            ErrorKind::timeout);
      }
      return Fail(AfterHead(e));
    }
    const bool delimited = answer.framing.none || answer.framing.chunked || answer.framing.length;
    if (!answer.pool_key.empty() && !stopped && answer.sent_whole && delimited &&
        !answer.reader->buffered() && !SaysClose(answer.head)) {
      answer.reader.reset();
      impl.PutIdle(answer.pool_key, std::move(answer.conn));
    }
    return res;
  }
}

Result<Response> Client::Do(const Context& ctx, const Request& request) const {
  return impl_->Exchange(ctx, request, nullptr);
}

Result<Response> Client::Stream(
    const Context& ctx, const Request& request,
    const std::function<BodySink(const Response& head)>& on_head) const {
  auto res = impl_->Exchange(ctx, request, &on_head);
  if (res) res->body.clear();
  return res;
}

}  // namespace zorv::base::http
