// The server on the client's own wire (base/http_internal.h): the same connection, buffered
// reader and body framing, read from the other end. One accept loop per loopback address, a
// thread per connection, and a registry of the open connections so that Stop can end them.
#include "base/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "base/http_internal.h"
#include "base/http_server_internal.h"
#include "base/strings.h"
#include "base/sync.h"

namespace zorv::base::http_server {
namespace {

namespace wire = http::internal;

// How much of a body over the limit is read past it, so the connection stays in step, before
// the connection is given up.
constexpr size_t kMaxDropped = size_t{16} << 20;
// The most a request line and its header fields may take.
constexpr size_t kMaxHeadBytes = size_t{64} << 10;

// Only SO_REUSEADDR, so a restarted server can take its port back at once; never SO_REUSEPORT,
// which would let another process of the same user bind the port beside ours and take some of
// its connections.
void SocketOptions(int fd) {
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

Error ListenError(const std::string& host, int port, int err) {
  std::string addr = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::string text = Sprintf("listen tcp %s:%d: bind", addr, port);
  if (err != 0) text += ": " + ErrnoText(err);
  return Error(std::move(text), ErrorKind::transport, err);
}

// A listening socket on the loopback address of `v6`'s family at `port` (0 picks one), or the
// errno of the failed step.
struct Bound {
  int fd = -1;
  int port = 0;
  int err = 0;
};

Bound Listen(bool v6, int port) {
  Bound b;
  b.fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (b.fd < 0) {
    b.err = errno;
    return b;
  }
  SocketOptions(b.fd);
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (v6) {
    int only = 1;
    ::setsockopt(b.fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  if (::bind(b.fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(b.fd, SOMAXCONN) != 0) {
    b.err = errno;
    ::close(b.fd);
    b.fd = -1;
    return b;
  }
  len = sizeof addr;
  ::getsockname(b.fd, reinterpret_cast<sockaddr*>(&addr), &len);
  b.port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  return b;
}

// Whether this machine can bind ::1 at all (a container may have IPv6 switched off).
bool HasIPv6Loopback() {
  Bound b = Listen(true, 0);
  if (b.fd >= 0) ::close(b.fd);
  return b.fd >= 0 || (b.err != EADDRNOTAVAIL && b.err != EAFNOSUPPORT);
}

bool OwnedByServer(std::string_view name) {
  return EqualFoldAscii(name, "Content-Length") || EqualFoldAscii(name, "Transfer-Encoding") ||
         EqualFoldAscii(name, "Connection") || EqualFoldAscii(name, "Keep-Alive");
}

// Whether a comma-separated header value lists `token` (letter case ignored).
bool ListsToken(const std::optional<std::string>& value, std::string_view token) {
  if (!value) return false;
  std::string_view rest = *value;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    if (EqualFoldAscii(wire::TrimOWS(rest.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

// A request head as read from the wire.
struct Head {
  Request request;
  bool http10 = false;
};

// Splits "METHOD target HTTP/1.x"; false for anything else.
bool ParseRequestLine(std::string_view line, Head& head) {
  const size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  const size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return false;
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!wire::ValidHeaderName(method) || target.empty() || target.front() != '/') return false;
  for (const char c : target) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  Request& r = head.request;
  r.method = std::string(method);
  r.target = std::string(target);
  const size_t q = target.find('?');
  r.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
  head.http10 = version == "HTTP/1.0";
  return true;
}

std::string PeerAddress(int fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return "";
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
  } else if (peer.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, text, sizeof text);
  }
  return text;
}

std::optional<SocketEnd> EndOf(const sockaddr_storage& sa) {
  SocketEnd end;
  if (sa.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&sa);
    end.addr.family = AF_INET;
    std::memcpy(end.addr.bytes, &a->sin_addr, 4);
    end.port = ntohs(a->sin_port);
    return end;
  }
  if (sa.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&sa);
    end.addr.family = AF_INET6;
    std::memcpy(end.addr.bytes, &a->sin6_addr, 16);
    end.port = ntohs(a->sin6_port);
    return end;
  }
  return std::nullopt;
}

// The port of our own end of the connection.
int LocalPort(int fd) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
  const auto end = EndOf(local);
  return end ? end->port : 0;
}

// An address as a kernel table of one family writes it: 4 bytes, or 16 with an IPv4 address
// mapped into IPv6.
struct TableAddr {
  std::array<unsigned char, 16> bytes{};
  size_t size = 0;
  uint16_t port = 0;
  bool operator==(const TableAddr&) const = default;
};

std::optional<TableAddr> InTable(const SocketEnd& end, bool v6_table) {
  TableAddr t;
  t.port = end.port;
  if (!v6_table) {
    if (end.addr.family != AF_INET) return std::nullopt;
    std::memcpy(t.bytes.data(), end.addr.bytes, 4);
    t.size = 4;
    return t;
  }
  t.size = 16;
  if (end.addr.family == AF_INET6) {
    std::memcpy(t.bytes.data(), end.addr.bytes, 16);
  } else {
    t.bytes[10] = t.bytes[11] = 0xff;
    std::memcpy(t.bytes.data() + 12, end.addr.bytes, 4);
  }
  return t;
}

// "0100007F:1F90": each group of eight hex digits is one 32-bit word of the address as it lies
// in memory, printed as a number of this machine's byte order; the port is plain hex.
std::optional<TableAddr> ParseTableAddr(std::string_view text, size_t size) {
  const size_t colon = text.find(':');
  if (colon != size * 2 || text.size() - colon - 1 != 4) return std::nullopt;
  TableAddr t;
  t.size = size;
  for (size_t word = 0; word < size / 4; ++word) {
    uint32_t v = 0;
    const char* first = text.data() + word * 8;
    auto [p, ec] = std::from_chars(first, first + 8, v, 16);
    if (ec != std::errc() || p != first + 8) return std::nullopt;
    std::memcpy(t.bytes.data() + word * 4, &v, 4);
  }
  const char* first = text.data() + colon + 1;
  auto [p, ec] = std::from_chars(first, text.data() + text.size(), t.port, 16);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return t;
}

// Whether the peer of `fd` runs as this process's user or as root.
bool PeerIsSameUser(int fd, const PeerOwnerFunc& owner_of) {
  sockaddr_storage peer{};
  sockaddr_storage local{};
  socklen_t peer_len = sizeof peer;
  socklen_t local_len = sizeof local;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
    return false;
  }
  const auto p = EndOf(peer);
  const auto l = EndOf(local);
  if (!p || !l) return false;
  const std::optional<uint32_t> uid =
      owner_of ? owner_of(*p, *l) : internal::ProcSocketOwner(*p, *l);
  return uid && (*uid == 0 || *uid == ::geteuid());
}

}  // namespace

namespace internal {

// The state column of an established socket (TCP_ESTABLISHED).
constexpr std::string_view kEstablished = "01";

std::optional<uint32_t> FindSocketOwner(std::string_view table, bool v6_table,
                                        const SocketEnd& peer, const SocketEnd& local) {
  const auto want_local = InTable(peer, v6_table);
  const auto want_remote = InTable(local, v6_table);
  if (!want_local || !want_remote) return std::nullopt;
  const size_t size = v6_table ? 16 : 4;
  while (!table.empty()) {
    const size_t nl = table.find('\n');
    std::string_view line = table.substr(0, nl);
    table.remove_prefix(nl == std::string_view::npos ? table.size() : nl + 1);
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    std::array<std::string_view, 8> fields;
    size_t n = 0;
    while (n < fields.size()) {
      const size_t start = line.find_first_not_of(" \t");
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      const size_t end = std::min(line.find_first_of(" \t"), line.size());
      fields[n++] = line.substr(0, end);
      line.remove_prefix(end);
    }
    if (n < fields.size()) continue;
    const auto row_local = ParseTableAddr(fields[1], size);
    const auto row_remote = ParseTableAddr(fields[2], size);
    if (!row_local || !row_remote || *row_local != *want_local || *row_remote != *want_remote) {
      continue;
    }
    // A socket whose owner has let it go (time-wait, fin-wait and the other closing states) is
    // the kernel's, listed with uid 0 whoever had it; a half-closed one is done sending. Only an
    // established socket is a live client of the user it names.
    if (fields[3] != kEstablished) continue;
    uint32_t uid = 0;
    auto [p, ec] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
    if (ec != std::errc() || p != fields[7].data() + fields[7].size()) continue;
    return uid;
  }
  return std::nullopt;
}

std::optional<uint32_t> ProcSocketOwner(const SocketEnd& peer, const SocketEnd& local) {
  // Where the peer's socket is of the IPv4 family it is in the first table; an IPv6 socket
  // talking IPv4 shows in the second.
  constexpr std::pair<const char*, bool> kTables[] = {{"/proc/net/tcp", false},
                                                      {"/proc/net/tcp6", true}};
  for (const auto& [path, v6] : kTables) {
    if (!v6 && peer.addr.family != AF_INET) continue;
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (auto uid = FindSocketOwner(text, v6, peer, local)) return uid;
  }
  return std::nullopt;
}

}  // namespace internal

struct Server::Impl {
  Options options;
  Handler handler;
  Context ctx = Context::Background();
  Context::CancelFunc cancel;
  int port = 0;

