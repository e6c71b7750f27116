// cpp-httplib's Server does the protocol; this file decides where it listens, how it runs
// connections and how it stops. One httplib server listens on each loopback address, all
// sharing one handler.
#include "base/http_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/fmt.h"
#include "base/sync.h"

namespace zorv::base::http_server {
namespace {

// Every route pattern is matched against the whole decoded path; "." would miss a decoded
// newline.
constexpr const char* kAnyPath = R"([\s\S]*)";

// How much of a body over the limit is read past it before the connection is given up.
constexpr size_t kMaxDropped = size_t{16} << 20;

// httplib writes without MSG_NOSIGNAL, so a peer that went away would raise SIGPIPE. The
// server's threads keep it blocked for their whole life (a signal left pending dies with the
// thread); the process's own handling stays as it was, and children start with a clean mask.
void BlockSigpipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

// Starts a thread for each connection and joins them all at shutdown. httplib calls enqueue
// and shutdown from its accept loop only, so no lock is needed.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    Reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto thread = sync::Thread::Start("http-conn", [fn, done] {
      BlockSigpipe();
      struct Mark {
        std::atomic<bool>& d;
        ~Mark() { d.store(true); }
      } mark{*done};
      fn();
    });
    if (!thread) {
      // Serving on the accept thread is slow but still closes the socket it was given.
      fn();
      return;
    }
    conns_.push_back({std::move(*thread), std::move(done)});
  }

  void shutdown() override {
    for (auto& c : conns_) c.thread.Join();
    conns_.clear();
  }

 private:
  // A long-lived server would otherwise keep one ended thread per connection it ever served.
  void Reap() {
    std::erase_if(conns_, [](Conn& c) {
      if (!c.done->load()) return false;
      c.thread.Join();
      return true;
    });
  }

  struct Conn {
    sync::Thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Conn> conns_;
};

// httplib listens with a backlog of 5, so a burst of peers connecting at once would wait for
// SYN retries; its listening socket is reachable from a subclass only.
class Listener : public httplib::Server {
 public:
  void RaiseBacklog() { ::listen(svr_sock_.load(), SOMAXCONN); }
};

// Only SO_REUSEADDR, so a restarted server can take its port back at once. httplib's default
// also sets SO_REUSEPORT, which would let another process of the same user bind the port beside
// ours and take some of its connections.
void SocketOptions(int fd) {
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

// Binds a socket of our own to host:port with the server's options and closes it: the errno
// httplib does not report. 0 when the bind would succeed.
int TryBind(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  SocketOptions(fd);
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  int err = rc == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

// Whether this machine can bind ::1 at all (a container may have IPv6 switched off).
bool HasIPv6Loopback() {
  int err = TryBind("::1", 0);
  return err != EADDRNOTAVAIL && err != EAFNOSUPPORT;
}

Error ListenError(const std::string& host, int port, int err) {
  std::string addr = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::string text = Sprintf("listen tcp %s:%d: bind", addr, port);
  if (err != 0) text += ": " + ErrnoText(err);
  return Error(std::move(text), ErrorKind::transport, err);
}

Request FromHttplib(const httplib::Request& in, std::string body) {
  Request r;
  r.method = in.method;
  r.target = in.target;
  size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  for (const auto& [k, v] : in.headers) {
    // httplib records the peer's address among the headers; it is not something the peer sent.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
      continue;
    }
    r.headers.Add(k, v);
  }
  r.body = std::move(body);
  r.remote_addr = in.remote_addr;
  return r;
}

bool OwnedByServer(std::string_view name) {
  auto is = [&](std::string_view n) { return http::CanonicalHeaderKey(name) == n; };
  return is("Content-Length") || is("Transfer-Encoding") || is("Connection") || is("Keep-Alive");
}

void ToHttplib(Response&& in, httplib::Response& out) {
  out.status = in.status;
  for (const auto& [k, v] : in.headers.entries()) {
    if (!OwnedByServer(k)) out.headers.emplace(k, v);
  }
  if (!in.stream) {
    out.body = std::move(in.body);
    return;
  }
  // httplib writes the Content-Type it is given; an answer without one keeps none.
  out.set_chunked_content_provider(
      in.headers.Get("Content-Type").value_or(""),
      [stream = std::move(in.stream)](size_t, httplib::DataSink& sink) {
        bool ok = stream([&](std::string_view chunk) {
          return chunk.empty() || sink.write(chunk.data(), chunk.size());
        });
        if (ok) sink.done();
        return ok;
      });
  if (!in.headers.Get("Content-Type")) out.headers.erase("Content-Type");
}

}  // namespace

