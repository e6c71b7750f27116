// The wire of the HTTP client: every socket is non-blocking and every wait is a poll of at most
// kSlice, so the exchange's time limit and the context are both checked while we wait.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "base/http.h"
#include "base/http_internal.h"
#include "base/standalone.h"
#include "base/strings.h"

namespace zorv::base::http {
namespace internal {

using std::chrono::milliseconds;

namespace {

// Accepts the token characters of an HTTP field name: ASCII letters, digits and the listed
// punctuation. The byte is taken as unsigned, so any byte from 0x80 up fails.
bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

// An empty name fails, and so does any name with a byte outside the token set. For example "X-Id"
// passes, while "X Id" fails on the space and "X:Id" fails on the colon.
bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return IsTokenChar(c); });
}

// Go refuses control bytes other than a tab: CR and LF would split the header, NUL truncates
// it on many servers.
bool ValidHeaderValue(std::string_view value) {
  // Bytes from 0x80 up pass, so UTF-8 text goes through. For example "a\tb" is valid, while
  // "a\r\nX: y" fails on the CR.
  return std::none_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

// Strips only spaces and tabs from both ends, not CR, LF or other whitespace. For example " \tgzip
// \t" becomes "gzip", and a string of only blanks becomes empty.
std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The kind is eof; ReadHead rewraps the same text with kind transport when a head is cut short.
Error UnexpectedEOF() { return Error("unexpected EOF", ErrorKind::eof); }

// An explicit port is returned as written, even when it equals the scheme's default. Any scheme
// other than "https" falls back to "80".
std::string EffectivePort(const url::URL& u) {
  if (!u.port.empty()) return u.port;
  return u.scheme == "https" ? "443" : "80";
}

// Checks each entry in order and stops at the first failure, checking the name before the value.
// An empty set of headers passes.
Result<void> CheckHeaders(const Headers& headers) {
  for (const auto& [name, value] : headers.entries()) {
    if (!ValidHeaderName(name)) {
      return Fail(Sprintf("net/http: invalid header field name %s", Quote(name)),
                  ErrorKind::invalid);
    }
    if (!ValidHeaderValue(value)) {
      // The value itself may be a token: only the name goes into the text.
      return Fail(Sprintf("net/http: invalid header field value for %s", Quote(name)),
                  ErrorKind::invalid);
    }
  }
  return {};
}

// ---- waiting and the connection ----------------------------------------------------------

Result<void> Waiter::Wait(int fd, short events, std::optional<Clock::time_point> local,
                          std::string_view what) const {
  // The idle window starts when this call starts, so every wait gets the full idle_ from its own
  // start. It is not measured from the previous byte.
  std::optional<Clock::time_point> idle_by;
  if (idle_.count() > 0) idle_by = Clock::now() + idle_;
  for (;;) {
    // When several limits have passed at once, only the first in this order is reported: context,
    // then overall limit, local, stage, idle.
    if (auto e = ctx_.Err()) return Fail(*e);
    auto now = Clock::now();
    if (limit_ && now >= *limit_) return Fail(TimeoutError());
    if (local && now >= *local) return Fail(std::string(what), ErrorKind::timeout);
    if (stage_ && now >= *stage_) return Fail(stage_what_, ErrorKind::timeout);
    if (idle_by && now >= *idle_by) {
      return Fail(Sprintf("net/http: nothing received or sent for %v; aborted", idle_),
                  ErrorKind::transport);
    }
    // One poll sleeps at most kSlice and never past the nearest deadline. A context that is
    // cancelled without any deadline is therefore noticed within one slice.
    auto until = now + kSlice;
    if (limit_) until = std::min(until, *limit_);
    if (local) until = std::min(until, *local);
    if (stage_) until = std::min(until, *stage_);
    if (idle_by) until = std::min(until, *idle_by);
    // A context deadline already in the past is clamped to now, so the wait becomes zero rather
    // than negative.
    if (auto d = ctx_.Deadline()) until = std::min(until, std::max(*d, now));
    // The cast to milliseconds truncates. For example 0.4 ms left becomes 0, and the max below
    // turns that into a 1 ms poll instead of a zero-timeout spin. The next pass then sees the
    // deadline has passed.
    auto wait = std::chrono::duration_cast<milliseconds>(until - now).count();
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(wait, 1)));
    // Any returned event counts as ready, including POLLERR and POLLHUP. The caller's next read or
    // write then finds out what actually happened.
    if (r > 0) return {};
    // A timed-out poll (r == 0) or one interrupted by a signal goes round again and re-checks
    // every limit.
    if (r < 0 && errno != EINTR) {
      return Fail(Error(Sprintf("poll: %s", ErrnoText(errno)), ErrorKind::transport, errno));
    }
  }
}