  std::vector<int> listeners;
  int wake = -1;  // an eventfd that ends the accept loops
  std::vector<sync::Thread> loops;

  // The open connections, by a number of their own; each thread removes its entry before it
  // closes its socket, so a socket found here is always still this connection's.
  std::mutex conns_mu;
  std::map<uint64_t, int> open;
  struct Conn {
    sync::Thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Conn> threads;  // accessed by the accept loops under conns_mu
  uint64_t next_id = 0;
  bool stopping = false;

  std::mutex stop_mu;
  bool stopped = false;

  ~Impl() {
    for (int fd : listeners) ::close(fd);
    if (wake >= 0) ::close(wake);
  }

  Result<void> BindAll() {
    const bool v6 = HasIPv6Loopback();
    // With a free port asked for, the one found on 127.0.0.1 may be taken on ::1; try another.
    const int attempts = options.port == 0 && v6 ? 8 : 1;
    for (int i = 0;; ++i) {
      for (int fd : listeners) ::close(fd);
      listeners.clear();
      const Bound b4 = Listen(false, options.port);
      if (b4.fd < 0) return Fail(ListenError("127.0.0.1", options.port, b4.err));
      listeners.push_back(b4.fd);
      if (v6) {
        const Bound b6 = Listen(true, b4.port);
        if (b6.fd < 0) {
          if (i + 1 < attempts) continue;
          return Fail(ListenError("::1", b4.port, b6.err));
        }
        listeners.push_back(b6.fd);
      }
      port = b4.port;
      return {};
    }
  }

