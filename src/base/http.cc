// A small HTTP/1.1 client over POSIX sockets and OpenSSL.
//
// The wire is written here rather than through a client library because the program's peers
// see every byte of it: the library at hand adds "Accept: */*" and "Content-Type: text/plain"
// on its own, cannot be woken while it waits for an answer, and hides the errno of a failed
// connect. Every socket is non-blocking and every wait is a poll of at most kSlice, so the
// exchange's time limit and the context are both checked while we wait.
#include "base/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "base/b64.h"
#include "base/fmt.h"
#include "base/url.h"

namespace zorv::base::http {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kSlice{25};
constexpr size_t kMaxHeadBytes = 1 << 20;
constexpr std::string_view kUserAgent = "zorv";

bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return IsTokenChar(c); });
}

// Go refuses control bytes other than a tab: CR and LF would split the header, NUL truncates
// it on many servers.
bool ValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Go's url.Error names the operation "Get", "Post", ...
std::string OpName(std::string_view method) {
  std::string op = Lower(method);
  if (!op.empty()) op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
  return op;
}

// `Get "http://host/x": <cause>`; the wrapper keeps the cause's kind so own_kind() tells too.
Error URLError(std::string_view method, std::string_view url_text, const Error& cause) {
  return Error(Sprintf("%s %s: %s", OpName(method), Quote(url_text), cause.message()),
               cause.own_kind())
      .Wrapping(cause);
}

// Marks an error that happened after the answer's head arrived, keeping its own kinds.
Error AfterHead(const Error& e) {
  if (e.Is(ErrorKind::eof)) return e;
  return Error(e.message(), e.own_kind()).Wrapping(Error(e.message(), ErrorKind::eof).Wrapping(e));
}

Error UnexpectedEOF() { return Error("unexpected EOF", ErrorKind::eof); }

std::string DefaultPort(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

std::string EffectivePort(const url::URL& u) {
  return u.port.empty() ? DefaultPort(u.scheme) : u.port;
}

// ---- IP addresses ------------------------------------------------------------------------

struct IP {
  int family = 0;  // AF_INET or AF_INET6
  unsigned char bytes[16] = {};
  int size() const { return family == AF_INET ? 4 : 16; }
};

std::optional<IP> ParseIP(std::string_view text) {
  std::string s(text);
  IP ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET6;
    // An IPv4-mapped address is the IPv4 address, as Go's net.IP treats it.
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.bytes, kMapped, 12) == 0) {
      IP v4;
      v4.family = AF_INET;
      std::memcpy(v4.bytes, ip.bytes + 12, 4);
      return v4;
    }
    return ip;
  }
  return std::nullopt;
}

bool IsLoopback(const IP& ip) {
  if (ip.family == AF_INET) return ip.bytes[0] == 127;
  static const unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.bytes, kOne, 16) == 0;
}

bool SameIP(const IP& a, const IP& b) {
  return a.family == b.family && std::memcmp(a.bytes, b.bytes, a.size()) == 0;
}

struct CIDR {
  IP net;
  int bits = 0;
  bool Contains(const IP& ip) const {
    if (ip.family != net.family) return false;
    int full = bits / 8;
    if (std::memcmp(ip.bytes, net.bytes, full) != 0) return false;
    int rest = bits % 8;
    if (rest == 0) return true;
    unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (ip.bytes[full] & mask) == (net.bytes[full] & mask);
  }
};

std::optional<CIDR> ParseCIDR(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIP(text.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view bits_text = text.substr(slash + 1);
  int bits = -1;
  auto [p, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  if (ec != std::errc() || p != bits_text.data() + bits_text.size() || bits < 0 ||
      bits > ip->size() * 8) {
    return std::nullopt;
  }
  return CIDR{*ip, bits};
}

// net.SplitHostPort for the NO_PROXY entries: "host:port" or "[v6]:port".
bool SplitHostPort(std::string_view s, std::string& host, std::string& port) {
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = s.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return false;  // a bare IPv6 address, not host:port
  }
  host = std::string(h);
  port = std::string(s.substr(colon + 1));
  return true;
}

const char* EnvAny(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    const char* v = std::getenv(n);
    if (v && *v) return v;
  }
  return nullptr;
}

