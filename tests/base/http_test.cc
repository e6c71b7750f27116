#include "base/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "fakes/certs.h"
#include "fakes/http_server.h"
#include "support/scoped_env.h"
#include "support/testing.h"

namespace zorv::base::http {
namespace {

using std::chrono::milliseconds;
using testing::FakeHttpServer;
using testing::RecordedRequest;
using testing::ScriptedResponse;

using testing::ScopedEnv;

// No proxy variables, so requests to the fakes go straight to them whatever the machine sets.
ScopedEnv NoProxies() {
  // Both the upper- and lower-case spelling of each variable are unset, because either one may
  // steer the client. ALL_PROXY is not in this list, and the proxy-rule test clears it separately.
  return ScopedEnv({{"HTTP_PROXY", nullptr},
                    {"http_proxy", nullptr},
                    {"HTTPS_PROXY", nullptr},
                    {"https_proxy", nullptr},
                    {"NO_PROXY", nullptr},
                    {"no_proxy", nullptr}});
}

// Builds a request that carries only a URL. The method stays at the Request default, which the
// error texts below show as "Get".
Request Get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

// Keeps the names in the order the fake recorded them, so a test can check the order in which the
// client wrote its headers, not just that they are present.
std::vector<std::string> HeaderNames(const RecordedRequest& r) {
  std::vector<std::string> names;
  for (const auto& [k, v] : r.headers) names.push_back(k);
  return names;
}

// One background context shared by every call. The function-local static is built on first use and
// is never cancelled.
const Context& Bg() {
  static const Context ctx = Context::Background();
  return ctx;
}

using zorv::testing::Answer;

// Builds an answer that the fake holds back for `delay` before sending anything. It keeps the
// client waiting for the head.
ScriptedResponse Delayed(milliseconds delay) {
  ScriptedResponse r;
  r.delay = delay;
  return r;
}

// The head and the first `n` bytes of `body`, then a stall (or a drop when zero) and a drop.
ScriptedResponse Partial(std::string body, size_t n, milliseconds stall) {
  ScriptedResponse r;
  r.body = std::move(body);
  r.partial_body_bytes = n;
  r.stall = stall;
  return r;
}

// Sets only the overall time limit; every other option keeps its ClientOptions default.
ClientOptions TimeLimit(milliseconds limit) {
  ClientOptions o;
  o.timeout = limit;
  return o;
}

// Turns on redirect following. Without it a Client returns a 3xx as the answer, as
// HttpRedirects.NoneReturnsTheRedirectAsTheAnswer shows.
ClientOptions Following() {
  ClientOptions o;
  o.redirects = Redirects::follow;
  return o;
}

// The first letter and each letter after a hyphen become upper case and the rest lower case, so
// "x_y-z" becomes "X_y-Z" because an underscore does not start a new word. A key holding a space
// or a non-token byte comes back unchanged, and the empty key stays empty.
TEST(CanonicalHeaderKey, FollowsMIMERulesOnlyForValidTokens) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"x-api-key", "X-Api-Key"},
      {"CONTENT-TYPE", "Content-Type"},
      {"x-korvane-token", "X-Korvane-Token"},
      {"etag", "Etag"},
      {"x_y-z", "X_y-Z"},
      {"bad key", "bad key"},
      {"bad\xff", "bad\xff"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

// Registered codes map to their reason phrases, and a code with no entry, such as 599, maps to the
// empty string.
TEST(StatusText, MatchesGoTable) {
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(302), "Found");
  EXPECT_EQ(StatusText(418), "I'm a teapot");
  EXPECT_EQ(StatusText(429), "Too Many Requests");
  EXPECT_EQ(StatusText(502), "Bad Gateway");
  EXPECT_EQ(StatusText(599), "");
}

// Add keeps duplicates, while Set removes every value under a case-insensitive match and stores
// one entry under the canonical key. Here x-a=1 and x-A=3 collapse into X-A=4 at index 0, ahead of
// X-B, leaving two entries. Get returns no value once Del has removed the key.
TEST(HttpHeaders, SetReplacesEveryValueAndGetIgnoresCase) {
  Headers h;
  h.Add("x-a", "1");
  h.Add("X-B", "2");
  h.Add("x-A", "3");
  h.Set("X-a", "4");
  ASSERT_EQ(h.entries().size(), 2u);
  EXPECT_EQ(h.entries()[0], (std::pair<std::string, std::string>{"X-A", "4"}));
  EXPECT_EQ(h.Get("x-b"), "2");
  h.Del("x-b");
  EXPECT_FALSE(h.Get("X-B"));
}

// The client writes the target exactly as given, with %2F and + untouched, and adds nothing beyond
// Host, User-Agent and Content-Length. A header set to the empty string is still sent.
TEST(HttpClient, SendsExactlyWhatTheCallerAskedFor) {
  auto env = NoProxies();
  FakeHttpServer server;
  Client client;
  Request req;
  req.method = "POST";
  req.url = server.url() + "/v1/x%2Fy?a=1&b=%20c+d";
  req.headers.Set("x-api-key", "secret");
  req.headers.Set("X-Empty", "");
  req.body = "{\"k\":1}\n";
  auto res = client.Do(Bg(), req);
  ASSERT_TRUE(res) << res.error().message();

  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  const auto& r = got[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/x%2Fy?a=1&b=%20c+d");
  EXPECT_EQ(r.body, "{\"k\":1}\n");
  // Host is the URL's authority, port included.
  EXPECT_EQ(r.Header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(r.Header("User-Agent"), "zorv");
  // 8 is the byte count of the body, including the trailing newline.
  EXPECT_EQ(r.Header("Content-Length"), "8");
  EXPECT_EQ(r.Header("X-Api-Key"), "secret");
  EXPECT_EQ(r.Header("X-Empty"), "");
  // None of the headers that a client commonly adds on its own appears.
  for (const char* absent :
       {"Content-Type", "Accept", "Accept-Encoding", "Expect", "Connection", "Transfer-Encoding"}) {
    EXPECT_FALSE(r.Header(absent)) << absent;
  }
  // The three client headers come first, and the caller's headers follow in the order they were
  // set.
  EXPECT_EQ(HeaderNames(r), (std::vector<std::string>{"Host", "User-Agent", "Content-Length",
                                                      "X-Api-Key", "X-Empty"}));
}

// An empty GET or DELETE carries no Content-Length, but an empty POST or PUT sends "0". A
// non-empty body gets its length whatever the method.
TEST(HttpClient, SendsContentLengthAsGoDoes) {
  auto env = NoProxies();
  FakeHttpServer server;
  Client client;
  struct Case {
    std::string method, body;
    std::optional<std::string> length;
  } cases[] = {
      {"GET", "", std::nullopt}, {"DELETE", "", std::nullopt}, {"POST", "", "0"},
      {"PUT", "", "0"},          {"GET", "abc", "3"},
  };
  for (const auto& c : cases) {
    // Cleared each round so that requests()[0] is this case's request.
    server.ClearRequests();
    Request req = Get(server.url() + "/");
    req.method = c.method;
    req.body = c.body;
    ASSERT_TRUE(client.Do(Bg(), req));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].Header("Content-Length"), c.length) << c.method;
  }
}

// When body_pieces is set it takes the place of body. The pieces go out back to back under one
// Content-Length equal to their summed size, and never chunked.
TEST(HttpClient, BodyPiecesGoOutAsOneBodyWithItsLength) {
  auto env = NoProxies();
  FakeHttpServer server;
  Client client;
  // Large enough that the socket takes it in several writes, cutting pieces midway.
  const std::string big(8 << 20, 'h');
  std::vector<std::string> many;
  size_t many_size = 0;
  // 150 small pieces "0," through "149,"; many_size sums their lengths for the expected header.
  for (int i = 0; i < 150; ++i) {
    many.push_back(std::to_string(i) + ",");
    many_size += many.back().size();
  }
  struct Case {
    std::string name, method;
    std::vector<std::string_view> pieces;
    std::optional<std::string> length;  // none: no Content-Length at all
  };
  // An empty POST still says "0" while an empty GET says nothing. In the large case, 21 is the two
  // small pieces: 20 bytes of opening text plus 1 for the closing brace.
  const std::vector<Case> cases = {
      {"empty POST", "POST", {"", ""}, "0"},
      {"empty GET", "GET", {""}, std::nullopt},
      {"empty pieces inside", "PUT", {"", "a", "", "bc", ""}, "3"},
      {"large piece between small ones",
       "POST",
       {R"({"args":[],"hashes":)", big, "}"},
       std::to_string(big.size() + 21)},
      {"more pieces than one write takes", "POST",
       std::vector<std::string_view>(many.begin(), many.end()), std::to_string(many_size)},
  };
  for (const auto& c : cases) {
    server.ClearRequests();
    Request req = Get(server.url() + "/up");
    req.method = c.method;
    // If this text reached the server, the pieces would not have taken precedence.
    req.body = "ignored when there are pieces";
    req.body_pieces = c.pieces;
    std::string whole;
    for (std::string_view piece : c.pieces) whole += piece;
    ASSERT_TRUE(client.Do(Bg(), req)) << c.name;
    const auto got = server.requests();
    ASSERT_EQ(got.size(), 1u) << c.name;
    // The check compares with == inside EXPECT_TRUE and prints only the size, so a multi-megabyte
    // mismatch is not dumped into the log.
    EXPECT_TRUE(got[0].body == whole) << c.name << ": " << got[0].body.size() << " bytes";
    EXPECT_EQ(got[0].Header("Content-Length"), c.length) << c.name;
    EXPECT_FALSE(got[0].Header("Transfer-Encoding")) << c.name;
  }
}

// A 307 keeps both the method and the body, so the same pieces are written again to /again. Each
// of the two requests carries the full seven bytes and "7".
TEST(HttpRedirects, BodyPiecesFollowATemporaryRedirect) {
  auto env = NoProxies();
  FakeHttpServer server;
  server.Enqueue(Answer(307, "", {{"Location", "/again"}}));
  Client client(Following());
  Request req = Get(server.url() + "/first");
  req.method = "POST";
  req.body_pieces = {"pay", "", "load"};
  auto res = client.Do(Bg(), req);
  ASSERT_TRUE(res) << res.error().message();
  const auto got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  for (const auto& r : got) {
    EXPECT_EQ(r.body, "payload") << r.target;
    EXPECT_EQ(r.Header("Content-Length"), "7") << r.target;
  }
}

// A caller's User-Agent replaces the default "zorv". Setting it to the empty string drops the
// header entirely, unlike X-Empty in SendsExactlyWhatTheCallerAskedFor, which goes out empty.
TEST(HttpClient, CallerUserAgentWinsAndAnEmptyOneIsNotSent) {
  auto env = NoProxies();
  FakeHttpServer server;
  Client client;
  Request req = Get(server.url() + "/");
  req.headers.Set("User-Agent", "agent/1");
  ASSERT_TRUE(client.Do(Bg(), req));
  req.headers.Set("User-Agent", "");
  ASSERT_TRUE(client.Do(Bg(), req));
  auto got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Header("User-Agent"), "agent/1");
  EXPECT_FALSE(got[1].Header("User-Agent"));
}