// An answer the handler never saw. The peer is asked to close the connection, since a body
// that broke off may leave it out of step.
void Refuse(httplib::Response& out, int status) {
  out.status = status;
  out.set_header("Connection", "close");
}

// Calls `fn` with every connection accepted on `port` and its peer's address. httplib hands its
// accepted sockets to nobody, so they are found among the process's open files: a connected
// socket whose own address is a loopback address on the server's port can only be one the
// server accepted.
template <class Fn>
void ForEachAccepted(int port, Fn fn) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    const std::string name = entry.path().filename().string();
    auto [ptr, err] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (err != std::errc() || ptr != name.data() + name.size()) continue;
    sockaddr_storage self{};
    socklen_t len = sizeof self;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0) continue;
    int own_port = 0;
    if (self.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&self);
      if (a->sin_addr.s_addr != htonl(INADDR_LOOPBACK)) continue;
      own_port = ntohs(a->sin_port);
    } else if (self.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&self);
      if (!IN6_IS_ADDR_LOOPBACK(&a->sin6_addr)) continue;
      own_port = ntohs(a->sin6_port);
    } else {
      continue;
    }
    sockaddr_storage peer{};
    len = sizeof peer;
    if (own_port != port || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
      continue;
    }
    fn(fd, peer);
  }
}

// Ends the reading side of every connection accepted on `port`, so that a connection waiting
// for its next request sees the end at once while an answer being written still goes out.
void EndReading(int port) {
  ForEachAccepted(port, [](int fd, const sockaddr_storage&) { ::shutdown(fd, SHUT_RD); });
}

// Ends the connection from peer_addr:peer_port both ways: whatever is written to it afterwards
// is lost, and the peer sees the connection close without an answer.
void EndConnection(int port, const std::string& peer_addr, int peer_port) {
  ForEachAccepted(port, [&](int fd, const sockaddr_storage& peer) {
    char text[INET6_ADDRSTRLEN] = {};
    int got_port = 0;
    if (peer.ss_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(&peer);
      ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      got_port = ntohs(a->sin_port);
    } else {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(&peer);
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      got_port = ntohs(a->sin6_port);
    }
    if (got_port == peer_port && peer_addr == text) ::shutdown(fd, SHUT_RDWR);
  });
}

struct Server::Impl {
  Options options;
  Handler handler;
  Context ctx = Context::Background();
  Context::CancelFunc cancel;
  int port = 0;

  std::vector<std::unique_ptr<Listener>> listeners;
  std::vector<sync::Thread> loops;
  std::mutex stop_mu;
  bool stopped = false;

  void Serve(const httplib::Request& in, std::string body, httplib::Response& out) {
    Response res;
    try {
      res = handler(ctx, FromHttplib(in, std::move(body)));
    } catch (const std::exception& e) {
      sync::ReportToStderr("http-conn", e.what());
      res = Response{.status = 500};
    } catch (...) {
      sync::ReportToStderr("http-conn", "unknown exception");
      res = Response{.status = 500};
    }
    if (res.close_without_answer) {
      EndConnection(port, in.remote_addr, in.remote_port);
      Refuse(out, 500);
      return;
    }
    ToHttplib(std::move(res), out);
  }