// Go's httpproxy: may `host:port` go through the proxy, given NO_PROXY?
bool UseProxy(const std::string& host_in, const std::string& port) {
  if (host_in.empty()) return true;
  if (EqualFold(host_in, "localhost")) return false;
  auto ip = ParseIP(host_in);
  if (ip && IsLoopback(*ip)) return false;
  const char* no_proxy = EnvAny({"NO_PROXY", "no_proxy"});
  if (!no_proxy) return true;
  std::string host = Lower(TrimSpace(host_in));

  std::string_view list = no_proxy;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    std::string p = Lower(TrimSpace(item));
    if (p.empty()) continue;
    if (p == "*") return false;
    if (auto cidr = ParseCIDR(p)) {
      if (ip && cidr->Contains(*ip)) return false;
      continue;
    }
    std::string phost, pport;
    if (SplitHostPort(p, phost, pport)) {
      if (phost.empty()) continue;
    } else {
      phost = p;
      pport.clear();
    }
    if (auto pip = ParseIP(phost)) {
      if (ip && SameIP(*ip, *pip) && (pport.empty() || pport == port)) return false;
      continue;
    }
    if (phost.empty()) continue;
    if (phost.starts_with("*.")) phost.erase(0, 1);
    bool match_host = false;
    if (phost[0] != '.') {
      match_host = true;
      phost = "." + phost;
    }
    bool hit = host.ends_with(phost) || (match_host && host == std::string_view(phost).substr(1));
    if (hit && (pport.empty() || pport == port)) return false;
  }
  return true;
}

// ---- headers on the wire -----------------------------------------------------------------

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

bool IsExcludedRequestHeader(std::string_view name) {
  return EqualFold(name, "Host") || EqualFold(name, "User-Agent") ||
         EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") ||
         EqualFold(name, "Trailer");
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

// ---- waiting and the connection ----------------------------------------------------------

// Decides how long one poll may wait, and why a wait must end.
class Waiter {
 public:
  Waiter(const Context& ctx, std::optional<Clock::time_point> limit) : ctx_(ctx), limit_(limit) {}

  // Waits until `fd` is ready for `events`; fails with the context's error, a timeout (kind
  // timeout, text filled in by the caller) or, when `local` passes, kind timeout with `what`.
  Result<void> Wait(int fd, short events, std::optional<Clock::time_point> local = std::nullopt,
                    std::string_view what = "") const {
    for (;;) {
      if (auto e = ctx_.Err()) return Fail(*e);
      auto now = Clock::now();
      if (limit_ && now >= *limit_) return Fail(TimeoutError());
      if (local && now >= *local) return Fail(std::string(what), ErrorKind::timeout);
      auto until = now + kSlice;
      if (limit_) until = std::min(until, *limit_);
      if (local) until = std::min(until, *local);
      if (auto d = ctx_.Deadline()) until = std::min(until, std::max(*d, now));
      auto wait = std::chrono::duration_cast<milliseconds>(until - now).count();
      pollfd p{fd, events, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(wait, 1)));
      if (r > 0) return {};
      if (r < 0 && errno != EINTR) {
        return Fail(Error(Sprintf("poll: %s", ErrnoText(errno)), ErrorKind::transport, errno));
      }
    }
  }

  static Error TimeoutError() { return Error("exchange time limit", ErrorKind::timeout); }
  static bool IsOwnTimeout(const Error& e) {
    return e.own_kind() == ErrorKind::timeout && e.message() == "exchange time limit";
  }

 private:
  const Context& ctx_;
  std::optional<Clock::time_point> limit_;
};

std::string SSLErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : "unknown error";
}