// An empty reason in the script yields "201 Created" and a reason left off the line yields the
// bare "404". A custom reason passes through as sent, even for the unknown code 599. Repeated
// response headers stay as separate entries.
TEST(HttpClient, ReportsTheStatusLineAsTheServerSentIt) {
  auto env = NoProxies();
  FakeHttpServer server;
  Client client;
  struct Case {
    int code;
    std::string reason;
    bool omit;
    std::string want;
  } cases[] = {
      {201, "", false, "201 Created"},
      {200, "Fine Thanks", false, "200 Fine Thanks"},
      {404, "", true, "404"},
      {599, "Odd", false, "599 Odd"},
  };
  for (const auto& c : cases) {
    ScriptedResponse s;
    s.status = c.code;
    s.reason = c.reason;
    s.omit_reason = c.omit;
    s.headers = {{"x-reply", "yes"}, {"Set-Cookie", "a"}, {"Set-Cookie", "b"}};
    s.body = "body of " + c.want;
    server.Enqueue(s);
    auto res = client.Do(Bg(), Get(server.url() + "/"));
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status_code, c.code);
    EXPECT_EQ(res->status, c.want);
    EXPECT_EQ(res->body, "body of " + c.want);
    EXPECT_EQ(res->headers.Get("X-Reply"), "yes");
    int cookies = 0;
    // Counted through entries(), so both Set-Cookie values must have been kept.
    for (const auto& [k, v] : res->headers.entries()) cookies += k == "Set-Cookie";
    EXPECT_EQ(cookies, 2);
  }
}

// The chunked body carries a chunk extension and a trailer, and only the chunk data reaches body.
// The second answer has neither a length nor chunking, so its body runs until the server closes.
TEST(HttpClient, ReadsChunkedAndCloseDelimitedBodies) {
  auto env = NoProxies();
  FakeHttpServer server;
  Client client;
  ScriptedResponse chunked;
  chunked.headers = {{"Transfer-Encoding", "chunked"}};
  chunked.body = "5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\nX-Trailer: 1\r\n\r\n";
  server.Enqueue(chunked);
  auto res = client.Do(Bg(), Get(server.url() + "/"));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "hello, world");

  ScriptedResponse until_close;
  until_close.headers = {{"Connection", "close"}, {"Transfer-Encoding", "identity"}};
  until_close.body = "all of it";
  server.Enqueue(until_close);
  res = client.Do(Bg(), Get(server.url() + "/"));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "all of it");
}

// The head advertises Content-Length 7, the length of "ignored", but after a HEAD the client reads
// no body.
TEST(HttpClient, HeadAnswersHaveNoBody) {
  auto env = NoProxies();
  FakeHttpServer server;
  server.SetDefault(Answer(200, "ignored"));
  Client client;
  Request req = Get(server.url() + "/");
  req.method = "HEAD";
  auto res = client.Do(Bg(), req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->headers.Get("Content-Length"), "7");
  EXPECT_EQ(res->body, "");
}

