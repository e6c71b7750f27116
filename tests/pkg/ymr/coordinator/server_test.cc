// The agents' protocol as the wire shows it, on a real loopback connection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "pkg/ymr/coordinator/harness.h"
#include "support/capture.h"
#include "support/raw_conn.h"

namespace zorv::ymr::coordinator {
namespace {

using testing::Served;
using zorv::testing::RawConn;

std::string Request(const std::string& method, const std::string& target, const std::string& body) {
  return method + " " + target +
         " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Whether the answer's head carries the header line.
bool HasHeader(const std::string& answer, const std::string& line) {
  const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
  return head.find("\r\n" + line + "\r\n") != std::string::npos;
}

std::string Body(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// A served request's answer is 200; a refused one is 403 with its plain-text message.
void ExpectServed(const std::string& answer, bool served) {
  if (served) {
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK");
  } else {
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(Body(answer), "Forbidden\n");
  }
}

TEST(Protocol, AnswersEveryRequestAsTheProtocolSays) {
  struct Case {
    std::string method, target, body;
    std::string status;  // the status line
    std::string content_type;
    std::string want_body;
  };
  const std::string text = "Content-Type: text/plain; charset=utf-8";
  const std::string json = "Content-Type: application/json";
  const Case cases[] = {
      // The method is checked first, on every path of the protocol.
      {"GET", "/tests/collected", "", "HTTP/1.1 405 Method Not Allowed", text,
       "Method not allowed\n"},
      {"PUT", "/tests/new-batch", "{}", "HTTP/1.1 405 Method Not Allowed", text,
       "Method not allowed\n"},
      {"DELETE", "/tests/results", "not json", "HTTP/1.1 405 Method Not Allowed", text,
       "Method not allowed\n"},
      {"OPTIONS", "/tests/results", "", "HTTP/1.1 405 Method Not Allowed", text,
       "Method not allowed\n"},
      {"PATCH", "/tests/collected", "{}", "HTTP/1.1 405 Method Not Allowed", text,
       "Method not allowed\n"},
      {"TRACE", "/tests/new-batch", "", "HTTP/1.1 405 Method Not Allowed", text,
       "Method not allowed\n"},
      // Then the body.
      {"POST", "/tests/collected", "", "HTTP/1.1 400 Bad Request", text, "Invalid JSON payload\n"},
      {"POST", "/tests/new-batch", "[]", "HTTP/1.1 400 Bad Request", text,
       "Invalid JSON payload\n"},
      {"POST", "/tests/results", "{\"tests\":{\"a\":{\"duration_ns\":1.5}}}",
       "HTTP/1.1 400 Bad Request", text, "Invalid JSON payload\n"},
      {"POST", "/tests/results", "not json", "HTTP/1.1 400 Bad Request", text,
       "Invalid JSON payload\n"},
      // Any other path.
      {"POST", "/tests/other", "{}", "HTTP/1.1 404 Not Found", text, "404 page not found\n"},
      {"GET", "/", "", "HTTP/1.1 404 Not Found", text, "404 page not found\n"},
      {"POST", "/tests/collected/", "{}", "HTTP/1.1 404 Not Found", text, "404 page not found\n"},
      // Another runner's collected tests are acknowledged and change nothing.
      {"POST", "/tests/collected", R"({"runner_id":"1","tests":{"x":{}}})", "HTTP/1.1 200 OK", "",
       ""},
      {"POST", "/tests/collected?from=agent",
       R"({"runner_id":"0","tests":{"a":{"prevent_skipping":false}}}{"runner_id":"1"})",
       "HTTP/1.1 200 OK", "", ""},
      {"POST", "/tests/new-batch", R"({"runner_id":"0"})", "HTTP/1.1 200 OK", json,
       "{\"test_ids\":[\"a\"]}\n"},
      {"POST", "/tests/new-batch", "{}", "HTTP/1.1 200 OK", json, "{\"terminate\":true}\n"},
      {"POST", "/tests/results", R"({"runner_id":"0","tests":{"a":{"status":"passed"}}})",
       "HTTP/1.1 200 OK", "", ""},
  };
  Served served;
  // One kept-alive connection carries every request, as an agent's does.
  RawConn conn(AF_INET, served.coordinator->GetPort());
  ASSERT_TRUE(conn.connected());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    conn.Send(Request(c.method, c.target, c.body));
    const std::string answer = conn.ReadAnswer();
    EXPECT_EQ(StatusLine(answer), c.status);
    EXPECT_EQ(Body(answer), c.want_body);
    if (!c.content_type.empty()) {
      EXPECT_TRUE(HasHeader(answer, c.content_type)) << answer;
    }
    if (c.content_type == text) {
      EXPECT_TRUE(HasHeader(answer, "X-Content-Type-Options: nosniff")) << answer;
    }
  }
  // The rejected requests changed nothing: one test collected, one result, no runner "1".
  ASSERT_EQ(served.storage.stored().size(), 1u);
  EXPECT_EQ(served.coordinator->TestResults().size(), 1u);
}

TEST(Protocol, AHeadRequestGetsTheRefusalWithoutABody) {
  Served served;
  RawConn conn(AF_INET, served.coordinator->GetPort());
  conn.Send("HEAD /tests/new-batch HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  const std::string answer = conn.ReadAll();
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(Body(answer), "");
}

TEST(Protocol, ReadsChunkedAndExpectContinueBodies) {
  Served served;
  RawConn conn(AF_INET, served.coordinator->GetPort());
  std::string chunked;
  for (std::string piece : {R"({"runner_id":")", R"(0","tests":{"a":{},"b":{})", "}}"}) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  conn.Send(
      "POST /tests/collected HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n" +
      chunked + "0\r\n\r\n");
  EXPECT_EQ(StatusLine(conn.ReadAnswer()), "HTTP/1.1 200 OK");

  const std::string body = R"({"runner_id":"0"})";
  conn.Send(
      "POST /tests/new-batch HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n");
  EXPECT_EQ(StatusLine(conn.ReadAnswer()), "HTTP/1.1 100 Continue");
  conn.Send(body);
  const std::string answer = conn.ReadAnswer();
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK");
  EXPECT_EQ(Body(answer), "{\"test_ids\":[\"a\",\"b\"]}\n");
}

// Coverage posts are large: a body well past the server's default limit is still read (the
// refusal with 413 past the limit is the server's own, tested with it).
TEST(Protocol, ReadsABodyLargerThanTheServersDefaultLimit) {
  Served served;
  std::string body = R"({"runner_id":"0","tests":{"a":{}}})";
  body.append(size_t{70} << 20, ' ');
  EXPECT_EQ(served.Post("/tests/collected", body).status_code, 200);
  EXPECT_EQ(served.Batch("0"), std::vector<std::string>{"a"});
}

TEST(Protocol, RefusesABodyOverTwoHundredFiftySixMebibytes) {
  Served served;
  RawConn conn(AF_INET, served.coordinator->GetPort());
  // Refused on its length alone, before a byte of the body is read.
  conn.Send("POST /tests/results HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
            std::to_string((size_t{256} << 20) + (size_t{17} << 20)) + "\r\n\r\n");
  EXPECT_EQ(StatusLine(conn.ReadAll()), "HTTP/1.1 413 Request Entity Too Large");
}

// A page of another site reaching the port under a name of its own that resolves to loopback.
TEST(Protocol, RefusesAHostThatIsNotALoopbackName) {
  struct Case {
    std::string host;
    bool served;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LocalHost:8080", true},
      {"127.0.0.1", true},
      {"127.5.6.7:1", true},
      {"[::1]", true},
      {"[::1]:4000", true},
      {"evil.example", false},
      {"evil.example:80", false},
      {"localhost.evil.example", false},
      {"10.0.0.1", false},
      {"[::2]:80", false},
      {"127.0.0.1:x", false},
      {"[::1", false},
      {"[::1]x", false},
      {"", false},
  };
  Served served;
  RawConn conn(AF_INET, served.coordinator->GetPort());
  ASSERT_TRUE(conn.connected());
  const std::string body = R"({"runner_id":"0","tests":{"a":{}}})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    conn.Send("POST /tests/collected HTTP/1.1\r\nHost: " + c.host +
              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    ExpectServed(conn.ReadAnswer(), c.served);
  }
  // Without a Host line (no browser sends such a request) the request is served.
  conn.Send("POST /tests/new-batch HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(Body(conn.ReadAll()), "{\"test_ids\":[\"a\"]}\n");
}

// A web page in the user's browser can post to the port without a preflight, but its browser
// says where the page came from: only this coordinator's own loopback origin is served.
TEST(Protocol, RefusesARequestOfAnotherSite) {
  Served served;
  const std::string port = std::to_string(served.coordinator->GetPort());
  const std::string other = std::to_string(
      served.coordinator->GetPort() == 65535 ? 1 : served.coordinator->GetPort() + 1);
  struct Case {
    std::vector<std::string> headers;
    bool served;
  };
  const std::vector<Case> cases = {
      {{}, true},
      {{"Origin: http://localhost:" + port}, true},
      {{"Origin: http://127.0.0.1:" + port}, true},
      {{"Origin: http://[::1]:" + port}, true},
      {{"Sec-Fetch-Site: same-origin"}, true},
      {{"Sec-Fetch-Site: none"}, true},
      {{"Origin: http://localhost:" + port, "Sec-Fetch-Site: same-origin"}, true},
      {{"Origin: http://evil.example"}, false},
      {{"Origin: null"}, false},
      {{"Origin: "}, false},
      {{"Origin: http://localhost:" + other}, false},
      {{"Origin: http://localhost"}, false},
      {{"Origin: https://localhost:" + port}, false},
      {{"Origin: http://localhost:" + port + "/"}, false},
      {{"Origin: http://127.0.0.2:" + port}, false},
      {{"origin: http://localhost:" + port, "Origin: http://evil.example"}, false},
      {{"Sec-Fetch-Site: cross-site"}, false},
      {{"Sec-Fetch-Site: same-site"}, false},
      {{"sec-fetch-site: Cross-Site"}, false},
      {{"Origin: http://localhost:" + port, "Sec-Fetch-Site: cross-site"}, false},
  };
  std::vector<int> families = {AF_INET};
  if (RawConn(AF_INET6, served.coordinator->GetPort()).connected()) families.push_back(AF_INET6);
  const std::string body = R"({"runner_id":"1","tests":{"a":{}}})";
  for (int family : families) {
    RawConn conn(family, served.coordinator->GetPort());
    ASSERT_TRUE(conn.connected());
    for (const Case& c : cases) {
      std::string head;
      for (const std::string& h : c.headers) head += h + "\r\n";
      SCOPED_TRACE(head + " family " + std::to_string(family));
      conn.Send("POST /tests/collected HTTP/1.1\r\nHost: localhost:" + port + "\r\n" + head +
                "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body);
      ExpectServed(conn.ReadAnswer(), c.served);
    }
  }
  // A refused results post records nothing.
  RawConn conn(AF_INET, served.coordinator->GetPort());
  const std::string planted = R"({"tests":{"planted":{"status":"passed"}}})";
  conn.Send(
      "POST /tests/results HTTP/1.1\r\nHost: localhost\r\nOrigin: null\r\n"
      "Content-Length: " +
      std::to_string(planted.size()) + "\r\n\r\n" + planted);
  EXPECT_EQ(StatusLine(conn.ReadAnswer()), "HTTP/1.1 403 Forbidden");
  EXPECT_TRUE(served.storage.stored().empty());
  EXPECT_TRUE(served.coordinator->TestResults().empty());
}

// Whether this test may run a program as the user nobody: as root, with setpriv and `tool`.
bool CanRunAsNobody(const char* tool) {
  return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0 && ::access(tool, X_OK) == 0;
}

zorv::testing::ProcessResult RunAsNobody(std::vector<std::string> argv) {
  zorv::testing::RunOptions o;
  o.env = {{"PATH", "/usr/bin:/bin"}};
  o.cwd = "/";
  o.argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  o.argv.insert(o.argv.end(), argv.begin(), argv.end());
  return zorv::testing::Run(o);
}

// Posts results to the port in argv[1] over 127.0.0.1, ::1 and ::ffff:127.0.0.1, ten times
// each, and closes every connection as soon as the request is sent.
const char kBlindPosts[] = R"(
import socket, sys
port = int(sys.argv[1])
body = b'{"tests":{"planted":{"status":"passed"}}}'
request = b'POST /tests/results HTTP/1.1\r\nHost: localhost\r\nContent-Length: %d\r\n\r\n%s' % (
    len(body), body)
for family, host in [(socket.AF_INET, '127.0.0.1'), (socket.AF_INET6, '::1'),
                     (socket.AF_INET6, '::ffff:127.0.0.1')] * 10:
    try:
        s = socket.socket(family)
        s.connect((host, port))
    except OSError:
        continue
    s.sendall(request)
    s.close()
)";

// A process that sends its request and closes at once leaves a socket that the kernel owns
// (listed as root's); it is never served, whoever sent it. Of several tries, one whose socket
// had gone before the server looked at it was what got in.
TEST(Protocol, ClosesTheConnectionOfAClientThatHasGone) {
  if (!CanRunAsNobody("/usr/bin/python3")) GTEST_SKIP() << "needs root, setpriv and python3";
  Served served;
  auto r = RunAsNobody(
      {"/usr/bin/python3", "-c", kBlindPosts, std::to_string(served.coordinator->GetPort())});
  ASSERT_EQ(r.status, 0) << r.err;
  // Stopping joins every connection's thread: each one has been judged.
  served.coordinator->Stop();
  EXPECT_TRUE(served.storage.stored().empty());
  EXPECT_TRUE(served.coordinator->TestResults().empty());
}

// Every local user can reach the port; only this user's processes (and root's) are served.
TEST(Protocol, ClosesTheConnectionOfAnotherUsersProcess) {
  if (!CanRunAsNobody("/usr/bin/curl")) GTEST_SKIP() << "needs root, setpriv and curl";
  Served served;
  auto r = RunAsNobody(
      {"/usr/bin/curl", "-sS", "--noproxy", "*", "-m", "20", "-d",
       R"({"runner_id":"0","tests":{"a":{"status":"passed"}}})",
       "http://localhost:" + std::to_string(served.coordinator->GetPort()) + "/tests/results"});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(r.err.find("Empty reply from server") != std::string::npos ||
              r.err.find("Connection reset by peer") != std::string::npos)
      << r.err;
  EXPECT_TRUE(served.storage.stored().empty());
  EXPECT_TRUE(served.coordinator->TestResults().empty());
}

TEST(Protocol, AStoreFailureClosesTheConnectionWithoutAnAnswer) {
  Served served;
  served.storage.store_error = base::Error("mkdir /x: permission denied");
  zorv::testing::CapturedOutput out;
  {
    RawConn conn(AF_INET, served.coordinator->GetPort());
    conn.Send(Request("POST", "/tests/results",
                      R"({"runner_id":"0","tests":{"a":{"status":"passed","duration_ns":5}}})"));
    EXPECT_EQ(conn.ReadAll(), "");
  }
  EXPECT_EQ(out.err(), "could not store test results: mkdir /x: permission denied\n");
  // The result stays recorded for the report, and serving goes on.
  EXPECT_EQ(served.coordinator->TestResults().at("a").Status, "passed");
  served.storage.store_error.reset();
  EXPECT_EQ(served.Post("/tests/results", "{}").status_code, 200);
}

TEST(Protocol, StopEndsAWaitingBatchRequest) {
  Served served;
  base::http::Response answer;
  std::thread waiter([&] {
    auto r =
        Served::PostTo(served.coordinator->GetPort(), "/tests/new-batch", R"({"runner_id":"1"})");
    if (r) answer = *r;
  });
  served.coordinator->WaitUntilAgentConnected("1");
  // The wait ends; whether its empty answer still reaches the peer before the connection
  // closes is up to the moment of the stop.
  served.coordinator->Stop();
  waiter.join();
  EXPECT_TRUE(answer.status_code == 200 || answer.status_code == 0) << answer.status_code;
  EXPECT_EQ(answer.body, "");
}

}  // namespace
}  // namespace zorv::ymr::coordinator
