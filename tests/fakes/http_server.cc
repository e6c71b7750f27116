// A raw-socket HTTP/1.1 server: one thread accepts, one thread serves each connection. Raw
// sockets give the tests what a server library hides: headers in the order they were sent,
// any reason phrase or none, and answers that stop half-way.
#include "fakes/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/http.h"

namespace zorv::testing {

namespace {

// Compares header names case-insensitively, byte by byte. Casting to unsigned char keeps bytes
// above 127 valid for tolower.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips only spaces and tabs. For example, a header value of "  a b \t" becomes "a b".
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One accepted connection, plain or TLS, read through a small buffer.
class Peer {
 public:
  // Owns the SSL object and frees it, but not the descriptor, which the worker thread closes after
  // Serve returns.
  Peer(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Peer() {
    if (ssl_) SSL_free(ssl_);
  }

  // Loops over partial writes until all data is sent. MSG_NOSIGNAL keeps a vanished client from
  // raising SIGPIPE on the plain path, EINTR retries, and zero or an error returns false.
  bool Write(std::string_view data) {
    while (!data.empty()) {
      if (ssl_) {
        size_t n = 0;
        if (SSL_write_ex(ssl_, data.data(), data.size(), &n) != 1) return false;
        data.remove_prefix(n);
      } else {
        ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
      }
    }
    return true;
  }

  // A line without CR LF; false at the end of the stream.
  bool ReadLine(std::string& line) {
    // LF ends a line and a trailing CR is dropped, so both CR LF and bare LF are accepted. Bytes
    // left unterminated at the end of the stream make this return false.
    for (;;) {
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        line = buf_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      if (!Fill()) return false;
    }
  }

  // Appends to out rather than replacing it, so successive chunks accumulate in one body.
  bool ReadExactly(size_t n, std::string& out) {
    while (buf_.size() - pos_ < n) {
      if (!Fill()) return false;
    }
    out.append(buf_, pos_, n);
    pos_ += n;
    return true;
  }

 private:
  // Drops the consumed prefix before reading so buf_ does not grow across keep-alive requests.
  // Each call does one read of up to 16 KiB and returns false on end of stream, an error or a TLS
  // read failure.
  bool Fill() {
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    char tmp[16384];
    if (ssl_) {
      size_t n = 0;
      if (SSL_read_ex(ssl_, tmp, sizeof tmp, &n) != 1) return false;
      buf_.append(tmp, n);
      return true;
    }
    for (;;) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(n));
      return true;
    }
  }

  int fd_;
  SSL* ssl_;
  std::string buf_;
  size_t pos_ = 0;
};

}  // namespace

// Returns the first matching header in the order sent; later duplicates are not seen.
std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

// mu guards the script, the records, stopping and connections; conns_mu guards open_fds and
// workers. AcceptLoop takes mu while holding conns_mu, so any new code must keep that order to
// avoid deadlock.
struct FakeHttpServer::Impl {
  int listen_fd = -1;
  int port = 0;
  SSL_CTX* tls = nullptr;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::deque<ScriptedResponse> queue;
  ScriptedResponse fallback;
  std::function<ScriptedResponse(const RecordedRequest&)> handler;
  std::vector<RecordedRequest> requests;
  int connections = 0;

  std::thread acceptor;
  std::mutex conns_mu;
  std::set<int> open_fds;
  std::vector<std::thread> workers;