// A value containing CR, LF or NUL is refused before anything is sent. The error is both invalid
// and permanent and names the canonical key. A header name containing a space is refused the same
// way. A tab inside a value is allowed, and that request is the only one the server records.
TEST(HttpClient, RefusesHeaderValuesThatCouldSplitTheRequest) {
  auto env = NoProxies();
  FakeHttpServer server;
  Client client;
  for (std::string value : {std::string("a\r\nX-Evil: 1"), std::string("a\nb"),
                            std::string("tok\0en", 6), std::string("a\rb")}) {
    Request req = Get(server.url() + "/");
    req.headers.Set("X-Korvane-Token", value);
    auto res = client.Do(Bg(), req);
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Is(ErrorKind::invalid));
    EXPECT_TRUE(res.error().Is(ErrorKind::permanent));
    EXPECT_EQ(res.error().message(),
              "net/http: invalid header field value for \"X-Korvane-Token\"");
  }
  Request bad_name = Get(server.url() + "/");
  bad_name.headers.Set("X Bad", "v");
  auto refused = client.Do(Bg(), bad_name);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "net/http: invalid header field name \"X Bad\"");

  Request tab = Get(server.url() + "/");
  tab.headers.Set("X-Tab", "a\tb");
  EXPECT_TRUE(client.Do(Bg(), tab));
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, OnlySpeaksHttpAndHttps) {
  Client client;
  struct Case {
    std::string url, want;
  } cases[] = {
      {"ftp://host/x", "Get \"ftp://host/x\": unsupported protocol scheme \"ftp\""},
      {"FILE:///etc/passwd", "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
      {"/relative", "Get \"/relative\": unsupported protocol scheme \"\""},
      {"http:///nohost", "Get \"http:///nohost\": http: no Host in request URL"},
  };
  for (const auto& c : cases) {
    auto res = client.Do(Bg(), Get(c.url));
    ASSERT_FALSE(res) << c.url;
    EXPECT_EQ(res.error().message(), c.want);
    EXPECT_TRUE(res.error().Is(ErrorKind::invalid));
    EXPECT_TRUE(res.error().Is(ErrorKind::permanent));
  }
}

TEST(HttpClient, RefusedConnectionIsATransportError) {
  auto env = NoProxies();
  Client client;
  // Nothing is expected to listen on loopback port 1. The refusal is a transport error, not an eof
  // one, and it carries the dial text.
  auto res = client.Do(Bg(), Get("http://127.0.0.1:1/x"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            "Get \"http://127.0.0.1:1/x\": dial tcp 127.0.0.1:1: connect: connection refused");
  EXPECT_TRUE(res.error().Is(ErrorKind::transport));
  EXPECT_FALSE(res.error().Is(ErrorKind::eof));
}

TEST(HttpClient, UnknownHostIsATransportError) {
  auto env = NoProxies();
  Client client;
  // The .invalid name never resolves. Only a prefix of the lookup message is checked.
  auto res = client.Do(Bg(), Get("http://no-such-host.invalid/x"));
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrorKind::transport));
  EXPECT_NE(res.error().message().find("dial tcp: lookup no-such-host.invalid"), std::string::npos)
      << res.error().message();
}

// A connection closed before any answer is a transport error whose text is "EOF", but it is not of
// the eof kind. A body cut after its head is of the eof kind, reads "unexpected EOF", and comes
// after the head callback has run and the sink has received the four bytes that arrived.
TEST(HttpClient, TellsAnAnswerThatNeverCameFromABodyCutShort) {
  auto env = NoProxies();
  FakeHttpServer server;
  Client client;
  ScriptedResponse dropped;
  dropped.close_without_answer = true;
  server.Enqueue(dropped);
  auto none = client.Do(Bg(), Get(server.url() + "/"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrorKind::transport));
  EXPECT_FALSE(none.error().Is(ErrorKind::eof));
  EXPECT_EQ(none.error().message(), "Get \"" + server.url() + "/\": EOF");

  server.Enqueue(Partial("0123456789", 4, milliseconds(0)));
  std::string seen;
  bool head_seen = false;
  auto cut = client.Stream(Bg(), Get(server.url() + "/"), [&](const Response& head) -> BodySink {
    head_seen = true;
    EXPECT_EQ(head.status_code, 200);
    return [&](std::string_view chunk) {
      seen += chunk;
      return true;
    };
  });
  ASSERT_FALSE(cut);
  EXPECT_TRUE(head_seen);
  EXPECT_EQ(seen, "0123");
  EXPECT_TRUE(cut.error().Is(ErrorKind::eof));
  EXPECT_EQ(cut.error().message(), "unexpected EOF");
}

// Stream calls the head callback once, then feeds body chunks to the sink it returned; the
// returned Response leaves body empty. A sink that returns false stops the read, and the exchange
// still succeeds. An empty BodySink discards the body.
TEST(HttpClient, StreamHandsTheBodyToTheSinkAndStopsWhenItSaysSo) {
  auto env = NoProxies();
  FakeHttpServer server;
  std::string big(200000, 'x');
  server.SetDefault(Answer(203, big));
  Client client;
  std::string seen;
  auto res = client.Stream(Bg(), Get(server.url() + "/"), [&](const Response& head) -> BodySink {
    EXPECT_EQ(head.status, "203 Non-Authoritative Information");
    return [&](std::string_view chunk) {
      seen += chunk;
      return true;
    };
  });
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status_code, 203);
  EXPECT_TRUE(res->body.empty());
  EXPECT_EQ(seen, big);

  size_t calls = 0;
  res = client.Stream(Bg(), Get(server.url() + "/"), [&](const Response&) -> BodySink {
    // ++calls < 1 is false on the very first call, so reading stops after one chunk.
    return [&](std::string_view) { return ++calls < 1; };
  });
  ASSERT_TRUE(res);
  EXPECT_EQ(calls, 1u);

  // A default-constructed BodySink is empty.
  res = client.Stream(Bg(), Get(server.url() + "/"), [](const Response&) { return BodySink(); });
  EXPECT_TRUE(res);
}

// The overall limit keeps running while the body is read. Three bytes arrive, then a 10 s stall is
// cut at about 300 ms. The error is both timeout and eof because the body was cut short, and the
// time bounds leave room for scheduling delay.
TEST(HttpClient, TimeoutCoversAStalledBody) {
  auto env = NoProxies();
  FakeHttpServer server;
  server.Enqueue(Partial("0123456789", 3, milliseconds(10000)));
  Client client(TimeLimit(milliseconds(300)));
  auto start = std::chrono::steady_clock::now();
  auto res = client.Do(Bg(), Get(server.url() + "/"));
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrorKind::timeout));
  EXPECT_TRUE(res.error().Is(ErrorKind::eof));
  EXPECT_LT(elapsed, milliseconds(3000));
  EXPECT_GE(elapsed, milliseconds(250));
}

// When no head has arrived, the timeout is not of the eof kind and the message says headers were
// being awaited.
TEST(HttpClient, TimeoutCoversTheWaitForTheHead) {
  auto env = NoProxies();
  FakeHttpServer server;
  server.Enqueue(Delayed(milliseconds(10000)));
  Client client(TimeLimit(milliseconds(300)));
  auto res = client.Do(Bg(), Get(server.url() + "/slow"));
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrorKind::timeout));
  EXPECT_FALSE(res.error().Is(ErrorKind::eof));
  EXPECT_EQ(res.error().message(),
            "Get \"" + server.url() +
                "/slow\": context deadline exceeded (Client.Timeout exceeded while awaiting "
                "headers)");
}

// A body_source has no known length, so the request goes out chunked with no Content-Length. Even
// with follow enabled, the 307 is returned as the answer, and only one request reaches the server.
TEST(HttpClient, StreamedBodyGoesChunkedAndIsNeverRedirected) {
  auto env = NoProxies();
  FakeHttpServer server;
  ScriptedResponse moved = Answer(307, "", {{"Location", "/again"}});
  server.Enqueue(moved);
  ClientOptions o;
  o.redirects = Redirects::follow;
  Client client(o);
  std::string content(600000, 'z');
  // Every 997th byte takes the low bits of its index, so a block that was dropped, repeated or
  // reordered would change the content.
  for (size_t i = 0; i < content.size(); i += 997) content[i] = static_cast<char>(i);
  size_t pos = 0;
  Request req;
  req.method = "PUT";
  req.url = server.url() + "/up";
  // Copies up to `size` bytes from `pos` onward and returns 0 once the content is used up, which
  // ends the body.
  req.body_source = [&](char* buf, size_t size) -> Result<size_t> {
    size_t n = std::min(size, content.size() - pos);
    std::memcpy(buf, content.data() + pos, n);
    pos += n;
    return n;
  };
  auto res = client.Do(Bg(), req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status_code, 307);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(reqs[0].Header("Content-Length"), std::nullopt);
  EXPECT_TRUE(reqs[0].body == content);
}