  std::unique_ptr<Listener> MakeListener() {
    auto l = std::make_unique<Listener>();
    l->new_task_queue = [] { return new ThreadPerConnection; };
    l->set_socket_options(SocketOptions);
    l->set_tcp_nodelay(true);
    l->set_payload_max_length(options.max_body_bytes);
    // httplib closes a connection after this many requests; peers keep theirs for a whole run.
    l->set_keep_alive_max_count(100000);
    l->set_keep_alive_timeout(options.idle_timeout.count());
    l->set_read_timeout(options.io_timeout.count());
    l->set_write_timeout(options.io_timeout.count());
    auto bodiless = [this](const httplib::Request& in, httplib::Response& out) {
      Serve(in, "", out);
    };
    // httplib checks the limit against a Content-Length but not while it reads a chunked body,
    // so the body is read here, counted as it comes.
    auto with_body = [this](const httplib::Request& in, httplib::Response& out,
                            const httplib::ContentReader& read) {
      if (in.is_multipart_form_data()) {
        Refuse(out, 415);
        return;
      }
      std::string body;
      bool over = false;
      size_t dropped = 0;
      const bool whole = read([&](const char* data, size_t n) {
        if (!over && n <= options.max_body_bytes - body.size()) {
          body.append(data, n);
          return true;
        }
        // The rest is read and dropped, so the connection stays in step for the next request;
        // a peer that goes on much longer is cut off.
        over = true;
        body.clear();
        dropped += n;
        return dropped <= kMaxDropped;
      });
      if (over) {
        Refuse(out, 413);
      } else if (!whole) {
        // httplib has set the status: 413 for a Content-Length over the limit, 400 for a body
        // that broke off.
        Refuse(out, out.status > 0 ? out.status : 400);
      } else {
        Serve(in, std::move(body), out);
      }
    };
    l->Get(kAnyPath, bodiless);
    l->Options(kAnyPath, bodiless);
    l->Post(kAnyPath, with_body);
    l->Put(kAnyPath, with_body);
    l->Patch(kAnyPath, with_body);
    l->Delete(kAnyPath, with_body);
    // httplib itself would refuse any other method with 400 before the handler saw it.
    l->set_pre_routing_handler([this](const httplib::Request& in, httplib::Response& out) {
      static constexpr std::string_view kRouted[] = {"GET", "HEAD",  "OPTIONS", "POST",
                                                     "PUT", "PATCH", "DELETE"};
      for (std::string_view m : kRouted) {
        if (in.method == m) return httplib::Server::HandlerResponse::Unhandled;
      }
      Serve(in, "", out);
      return httplib::Server::HandlerResponse::Handled;
    });
    l->set_exception_handler([](const httplib::Request&, httplib::Response& out,
                                std::exception_ptr) { out.status = 500; });
    return l;
  }

  // Binds one listener to host:port (port 0 picks one); the bound port, or the error.
  Result<int> Bind(const std::string& host, int want) {
    auto l = MakeListener();
    int got = want;
    if (want == 0) {
      got = l->bind_to_any_port(host);
      if (got <= 0) return Fail(ListenError(host, 0, TryBind(host, 0)));
    } else if (!l->bind_to_port(host, want)) {
      return Fail(ListenError(host, want, TryBind(host, want)));
    }
    l->RaiseBacklog();
    listeners.push_back(std::move(l));
    return got;
  }

  Result<void> BindAll() {
    const bool v6 = HasIPv6Loopback();
    // With a free port asked for, the one found on 127.0.0.1 may be taken on ::1; try another.
    const int attempts = options.port == 0 && v6 ? 8 : 1;
    for (int i = 0;; ++i) {
      listeners.clear();
      auto p = Bind("127.0.0.1", options.port);
      if (!p) return Fail(p.error());
      if (v6) {
        if (auto p6 = Bind("::1", *p); !p6) {
          if (i + 1 < attempts) continue;
          return Fail(p6.error());
        }
      }
      port = *p;
      return {};
    }
  }

  Result<void> Run() {
    for (auto& l : listeners) {
      Listener* raw = l.get();
      auto t = sync::Thread::Start("http-accept", [raw] {
        BlockSigpipe();
        raw->listen_after_bind();
      });
      if (!t) return Fail(t.error());
      loops.push_back(std::move(*t));
      // stop() does nothing until the loop runs, so Stop must not come before this.
      while (!raw->is_running()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return {};
  }

  void Stop() {
    std::lock_guard lock(stop_mu);
    if (stopped) return;
    stopped = true;
    if (cancel) cancel();
    for (auto& l : listeners) l->stop();
    // Without this, a kept-alive connection would hold Stop until its idle time ran out.
    EndReading(port);
    // Each loop joins its connections' threads before it ends.
    for (auto& t : loops) t.Join();
    loops.clear();
  }
};

Result<std::unique_ptr<Server>> Server::Start(Options options, Handler handler) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->handler = std::move(handler);
  std::tie(impl->ctx, impl->cancel) = Context::WithCancel(Context::Background());
  if (auto r = impl->BindAll(); !r) return Fail(r.error());
  if (auto r = impl->Run(); !r) {
    impl->Stop();
    return Fail(r.error());
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

int Server::port() const { return impl_->port; }

std::string Server::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void Server::Stop() { impl_->Stop(); }

}  // namespace zorv::base::http_server