class Conn {
 public:
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }

  int fd() const { return fd_; }
  void set_fd(int fd) { fd_ = fd; }
  void set_ssl(SSL* ssl) { ssl_ = ssl; }
  SSL* ssl() const { return ssl_; }
  // "127.0.0.1:5555->127.0.0.1:80", for messages.
  std::string addrs;

  Result<void> WriteAll(std::string_view data, const Waiter& w) {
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

  // Reads up to `size` bytes; 0 at the end of the stream.
  Result<size_t> Read(char* buf, size_t size, const Waiter& w) {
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
      ssize_t n = ::recv(fd_, buf, size, 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        ZORV_CHECK(w.Wait(fd_, POLLIN));
      } else if (errno != EINTR) {
        return Fail(SysIOError("read", errno));
      }
    }
  }

 private:
  Error SysIOError(std::string_view op, int err) const {
    return Error(Sprintf("%s tcp %s: %s: %s", op, addrs, op, ErrnoText(err)), ErrorKind::transport,
                 err);
  }
  Error IOError(std::string_view op, int ssl_error) const {
    if (ssl_error == SSL_ERROR_SYSCALL && errno != 0) return SysIOError(op, errno);
    return Error(Sprintf("%s tcp %s: %s: tls: %s", op, addrs, op, SSLErrorText()),
                 ErrorKind::transport);
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
};

// Buffered reading of lines and bytes from a connection.
class Reader {
 public:
  Reader(Conn& conn, const Waiter& w) : conn_(conn), w_(w) {}

  // One line without its CR LF; nothing at a clean end of the stream before any byte.
  Result<std::optional<std::string>> ReadLine(size_t& budget) {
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
      if (buf_.size() - pos_ > budget) return Fail(HeadTooLarge());
      size_t n = ZORV_TRY(Fill());
      if (n == 0) {
        if (buf_.size() == pos_) return std::optional<std::string>();
        return Fail(UnexpectedEOF());
      }
    }
  }

  // Up to `size` bytes; 0 at the end of the stream.
  Result<size_t> Read(char* out, size_t size) {
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
      return conn_.Read(out, size, w_);
    }
    size_t n = std::min(size, buf_.size() - pos_);
    std::memcpy(out, buf_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  static Error HeadTooLarge() {
    return Error(
        Sprintf("net/http: server response headers exceeded %d bytes; aborted", kMaxHeadBytes),
        ErrorKind::transport);
  }
  Result<size_t> Fill() {
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    char tmp[16384];
    size_t n = ZORV_TRY(conn_.Read(tmp, sizeof tmp, w_));
    buf_.append(tmp, n);
    return n;
  }

  Conn& conn_;
  const Waiter& w_;
  std::string buf_;
  size_t pos_ = 0;
};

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

Result<std::unique_ptr<Conn>> Dial(const std::string& host, const std::string& port,
                                   const Waiter& w, std::optional<Clock::time_point> connect_by) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  std::string port_for_lookup = port;
  int gai = ::getaddrinfo(host.c_str(), port_for_lookup.c_str(), &hints, &res);
  if (gai != 0) {
    std::string why =
        (gai == EAI_NONAME || gai == EAI_NODATA) ? "no such host" : Lower(gai_strerror(gai));
    return Fail(Sprintf("dial tcp: lookup %s: %s", host, why), ErrorKind::transport);
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);

  std::optional<Error> first_error;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    std::string remote = SockAddrText(ai->ai_addr);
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
  return Fail(first_error.value_or(
      Error(Sprintf("dial tcp %s: no addresses", host), ErrorKind::transport)));
}

// ---- TLS ---------------------------------------------------------------------------------

// Adds every certificate of a PEM text; returns how many were added.
int AddPemCerts(X509_STORE* store, std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return 0;
  int added = 0;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (!cert) break;
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();
  return added;
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return std::nullopt;
  return ss.str();
}