// An error from body_source ends the exchange. It is returned with the method and URL in front and
// keeps its kind, here permission for EACCES.
TEST(HttpClient, AFailingBodySourceEndsTheExchangeWithItsError) {
  auto env = NoProxies();
  FakeHttpServer server;
  Client client;
  Request req;
  req.method = "PUT";
  req.url = server.url() + "/up";
  req.body_source = [](char*, size_t) -> Result<size_t> {
    return Fail(SysError("read", "/x", EACCES));
  };
  auto res = client.Do(Bg(), req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "Put \"" + server.url() + "/up\": read /x: permission denied");
  EXPECT_TRUE(res.error().Is(ErrorKind::permission));
}

// response_header_timeout covers only the wait for the head after the request is written. The
// first answer never starts and fails with its own message. The second sends its head and three
// bytes, stalls 600 ms (twice the limit) and then drops, so it fails for a reason other than the
// header timeout.
TEST(HttpClient, ResponseHeaderTimeoutStartsOnceTheRequestIsSent) {
  auto env = NoProxies();
  FakeHttpServer server;
  server.Enqueue(Delayed(milliseconds(10000)));
  ScriptedResponse slow_body = Partial("0123456789", 3, milliseconds(600));
  server.Enqueue(slow_body);
  ClientOptions o;
  o.response_header_timeout = milliseconds(300);
  Client client(o);
  auto res = client.Do(Bg(), Get(server.url() + "/slow"));
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrorKind::timeout));
  EXPECT_EQ(res.error().message(),
            "Get \"" + server.url() + "/slow\": net/http: timeout awaiting response headers");
  // Once the head is in, the body may take longer.
  auto second = client.Do(Bg(), Get(server.url() + "/body"));
  ASSERT_FALSE(second);
  EXPECT_FALSE(second.error().message().find("awaiting response headers") != std::string::npos)
      << second.error().message();
}

// A context that is already cancelled stops the exchange before a connection is opened, so the
// server counts zero connections.
TEST(HttpClient, CancelledContextSendsNothing) {
  auto env = NoProxies();
  FakeHttpServer server;
  auto [ctx, cancel] = Context::WithCancel(Bg());
  cancel();
  Client client;
  Request req = Get(server.url() + "/x");
  req.method = "POST";
  auto res = client.Do(ctx, req);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrorKind::cancelled));
  EXPECT_EQ(res.error().message(), "Post \"" + server.url() + "/x\": context canceled");
  EXPECT_EQ(server.connections(), 0);
}

// Cancelling from another thread ends the wait for a head the server holds back for 10 s. After
// that, a context deadline gives the deadline kind, not timeout. The timeout kind appears only for
// the client's own limits in the tests above.
TEST(HttpClient, ContextEndsAnExchangeInFlight) {
  auto env = NoProxies();
  FakeHttpServer server;
  server.SetDefault(Delayed(milliseconds(10000)));
  Client client;

  auto [ctx, cancel] = Context::WithCancel(Bg());
  // The thread captures its own copy of the cancel function.
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(milliseconds(100));
    c();
  });
  auto start = std::chrono::steady_clock::now();
  auto res = client.Do(ctx, Get(server.url() + "/"));
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrorKind::cancelled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(3000));

  auto [dctx, dcancel] = Context::WithTimeout(Bg(), milliseconds(150));
  res = client.Do(dctx, Get(server.url() + "/"));
  dcancel();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrorKind::deadline));
  EXPECT_FALSE(res.error().Is(ErrorKind::timeout));
  EXPECT_EQ(res.error().message(), "Get \"" + server.url() + "/\": context deadline exceeded");
}

// The server stalls after two bytes, and the sink cancels the context on the first chunk. The
// pending read then ends with an error that is both cancelled and eof.
TEST(HttpClient, ContextEndsAStreamedBody) {
  auto env = NoProxies();
  FakeHttpServer server;
  server.Enqueue(Partial("0123456789", 2, milliseconds(10000)));
  Client client;
  auto [ctx, cancel] = Context::WithCancel(Bg());
  auto res = client.Stream(ctx, Get(server.url() + "/"), [&, c = cancel](const Response&) {
    return BodySink([c](std::string_view) {
      c();
      return true;
    });
  });
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrorKind::cancelled));
  EXPECT_TRUE(res.error().Is(ErrorKind::eof));
}

// Redirects are not followed by default: the 302 and its body are the answer, and only one request
// is made.
TEST(HttpRedirects, NoneReturnsTheRedirectAsTheAnswer) {
  auto env = NoProxies();
  FakeHttpServer server;
  server.Enqueue(Answer(302, "moved", {{"Location", "/elsewhere"}}));
  Client client;
  auto res = client.Do(Bg(), Get(server.url() + "/start"));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status_code, 302);
  EXPECT_EQ(res->status, "302 Found");
  EXPECT_EQ(res->headers.Get("Location"), "/elsewhere");
  EXPECT_EQ(res->body, "moved");
  EXPECT_EQ(server.requests().size(), 1u);
}

// 301 and 302 turn POST or PUT into a GET with no body, and 303 does the same to POST. HEAD stays
// HEAD, and 307 and 308 keep both method and body. "../next?q=1" resolved against /a/b/start gives
// /a/next?q=1, and Referer names the URL that redirected.
TEST(HttpRedirects, FollowChangesMethodAsGoDoes) {
  auto env = NoProxies();
  FakeHttpServer server;
  Client client(Following());
  struct Case {
    int code;
    std::string method, want_method, want_body;
  } cases[] = {
      {301, "POST", "GET", ""},  {302, "PUT", "GET", ""},          {303, "POST", "GET", ""},
      {302, "HEAD", "HEAD", ""}, {307, "POST", "POST", "payload"}, {308, "PUT", "PUT", "payload"},
  };
  for (const auto& c : cases) {
    server.ClearRequests();
    server.Enqueue(Answer(c.code, "", {{"Location", "../next?q=1"}}));
    server.Enqueue(Answer(200, "done"));
    Request req = Get(server.url() + "/a/b/start");
    req.method = c.method;
    req.body = "payload";
    req.headers.Set("Content-Type", "text/x");
    auto res = client.Do(Bg(), req);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status_code, 200);
    auto got = server.requests();
    ASSERT_EQ(got.size(), 2u);
    const auto& second = got[1];
    EXPECT_EQ(second.method, c.want_method) << c.code;
    EXPECT_EQ(second.target, "/a/next?q=1");
    EXPECT_EQ(second.body, c.want_body) << c.code;
    // Content-Length appears on the second request exactly when the body was carried along.
    EXPECT_EQ(second.Header("Content-Length").has_value(), !c.want_body.empty()) << c.code;
    EXPECT_EQ(second.Header("Referer"), server.url() + "/a/b/start");
  }
}

