#include "base/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "base/http.h"
#include "base/http_server_internal.h"
#include "support/raw_conn.h"
#include "support/testing.h"

namespace zorv::base::http_server {
namespace {

using zorv::testing::RawConn;

using std::chrono::milliseconds;
using std::chrono::seconds;

const Context& Bg() {
  static const Context ctx = Context::Background();
  return ctx;
}

std::unique_ptr<Server> MustStart(Handler handler, Options options = {}) {
  auto s = Server::Start(options, std::move(handler));
  EXPECT_TRUE(s) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

http::Client PatientClient() {
  http::ClientOptions o;
  o.proxy_from_environment = false;
  o.timeout = seconds(60);
  return http::Client(o);
}

bool HasIPv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(HttpServer, HandlerSeesTheRequestAsSentAndItsAnswerArrives) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    std::string path;
    std::string query;
  };
  const std::vector<Case> cases = {
      {"GET", "/v1/ping", "", "/v1/ping", ""},
      {"GET", "/a%2Fb%0Ac?x=1&y=%20", "", "/a%2Fb%0Ac", "x=1&y=%20"},
      {"POST", "/tests", "{\"a\":1}", "/tests", ""},
      {"PUT", "/put", std::string(100000, 'x'), "/put", ""},
      {"PATCH", "/p", "z", "/p", ""},
      {"DELETE", "/d?q", "", "/d", "q"},
      // Routing matches the whole path with a regular expression; a long one must not exhaust
      // the stack.
      {"GET", "/" + std::string(7000, 'l'), "", "/" + std::string(7000, 'l'), ""},
  };
  std::mutex mu;
  std::vector<Request> seen;
  auto server = MustStart([&](const Context&, const Request& r) {
    {
      std::lock_guard lock(mu);
      seen.push_back(r);
    }
    Response res;
    res.status = 201;
    res.headers.Set("Content-Type", "application/json");
    res.headers.Set("X-Echo-Method", r.method);
    res.body = "answer to " + r.method;
    return res;
  });
  ASSERT_TRUE(server);
  auto client = PatientClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target.substr(0, 40));
    http::Request req;
    req.method = c.method;
    req.url = server->url() + c.target;
    req.headers.Set("X-Agent", "java 1");
    req.body = c.body;
    auto res = client.Do(Bg(), req);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, "201 Created");
    EXPECT_EQ(res->headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(res->headers.Get("X-Echo-Method"), c.method);
    EXPECT_EQ(res->body, "answer to " + c.method);

    std::lock_guard lock(mu);
    ASSERT_FALSE(seen.empty());
    const Request& r = seen.back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.query, c.query);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers.Get("x-agent"), "java 1");
    EXPECT_EQ(r.headers.Get("Remote-Addr"), std::nullopt);
    EXPECT_EQ(r.remote_addr, "127.0.0.1");
  }
}