// The system roots as Go finds them on Linux: SSL_CERT_FILE or the first bundle that reads,
// then every file of SSL_CERT_DIR's directories, or the OS's hashed directories.
void LoadSystemRoots(X509_STORE* store) {
  static const char* const kFiles[] = {"/etc/ssl/certs/ca-certificates.crt",
                                       "/etc/pki/tls/certs/ca-bundle.crt",
                                       "/etc/ssl/ca-bundle.pem",
                                       "/etc/pki/tls/cacert.pem",
                                       "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
                                       "/etc/ssl/cert.pem"};
  static const char* const kDirs[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

  std::vector<std::string> files;
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) {
    files.emplace_back(f);
  } else {
    files.assign(std::begin(kFiles), std::end(kFiles));
  }
  for (const auto& file : files) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) continue;
    // OpenSSL's own loader is several times faster than decoding the PEM blocks one by one.
    if (X509_STORE_load_file(store, file.c_str()) != 1) {
      if (auto data = ReadWholeFile(file)) AddPemCerts(store, *data);
    }
    ERR_clear_error();
    break;
  }
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) {
    std::string_view dirs = d;
    while (!dirs.empty()) {
      size_t colon = dirs.find(':');
      std::string dir(dirs.substr(0, colon));
      dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
      std::error_code ec;
      std::vector<std::filesystem::path> entries;
      for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        entries.push_back(entry.path());
      }
      std::sort(entries.begin(), entries.end());
      for (const auto& p : entries) {
        if (!std::filesystem::is_regular_file(p, ec)) continue;
        if (auto data = ReadWholeFile(p.string())) AddPemCerts(store, *data);
      }
    }
  } else {
    // Looked up by subject hash on demand: as good as reading every file, and far cheaper.
    for (const char* dir : kDirs) {
      std::error_code ec;
      if (!std::filesystem::is_directory(dir, ec)) continue;
      if (X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir())) {
        X509_LOOKUP_add_dir(lookup, dir, X509_FILETYPE_PEM);
      }
    }
    ERR_clear_error();
  }
}

// The trusted roots for one set of extra roots, built once per process: reading the system's
// few hundred certificates costs far more than a handshake. Returns a reference the caller owns.
X509_STORE* SharedRootStore(const std::vector<std::string>& extra_root_pems) {
  static std::mutex mu;
  // Never freed: a Client living in a static may still hold a reference at exit.
  static auto* cache = new std::map<std::string, X509_STORE*>();
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  std::string key = env("SSL_CERT_FILE") + '\0' + env("SSL_CERT_DIR");
  for (const auto& pem : extra_root_pems) key += '\0' + pem;
  std::lock_guard lock(mu);
  X509_STORE*& store = (*cache)[key];
  if (!store) {
    store = X509_STORE_new();
    LoadSystemRoots(store);
    for (const auto& pem : extra_root_pems) AddPemCerts(store, pem);
  }
  X509_STORE_up_ref(store);
  return store;
}

struct SSLCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