// When a redirect is followed, X-Api-Key, X-Korvane-Token and Authorization go along only if the
// host and port match the original URL. Other headers go along either way.
TEST(HttpRedirects, CredentialsStayWithTheirHost) {
  auto env = NoProxies();
  FakeHttpServer first;
  FakeHttpServer second;
  Client client(Following());

  // Each send empties both servers' records and makes the first one redirect once to `location`.
  auto send = [&](const std::string& location) {
    first.ClearRequests();
    second.ClearRequests();
    first.Enqueue(Answer(302, "", {{"Location", location}}));
    Request req = Get(first.url() + "/start");
    req.headers.Set("X-Api-Key", "k1");
    req.headers.Set("X-Korvane-Token", "t1");
    req.headers.Set("Authorization", "Pellomarc t2");
    req.headers.Set("X-Other", "kept");
    auto res = client.Do(Bg(), req);
    EXPECT_TRUE(res) << res.error().message();
  };

  // Same host and port: the credentials go along.
  send("/again");
  auto same = first.requests();
  ASSERT_EQ(same.size(), 2u);
  EXPECT_EQ(same[1].Header("X-Api-Key"), "k1");
  EXPECT_EQ(same[1].Header("Authorization"), "Pellomarc t2");

  // "localhost" is another host than "127.0.0.1", though it reaches the same interface.
  send("http://localhost:" + std::to_string(second.port()) + "/landing");
  auto other = second.requests();
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].Header("Host"), "localhost:" + std::to_string(second.port()));
  EXPECT_FALSE(other[0].Header("X-Api-Key"));
  EXPECT_FALSE(other[0].Header("X-Korvane-Token"));
  EXPECT_FALSE(other[0].Header("Authorization"));
  EXPECT_EQ(other[0].Header("X-Other"), "kept");

  // Another port of the same host is another service.
  send(second.url() + "/landing");
  other = second.requests();
  ASSERT_EQ(other.size(), 1u);
  EXPECT_FALSE(other[0].Header("X-Korvane-Token"));
}

// A server that always redirects is asked 11 times: the start and ten redirects. The error names
// the last target as written in Location, which is relative and so has no host.
TEST(HttpRedirects, StopsAfterTheLimit) {
  auto env = NoProxies();
  FakeHttpServer server;
  server.SetHandler([](const RecordedRequest&) {
    return Answer(302, "", {{"Location", "/loop"}});
  });
  Client client(Following());
  auto res = client.Do(Bg(), Get(server.url() + "/start"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "Get \"/loop\": stopped after 10 redirects");
  EXPECT_EQ(server.requests().size(), 11u);
}

// A Location with another scheme fails the same way a request with that scheme would: invalid and
// permanent.
TEST(HttpRedirects, NeverLeaveHttpAndHttps) {
  auto env = NoProxies();
  FakeHttpServer server;
  server.Enqueue(Answer(301, "", {{"Location", "file:///etc/passwd"}}));
  Client client(Following());
  auto res = client.Do(Bg(), Get(server.url() + "/"));
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrorKind::invalid));
  EXPECT_TRUE(res.error().Is(ErrorKind::permanent));
  EXPECT_EQ(res.error().message(),
            "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\"");
}

// With refuse_https_downgrade, a clear-text redirect is followed only when its host is loopback,
// and localhost counts as loopback. The second target is never contacted, and the refusal is
// permanent.
TEST(HttpRedirects, ClearTextRedirectsStayOnLoopbackWhenAsked) {
  auto env = NoProxies();
  FakeHttpServer target;
  target.SetDefault(Answer(200, "agent"));
  FakeHttpServer server;
  ClientOptions o = Following();
  o.refuse_https_downgrade = true;
  Client client(o);
  // Loopback to loopback in clear text is this machine talking to itself.
  server.Enqueue(
      Answer(302, "", {{"Location", "http://localhost:" + std::to_string(target.port()) + "/a"}}));
  auto res = client.Do(Bg(), Get(server.url() + "/"));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "agent");
  // Anywhere else it would travel the network in clear text: refused before connecting.
  server.Enqueue(Answer(302, "", {{"Location", "http://192.0.2.2:9/agent.zip"}}));
  res = client.Do(Bg(), Get(server.url() + "/"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            "Get \"http://192.0.2.2:9/agent.zip\": refusing a redirect to http outside loopback");
  EXPECT_TRUE(res.error().Is(ErrorKind::permanent));
}

// Do holds the body in memory up to kMaxHeldBody, or up to the request's body_limit when one is
// set. A declared Content-Length over the limit fails at once with a BodyTooLarge transport error.
TEST(HttpClient, AnswerHeldInMemoryHasALimit) {
  auto env = NoProxies();
  FakeHttpServer server;
  Client client;
  // A length past the limit fails before any of the body is read.
  ScriptedResponse huge = Partial("0123456789", 10, milliseconds(0));
  // The declared length is one more than kMaxHeldBody, while only ten bytes are actually sent.
  huge.headers = {{"Content-Length", std::to_string(kMaxHeldBody + 1)}};
  server.Enqueue(huge);
  auto res = client.Do(Bg(), Get(server.url() + "/"));
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrorKind::transport));
  ASSERT_NE(res.error().As<BodyTooLarge>(), nullptr);
  EXPECT_EQ(res.error().message(),
            "net/http: server response body exceeded 268435456 bytes; aborted");
  // Without a length, the bytes are counted as they come, chunked or up to the close.
  ScriptedResponse chunked = Answer(200, "5\r\nabcde\r\n5\r\nfghij\r\n0\r\n\r\n");
  chunked.headers = {{"Transfer-Encoding", "chunked"}};
  ScriptedResponse until_close = Answer(200, "abcdefghij");
  until_close.headers = {{"Connection", "close"}, {"Transfer-Encoding", "identity"}};
  for (const ScriptedResponse& answer : {chunked, until_close}) {
    // 9 is one byte short of the ten-byte body and 10 matches it exactly, for both chunked and
    // close-delimited bodies.
    for (uint64_t limit : {9u, 10u}) {
      server.Enqueue(answer);
      Request req = Get(server.url() + "/");
      req.body_limit = limit;
      res = client.Do(Bg(), req);
      if (limit == 10) {
        ASSERT_TRUE(res) << res.error().message();
        EXPECT_EQ(res->body, "abcdefghij");
      } else {
        ASSERT_FALSE(res);
        EXPECT_NE(res.error().As<BodyTooLarge>(), nullptr) << res.error().message();
      }
    }
  }
  // Streaming to a sink has no limit unless the request asks.
  server.Enqueue(Answer(200, "abcdefghij"));
  Request req = Get(server.url() + "/");
  std::string got;
  // No body_limit is set, and the whole body reaches the sink.
  res = client.Stream(Bg(), req, [&](const Response&) {
    return [&](std::string_view chunk) {
      got += chunk;
      return true;
    };
  });
  ASSERT_TRUE(res);
  EXPECT_EQ(got, "abcdefghij");
}

// idle_timeout fails an exchange in which nothing moves in either direction for that long. Before
// any head the error is not eof; in a stalled body it is. A 100 ms delay stays under the 300 ms
// limit, and the default limit is five minutes.
TEST(HttpClient, APeerThatSaysNothingFailsAfterTheIdleLimit) {
  auto env = NoProxies();
  FakeHttpServer server;
  ClientOptions o;
  o.idle_timeout = milliseconds(300);
  Client client(o);
  server.Enqueue(Delayed(milliseconds(10000)));
  auto res = client.Do(Bg(), Get(server.url() + "/"));
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrorKind::transport));
  EXPECT_FALSE(res.error().Is(ErrorKind::eof));
  EXPECT_EQ(res.error().message(),
            "Get \"" + server.url() + "/\": net/http: nothing received or sent for 300ms; aborted");
  server.Enqueue(Partial("0123456789", 3, milliseconds(10000)));
  res = client.Do(Bg(), Get(server.url() + "/"));
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrorKind::transport));
  EXPECT_TRUE(res.error().Is(ErrorKind::eof));
  // An answer that is slow to start but keeps within the limit is untouched.
  server.Enqueue(Delayed(milliseconds(100)));
  EXPECT_TRUE(client.Do(Bg(), Get(server.url() + "/")));
  EXPECT_EQ(ClientOptions{}.idle_timeout, std::chrono::minutes(5));
}