TEST(HttpServer, KeepsAConnectionOpenForSeveralRequests) {
  std::atomic<int> calls = 0;
  auto server = MustStart([&](const Context&, const Request& r) {
    ++calls;
    return Response{.body = "body of " + r.path};
  });
  ASSERT_TRUE(server);
  RawConn conn(AF_INET, server->port());
  ASSERT_TRUE(conn.connected());
  conn.Send("GET /one HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(conn.ReadAnswer().ends_with("\r\n\r\nbody of /one"));
  conn.Send("POST /two HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_TRUE(conn.ReadAnswer().ends_with("\r\n\r\nbody of /two"));
  conn.Send("GET /three HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(conn.ReadAnswer().ends_with("\r\n\r\nbody of /three"));
  EXPECT_EQ(conn.ReadAll(), "");  // closed as asked
  EXPECT_EQ(calls.load(), 3);
}

// Every request waits until all of them have arrived: a server with fewer threads than
// requests would never answer any.
TEST(HttpServer, ServesMoreWaitingRequestsThanAPoolWouldHoldThreads) {
  constexpr int kPeers = 48;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  auto server = MustStart([&](const Context& ctx, const Request&) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    cv.wait_for(lock, seconds(60), [&] { return arrived >= kPeers || ctx.Done(); });
    return Response{.body = std::to_string(arrived)};
  });
  ASSERT_TRUE(server);
  auto client = PatientClient();
  std::vector<std::thread> peers;
  std::atomic<int> answered = 0;
  for (int i = 0; i < kPeers; ++i) {
    peers.emplace_back([&] {
      http::Request req;
      req.url = server->url() + "/wait";
      auto res = client.Do(Bg(), req);
      if (res && res->status_code == 200 && res->body == std::to_string(kPeers)) ++answered;
    });
  }
  for (auto& t : peers) t.join();
  EXPECT_EQ(answered.load(), kPeers);
}

TEST(HttpServer, RefusesABodyOverTheLimitBeforeTheHandlerRuns) {
  std::atomic<int> calls = 0;
  auto server = MustStart(
      [&](const Context&, const Request& r) {
        ++calls;
        return Response{.body = std::to_string(r.body.size())};
      },
      Options{.max_body_bytes = 1024});
  ASSERT_TRUE(server);
  auto client = PatientClient();
  auto post = [&](size_t n) {
    http::Request req;
    req.method = "POST";
    req.url = server->url() + "/upload";
    req.body = std::string(n, 'b');
    return client.Do(Bg(), req);
  };
  auto at_limit = post(1024);
  ASSERT_TRUE(at_limit) << at_limit.error().message();
  EXPECT_EQ(at_limit->status_code, 200);
  EXPECT_EQ(at_limit->body, "1024");

  auto over = post(1025);
  ASSERT_TRUE(over) << over.error().message();
  EXPECT_EQ(over->status_code, 413);
  EXPECT_EQ(calls.load(), 1);

  // A chunked body has no length to check up front; it is cut off as it grows.
  RawConn conn(AF_INET, server->port());
  ASSERT_TRUE(conn.connected());
  std::string chunk(600, 'c');
  conn.Send("POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n258\r\n" +
            chunk + "\r\n258\r\n" + chunk + "\r\n0\r\n\r\n");
  EXPECT_EQ(conn.ReadAnswer().substr(0, 12), "HTTP/1.1 413");
  // The connection is still in step: the next request on it is served.
  conn.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_TRUE(conn.ReadAnswer().ends_with("\r\n\r\n2"));
  EXPECT_EQ(calls.load(), 2);
}

// A request the server cannot read is answered 400 and its connection closed, since what
// follows it cannot be trusted to start a request; the handler never sees it.
TEST(HttpServer, AnswersAMalformedRequestWithFourHundredAndCloses) {
  std::atomic<int> calls = 0;
  auto server = MustStart([&](const Context&, const Request&) {
    ++calls;
    return Response{.body = "served"};
  });
  ASSERT_TRUE(server);
  const std::string requests[] = {
      "GET /x HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n",
      "GET x HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /x HTTP/2.0\r\nHost: x\r\n\r\n",
      "GET /x\r\n\r\n",
      "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: ten\r\n\r\n",
      "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    RawConn conn(AF_INET, server->port());
    ASSERT_TRUE(conn.connected());
    conn.Send(request);
    const std::string wire = conn.ReadAll();
    EXPECT_EQ(wire.substr(0, 12), "HTTP/1.1 400") << wire;
    EXPECT_NE(wire.find("Connection: close\r\n"), std::string::npos) << wire;
  }
  EXPECT_EQ(calls.load(), 0);
}

// A peer that asks before sending its body is told to go on, and a 1.0 peer keeps its
// connection only when it asks to.
TEST(HttpServer, AnswersExpectContinueAndKeepsOnlyAskedHttp10Connections) {
  auto server = MustStart(
      [](const Context&, const Request& r) { return Response{.body = r.method + " " + r.body}; });
  ASSERT_TRUE(server);
  RawConn conn(AF_INET, server->port());
  ASSERT_TRUE(conn.connected());
  conn.Send("POST /e HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  EXPECT_EQ(conn.ReadAnswer(), "HTTP/1.1 100 Continue\r\n\r\n");
  conn.Send("ok");
  EXPECT_TRUE(conn.ReadAnswer().ends_with("\r\n\r\nPOST ok"));

  RawConn kept(AF_INET, server->port());
  kept.Send("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  const std::string first = kept.ReadAnswer();
  EXPECT_NE(first.find("Connection: keep-alive\r\n"), std::string::npos) << first;
  kept.Send("GET /b HTTP/1.0\r\n\r\n");
  const std::string last = kept.ReadAll();
  EXPECT_TRUE(last.ends_with("\r\n\r\nGET ")) << last;
  EXPECT_NE(last.find("Connection: close\r\n"), std::string::npos) << last;
}

TEST(HttpServer, EveryMethodReachesTheHandler) {
  auto server = MustStart([](const Context&, const Request& r) {
    return Response{.status = 200, .body = r.method + " " + r.body};
  });
  ASSERT_TRUE(server);
  RawConn conn(AF_INET, server->port());
  for (std::string method : {"TRACE", "CONNECT", "PUT"}) {
    conn.Send(method + " /x HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(conn.ReadAnswer().ends_with("\r\n\r\n" + method + " ")) << method;
  }
}

TEST(HttpServer, ClosesTheConnectionWithoutAnAnswerWhenAsked) {
  auto server = MustStart([](const Context&, const Request& r) {
    return Response{.status = 200, .body = "kept", .close_without_answer = r.path == "/drop"};
  });
  ASSERT_TRUE(server);
  RawConn dropped(AF_INET, server->port());
  dropped.Send("POST /drop HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(dropped.ReadAll(), "");
  // Only that connection ends: the server goes on serving others.
  RawConn other(AF_INET, server->port());
  other.Send("GET /keep HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(other.ReadAnswer().ends_with("\r\n\r\nkept"));
}

TEST(HttpServer, StreamsABodyInPieces) {
  auto server = MustStart([](const Context&, const Request& r) {
    Response res;
    res.headers.Set("Content-Type", "text/plain");
    const bool broken = r.path == "/broken";
    res.stream = [broken](const BodyWriter& write) {
      for (int i = 0; i < 3; ++i) {
        if (!write("line " + std::to_string(i) + "\n")) return false;
      }
      return !broken;
    };
    return res;
  });
  ASSERT_TRUE(server);
  auto client = PatientClient();
  http::Request req;
  req.url = server->url() + "/whole";
  std::string got;
  auto res = client.Stream(Bg(), req, [&](const http::Response& head) -> http::BodySink {
    EXPECT_EQ(head.headers.Get("Transfer-Encoding"), "chunked");
    EXPECT_EQ(head.headers.Get("Content-Type"), "text/plain");
    return [&](std::string_view chunk) {
      got += chunk;
      return true;
    };
  });
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(got, "line 0\nline 1\nline 2\n");

  req.url = server->url() + "/broken";
  auto broken = client.Do(Bg(), req);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Is(ErrorKind::eof)) << broken.error().message();
}

TEST(HttpServer, AnswersFiveHundredWhenAHandlerThrows) {
  auto server = MustStart([](const Context&, const Request&) -> Response {
    throw std::runtime_error("secret detail");
  });
  ASSERT_TRUE(server);
  RawConn conn(AF_INET, server->port());
  ASSERT_TRUE(conn.connected());
  conn.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string wire = conn.ReadAll();
  EXPECT_EQ(wire.substr(0, 12), "HTTP/1.1 500") << wire;
  EXPECT_EQ(wire.find("secret detail"), std::string::npos) << wire;
}

TEST(HttpServer, ListensOnLoopbackOnlyOnTheSamePortForBothFamilies) {
  auto server =
      MustStart([](const Context&, const Request& r) { return Response{.body = r.remote_addr}; });
  ASSERT_TRUE(server);
  EXPECT_EQ(server->url(), "http://127.0.0.1:" + std::to_string(server->port()));
  {
    // Another address of the loopback net is still this machine, but not one we listen on.
    RawConn other("127.0.0.2", server->port());
    EXPECT_FALSE(other.connected());
  }
  if (HasIPv6Loopback()) {
    RawConn v6(AF_INET6, server->port());
    ASSERT_TRUE(v6.connected());
    v6.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string wire = v6.ReadAll();
    EXPECT_NE(wire.find("\r\n\r\n::1"), std::string::npos) << wire;
  }
}

TEST(HttpServer, StartsOnAGivenPortAndReportsAPortInUse) {
  auto first = MustStart([](const Context&, const Request&) { return Response{}; });
  ASSERT_TRUE(first);
  const int port = first->port();
  auto second = Server::Start(Options{.port = port},
                              [](const Context&, const Request&) { return Response{}; });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");

  // Once the first has stopped, its port can be taken again at once.
  first->Stop();
  auto again = Server::Start(Options{.port = port},
                             [](const Context&, const Request&) { return Response{.body = "b"}; });
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->port(), port);
  http::Request req;
  req.url = (*again)->url() + "/";
  auto res = PatientClient().Do(Bg(), req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "b");
}

// Stop must come back while a handler waits for its Context and a kept-alive connection sits
// idle, and nothing may be served afterwards.
TEST(HttpServer, StopsWhileRequestsAreOpen) {
  std::atomic<int> waiting = 0;
  std::atomic<bool> saw_end = false;
  auto server = MustStart(
      [&](const Context& ctx, const Request& r) {
        if (r.path == "/wait") {
          ++waiting;
          (void)ctx.Sleep(seconds(120));
          saw_end = ctx.Done();
        }
        return Response{.body = "done"};
      },
      Options{.idle_timeout = seconds(120)});
  ASSERT_TRUE(server);
  const int port = server->port();

  RawConn idle(AF_INET, port);
  ASSERT_TRUE(idle.connected());
  idle.Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.ReadAnswer().ends_with("done"));

  auto client = PatientClient();
  std::thread waiter([&] {
    http::Request req;
    req.url = server->url() + "/wait";
    (void)client.Do(Bg(), req);
  });
  while (waiting.load() == 0) std::this_thread::sleep_for(milliseconds(5));

  server->Stop();
  EXPECT_TRUE(saw_end.load());
  waiter.join();
  EXPECT_EQ(idle.ReadAll(), "");  // the idle connection was closed
  RawConn after(AF_INET, port);
  EXPECT_FALSE(after.connected());
  server->Stop();  // a second Stop is harmless
}

// A streamed body that throws ends only its own connection, and the server forgets that
// socket before it is closed: Stop must never reach a descriptor the process has since reused.
TEST(HttpServer, AStreamThatThrowsLeavesNoSocketBehindForStop) {
  auto server = MustStart([](const Context&, const Request&) {
    Response res;
    res.stream = [](const BodyWriter&) -> bool { throw std::runtime_error("stream broke"); };
    return res;
  });
  ASSERT_TRUE(server);
  {
    RawConn conn(AF_INET, server->port());
    ASSERT_TRUE(conn.connected());
    conn.Send("GET /s HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(conn.ReadAll().substr(0, 12), "HTTP/1.1 200");  // the head went out, then the end
  }
  // New descriptors take the lowest free numbers, the server's closed socket among them.
  std::vector<std::array<int, 2>> pairs(4);
  for (auto& p : pairs) ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, p.data()), 0);
  server->Stop();
  for (auto& p : pairs) {
    for (int side = 0; side < 2; ++side) {
      char byte = 0;
      ASSERT_EQ(::send(p[side], "x", 1, MSG_NOSIGNAL), 1);
      EXPECT_EQ(::recv(p[1 - side], &byte, 1, 0), 1) << "descriptor " << p[1 - side];
    }
    ::close(p[0]);
    ::close(p[1]);
  }
}

// The CPU time, in clock ticks, that this process's threads named `name` have used.
long ThreadTicks(const std::string& name) {
  long ticks = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string got;
    if (!std::getline(comm, got) || got != name) continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    ticks += utime + stime;
  }
  return ticks;
}

// With no descriptor left for a new connection it stays queued and the listener stays ready:
// the accept loop must wait for one to free, not spin on the failing accept.
TEST(HttpServer, OutOfDescriptorsTheAcceptLoopWaitsInsteadOfSpinning) {
  auto server = MustStart([](const Context&, const Request&) { return Response{.body = "ok"}; });
  ASSERT_TRUE(server);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  // Measured with descriptors to spare: reading the counters takes some.
  const long before = ThreadTicks("http-accept");
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(client) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> holes;  // every free number below the limit, so that accept has none
  for (int d; (d = ::dup(client)) >= 0;) holes.push_back(d);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server->port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  std::this_thread::sleep_for(seconds(2));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (int d : holes) ::close(d);
  const long used = ThreadTicks("http-accept") - before;
  EXPECT_TRUE(connected);
  // A spinning loop burns about 100 ticks a second; a waiting one next to none.
  EXPECT_LT(used, 40) << "ticks used by the accept loops in 2s";
  // Once a descriptor is free again the queued connection is served.
  const std::string request = "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(client, buf, sizeof buf, 0)) > 0;) answer.append(buf, n);
  ::close(client);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nok")) << answer;
}

SocketEnd End(std::string_view addr, uint16_t port) {
  auto a = ip::Parse(addr);
  EXPECT_TRUE(a) << addr;
  return SocketEnd{.addr = a.value_or(ip::Addr{}), .port = port};
}

TEST(HttpServer, FindsThePeerSocketsOwnerInTheKernelTables) {
  if constexpr (std::endian::native != std::endian::little) {
    GTEST_SKIP() << "the fixture holds addresses as a little-endian machine writes them";
  }
  // The server listens on :8080 (0x1F90). Rows: the listener, our own end of a connection, a
  // socket on the peer's port connected elsewhere, the peer itself, and a broken row.
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 11\n"
      "   1: 0100007F:1F90 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000 0 12\n"
      "   2: 0100007F:9C40 0100007F:0050 01 00000000:00000000 00:00000000 00000000    33 0 13\n"
      "   3: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 65534 0 14\n"
      "   4: 0100007G:9C41 0100007F:1F90 01 00000000:00000000 00:00000000 00000000     7 0 15\n"
      "   5: 0200007F:9C42 0100007F:1F90 01 00000000:00000000 00:00000000\n";
  const std::string v6 =
      "  sl  local_address                         remote_address                        st "
      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:9C42 00000000000000000000000001000000:1F90 01 "
      "00000000:00000000 00:00000000 00000000  1000 0 21\n"
      "   1: 0000000000000000FFFF00000100007F:9C43 0000000000000000FFFF00000100007F:1F90 01 "
      "00000000:00000000 00:00000000 00000000  1001 0 22\n";
  struct Case {
    std::string_view name;
    bool v6_table;
    SocketEnd peer;
    SocketEnd local;
    std::optional<uint32_t> owner;
  };
  const std::vector<Case> cases = {
      {"the peer, not our end or the listener", false, End("127.0.0.1", 40000),
       End("127.0.0.1", 8080), 65534},
      {"the remote address tells sockets on one port apart", false, End("127.0.0.1", 40000),
       End("127.0.0.1", 80), 33},
      {"no such peer", false, End("127.0.0.1", 40009), End("127.0.0.1", 8080), std::nullopt},
      {"a malformed address is no match", false, End("127.0.0.1", 40001), End("127.0.0.1", 8080),
       std::nullopt},
      {"a short row is no match", false, End("127.0.0.2", 40002), End("127.0.0.1", 8080),
       std::nullopt},
      {"an IPv6 end is not in the IPv4 table", false, End("::1", 40002), End("::1", 8080),
       std::nullopt},
      {"IPv6", true, End("::1", 40002), End("::1", 8080), 1000},
      {"an IPv6 socket talking IPv4", true, End("127.0.0.1", 40003), End("127.0.0.1", 8080), 1001},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::FindSocketOwner(c.v6_table ? v6 : v4, c.v6_table, c.peer, c.local), c.owner)
        << c.name;
  }
}

TEST(HttpServer, APeerOfThisUserIsServedWhenPeersAreChecked) {
  auto server = MustStart([](const Context&, const Request&) { return Response{.body = "hi"}; },
                          Options{.same_user_peers_only = true});
  ASSERT_TRUE(server);
  std::vector<int> families = {AF_INET};
  if (HasIPv6Loopback()) families.push_back(AF_INET6);
  for (int family : families) {
    RawConn conn(family, server->port());
    ASSERT_TRUE(conn.connected());
    conn.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(conn.ReadAnswer().ends_with("\r\n\r\nhi")) << family;
  }
}

TEST(HttpServer, APeerOfAnotherUserIsClosedUnanswered) {
  std::atomic<int> handled = 0;
  std::atomic<uint32_t> owner = 0;
  std::mutex mu;
  std::vector<std::pair<SocketEnd, SocketEnd>> asked;
  Options options{.same_user_peers_only = true};
  options.peer_owner = [&](const SocketEnd& peer, const SocketEnd& local) {
    std::lock_guard lock(mu);
    asked.emplace_back(peer, local);
    return std::optional<uint32_t>(owner.load());
  };
  auto server = MustStart(
      [&](const Context&, const Request&) {
        ++handled;
        return Response{.body = "hi"};
      },
      options);
  ASSERT_TRUE(server);
  const uint32_t other = ::geteuid() + 1;  // never root
  owner = other;
  {
    RawConn conn(AF_INET, server->port());
    conn.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(conn.ReadAll(), "");
  }
  EXPECT_EQ(handled.load(), 0);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].second.port, server->port());
    EXPECT_TRUE(ip::IsLoopback(asked[0].first.addr));
  }
  // Root may always connect.
  owner = 0;
  RawConn root(AF_INET, server->port());
  root.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(root.ReadAnswer().ends_with("\r\n\r\nhi"));
  EXPECT_EQ(handled.load(), 1);
}