// Reports only the oldest queued OpenSSL error and clears the rest, so a later call does not pick
// up stale entries. It returns "unknown error" when the queue was empty or the code has no reason
// string.
std::string SSLErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : "unknown error";
}

// The SSL object is freed while the descriptor it was given is still open; the descriptor is
// closed last.
Conn::~Conn() {
  if (ssl_) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

// Loops until every byte has been taken. Under TLS a write can need to read first, so WANT_READ
// waits for the socket to become readable rather than writable.
Result<void> Conn::WriteAll(std::string_view data, const Waiter& w) {
  while (!data.empty()) {
    if (ssl_) {
      size_t n = 0;
      int r = SSL_write_ex(ssl_, data.data(), data.size(), &n);
      if (r == 1) {
        data.remove_prefix(n);
        continue;
      }
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_WRITE) {
        ZORV_CHECK(w.Wait(fd_, POLLOUT));
      } else if (e == SSL_ERROR_WANT_READ) {
        ZORV_CHECK(w.Wait(fd_, POLLIN));
      } else {
        return Fail(IOError("write", e));
      }
      continue;
    }
    // MSG_NOSIGNAL makes a write to a peer that has gone fail with EPIPE instead of raising
    // SIGPIPE in the process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      ZORV_CHECK(w.Wait(fd_, POLLOUT));
    } else if (errno != EINTR) {
      return Fail(SysIOError("write", errno));
    }
  }
  return {};
}

// Each piece is sent in full and in order, as if they were one buffer. An empty span, or one whose
// pieces are all empty, returns success without a system call.
Result<void> Conn::WriteAll(std::span<const std::string_view> pieces, const Waiter& w) {
  if (ssl_) {
    // TLS frames records itself: handing it the pieces in turn costs no extra copy.
    for (std::string_view piece : pieces) ZORV_CHECK(WriteAll(piece, w));
    return {};
  }
  // A few pieces at a time in one system call, so that a small piece beside a large one does
  // not go out in a packet of its own.
  constexpr size_t kMaxIov = 64;
  // The two fields below track progress. Together they are the position of the first unsent byte
  // across all pieces.
  size_t next = 0;    // the first piece not yet wholly sent
  size_t offset = 0;  // bytes of that piece already sent
  for (;;) {
    // Skips pieces that are fully sent, and empty ones. For example, with pieces {"", "ab"} at the
    // start, next moves to 1.
    while (next < pieces.size() && offset == pieces[next].size()) {
      ++next;
      offset = 0;
    }
    if (next == pieces.size()) return {};
    iovec iov[kMaxIov];
    size_t count = 0;
    // At most kMaxIov entries go into one call; further pieces wait for later rounds. Empty pieces
    // are left out, so no iovec has length zero.
    for (size_t i = next; i < pieces.size() && count < kMaxIov; ++i) {
      const std::string_view rest = i == next ? pieces[i].substr(offset) : pieces[i];
      if (rest.empty()) continue;
      iov[count++] = iovec{const_cast<char*>(rest.data()), rest.size()};
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        ZORV_CHECK(w.Wait(fd_, POLLOUT));
      } else if (errno != EINTR) {
        return Fail(SysIOError("write", errno));
      }
      continue;
    }
    // Advances by the bytes the kernel took. For example, with piece sizes {3, 5, 4} and offset 0,
    // sending 6 bytes finishes piece 0 (3 bytes) and leaves next = 1 with offset = 3.
    auto sent = static_cast<size_t>(n);
    while (sent > 0) {
      const size_t left = pieces[next].size() - offset;
      if (sent < left) {
        offset += sent;
        break;
      }
      sent -= left;
      ++next;
      offset = 0;
    }
  }
}