TEST(HttpRedirects, WithoutLocationTheRedirectIsTheAnswer) {
  auto env = NoProxies();
  FakeHttpServer server;
  server.Enqueue(Answer(302, "nowhere"));
  Client client(Following());
  auto res = client.Do(Bg(), Get(server.url() + "/"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status_code, 302);
  EXPECT_EQ(res->body, "nowhere");
}

// Sets how many connections the client may keep for reuse. With 0, each request opens its own
// connection, as the "not asked for" case shows.
ClientOptions KeepingAlive(int connections) {
  ClientOptions o;
  o.keep_alive_connections = connections;
  return o;
}

// Three requests in a row: a connection goes back for the next one only when its answer was
// read whole and the server did not say it closes.
TEST(HttpKeepAlive, AConnectionIsReusedOnlyAfterAWholeAnswer) {
  auto env = NoProxies();
  struct Case {
    std::string name;
    int keep;
    ScriptedResponse answer;
    bool stop_early;  // the sink stops after the first piece of the body
    int connections;
  };
  // A 100000-byte body is more than the sink sees in its first chunk when it stops early.
  const std::string big(100000, 'b');
  // The zero-size chunk marks the end, so the body ends without the connection closing.
  ScriptedResponse chunked =
      Answer(200, "3\r\nabc\r\n0\r\n\r\n", {{"Transfer-Encoding", "chunked"}});
  // No length: the body ends where the server drops the connection.
  ScriptedResponse until_close = Answer(200, "abc", {{"Transfer-Encoding", "identity"}});
  // The whole three-byte body is sent, and then the fake drops the connection.
  until_close.partial_body_bytes = 3;
  const std::vector<Case> cases = {
      {"kept", 2, Answer(200, "ok"), false, 1},
      {"chunked answers are kept too", 2, chunked, false, 1},
      {"an empty answer", 2, Answer(204), false, 1},
      {"not asked for", 0, Answer(200, "ok"), false, 3},
      {"the server closes", 2, Answer(200, "ok", {{"Connection", "close"}}), false, 3},
      {"the body is left unread", 2, Answer(200, big), true, 3},
      // An answer that ends only when the connection does cannot leave it reusable.
      {"close-delimited", 2, until_close, false, 3},
  };
  // A fresh server per case, so connections() counts only this case's three requests.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.SetDefault(c.answer);
    Client client(KeepingAlive(c.keep));
    for (int i = 0; i < 3; ++i) {
      std::string seen;
      auto res = client.Stream(Bg(), Get(server.url() + "/" + std::to_string(i)),
                               [&](const Response&) -> BodySink {
                                 return [&](std::string_view chunk) {
                                   seen += chunk;
                                   // Returning false leaves the rest of the body unread, and that
                                   // rules out reuse.
                                   return !c.stop_early;
                                 };
                               });
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->status_code, c.answer.status);
      // A 204 carries no body, so nothing reaches the sink.
      if (!c.stop_early && c.answer.status != 204) {
        EXPECT_FALSE(seen.empty());
      }
    }
    EXPECT_EQ(server.requests().size(), 3u);
    // 1 means all three requests shared one connection; 3 means no connection was reused.
    EXPECT_EQ(server.connections(), c.connections);
  }
}

// Three threads each make 20 requests on one client that keeps up to 3 connections. All 60 must
// succeed, and the server may see at most three connections in total.
TEST(HttpKeepAlive, ConcurrentRequestsKeepAtMostTheirNumberOfConnections) {
  auto env = NoProxies();
  FakeHttpServer server;
  server.SetDefault(Answer(200, "ok"));
  Client client(KeepingAlive(3));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (!client.Do(Bg(), Get(server.url() + "/"))) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server.requests().size(), 60u);
  EXPECT_LE(server.connections(), 3);
}

// A kept connection that the server dropped (here on receiving the next request, without a
// byte of an answer) costs one more attempt on a fresh connection, with the same request.
TEST(HttpKeepAlive, ARequestLostOnAKeptConnectionGoesOnceMoreOnAFreshOne) {
  auto env = NoProxies();
  ScriptedResponse dropped;
  dropped.close_without_answer = true;
  const std::string payload = "the whole body, sent again";
  // streamed uses body_source instead of body, restartable adds body_restart, and ok says whether
  // the request should be retried and succeed.
  struct Case {
    std::string name;
    bool streamed;
    bool restartable;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"a body held in memory", false, false, true},
      {"a streamed body that can start again", true, true, true},
      {"a streamed body that cannot", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    // The queue holds the warm-up answer, then a drop of the kept connection when the PUT arrives,
    // then the answer to the retry.
    server.Enqueue(Answer(200, "first"));
    server.Enqueue(dropped);
    server.Enqueue(Answer(201, "second"));
    Client client(KeepingAlive(1));
    // The warm-up leaves one kept connection, and the PUT then goes out on it.
    ASSERT_TRUE(client.Do(Bg(), Get(server.url() + "/warm")));

    Request put;
    put.method = "PUT";
    put.url = server.url() + "/up";
    size_t offset = 0;
    if (c.streamed) {
      put.body_source = [&](char* buf, size_t size) -> Result<size_t> {
        size_t n = std::min(size, payload.size() - offset);
        std::memcpy(buf, payload.data() + offset, n);
        offset += n;
        return n;
      };
      if (c.restartable) {
        // Rewinds the source to offset 0 so that the retry sends the payload from the start.
        put.body_restart = [&]() -> Result<void> {
          offset = 0;
          return {};
        };
      }
    } else {
      put.body = payload;
    }
    auto res = client.Do(Bg(), put);
    auto reqs = server.requests();
    // Retried: three requests, both PUTs carrying the full payload, and a second connection opened
    // for the retry.
    if (c.ok) {
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->status_code, 201);
      EXPECT_EQ(res->body, "second");
      ASSERT_EQ(reqs.size(), 3u);
      EXPECT_EQ(reqs[1].body, payload);
      EXPECT_EQ(reqs[2].body, payload);
      EXPECT_EQ(server.connections(), 2);
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().message(), "Put \"" + server.url() + "/up\": EOF");
      EXPECT_EQ(reqs.size(), 2u);
    }
  }
}

// Eight threads send five requests each through one Client. The handler echoes the target back as
// the body, so each thread can confirm it got its own answer, 40 in all.
TEST(HttpClient, IsSafeToShareBetweenThreads) {
  auto env = NoProxies();
  FakeHttpServer server;
  server.SetHandler([](const RecordedRequest& r) { return Answer(200, r.target); });
  Client client;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string target = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto res = client.Do(Bg(), Get(server.url() + target));
        if (res && res->body == target) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 40);
}

// ---- proxies -------------------------------------------------------------------------------