TEST(HttpServer, AClientRunAsNobodyIsClosedUnanswered) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0 ||
      ::access("/usr/bin/curl", X_OK) != 0) {
    GTEST_SKIP() << "needs root, setpriv and curl";
  }
  std::atomic<int> handled = 0;
  auto server = MustStart(
      [&](const Context&, const Request&) {
        ++handled;
        return Response{.body = "hi"};
      },
      Options{.same_user_peers_only = true});
  ASSERT_TRUE(server);
  testing::RunOptions o;
  o.env = {{"PATH", "/usr/bin:/bin"}};
  o.argv = {"/usr/bin/curl", "-sS", "--noproxy", "*", "-m", "20", server->url() + "/"};
  // The same client as root is served: what refuses the other one is its user.
  auto as_root = testing::Run(o);
  EXPECT_EQ(as_root.status, 0) << as_root.err;
  EXPECT_EQ(as_root.out, "hi");
  o.argv.insert(o.argv.begin(),
                {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  auto as_nobody = testing::Run(o);
  EXPECT_NE(as_nobody.status, 0);
  EXPECT_EQ(as_nobody.out, "");
  // Closed unread: curl sees the end, or a reset when its request was still unread.
  EXPECT_TRUE(as_nobody.err.find("Empty reply from server") != std::string::npos ||
              as_nobody.err.find("Connection reset by peer") != std::string::npos)
      << as_nobody.err;
  EXPECT_EQ(handled.load(), 1);
}

TEST(HttpServer, OnlyAnEstablishedRowOfTheKernelTablesHasAnOwner) {
  if constexpr (std::endian::native != std::endian::little) {
    GTEST_SKIP() << "the fixture holds addresses as a little-endian machine writes them";
  }
  // The peer's socket as the kernel lists it once its owner has closed it (the rows alone, the
  // table's head is no row): time-wait and fin-wait rows carry uid 0 whoever had the socket; a
  // half-closed socket keeps its owner, and one the other end has closed too.
  const std::string v4 =
      "   0: 0100007F:9C40 0100007F:1F90 06 00000000:00000000 03:00000000 00000000     0 0 0\n"
      "   1: 0100007F:9C41 0100007F:1F90 05 00000000:00000000 03:00000000 00000000     0 0 0\n"
      "   2: 0100007F:9C42 0100007F:1F90 05 00000000:00000000 00:00000000 00000000  1000 0 17\n"
      "   3: 0100007F:9C43 0100007F:1F90 08 00000000:00000000 00:00000000 00000000  1000 0 18\n"
      "   4: 0100007F:9C44 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000 0 19\n";
  const std::vector<std::pair<uint16_t, std::optional<uint32_t>>> cases = {
      {40000, std::nullopt}, {40001, std::nullopt}, {40002, std::nullopt},
      {40003, std::nullopt}, {40004, 1000},
  };
  for (const auto& [port, owner] : cases) {
    EXPECT_EQ(internal::FindSocketOwner(v4, false, End("127.0.0.1", port), End("127.0.0.1", 8080)),
              owner)
        << port;
  }
}

// A listener of the test's own and a client connected to it, the accepted end kept open.
struct Pair {
  int listener = -1, client = -1, accepted = -1;
  ~Pair() {
    for (int fd : {listener, client, accepted}) {
      if (fd >= 0) ::close(fd);
    }
  }
  // The two ends as the server's check sees them: the peer (our client) and the server's own.
  std::pair<SocketEnd, SocketEnd> Ends() const {
    auto end = [](int fd, bool peer) {
      sockaddr_storage sa{};
      socklen_t len = sizeof sa;
      if (peer) {
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len);
      } else {
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
      }
      SocketEnd e;
      if (sa.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&sa);
        e.addr.family = AF_INET;
        std::memcpy(e.addr.bytes, &a->sin_addr, 4);
        e.port = ntohs(a->sin_port);
      } else {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&sa);
        e.addr.family = AF_INET6;
        std::memcpy(e.addr.bytes, &a->sin6_addr, 16);
        e.port = ntohs(a->sin6_port);
      }
      return e;
    };
    return {end(accepted, true), end(accepted, false)};
  }
};