// Returns 0 only at the end of the stream. Under TLS that means close_notify (ZERO_RETURN), or a
// SYSCALL error with errno 0, which is a bare close of the connection.
Result<size_t> Conn::Read(char* buf, size_t size, const Waiter& w) {
  for (;;) {
    if (ssl_) {
      size_t n = 0;
      int r = SSL_read_ex(ssl_, buf, size, &n);
      if (r == 1) return n;
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_ZERO_RETURN) return 0;
      if (e == SSL_ERROR_WANT_READ) {
        ZORV_CHECK(w.Wait(fd_, POLLIN));
      } else if (e == SSL_ERROR_WANT_WRITE) {
        ZORV_CHECK(w.Wait(fd_, POLLOUT));
      } else if (e == SSL_ERROR_SYSCALL && errno == 0) {
        return 0;
      } else {
        return Fail(IOError("read", e));
      }
      continue;
    }
    // recv returns 0 when the peer shuts down in order, and that 0 is passed up as the end of the
    // stream.
    ssize_t n = ::recv(fd_, buf, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      ZORV_CHECK(w.Wait(fd_, POLLIN));
    } else if (errno != EINTR) {
      return Fail(SysIOError("read", errno));
    }
  }
}

// Produces text of the form "read tcp <local>-><remote>: read: <errno text>", where the address
// pair comes from Dial. The errno is kept on the Error.
Error Conn::SysIOError(std::string_view op, int err) const {
  return Error(Sprintf("%s tcp %s: %s: %s", op, addrs, op, ErrnoText(err)), ErrorKind::transport,
               err);
}

// A SYSCALL error with a nonzero errno is an OS failure and is reported as one. For that to work,
// nothing between the failed SSL call and this one may change errno. Any other case reports the
// TLS queue's reason.
Error Conn::IOError(std::string_view op, int ssl_error) const {
  if (ssl_error == SSL_ERROR_SYSCALL && errno != 0) return SysIOError(op, errno);
  return Error(Sprintf("%s tcp %s: %s: tls: %s", op, addrs, op, SSLErrorText()),
               ErrorKind::transport);
}

namespace {

Error HeadTooLarge() {
  return Error(
      Sprintf("net/http: server response headers exceeded %d bytes; aborted", kMaxHeadBytes),
      ErrorKind::transport);
}

}  // namespace

// `budget` is shared by every line of one head and is charged for each line plus its LF; any CR is
// counted too. For example, "abc\r\n" against a budget of 10 leaves 5. A clean end of stream at
// the start of a line gives nothing; an end in mid-line is an error.
Result<std::optional<std::string>> Reader::ReadLine(size_t& budget) {
  for (;;) {
    size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      std::string line = buf_.substr(pos_, nl - pos_);
      if (line.size() + 1 > budget) return Fail(HeadTooLarge());
      budget -= line.size() + 1;
      pos_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    // Checked before each Fill, so a line that never ends stops growing once it passes the budget.
    // The buffer can still exceed the budget by one 16 KiB read.
    if (buf_.size() - pos_ > budget) return Fail(HeadTooLarge());
    size_t n = ZORV_TRY(Fill());
    if (n == 0) {
      if (buf_.size() == pos_) return std::optional<std::string>();
      return Fail(UnexpectedEOF());
    }
  }
}

// Buffered bytes are served first. Only once the buffer is empty does it read straight into the
// caller's buffer, avoiding a copy. Resetting the buffer there stops it from growing across the
// body.
Result<size_t> Reader::Read(char* out, size_t size) {
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
    size_t got = ZORV_TRY(conn_.Read(out, size, *w_));
    if (got > 0) received_ = true;
    return got;
  }
  size_t n = std::min(size, buf_.size() - pos_);
  std::memcpy(out, buf_.data() + pos_, n);
  pos_ += n;
  return n;
}

// Drops the bytes already consumed before appending, so buf_ holds only unread data. Returns the
// number of bytes added, and 0 at the end of the stream.
Result<size_t> Reader::Fill() {
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char tmp[16384];
  size_t n = ZORV_TRY(conn_.Read(tmp, sizeof tmp, *w_));
  if (n > 0) received_ = true;
  buf_.append(tmp, n);
  return n;
}

// ---- dialing -----------------------------------------------------------------------------

std::string SockAddrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return Sprintf("%s:%d", host, port);
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  port = ntohs(in6->sin6_port);
  return Sprintf("[%s]:%d", host, port);
}

Addrs::~Addrs() {
  if (list) ::freeaddrinfo(list);
}