  Result<void> Run() {
    wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return Fail(SysError("eventfd", "", errno));
    for (int fd : listeners) {
      auto t = sync::Thread::Start("http-accept", [this, fd] { AcceptLoop(fd); });
      if (!t) return Fail(t.error());
      loops.push_back(std::move(*t));
    }
    return {};
  }

  void AcceptLoop(int listener) {
    for (;;) {
      pollfd fds[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        // Out of descriptors or memory the connection stays queued and the listener ready, so
        // an immediate retry would spin until one frees: pause, yet wake at once for Stop.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          pollfd stop = {wake, POLLIN, 0};
          (void)::poll(&stop, 1, 100);
        }
        continue;  // or it was gone before it was taken
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Spawn(fd);
    }
  }

  void Spawn(int fd) {
    std::lock_guard lock(conns_mu);
    if (stopping) {
      ::close(fd);
      return;
    }
    // A long-lived server would otherwise keep one ended thread per connection it ever served.
    std::erase_if(threads, [](Conn& c) {
      if (!c.done->load()) return false;
      c.thread.Join();
      return true;
    });
    const uint64_t id = next_id++;
    open[id] = fd;
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto t = sync::Thread::Start("http-conn", [this, fd, id, done] {
      Serve(fd, id);
      done->store(true);
    });
    if (!t) {
      open.erase(id);
      ::close(fd);
      return;
    }
    threads.push_back({std::move(*t), std::move(done)});
  }