Result<std::unique_ptr<SSL_CTX, SSLCtxDeleter>> BuildTLSContext(const TLSOptions& o) {
  std::unique_ptr<SSL_CTX, SSLCtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Fail(Sprintf("tls: %s", SSLErrorText()), ErrorKind::transport);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // A peer that closes without close_notify ends a body that runs to the end of the stream.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_AUTO_RETRY);
  // SSL_CTX_set_cert_store takes over the reference SharedRootStore hands out.
  if (!o.insecure_skip_verify)
    SSL_CTX_set_cert_store(ctx.get(), SharedRootStore(o.extra_root_pems));
  if (o.client_cert_pem.empty() != o.client_key_pem.empty()) {
    return Fail("tls: a client certificate needs both the certificate and its key",
                ErrorKind::invalid);
  }
  if (!o.client_cert_pem.empty()) {
    BIO* bio =
        BIO_new_mem_buf(o.client_cert_pem.data(), static_cast<int>(o.client_cert_pem.size()));
    X509* leaf = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    if (!leaf) {
      if (bio) BIO_free(bio);
      ERR_clear_error();
      return Fail("tls: failed to find any PEM data in certificate input", ErrorKind::invalid);
    }
    SSL_CTX_use_certificate(ctx.get(), leaf);
    X509_free(leaf);
    while (X509* extra = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      SSL_CTX_add0_chain_cert(ctx.get(), extra);  // takes ownership
    }
    BIO_free(bio);
    ERR_clear_error();

    bio = BIO_new_mem_buf(o.client_key_pem.data(), static_cast<int>(o.client_key_pem.size()));
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    if (bio) BIO_free(bio);
    if (!key) {
      ERR_clear_error();
      return Fail("tls: failed to find any PEM data in key input", ErrorKind::invalid);
    }
    SSL_CTX_use_PrivateKey(ctx.get(), key);
    EVP_PKEY_free(key);
    if (SSL_CTX_check_private_key(ctx.get()) != 1) {
      ERR_clear_error();
      return Fail("tls: private key does not match public key", ErrorKind::invalid);
    }
  }
  return ctx;
}

Result<void> Handshake(Conn& conn, SSL_CTX* ctx, const std::string& host, bool skip_verify,
                       const Waiter& w, std::optional<Clock::time_point> connect_by) {
  SSL* ssl = SSL_new(ctx);
  if (!ssl) return Fail(Sprintf("tls: %s", SSLErrorText()), ErrorKind::transport);
  conn.set_ssl(ssl);
  SSL_set_fd(ssl, conn.fd());
  bool is_ip = ParseIP(host).has_value();
  if (!is_ip) SSL_set_tlsext_host_name(ssl, host.c_str());
  if (skip_verify) {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
  }
  for (;;) {
    ERR_clear_error();
    int r = SSL_connect(ssl);
    if (r == 1) return {};
    int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      ZORV_CHECK(w.Wait(conn.fd(), e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, connect_by,
                        "net/http: TLS handshake timeout"));
      continue;
    }
    long verify = SSL_get_verify_result(ssl);
    if (!skip_verify && verify != X509_V_OK) {
      return Fail(Sprintf("tls: failed to verify certificate: x509: %s",
                          X509_verify_cert_error_string(verify)),
                  ErrorKind::transport);
    }
    if (e == SSL_ERROR_SYSCALL) {
      int err = errno;
      ERR_clear_error();
      if (err == 0) return Fail("tls: handshake failed: EOF", ErrorKind::transport);
      return Fail(
          Error(Sprintf("tls: handshake failed: %s", ErrnoText(err)), ErrorKind::transport, err));
    }
    return Fail(Sprintf("tls: handshake failed: %s", SSLErrorText()), ErrorKind::transport);
  }
}

// ---- one request on the wire -------------------------------------------------------------

struct Hop {
  std::string method;
  url::URL url;
  Headers headers;
  std::string body;
};

struct Framing {
  bool none = false;
  bool chunked = false;
  std::optional<uint64_t> length;
};

// A connection whose answer's head has been read; the body is still on the wire.
struct OpenAnswer {
  std::unique_ptr<Conn> conn;
  std::unique_ptr<Reader> reader;
  Response head;
  Framing framing;
};