// AI_ADDRCONFIG keeps only the address families this machine has configured. Dial tries the
// results in getaddrinfo's order, and the list is freed when the last shared owner lets go.
Result<std::shared_ptr<const Addrs>> Resolve(const std::string& host, const std::string& port) {
  standalone::UseBuiltInNameServices();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  int gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) {
    // EAI_NONAME and EAI_NODATA both read "no such host"; any other failure uses the lowercased
    // gai_strerror text.
    std::string why =
        (gai == EAI_NONAME || gai == EAI_NODATA) ? "no such host" : LowerAscii(gai_strerror(gai));
    return Fail(Sprintf("dial tcp: lookup %s: %s", host, why), ErrorKind::transport);
  }
  auto addrs = std::make_shared<Addrs>();
  addrs->host = host;
  addrs->list = res;
  return std::shared_ptr<const Addrs>(std::move(addrs));
}

Result<std::unique_ptr<Conn>> Dial(const std::string& host, const std::string& port,
                                   const Waiter& w, std::optional<Clock::time_point> connect_by) {
  auto addrs = ZORV_TRY(Resolve(host, port));
  return Dial(*addrs, w, connect_by);
}

// Tries each address in turn. If all of them fail, the error from the first failure is returned. A
// timeout or a context that ends while connecting returns at once, without trying the remaining
// addresses.
Result<std::unique_ptr<Conn>> Dial(const Addrs& addrs, const Waiter& w,
                                   std::optional<Clock::time_point> connect_by) {
  const std::string& host = addrs.host;
  std::optional<Error> first_error;
  for (addrinfo* ai = addrs.list; ai; ai = ai->ai_next) {
    std::string remote = SockAddrText(ai->ai_addr);
    // The Conn exists before the socket, so once set_fd runs, abandoning this attempt through
    // continue or return closes the descriptor.
    auto conn = std::make_unique<Conn>();
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      if (!first_error) {
        first_error = Error(Sprintf("dial tcp %s: socket: %s", remote, ErrnoText(errno)),
                            ErrorKind::transport, errno);
      }
      continue;
    }
    conn->set_fd(fd);
    int err = 0;
    // A non-blocking connect normally returns EINPROGRESS. Writability then marks completion, and
    // SO_ERROR gives the real outcome, where 0 means connected.
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        auto waited = w.Wait(fd, POLLOUT, connect_by, Sprintf("dial tcp %s: i/o timeout", remote));
        if (!waited) return Fail(waited.error());
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
    if (err != 0) {
      if (!first_error) {
        first_error = Error(Sprintf("dial tcp %s: connect: %s", remote, ErrnoText(err)),
                            ErrorKind::transport, err);
      }
      continue;
    }
    // Disables Nagle so that small writes such as a request head go out at once. A failure here is
    // ignored.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    std::string local_text = "?";
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      local_text = SockAddrText(reinterpret_cast<sockaddr*>(&local));
    }
    conn->addrs = local_text + "->" + remote;
    return conn;
  }
  // The fallback error only applies when the lookup returned an empty list.
  return Fail(first_error.value_or(
      Error(Sprintf("dial tcp %s: no addresses", host), ErrorKind::transport)));
}

// ---- message heads and bodies ------------------------------------------------------------