// `road`: "127.0.0.1", "::1", or "::ffff:127.0.0.1" (an IPv6 client reaching an IPv4 listener).
bool Connect(Pair& p, std::string_view road) {
  const bool v6_listener = road == "::1";
  p.listener = ::socket(v6_listener ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage sa{};
  socklen_t len = 0;
  if (v6_listener) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&sa);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&sa);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  if (::bind(p.listener, reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
      ::listen(p.listener, 4) != 0 ||
      ::getsockname(p.listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return false;
  }
  const uint16_t port = v6_listener ? reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&sa)->sin_port;
  const bool v6_client = road != "127.0.0.1";
  p.client = ::socket(v6_client ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage to{};
  if (v6_client) {
    int off = 0;
    ::setsockopt(p.client, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    auto* a = reinterpret_cast<sockaddr_in6*>(&to);
    a->sin6_family = AF_INET6;
    a->sin6_port = port;
    if (::inet_pton(AF_INET6, std::string(road).c_str(), &a->sin6_addr) != 1) return false;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&to);
    a->sin_family = AF_INET;
    a->sin_port = port;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  if (::connect(p.client, reinterpret_cast<sockaddr*>(&to), len) != 0) return false;
  p.accepted = ::accept4(p.listener, nullptr, nullptr, SOCK_CLOEXEC);
  return p.accepted >= 0;
}

// A client that sends its request and closes leaves a socket that the kernel lists as its own
// (uid 0) until it goes; taken for root, it let any user's blind request through.
TEST(HttpServer, APeerSocketHasAnOwnerOnlyWhileItIsOpen) {
  std::vector<std::string_view> roads = {"127.0.0.1", "::ffff:127.0.0.1"};
  if (HasIPv6Loopback()) roads.push_back("::1");
  for (std::string_view road : roads) {
    SCOPED_TRACE(road);
    for (const bool half : {false, true}) {
      Pair p;
      ASSERT_TRUE(Connect(p, road));
      const auto [peer, local] = p.Ends();
      EXPECT_EQ(internal::ProcSocketOwner(peer, local), ::geteuid());
      if (half) {
        ::shutdown(p.client, SHUT_WR);  // still the user's, but done sending
      } else {
        ::close(std::exchange(p.client, -1));
      }
      EXPECT_EQ(internal::ProcSocketOwner(peer, local), std::nullopt) << "half-closed: " << half;
    }
  }
}

TEST(HttpServer, ARequestWhoseSenderHasClosedIsNotServed) {
  std::atomic<int> handled = 0;
  std::atomic<bool> closed = false;
  Options options{.same_user_peers_only = true};
  // The real look-up, once the client is surely gone: the check runs right after the accept,
  // which a client that closes at once often outruns, and this makes it always do.
  options.peer_owner = [&](const SocketEnd& peer, const SocketEnd& local) {
    while (!closed.load()) std::this_thread::sleep_for(milliseconds(1));
    return internal::ProcSocketOwner(peer, local);
  };
  auto server = MustStart(
      [&](const Context&, const Request&) {
        ++handled;
        return Response{.body = "hi"};
      },
      options);
  ASSERT_TRUE(server);
  std::vector<int> families = {AF_INET};
  if (HasIPv6Loopback()) families.push_back(AF_INET6);
  for (int family : families) {
    closed = false;
    {
      RawConn conn(family, server->port());
      ASSERT_TRUE(conn.connected());
      conn.Send("POST /tests/results HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
    }
    closed = true;
  }
  // What an accepted connection would have been handled by now; a live one still is served.
  closed = true;
  RawConn live(AF_INET, server->port());
  live.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(live.ReadAnswer().ends_with("\r\n\r\nhi"));
  server->Stop();
  EXPECT_EQ(handled.load(), 1);
}

}  // namespace
}  // namespace zorv::base::http_server