std::string HeadText(const Hop& hop, std::string_view target, std::string_view proxy_auth) {
  std::string out;
  out.reserve(256 + hop.body.size());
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
      !hop.body.empty() || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH";
  if (wants_length) out += Sprintf("Content-Length: %d\r\n", hop.body.size());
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

// Reads a status line and headers, skipping informational answers.
Result<Response> ReadHead(Reader& reader) {
  size_t budget = kMaxHeadBytes;
  for (;;) {
    auto line = ZORV_TRY(reader.ReadLine(budget));
    if (!line) return Fail("EOF", ErrorKind::transport);
    std::string_view l = *line;
    size_t sp = l.find(' ');
    if (!l.starts_with("HTTP/") || sp == std::string_view::npos) {
      return Fail(Sprintf("malformed HTTP response %s", Quote(l)), ErrorKind::transport);
    }
    std::string_view status = l.substr(sp + 1);
    while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
    std::string_view code_text = status.substr(0, status.find(' '));
    int code = 0;
    auto [p, ec] = std::from_chars(code_text.data(), code_text.data() + code_text.size(), code);
    if (code_text.size() != 3 || ec != std::errc() || p != code_text.data() + 3 || code < 100) {
      return Fail(Sprintf("malformed HTTP status code %s", Quote(code_text)), ErrorKind::transport);
    }
    Response res;
    res.status_code = code;
    res.status = std::string(status);
    std::vector<std::pair<std::string, std::string>> fields;
    for (;;) {
      auto h = ZORV_TRY(reader.ReadLine(budget));
      if (!h) return Fail(UnexpectedEOF().WithKind(ErrorKind::transport));
      if (h->empty()) break;
      if ((h->front() == ' ' || h->front() == '\t') && !fields.empty()) {
        // An obsolete folded line continues the previous field.
        fields.back().second += " " + std::string(TrimOWS(*h));
        continue;
      }
      size_t colon = h->find(':');
      if (colon == std::string::npos) {
        return Fail(Sprintf("malformed MIME header line: %s", *h), ErrorKind::transport);
      }
      fields.emplace_back(CanonicalHeaderKey(TrimOWS(std::string_view(*h).substr(0, colon))),
                          std::string(TrimOWS(std::string_view(*h).substr(colon + 1))));
    }
    for (auto& [name, value] : fields) res.headers.Add(name, std::move(value));
    if (code >= 100 && code < 200 && code != 101) continue;
    return res;
  }
}

Result<Framing> FramingOf(const std::string& method, const Response& head) {
  Framing f;
  int code = head.status_code;
  if (method == "HEAD" || (code >= 100 && code < 200) || code == 204 || code == 304) {
    f.none = true;
    return f;
  }
  if (auto te = head.headers.Get("Transfer-Encoding")) {
    if (Lower(TrimSpace(*te)).ends_with("chunked")) {
      f.chunked = true;
      return f;
    }
  }
  if (auto cl = head.headers.Get("Content-Length")) {
    std::string_view t = TrimSpace(*cl);
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (t.empty() || ec != std::errc() || p != t.data() + t.size()) {
      return Fail(Sprintf("bad Content-Length %s", Quote(*cl)), ErrorKind::transport);
    }
    f.length = n;
  }
  return f;
}

// Copies the body to `sink` (which may be empty: the bytes are read and dropped).
Result<void> ReadBody(OpenAnswer& a, const BodySink& sink) {
  if (a.framing.none) return {};
  Reader& r = *a.reader;
  char buf[16384];
  auto deliver = [&](size_t n) { return !sink || sink(std::string_view(buf, n)); };
  if (a.framing.chunked) {
    size_t budget = kMaxHeadBytes;
    for (;;) {
      budget = kMaxHeadBytes;
      auto line = ZORV_TRY(r.ReadLine(budget));
      if (!line) return Fail(UnexpectedEOF());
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
          if (!t || t->empty()) return {};
        }
      }
      while (size > 0) {
        size_t n = ZORV_TRY(r.Read(buf, std::min<uint64_t>(size, sizeof buf)));
        if (n == 0) return Fail(UnexpectedEOF());
        size -= n;
        if (!deliver(n)) return {};
      }
      auto crlf = ZORV_TRY(r.ReadLine(budget));
      if (!crlf) return Fail(UnexpectedEOF());
      if (!crlf->empty()) return Fail("malformed chunked encoding", ErrorKind::eof);
    }
  }
  if (a.framing.length) {
    uint64_t left = *a.framing.length;
    while (left > 0) {
      size_t n = ZORV_TRY(r.Read(buf, std::min<uint64_t>(left, sizeof buf)));
      if (n == 0) return Fail(UnexpectedEOF());
      left -= n;
      if (!deliver(n)) return {};
    }
    return {};
  }
  for (;;) {
    size_t n = ZORV_TRY(r.Read(buf, sizeof buf));
    if (n == 0) return {};
    if (!deliver(n)) return {};
  }
}