Result<Response> ReadHead(Reader& reader) {
  // One budget covers the whole head, including any interim 1xx heads read before the final one.
  size_t budget = kMaxHeadBytes;
  for (;;) {
    auto line = ZORV_TRY(reader.ReadLine(budget));
    // A stream that ends before any status line yields "EOF" of kind transport.
    if (!line) return Fail("EOF", ErrorKind::transport);
    std::string_view l = *line;
    // Takes "HTTP/1.1 200 OK" as an example. The first space is at index 8, the status is "200
    // OK", and the code text is "200".
    size_t sp = l.find(' ');
    if (!l.starts_with("HTTP/") || sp == std::string_view::npos) {
      return Fail(Sprintf("malformed HTTP response %s", Quote(l)), ErrorKind::transport);
    }
    std::string_view status = l.substr(sp + 1);
    while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
    std::string_view code_text = status.substr(0, status.find(' '));
    int code = 0;
    auto [p, ec] = std::from_chars(code_text.data(), code_text.data() + code_text.size(), code);
    // The code must be exactly three digits and at least 100. For example "99" and "2000" both
    // fail, and so does "20x".
    if (code_text.size() != 3 || ec != std::errc() || p != code_text.data() + 3 || code < 100) {
      return Fail(Sprintf("malformed HTTP status code %s", Quote(code_text)), ErrorKind::transport);
    }
    Response res;
    res.status_code = code;
    res.status = std::string(status);
    std::vector<std::pair<std::string, std::string>> fields;
    for (;;) {
      auto h = ZORV_TRY(reader.ReadLine(budget));
      // An end of stream inside the header fields is an unexpected EOF, but reported with kind
      // transport.
      if (!h) return Fail(UnexpectedEOF().WithKind(ErrorKind::transport));
      if (h->empty()) break;
      // A folded line that comes before any field falls through to the colon check, which fails it
      // unless the line contains a colon.
      if ((h->front() == ' ' || h->front() == '\t') && !fields.empty()) {
        // An obsolete folded line continues the previous field.
        fields.back().second += " " + std::string(TrimOWS(*h));
        continue;
      }
      size_t colon = h->find(':');
      if (colon == std::string::npos) {
        return Fail(Sprintf("malformed MIME header line: %s", *h), ErrorKind::transport);
      }
      // Names are canonicalized and both sides are trimmed. For example "content-type:  text/html
      // " becomes "Content-Type" with the value "text/html".
      fields.emplace_back(CanonicalHeaderKey(TrimOWS(std::string_view(*h).substr(0, colon))),
                          std::string(TrimOWS(std::string_view(*h).substr(colon + 1))));
    }
    for (auto& [name, value] : fields) res.headers.Add(name, std::move(value));
    // Informational heads other than 101 are dropped and the next head is read; 101 is returned as
    // the answer.
    if (code >= 100 && code < 200 && code != 101) continue;
    return res;
  }
}

// Decides in this order: no body, chunked, Content-Length. When none applies, the returned Framing
// has none unset, no length and chunked unset, and the body runs to the end of the stream.
Result<Framing> FramingOf(const std::string& method, const Response& head) {
  Framing f;
  int code = head.status_code;
  // HEAD requests and 1xx, 204 and 304 answers carry no body, whatever their headers say.
  if (method == "HEAD" || (code >= 100 && code < 200) || code == 204 || code == 304) {
    f.none = true;
    return f;
  }
  if (auto te = head.headers.Get("Transfer-Encoding")) {
    // Only checks that the last coding is chunked, case-insensitively. For example "gzip, chunked"
    // counts as chunked. When it is chunked, Transfer-Encoding wins over Content-Length.
    if (LowerAscii(TrimAsciiSpace(*te)).ends_with("chunked")) {
      f.chunked = true;
      return f;
    }
  }
  if (auto cl = head.headers.Get("Content-Length")) {
    std::string_view t = TrimAsciiSpace(*cl);
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // Only the first Content-Length value is read, and after trimming it must be all decimal
    // digits. "", "12abc" and "-1" all fail.
    if (t.empty() || ec != std::errc() || p != t.data() + t.size()) {
      return Fail(Sprintf("bad Content-Length %s", Quote(*cl)), ErrorKind::transport);
    }
    f.length = n;
  }
  return f;
}