  // Binds to loopback with port 0 so the kernel picks a free port, which getsockname then reads
  // back. Ignoring SIGPIPE applies to the whole process.
  void Start() {
    // OpenSSL's writes to a client that went away would otherwise end the test binary.
    std::signal(SIGPIPE, SIG_IGN);
    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) throw std::runtime_error("fake http server: socket failed");
    int one = 1;
    ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd, 64) != 0) {
      ::close(listen_fd);
      throw std::runtime_error("fake http server: bind/listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    acceptor = std::thread([this] { AcceptLoop(); });
  }

  // Setting stopping and notifying first ends any Pause at once. The acceptor is joined before the
  // sockets are shut down, so no new worker appears afterwards. shutdown, not close, wakes workers
  // blocked in reads while leaving each descriptor for its own worker to close.
  void Stop() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    cv.notify_all();
    if (acceptor.joinable()) acceptor.join();
    {
      std::lock_guard lock(conns_mu);
      for (int fd : open_fds) ::shutdown(fd, SHUT_RDWR);
    }
    // The swap happens under conns_mu, and because the acceptor has already been joined, workers
    // can no longer grow.
    std::vector<std::thread> to_join;
    {
      std::lock_guard lock(conns_mu);
      to_join.swap(workers);
    }
    for (auto& t : to_join) t.join();
    if (listen_fd >= 0) ::close(listen_fd);
    listen_fd = -1;
  }

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // Also runs when a TLS constructor throws after setting tls, since impl_ is already built.
  ~Impl() {
    if (tls) SSL_CTX_free(tls);
  }

  bool Stopping() {
    std::lock_guard lock(mu);
    return stopping;
  }

  // Waits `d` unless the server stops first; false when it stops.
  bool Pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, d, [&] { return stopping; });
  }

  // The 50 ms poll timeout makes the loop recheck Stopping at least that often, which bounds how
  // long Stop's join waits. The second check under conns_mu closes a connection accepted while
  // stopping instead of giving it a worker.
  void AcceptLoop() {
    while (!Stopping()) {
      pollfd p{listen_fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(conns_mu);
      if (Stopping()) {
        ::close(fd);
        break;
      }
      // Answers go out in a few small writes; without this, Nagle's algorithm and the
      // client's delayed ACK add 40 ms to every exchange.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      open_fds.insert(fd);
      {
        std::lock_guard l2(mu);
        ++connections;
      }
      // Removes the descriptor from open_fds under conns_mu before closing it, so Stop never calls
      // shutdown on a closed, possibly reused, number. A malformed chunk size that makes stoul
      // throw ends only this connection.
      workers.emplace_back([this, fd] {
        try {
          Serve(fd);
        } catch (...) {
          // A test helper must never take the test binary down; the connection just ends.
        }
        std::lock_guard done(conns_mu);
        open_fds.erase(fd);
        ::close(fd);
      });
    }
  }

  // Records the request before choosing the answer, so every request that reaches here shows in
  // requests(). The queue comes first, then the handler, then the fallback. The handler is copied
  // and called outside the lock, so it may call requests() or Enqueue without deadlocking.
  ScriptedResponse Pick(const RecordedRequest& req) {
    std::function<ScriptedResponse(const RecordedRequest&)> h;
    {
      std::lock_guard lock(mu);
      requests.push_back(req);
      if (!queue.empty()) {
        ScriptedResponse r = std::move(queue.front());
        queue.pop_front();
        return r;
      }
      if (!handler) return fallback;
      h = handler;
    }
    return h(req);
  }

  // A failed TLS handshake, such as a rejected client certificate, ends the connection with
  // nothing recorded. The loop serves successive keep-alive requests on one connection.
  void Serve(int fd) {
    SSL* ssl = nullptr;
    if (tls) {
      ssl = SSL_new(tls);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        ERR_clear_error();
        SSL_free(ssl);
        return;
      }
    }
    Peer peer(fd, ssl);
    for (;;) {
      RecordedRequest req;
      std::string line;
      do {
        if (!peer.ReadLine(line)) return;
      } while (line.empty());  // stray blank lines between requests are allowed
      // The method runs up to the first space and the target lies between the first and last
      // spaces; the version is ignored. "GET /a?b=1 HTTP/1.1" gives path "/a" and query "b=1". A
      // line with a single space ends the connection.
      size_t sp1 = line.find(' ');
      size_t sp2 = line.rfind(' ');
      if (sp1 == std::string::npos || sp2 == sp1) return;
      req.method = line.substr(0, sp1);
      req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t q = req.target.find('?');
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) req.query = req.target.substr(q + 1);
      for (;;) {
        if (!peer.ReadLine(line)) return;
        if (line.empty()) break;
        size_t colon = line.find(':');
        // A header line without a colon ends the connection.
        if (colon == std::string::npos) return;
        req.headers.emplace_back(line.substr(0, colon),
                                 std::string(Trim(std::string_view(line).substr(colon + 1))));
      }
      // The interim 100 response must go out before the body is read, or a client waiting for it
      // would stall.
      if (auto expect = req.Header("Expect"); expect && EqualFold(*expect, "100-continue")) {
        if (!peer.Write("HTTP/1.1 100 Continue\r\n\r\n")) return;
      }
      auto te = req.Header("Transfer-Encoding");
      if (te && te->find("chunked") != std::string::npos) {
        for (;;) {
          if (!peer.ReadLine(line)) return;
          // Hex size with any extensions after ';' dropped, so "1a;x=y" is 26. The CR LF after
          // each chunk is consumed by the following ReadLine. After the zero chunk, trailer lines
          // are skipped up to the blank line and discarded.
          size_t size = std::stoul(line.substr(0, line.find(';')), nullptr, 16);
          if (size == 0) {
            do {
              if (!peer.ReadLine(line)) return;
            } while (!line.empty());
            break;
          }
          if (!peer.ReadExactly(size, req.body) || !peer.ReadLine(line)) return;
        }
      } else if (auto cl = req.Header("Content-Length")) {
        if (!peer.ReadExactly(std::stoul(*cl), req.body)) return;
      }

      ScriptedResponse res = Pick(req);
      // The request is already recorded, so tests can see it even though no answer goes out.
      if (res.close_without_answer) return;
      // A stop during the delay drops the connection without answering.
      if (res.delay.count() > 0 && !Pause(res.delay)) return;

      // With omit_reason the status line is just "HTTP/1.1 204", with no trailing space.
      std::string head = "HTTP/1.1 " + std::to_string(res.status);
      if (!res.omit_reason) {
        std::string reason =
            res.reason.empty() ? std::string(base::http::StatusText(res.status)) : res.reason;
        head += " " + reason;
      }
      head += "\r\n";
      // Scripted Content-Length or Transfer-Encoding headers are sent exactly as given. Otherwise
      // the length of the full body is added, for HEAD too, even though its body is not sent.
      bool framed = false;
      bool close_after = false;
      for (const auto& [k, v] : res.headers) {
        head += k + ": " + v + "\r\n";
        if (EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding")) framed = true;
        if (EqualFold(k, "Connection") && EqualFold(v, "close")) close_after = true;
      }
      if (!framed) head += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
      head += "\r\n";
      bool is_head = req.method == "HEAD";
      // The head still announces the full length. For example, a 100-byte body with
      // partial_body_bytes 10 sends Content-Length 100 and then 10 bytes. After the optional stall
      // the connection closes; a stop cuts the stall short.
      if (res.partial_body_bytes) {
        size_t n = std::min(*res.partial_body_bytes, res.body.size());
        if (!peer.Write(head) || !peer.Write(std::string_view(res.body).substr(0, n))) return;
        if (res.stall.count() > 0) Pause(res.stall);
        return;
      }
      if (!is_head) head += res.body;
      if (!peer.Write(head)) return;
      // The connection closes when either the request or the scripted response says "Connection:
      // close". SSL_shutdown sends close_notify, then returning lets Peer free the SSL and the
      // worker close the socket.
      if (auto c = req.Header("Connection"); c && EqualFold(*c, "close")) close_after = true;
      if (close_after) {
        if (ssl) SSL_shutdown(ssl);
        return;
      }
    }
  }
};