TEST(ProxyForURL, FollowsGoEnvironmentRules) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string url, want;
  } cases[] = {
      {{}, "http://example.com/", ""},
      {{{"HTTP_PROXY", "http://p:3128"}}, "http://example.com/", "http://p:3128"},
      {{{"HTTP_PROXY", "http://p:3128"}}, "https://example.com/", ""},
      {{{"http_proxy", "http://lower:1"}}, "http://example.com/", "http://lower:1"},
      {{{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:1"}},
       "http://example.com/",
       "http://upper:1"},
      {{{"HTTPS_PROXY", "http://sp:1"}}, "https://example.com/", "http://sp:1"},
      {{{"https_proxy", "sp:8080"}}, "https://example.com/", "http://sp:8080"},
      {{{"HTTPS_PROXY", "socks5://s:1080"}}, "https://example.com/", "socks5://s:1080"},
      {{{"ALL_PROXY", "http://all:1"}}, "http://example.com/", ""},
      // Loopback is never proxied.
      {{{"HTTP_PROXY", "http://p:1"}}, "http://localhost:8080/", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://LOCALHOST/", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://127.0.0.1:9/", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://127.3.4.5/", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://[::1]:80/", ""},
      // NO_PROXY forms.
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "http://example.com/", ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"no_proxy", "example.com"}}, "http://example.com/", ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, "http://api.example.com/", ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}},
       "http://notexample.com/",
       "http://p:1"},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", ".example.com"}},
       "http://example.com/",
       "http://p:1"},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", ".example.com"}}, "http://a.example.com/", ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "*.example.com"}}, "http://a.example.com/", ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", " other.org , Example.COM "}},
       "http://example.com/",
       ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example.com:8080"}},
       "http://example.com:8080/",
       ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example.com:8080"}},
       "http://example.com/",
       "http://p:1"},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://10.1.2.3/", ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       "http://11.1.2.3/",
       "http://p:1"},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "192.168.1.5"}}, "http://192.168.1.5:81/", ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "192.168.1.5:80"}},
       "http://192.168.1.5:81/",
       "http://p:1"},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "[2001:db8::1]:80"}},
       "http://[2001:db8::1]/",
       ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "2001:db8::/32"}}, "http://[2001:db8::7]/", ""},
  };
  // NO_PROXY: "*" matches everything. A bare name matches itself and its subdomains, while ".name"
  // and "*.name" match subdomains. Entries are split on commas, trimmed and compared
  // case-insensitively. An entry with a port matches only that port, the scheme's default
  // included: "[2001:db8::1]:80" matches a URL with no port. An address without a port matches any
  // port, and CIDR ranges work for both IPv4 and IPv6.
  for (const auto& c : cases) {
    auto cleared = NoProxies();
    ScopedEnv all({{"ALL_PROXY", nullptr}});
    // Each guard sets one variable for this iteration, and all of them are dropped together when
    // the vector goes out of scope. The c_str pointers come from c.env, which lives longer than
    // the guards.
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (const auto& [k, v] : c.env) {
      set.push_back(std::make_unique<ScopedEnv>(
          std::initializer_list<std::pair<const char*, const char*>>{{k.c_str(), v.c_str()}}));
    }
    std::string desc = c.url;
    for (const auto& [k, v] : c.env) desc += " " + k + "=" + v;
    EXPECT_EQ(ProxyForURL(c.url), c.want) << desc;
  }
}

// With HTTP_PROXY set, a plain http request goes to the proxy with the absolute URL as its target
// and the origin in Host. The userinfo of the proxy URL becomes a Basic Proxy-Authorization
// header. With proxy_from_environment false, the same URL is dialed directly and fails as a
// transport error.
TEST(ProxyForURL, PlainRequestsGoThroughTheProxyWithAnAbsoluteTarget) {
  FakeHttpServer proxy;
  std::string proxy_url = "http://user:p%40ss@" + proxy.url().substr(7);
  auto cleared = NoProxies();
  ScopedEnv env({{"HTTP_PROXY", proxy_url.c_str()}});
  proxy.SetDefault(Answer(200, "via proxy"));
  Client client;
  auto res = client.Do(Bg(), Get("http://zorv.invalid:8080/x?y=1"));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "via proxy");
  auto got = proxy.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "http://zorv.invalid:8080/x?y=1");
  EXPECT_EQ(got[0].Header("Host"), "zorv.invalid:8080");
  EXPECT_EQ(got[0].Header("Proxy-Authorization"), "Basic dXNlcjpwQHNz");

  ClientOptions no_env;
  no_env.proxy_from_environment = false;
  Client direct(no_env);
  auto res2 = direct.Do(Bg(), Get("http://zorv.invalid:8080/x"));
  ASSERT_FALSE(res2);
  EXPECT_TRUE(res2.error().Is(ErrorKind::transport));
}

// For https, the client first sends CONNECT host:443 to the proxy with the proxy credentials, and
// the caller's own headers are kept out of it. A 403 to the CONNECT fails the request, with the
// proxy's status line as the message.
TEST(ProxyForURL, HttpsGoesThroughAConnectTunnel) {
  FakeHttpServer proxy;
  auto cleared = NoProxies();
  std::string proxy_url = "http://u:pw@127.0.0.1:" + std::to_string(proxy.port());
  ScopedEnv env({{"HTTPS_PROXY", proxy_url.c_str()}});
  proxy.Enqueue(Answer(403));
  Request req = Get("https://zorv.invalid/x");
  req.headers.Set("X-Korvane-Token", "never-for-the-proxy");
  auto res = Client().Do(Bg(), req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "Get \"https://zorv.invalid/x\": 403 Forbidden");
  auto got = proxy.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "CONNECT");
  EXPECT_EQ(got[0].target, "zorv.invalid:443");
  EXPECT_EQ(got[0].Header("Host"), "zorv.invalid:443");
  EXPECT_EQ(got[0].Header("Proxy-Authorization"), "Basic dTpwdw==");
  EXPECT_FALSE(got[0].Header("X-Korvane-Token"));
}

// ---- TLS -----------------------------------------------------------------------------------

class HttpTLS : public ::testing::Test {
 protected:
  // Builds one temporary directory and one test PKI for the whole suite. TearDownTestSuite deletes
  // the PKI before the directory that holds its files.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    pki_ = new testing::TestPKI(testing::MakeTestPKI(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }
  static const testing::TestPKI& pki() { return *pki_; }

 private:
  static testing::TempDir* dir_;
  static testing::TestPKI* pki_;
};
// Both are null until SetUpTestSuite runs, so pki() is usable only inside this suite's tests.
testing::TempDir* HttpTLS::dir_ = nullptr;
testing::TestPKI* HttpTLS::pki_ = nullptr;

// Adds the test CA from memory as an extra trusted root.
ClientOptions Trusting(const testing::TestPKI& pki) {
  ClientOptions o;
  o.tls.extra_root_pems = {pki.ca_cert_pem};
  return o;
}

TEST_F(HttpTLS, ExtraRootIsTrustedForBothNames) {
  auto env = NoProxies();
  FakeHttpServer server(pki().server_cert_file, pki().server_key_file);
  server.SetDefault(Answer(200, "secure"));
  Client client(Trusting(pki()));
  for (const std::string& host : {std::string("127.0.0.1"), std::string("localhost")}) {
    auto res = client.Do(Bg(), Get("https://" + host + ":" + std::to_string(server.port()) + "/"));
    ASSERT_TRUE(res) << host << ": " << res.error().message();
    EXPECT_EQ(res->body, "secure");
  }
}

// The pieces path over TLS: 3 MiB between small pieces goes out as one body, with a length of
// big.size() + 2.
TEST_F(HttpTLS, BodyPiecesGoOutWhole) {
  auto env = NoProxies();
  FakeHttpServer server(pki().server_cert_file, pki().server_key_file);
  Client client(Trusting(pki()));
  const std::string big(3 << 20, 'x');
  Request req = Get(server.url() + "/up");
  req.method = "POST";
  req.body_pieces = {"[", big, "", "]"};
  auto res = client.Do(Bg(), req);
  ASSERT_TRUE(res) << res.error().message();
  const auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].body == "[" + big + "]") << got[0].body.size() << " bytes";
  EXPECT_EQ(got[0].Header("Content-Length"), std::to_string(big.size() + 2));
}