  // The connection's life: requests one after another until either side ends it. Its socket
  // is closed here, after it has left the registry.
  void Serve(int fd, uint64_t id) {
    {
      wire::Conn conn;
      conn.set_fd(fd);
      if (options.same_user_peers_only && !PeerIsSameUser(fd, options.peer_owner)) {
        std::lock_guard lock(conns_mu);
        open.erase(id);
        return;  // closes the socket before a byte is read
      }
      // A throwing stream must still take the socket out of the registry before it closes,
      // or Stop would shut down whatever reuses its number.
      try {
        ServeRequests(conn);
      } catch (const std::exception& e) {
        sync::ReportToStderr("http-conn", e.what());
      } catch (...) {
        sync::ReportToStderr("http-conn", "unknown exception");
      }
      std::lock_guard lock(conns_mu);
      open.erase(id);
    }  // closes the socket
  }

  void ServeRequests(wire::Conn& conn) {
    const std::string remote = PeerAddress(conn.fd());
    const int local_port = LocalPort(conn.fd());
    const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(options.idle_timeout);
    const auto io = std::chrono::duration_cast<std::chrono::milliseconds>(options.io_timeout);
    const wire::Waiter between(ctx, std::nullopt, idle);
    const wire::Waiter within(ctx, std::nullopt, io);
    wire::Reader reader(conn, between);
    for (;;) {
      reader.set_waiter(between);
      size_t budget = kMaxHeadBytes;
      auto first = reader.ReadLine(budget);
      if (!first || !*first) return;  // closed, idle too long, or the server stops
      reader.set_waiter(within);
      Head head;
      head.request.remote_addr = remote;
      head.request.local_port = local_port;
      if (!ParseRequestLine(**first, head)) {
        (void)Answer(conn, head, Response{.status = 400}, /*keep=*/false);
        return;
      }
      if (!ReadFields(reader, budget, head.request.headers)) {
        (void)Answer(conn, head, Response{.status = 400}, /*keep=*/false);
        return;
      }
      const http::Headers& h = head.request.headers;
      bool keep = head.http10 ? ListsToken(h.Get("Connection"), "keep-alive")
                              : !ListsToken(h.Get("Connection"), "close");
      // The body, counted as it comes whatever its framing; what the handler would not take
      // is read and dropped, so the connection stays in step for the next request.
      wire::Framing framing;
      if (auto te = h.Get("Transfer-Encoding")) {
        if (!EqualFoldAscii(wire::TrimOWS(*te), "chunked")) {
          (void)Answer(conn, head, Response{.status = 501}, false);
          return;
        }
        framing.chunked = true;
      } else if (auto cl = h.Get("Content-Length")) {
        const std::string_view t = wire::TrimOWS(*cl);
        uint64_t n = 0;
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
        if (t.empty() || ec != std::errc() || p != t.data() + t.size()) {
          (void)Answer(conn, head, Response{.status = 400}, false);
          return;
        }
        framing.length = n;
      } else {
        framing.none = true;
      }
      const bool multipart = h.Get("Content-Type").value_or("").starts_with("multipart/form-data");
      const bool too_long = framing.length && *framing.length > options.max_body_bytes;
      if (too_long && *framing.length > options.max_body_bytes + kMaxDropped) {
        (void)Answer(conn, head, Response{.status = 413}, false);
        return;
      }
      if (!framing.none && !too_long && !multipart && ListsToken(h.Get("Expect"), "100-continue")) {
        if (!conn.WriteAll("HTTP/1.1 100 Continue\r\n\r\n", within)) return;
      }
      std::string& body = head.request.body;
      // A body of known length grows in one piece: doubling would hold up to three times it.
      if (framing.length && !too_long && !multipart) body.reserve(*framing.length);
      bool over = too_long;
      size_t dropped = 0;
      auto read = wire::ReadBody(reader, framing, [&](std::string_view chunk) {
        if (!over && !multipart && chunk.size() <= options.max_body_bytes - body.size()) {
          body.append(chunk);
          return true;
        }
        over = !multipart;
        body.clear();
        dropped += chunk.size();
        return dropped <= kMaxDropped;
      });
      if (!read) {
        (void)Answer(conn, head, Response{.status = 400}, false);
        return;
      }
      if (dropped > kMaxDropped) {
        (void)Answer(conn, head, Response{.status = over ? 413 : 415}, false);
        return;
      }
      if (over || multipart) {
        if (!Answer(conn, head, Response{.status = over ? 413 : 415}, keep) || !keep) return;
        continue;
      }
      Response res = Call(head.request);
      if (res.close_without_answer) {
        ::shutdown(conn.fd(), SHUT_RDWR);
        return;
      }
      if (!Answer(conn, head, std::move(res), keep) || !keep) return;
    }
  }