// A limit of 0 means no limit. An empty sink discards the bytes. A sink that returns false ends
// the read with success.
Result<void> ReadBody(Reader& r, const Framing& framing, const BodySink& sink, uint64_t limit) {
  if (framing.none) return {};
  const auto too_large = [limit] {
    return Error::WithPayload(
        Sprintf("net/http: server response body exceeded %d bytes; aborted", limit),
        BodyTooLarge{limit}, ErrorKind::transport);
  };
  // A declared length over the limit fails before any byte is read.
  if (limit > 0 && framing.length && *framing.length > limit) return Fail(too_large());
  char buf[16384];
  uint64_t total = 0;
  std::optional<Error> over;
  // Bytes are counted before they reach the sink, so the read that crosses the limit is never
  // delivered. For example, with a limit of 10 and 8 bytes already delivered, a 4-byte read makes
  // the total 12 and fails.
  auto deliver = [&](size_t n) {
    total += n;
    if (limit > 0 && total > limit) {
      over = too_large();
      return false;
    }
    return !sink || sink(std::string_view(buf, n));
  };
  // After a sink said stop, or the limit did.
  auto stopped = [&]() -> Result<void> {
    if (over) return Fail(*over);
    return {};
  };
  if (framing.chunked) {
    size_t budget = kMaxHeadBytes;
    for (;;) {
      // Each chunk-size line gets a fresh budget. After the last chunk, the trailer lines share
      // what that line left.
      budget = kMaxHeadBytes;
      auto line = ZORV_TRY(r.ReadLine(budget));
      if (!line) return Fail(UnexpectedEOF());
      // Extensions after ';' are dropped and the size is parsed as hex. For example "1a;x=y" gives
      // a size of 26.
      std::string_view size_text = TrimOWS(std::string_view(*line).substr(0, line->find(';')));
      uint64_t size = 0;
      auto [p, ec] =
          std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
      if (size_text.empty() || ec != std::errc() || p != size_text.data() + size_text.size()) {
        return Fail("malformed chunked encoding", ErrorKind::eof);
      }
      if (size == 0) {
        // Trailers, up to the empty line.
        for (;;) {
          auto t = ZORV_TRY(r.ReadLine(budget));
          // Trailers are read and discarded until an empty line or the end of the stream.
          if (!t || t->empty()) return {};
        }
      }
      while (size > 0) {
        // Never reads past the current chunk's remaining size, so the next size line stays in the
        // buffer for ReadLine.
        size_t n = ZORV_TRY(r.Read(buf, std::min<uint64_t>(size, sizeof buf)));
        if (n == 0) return Fail(UnexpectedEOF());
        size -= n;
        if (!deliver(n)) return stopped();
      }
      auto crlf = ZORV_TRY(r.ReadLine(budget));
      if (!crlf) return Fail(UnexpectedEOF());
      // The chunk data must be followed directly by a bare CRLF.
      if (!crlf->empty()) return Fail("malformed chunked encoding", ErrorKind::eof);
    }
  }
  if (framing.length) {
    uint64_t left = *framing.length;
    while (left > 0) {
      size_t n = ZORV_TRY(r.Read(buf, std::min<uint64_t>(left, sizeof buf)));
      if (n == 0) return Fail(UnexpectedEOF());
      left -= n;
      if (!deliver(n)) return stopped();
    }
    return {};
  }
  // No framing was given, so the body runs to the end of the stream and reaching that end counts
  // as success.
  for (;;) {
    size_t n = ZORV_TRY(r.Read(buf, sizeof buf));
    if (n == 0) return {};
    if (!deliver(n)) return stopped();
  }
}

}  // namespace internal

// ---- public helpers ----------------------------------------------------------------------

std::string CanonicalHeaderKey(std::string_view name) {
  // A name that is not a valid token is returned unchanged. Otherwise the first letter and every
  // letter after '-' become upper case and the rest lower case. For example "content-TYPE" becomes
  // "Content-Type".
  if (!internal::ValidHeaderName(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

// Returns "" for any code not listed.
std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// Replaces the first case-insensitive match in place, keeping its position and storing the
// canonical key, then removes any later duplicates. For example [A:1, B:2, a:3] with Set("A", "x")
// becomes [A:x, B:2].
void Headers::Set(std::string_view name, std::string value) {
  std::string key = CanonicalHeaderKey(name);
  auto first = std::find_if(entries_.begin(), entries_.end(),
                            [&](const auto& kv) { return EqualFoldAscii(kv.first, key); });
  if (first == entries_.end()) {
    entries_.emplace_back(std::move(key), std::move(value));
    return;
  }
  first->first = key;
  first->second = std::move(value);
  // Walks backward from the end down to just past `first`. Erasing only elements after `first`
  // leaves it valid, and erase's returned iterator lets the next decrement continue.
  for (auto it = entries_.end(); it != first + 1;) {
    --it;
    if (EqualFoldAscii(it->first, key)) it = entries_.erase(it);
  }
}

// Always appends, so repeated names keep their order and are all sent.
void Headers::Add(std::string_view name, std::string value) {
  entries_.emplace_back(CanonicalHeaderKey(name), std::move(value));
}

// Matches case-insensitively against the name as given; the name is not canonicalized first.
void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const auto& kv) { return EqualFoldAscii(kv.first, name); });
}

// Returns only the first value for a name, in insertion order.
std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (EqualFoldAscii(k, name)) return v;
  }
  return std::nullopt;
}

}  // namespace zorv::base::http