// Without refuse_https_downgrade, the redirect from the https fake to the plain one is followed.
// With it, the redirect is refused, so the plain server holds only the one request from the first
// client.
TEST_F(HttpTLS, DowngradeRedirectIsRefusedWhenAsked) {
  auto env = NoProxies();
  FakeHttpServer plain;
  plain.SetDefault(Answer(200, "clear"));
  FakeHttpServer server(pki().server_cert_file, pki().server_key_file);
  server.SetDefault(Answer(302, "", {{"Location", plain.url() + "/agent.zip"}}));
  ClientOptions o = Trusting(pki());
  o.redirects = Redirects::follow;
  {
    Client client(o);
    auto res = client.Do(Bg(), Get(server.url() + "/"));
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->body, "clear");
  }
  o.refuse_https_downgrade = true;
  Client client(o);
  auto res = client.Do(Bg(), Get(server.url() + "/"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            "Get \"" + plain.url() + "/agent.zip\": refusing a redirect from https to http");
  EXPECT_EQ(plain.requests().size(), 1u);
}

// With both root variables unset and no extra root, the test CA is unknown. The handshake fails as
// a transport error and no request reaches the server.
TEST_F(HttpTLS, UnknownAuthorityIsRefused) {
  auto env = NoProxies();
  ScopedEnv roots({{"SSL_CERT_FILE", nullptr}, {"SSL_CERT_DIR", nullptr}});
  FakeHttpServer server(pki().server_cert_file, pki().server_key_file);
  Client client;
  auto res = client.Do(Bg(), Get(server.url() + "/"));
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrorKind::transport));
  EXPECT_NE(res.error().message().find("tls: failed to verify certificate: x509:"),
            std::string::npos)
      << res.error().message();
  EXPECT_TRUE(server.requests().empty());
}

// A certificate from the trusted CA but issued for another name fails for localhost;
// insecure_skip_verify then lets it through.
TEST_F(HttpTLS, ServerNameIsChecked) {
  auto env = NoProxies();
  FakeHttpServer server(pki().wrong_name_cert_file, pki().wrong_name_key_file);
  Client client(Trusting(pki()));
  auto res = client.Do(Bg(), Get("https://localhost:" + std::to_string(server.port()) + "/"));
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrorKind::transport));
  EXPECT_TRUE(server.requests().empty());

  ClientOptions skip;
  skip.tls.insecure_skip_verify = true;
  Client lenient(skip);
  EXPECT_TRUE(lenient.Do(Bg(), Get("https://localhost:" + std::to_string(server.port()) + "/")));
}

// Connects even though the test CA was never added as a root.
TEST_F(HttpTLS, SkipVerifyAcceptsAnyCertificate) {
  auto env = NoProxies();
  FakeHttpServer server(pki().server_cert_file, pki().server_key_file);
  ClientOptions o;
  o.tls.insecure_skip_verify = true;
  Client client(o);
  auto res = client.Do(Bg(), Get(server.url() + "/"));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status_code, 200);
}

TEST_F(HttpTLS, ClientCertificateFromMemory) {
  auto env = NoProxies();
  // The third argument makes the fake demand a client certificate signed by the CA file. With no
  // certificate, or a stranger's, the handshake fails. The client pair given in memory gets
  // through, and only that request is recorded.
  FakeHttpServer server(pki().server_cert_file, pki().server_key_file, pki().ca_cert_file);

  Client without(Trusting(pki()));
  auto refused = without.Do(Bg(), Get(server.url() + "/"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrorKind::transport)) << refused.error().message();

  ClientOptions stranger = Trusting(pki());
  stranger.tls.client_cert_pem = pki().stranger_cert_pem;
  stranger.tls.client_key_pem = pki().stranger_key_pem;
  auto refused_stranger = Client(stranger).Do(Bg(), Get(server.url() + "/"));
  ASSERT_FALSE(refused_stranger);
  EXPECT_TRUE(refused_stranger.error().Is(ErrorKind::transport));

  ClientOptions with = Trusting(pki());
  with.tls.client_cert_pem = pki().client_cert_pem;
  with.tls.client_key_pem = pki().client_key_pem;
  auto res = Client(with).Do(Bg(), Get(server.url() + "/ok"));
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/ok");
}

// Bad PEM in either half, or a key that does not match the certificate, fails as an invalid
// setting, with the TLS text after the method and URL.
TEST_F(HttpTLS, BrokenClientKeyPairIsAnInvalidSetting) {
  auto env = NoProxies();
  FakeHttpServer server(pki().server_cert_file, pki().server_key_file);
  struct Case {
    std::string cert, key, want;
  } cases[] = {
      {"not pem", pki().client_key_pem, "tls: failed to find any PEM data in certificate input"},
      {pki().client_cert_pem, "not pem", "tls: failed to find any PEM data in key input"},
      {pki().client_cert_pem, pki().stranger_key_pem, "tls: private key does not match public key"},
  };
  for (const auto& c : cases) {
    ClientOptions o = Trusting(pki());
    o.tls.client_cert_pem = c.cert;
    o.tls.client_key_pem = c.key;
    auto res = Client(o).Do(Bg(), Get(server.url() + "/"));
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Is(ErrorKind::invalid));
    EXPECT_EQ(res.error().message(), "Get \"" + server.url() + "/\": " + c.want);
    // Key material never shows in the text.
    EXPECT_EQ(res.error().message().find("PRIVATE KEY"), std::string::npos);
  }
}

// SSL_CERT_FILE naming the CA bundle is enough on its own. When the named file is missing, the
// roots are still found through SSL_CERT_DIR: its colon-separated entries are searched, a missing
// directory is skipped, the file name does not matter, and a non-certificate file is passed over.
TEST_F(HttpTLS, SystemRootsComeFromSSLCertFileAndDir) {
  auto env = NoProxies();
  FakeHttpServer server(pki().server_cert_file, pki().server_key_file);
  {
    ScopedEnv roots({{"SSL_CERT_FILE", pki().ca_cert_file.c_str()}, {"SSL_CERT_DIR", nullptr}});
    auto res = Client().Do(Bg(), Get(server.url() + "/"));
    EXPECT_TRUE(res) << res.error().message();
  }
  {
    testing::TempDir dir;
    dir.Write("any-name.pem", pki().ca_cert_pem);
    dir.Write("not-a-cert.txt", "hello");
    std::string dirs = "/nonexistent:" + dir.str();
    ScopedEnv roots({{"SSL_CERT_FILE", "/nonexistent/bundle.crt"}, {"SSL_CERT_DIR", dirs.c_str()}});
    auto res = Client().Do(Bg(), Get(server.url() + "/"));
    EXPECT_TRUE(res) << res.error().message();
  }
}

TEST_F(HttpTLS, TimeoutCoversAStalledHandshake) {
  auto env = NoProxies();
  // The kernel completes the TCP handshake for a listening socket; nobody ever answers the
  // client's hello.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zero-initialised address has port 0, so the kernel picks a free port, and getsockname then
  // reads it back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  Client client(TimeLimit(milliseconds(300)));
  const std::string target = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  // The first exchange also reads the system's root certificates once per process, which on a
  // loaded machine under the sanitizers can take seconds; time the second one.
  (void)client.Do(Bg(), Get(target));
  auto start = std::chrono::steady_clock::now();
  auto res = client.Do(Bg(), Get(target));
  ::close(fd);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrorKind::timeout)) << res.error().message();
  // About 300 ms is expected; the bound allows for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(3000));
}

}  // namespace
}  // namespace zorv::base::http