  // Header fields up to the empty line; false for a malformed one or a head over budget.
  static bool ReadFields(wire::Reader& reader, size_t& budget, http::Headers& out) {
    for (;;) {
      auto line = reader.ReadLine(budget);
      if (!line || !*line) return false;
      const std::string& l = **line;
      if (l.empty()) return true;
      const size_t colon = l.find(':');
      if (colon == std::string::npos || colon == 0) return false;
      const std::string_view name = std::string_view(l).substr(0, colon);
      const std::string_view value = wire::TrimOWS(std::string_view(l).substr(colon + 1));
      if (!wire::ValidHeaderName(name) || !wire::ValidHeaderValue(value)) return false;
      out.Add(name, std::string(value));
    }
  }

  Response Call(const Request& request) {
    try {
      return handler(ctx, request);
    } catch (const std::exception& e) {
      sync::ReportToStderr("http-conn", e.what());
    } catch (...) {
      sync::ReportToStderr("http-conn", "unknown exception");
    }
    return Response{.status = 500};
  }

  // Writes the answer; false when the connection must end (it broke, or a streamed body did).
  bool Answer(wire::Conn& conn, const Head& head, Response&& res, bool keep) {
    const wire::Waiter w(ctx, std::nullopt,
                         std::chrono::duration_cast<std::chrono::milliseconds>(options.io_timeout));
    const bool bodiless = res.status < 200 || res.status == 204 || res.status == 304;
    const bool head_only = head.request.method == "HEAD";
    std::string out = Sprintf("HTTP/1.1 %d %s\r\n", res.status, http::StatusText(res.status));
    for (const auto& [k, v] : res.headers.entries()) {
      if (OwnedByServer(k)) continue;
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    if (!keep) {
      out += "Connection: close\r\n";
    } else if (head.http10) {
      out += "Connection: keep-alive\r\n";
    }
    if (res.stream && !bodiless) {
      out += "Transfer-Encoding: chunked\r\n\r\n";
      if (!conn.WriteAll(out, w)) return false;
      if (head_only) return true;
      const bool whole = res.stream([&](std::string_view chunk) {
        if (chunk.empty()) return true;
        std::string piece = Sprintf("%x\r\n", chunk.size());
        piece.append(chunk);
        piece += "\r\n";
        return static_cast<bool>(conn.WriteAll(piece, w));
      });
      // A stream that broke off leaves the peer a body without its end.
      return whole && conn.WriteAll("0\r\n\r\n", w);
    }
    if (!bodiless) {
      if (!res.body.empty() && !res.headers.Get("Content-Type")) {
        out += "Content-Type: text/plain\r\n";
      }
      out += Sprintf("Content-Length: %d\r\n", res.body.size());
    }
    out += "\r\n";
    // A small body goes out with its head in one write; a large one after it, uncopied.
    const bool send_body = !bodiless && !head_only && !res.body.empty();
    if (send_body && res.body.size() <= 16384) {
      out += res.body;
      return static_cast<bool>(conn.WriteAll(out, w));
    }
    if (!conn.WriteAll(out, w)) return false;
    return !send_body || conn.WriteAll(res.body, w);
  }

  void Stop() {
    std::lock_guard lock(stop_mu);
    if (stopped) return;
    stopped = true;
    if (cancel) cancel();
    if (wake >= 0) {
      const uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
    }
    for (auto& t : loops) t.Join();
    loops.clear();
    for (int fd : listeners) ::close(fd);
    listeners.clear();
    std::vector<Conn> ending;
    {
      std::lock_guard conns(conns_mu);
      stopping = true;
      // Ends the reading side of every open connection, so that one waiting for its next
      // request sees the end at once while an answer being written still goes out.
      for (const auto& [id, fd] : open) ::shutdown(fd, SHUT_RD);
      ending = std::move(threads);
      threads.clear();
    }
    for (auto& c : ending) c.thread.Join();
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
