/*
 * Tests PolicyRequest, which sends one JSON request carrying a key header and follows redirects,
 * against fake HTTP servers that answer from a queue of scripted responses. The cases cover how
 * the method and body carry over for each redirect status, when the key header is kept, the cap of
 * ten redirects, a redirect without Location, a body cut short, and failures while building or
 * sending the request. The key "tok" travels in X-Korvane-Token and "pat.k" in X-Api-Key.
 */
#include <gtest/gtest.h>

#include <string>

#include "fakes/http_server.h"
#include "pkg/test-management/cmd/cmd_internal.h"

namespace zorv::test_management::cmd {
namespace {

using testing::FakeHttpServer;
using testing::ScriptedResponse;

ScriptedResponse Redirect(int status, std::string location) {
  ScriptedResponse r;
  r.status = status;
  r.headers = {{"Location", std::move(location)}};
  return r;
}

ScriptedResponse Ok(std::string body) {
  ScriptedResponse r;
  r.body = std::move(body);
  return r;
}

// One background context is shared by every call in this file.
const base::Context kBackground = base::Context::Background();

TEST(PolicyRequest, TemporaryRedirectKeepsMethodBodyAndKey) {
  FakeHttpServer server;
  // For 307 and 308, the redirected request repeats the method, body, key and Content-Type at the
  // Location target. That target is resolved against the first URL, so "/p?a=1" becomes
  // "/moved?x=1".
  for (int status : {307, 308}) {
    // Requests are cleared for each status so that reqs[1] is this round's redirected request.
    server.ClearRequests();
    server.Enqueue(Redirect(status, "/moved?x=1"));
    server.Enqueue(Ok(R"({"message":"ok"})"));
    auto r = PolicyRequest(kBackground, "PUT", server.url() + "/p?a=1", "[1]", "tok");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status_code, 200);
    EXPECT_EQ(r->body, R"({"message":"ok"})");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u) << status;
    EXPECT_EQ(reqs[1].method, "PUT");
    EXPECT_EQ(reqs[1].target, "/moved?x=1");
    EXPECT_EQ(reqs[1].body, "[1]");
    EXPECT_EQ(reqs[1].Header("X-Korvane-Token"), "tok");
    EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
  }
}

TEST(PolicyRequest, SeeOtherAndFoundTurnPutIntoGetWithoutBody) {
  FakeHttpServer server;
  // For 301, 302 and 303, the PUT is resent as a GET with an empty body. The key stays because the
  // host does not change.
  for (int status : {301, 302, 303}) {
    server.ClearRequests();
    server.Enqueue(Redirect(status, "/next"));
    server.Enqueue(Ok("{}"));
    auto r = PolicyRequest(kBackground, "PUT", server.url() + "/p", "[1]", "pat.k");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].Header("X-Api-Key"), "pat.k");
    EXPECT_EQ(reqs[1].method, "GET") << status;
    EXPECT_EQ(reqs[1].body, "");
    EXPECT_EQ(reqs[1].Header("X-Api-Key"), "pat.k");
  }
}

// The path runs origin, then other, then back to origin. Once the host has changed, the token is
// never sent again, not even back on the first host, while Content-Type is still sent.
TEST(PolicyRequest, KeyIsDroppedForGoodOnceARedirectChangesHost) {
  FakeHttpServer origin, other;
  origin.Enqueue(Redirect(307, other.url() + "/there"));
  other.Enqueue(Redirect(307, origin.url() + "/back"));
  origin.Enqueue(Ok("{}"));
  auto r = PolicyRequest(kBackground, "GET", origin.url() + "/p", "", "tok");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto first = origin.requests();
  auto second = other.requests();
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].Header("X-Korvane-Token"), "tok");
  EXPECT_EQ(second[0].Header("X-Korvane-Token"), std::nullopt);
  EXPECT_EQ(first[1].Header("X-Korvane-Token"), std::nullopt);
  EXPECT_EQ(second[0].Header("Content-Type"), "application/json");
}

// Ten redirects plus the final answer make 11 requests and succeed. A server that always redirects
// also gets 11 requests, and then the error names the method and the last target, "/again".
TEST(PolicyRequest, FollowsTenRedirectsAndFailsOnTheEleventh) {
  FakeHttpServer server;
  for (int i = 0; i < 10; ++i) server.Enqueue(Redirect(302, "/r" + std::to_string(i)));
  server.Enqueue(Ok("{}"));
  auto r = PolicyRequest(kBackground, "GET", server.url() + "/p", "", "");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(server.requests().size(), 11u);

  FakeHttpServer loop;
  loop.SetDefault(Redirect(307, "/again"));
  r = PolicyRequest(kBackground, "PUT", loop.url() + "/p", "[]", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "failed to make request: Put \"/again\": stopped after 10 redirects");
  EXPECT_EQ(loop.requests().size(), 11u);
}

// A 302 with no Location header is returned as the answer, with its status and body, not as an
// error.
TEST(PolicyRequest, RedirectWithoutLocationIsTheAnswer) {
  FakeHttpServer server;
  ScriptedResponse r302;
  r302.status = 302;
  r302.body = "nowhere";
  server.Enqueue(r302);
  auto r = PolicyRequest(kBackground, "GET", server.url() + "/p", "", "");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status_code, 302);
  EXPECT_EQ(r->body, "nowhere");
}

// The server stops after 4 of the 10 body bytes. What arrived, "0123", is returned with the 500
// status, not as an error.
TEST(PolicyRequest, BodyCutShortKeepsWhatArrived) {
  FakeHttpServer server;
  ScriptedResponse cut = Ok("0123456789");
  cut.status = 500;
  cut.partial_body_bytes = 4;
  server.Enqueue(cut);
  auto r = PolicyRequest(kBackground, "GET", server.url() + "/p", "", "");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status_code, 500);
  EXPECT_EQ(r->body, "0123");
}

TEST(PolicyRequest, BadUrlAndUnreachableServiceAreTold) {
  // A failure while sending is prefixed "failed to make request" and names the method and URL. The
  // bad escape "%zz" fails earlier, with "failed to create request".
  auto r = PolicyRequest(kBackground, "GET", "http://127.0.0.1:1/p", "", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(
      r.error().message().starts_with("failed to make request: Get \"http://127.0.0.1:1/p\""))
      << r.error().message();
  r = PolicyRequest(kBackground, "GET", "http://h/%zz", "", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("failed to create request: ")) << r.error().message();
}

}  // namespace
}  // namespace zorv::test_management::cmd