FakeHttpServer::FakeHttpServer() : impl_(std::make_unique<Impl>()) { impl_->Start(); }

// The chain file may carry intermediates after the leaf. An empty client_ca_file disables client
// authentication. Otherwise a client must present a certificate that verifies against that file,
// or the handshake fails and Serve drops the connection.
FakeHttpServer::FakeHttpServer(const std::string& cert_file, const std::string& key_file,
                               const std::string& client_ca_file)
    : impl_(std::make_unique<Impl>()) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) throw std::runtime_error("fake https server: SSL_CTX_new failed");
  impl_->tls = ctx;
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("fake https server: cannot load " + cert_file + " / " + key_file);
  }
  if (!client_ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, client_ca_file.c_str(), nullptr) != 1) {
      throw std::runtime_error("fake https server: cannot load " + client_ca_file);
    }
    SSL_CTX_set_client_CA_list(ctx, SSL_load_client_CA_file(client_ca_file.c_str()));
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  impl_->Start();
}

FakeHttpServer::~FakeHttpServer() { impl_->Stop(); }

int FakeHttpServer::port() const { return impl_->port; }

std::string FakeHttpServer::url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

// Queued responses are consumed first-in first-out across all connections and take precedence over
// the handler.
void FakeHttpServer::Enqueue(ScriptedResponse response) {
  std::lock_guard lock(impl_->mu);
  impl_->queue.push_back(std::move(response));
}

// Used only when the queue is empty and no handler is set.
void FakeHttpServer::SetDefault(ScriptedResponse response) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(response);
}

// The handler runs on the connection's worker thread, once per request not answered from the
// queue.
void FakeHttpServer::SetHandler(std::function<ScriptedResponse(const RecordedRequest&)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

// Leaves the queue, handler and connection count untouched.
void FakeHttpServer::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

// Counts accepted connections and is never decremented. For example, two requests over one
// kept-alive connection leave it at 1.
int FakeHttpServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

}  // namespace zorv::testing