std::string ProxyAuthorization(const url::URL& proxy) {
  if (!proxy.has_user_info) return "";
  auto user = url::QueryUnescape(proxy.user_info);
  std::string plain = user ? *user : proxy.user_info;
  if (plain.find(':') == std::string::npos) plain += ":";
  return "Basic " + EncodeStdBase64(plain);
}

}  // namespace

// ---- public helpers ----------------------------------------------------------------------

std::string CanonicalHeaderKey(std::string_view name) {
  if (!ValidHeaderName(name)) return std::string(name);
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

void Headers::Set(std::string_view name, std::string value) {
  std::string key = CanonicalHeaderKey(name);
  auto first = std::find_if(entries_.begin(), entries_.end(),
                            [&](const auto& kv) { return EqualFold(kv.first, key); });
  if (first == entries_.end()) {
    entries_.emplace_back(std::move(key), std::move(value));
    return;
  }
  first->first = key;
  first->second = std::move(value);
  for (auto it = entries_.end(); it != first + 1;) {
    --it;
    if (EqualFold(it->first, key)) it = entries_.erase(it);
  }
}

void Headers::Add(std::string_view name, std::string value) {
  entries_.emplace_back(CanonicalHeaderKey(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const auto& kv) { return EqualFold(kv.first, name); });
}

std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

std::string ProxyForURL(std::string_view url_text) {
  auto u = url::Parse(url_text);
  if (!u) return "";
  const char* proxy = nullptr;
  if (u->scheme == "https") {
    proxy = EnvAny({"HTTPS_PROXY", "https_proxy"});
  } else if (u->scheme == "http") {
    proxy = EnvAny({"HTTP_PROXY", "http_proxy"});
  }
  if (!proxy) return "";
  if (!UseProxy(u->host, EffectivePort(*u))) return "";
  std::string value = proxy;
  auto parsed = url::Parse(value);
  if (!parsed ||
      (parsed->scheme != "http" && parsed->scheme != "https" && parsed->scheme != "socks5")) {
    // A bare "host:port" means an HTTP proxy.
    if (url::Parse("http://" + value)) return "http://" + value;
  }
  return value;
}

// ---- the client --------------------------------------------------------------------------

namespace {

bool IsRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

bool SameOrigin(const url::URL& a, const url::URL& b) {
  return EqualFold(a.host, b.host) && EffectivePort(a) == EffectivePort(b);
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
  std::unique_ptr<SSL_CTX, SSLCtxDeleter> tls;
  std::optional<Error> tls_error;

  Result<SSL_CTX*> TLS() {
    std::call_once(tls_once, [&] {
      auto built = BuildTLSContext(options.tls);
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

    OpenAnswer a;
    std::string target = hop.url.RequestURI();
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
      proxy_auth = ProxyAuthorization(*proxy);
      if (tls_needed) {
        ZORV_CHECK(Tunnel(*a.conn, hop.url, proxy_auth, w));
        proxy_auth.clear();
      } else {
        url::URL absolute = hop.url;
        absolute.user_info.clear();
        absolute.has_user_info = false;
        absolute.fragment.clear();
        std::string path_and_query = hop.url.RequestURI();
        target = absolute.scheme + "://" + absolute.HostPort() + path_and_query;
      }
    } else {
      a.conn = ZORV_TRY(Dial(hop.url.host, EffectivePort(hop.url), w, connect_by));
    }
    if (tls_needed) {
      ZORV_CHECK(Handshake(*a.conn, ssl_ctx, hop.url.host, options.tls.insecure_skip_verify, w,
                           connect_by));
    }
    std::string head = HeadText(hop, target, proxy_auth);
    ZORV_CHECK(a.conn->WriteAll(head, w));
    if (!hop.body.empty()) ZORV_CHECK(a.conn->WriteAll(hop.body, w));
    a.reader = std::make_unique<Reader>(*a.conn, w);
    a.head = ZORV_TRY(ReadHead(*a.reader));
    a.framing = ZORV_TRY(FramingOf(hop.method, a.head));
    return a;
  }

  Result<Response> Exchange(const Context& ctx, const Request& request,
                            const std::function<BodySink(const Response& head)>* on_head);

  // CONNECT through an HTTP proxy for an https target.
  static Result<void> Tunnel(Conn& conn, const url::URL& target, const std::string& auth,
                             const Waiter& w) {
    std::string host_port = target.host.find(':') != std::string::npos
                                ? "[" + target.host + "]:" + EffectivePort(target)
                                : target.host + ":" + EffectivePort(target);
    std::string req = "CONNECT " + host_port + " HTTP/1.1\r\nHost: " + host_port + "\r\n";
    if (!auth.empty()) req += "Proxy-Authorization: " + auth + "\r\n";
    req += "\r\n";
    ZORV_CHECK(conn.WriteAll(req, w));
    Reader r(conn, w);
    Response res = ZORV_TRY(ReadHead(r));
    if (res.status_code != 200) {
      return Fail(Error(res.status, ErrorKind::transport));
    }
    return {};
  }
};

Client::Client(ClientOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>(options_)) {}

Client::~Client() = default;

// The exchange behind both Do and Stream. `on_head` is null for Do, which collects the body.
Result<Response> Client::Impl::Exchange(
    const Context& ctx, const Request& request,
    const std::function<BodySink(const Response& head)>* on_head) {
  Impl& impl = *this;
  const ClientOptions& options = impl.options;
  SigpipeGuard no_sigpipe;
  std::string method = request.method.empty() ? "GET" : request.method;
  if (!ValidHeaderName(method)) {
    return Fail(Sprintf("net/http: invalid method %s", Quote(method)), ErrorKind::invalid);
  }
  Hop hop;
  hop.method = method;
  hop.url = ZORV_TRY(url::ParseReference(request.url));
  hop.headers = request.headers;
  hop.body = request.body;
  ZORV_CHECK(CheckHeaders(hop.headers));

  std::optional<Clock::time_point> limit;
  if (options.timeout.count() > 0) limit = Clock::now() + options.timeout;
  Waiter waiter(ctx, limit);

  bool credentials_dropped = false;
  int redirects = 0;
  std::string shown_url = hop.url.String(true);
  for (;;) {
    if (hop.url.scheme != "http" && hop.url.scheme != "https") {
      return Fail(URLError(method, shown_url,
                           Error(Sprintf("unsupported protocol scheme %s", Quote(hop.url.scheme)),
                                 ErrorKind::invalid)));
    }
    if (hop.url.host.empty()) {
      return Fail(
          URLError(method, shown_url, Error("http: no Host in request URL", ErrorKind::invalid)));
    }
    if (auto e = ctx.Err()) return Fail(URLError(hop.method, shown_url, *e));

    auto sent = impl.Send(hop, waiter);
    if (!sent) {
      Error e = sent.error();
      if (Waiter::IsOwnTimeout(e)) {
        e = Error("context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
                  ErrorKind::timeout);
      }
      return Fail(URLError(hop.method, shown_url, e));
    }
    OpenAnswer answer = std::move(*sent);

    if (options.redirects == Redirects::follow && IsRedirect(answer.head.status_code)) {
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
        if (options.refuse_https_downgrade && hop.url.scheme == "https" && next.scheme == "http") {
          return Fail(
              URLError(next_method, *loc,
                       Error("refusing a redirect from https to http", ErrorKind::permanent)));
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
        if (keep_body) follow.body = hop.body;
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
    auto body = ReadBody(answer, sink);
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
