#include "pkg/util/httputil/httputil.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "fakes/http_server.h"
#include "pkg/log/log.h"
#include "support/capture.h"
#include "support/testing.h"

namespace zorv::util::httputil {
namespace {

using std::chrono::milliseconds;
using testing::FakeHttpServer;
using testing::ScriptedResponse;
using Clock = std::chrono::steady_clock;

using zorv::testing::Answer;

// Short waits that record which failed attempt each followed, and a short exchange limit where
// a test asks for it.
class Durable : public ::testing::Test {
 protected:
  void SetUp() override { Use(milliseconds(10000)); }

  void Use(milliseconds timeout, milliseconds wait = milliseconds(1)) {
    options_.timeout = timeout;
    options_.wait = [this, wait](int i) {
      std::lock_guard lock(mu_);
      waits_.push_back(i);
      return std::chrono::nanoseconds(wait);
    };
  }
  std::vector<int> waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

  std::mutex mu_;
  std::vector<int> waits_;
  DurableOptions options_;
};

TEST(DurableWaitSchedule, DoublesFromTwoSecondsWithUpToOneSecondExtra) {
  using std::chrono::seconds;
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < 20; ++k) {
      auto w = DurableWait(i);
      EXPECT_GE(w, seconds(2 << i)) << i;
      EXPECT_LT(w, seconds((2 << i) + 1)) << i;
    }
  }
}

TEST_F(Durable, TooManyRequestsAndServerErrorsAreRetriedUntilAnAnswer) {
  for (int status : {503, 429, 500}) {
    FakeHttpServer server;
    waits_.clear();
    for (int k = 0; k < 3; ++k) server.Enqueue(Answer(status, "busy"));
    server.Enqueue(Answer(200, "done"));
    auto got = RequestDurable(base::Context::Background(), "POST", server.url() + "/v1/x?a=b",
                              std::string_view("payload"), {{"x-api-key", "k1"}}, options_);
    ASSERT_TRUE(got.has_value()) << status << ": " << got.error().message();
    EXPECT_EQ(got->status_code, 200);
    EXPECT_EQ(got->body, "done");
    EXPECT_EQ(waits(), (std::vector<int>{0, 1, 2})) << status;
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 4u) << status;
    for (const auto& r : reqs) {
      // Every attempt sends the whole body again.
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.target, "/v1/x?a=b");
      EXPECT_EQ(r.body, "payload");
      EXPECT_EQ(r.Header("X-Api-Key"), "k1");
    }
  }
}

TEST_F(Durable, BodyPiecesAreSentWholeOnEveryAttempt) {
  FakeHttpServer server;
  server.Enqueue(Answer(503, "busy"));
  server.Enqueue(Answer(200, "done"));
  const std::string shared(1 << 20, 's');
  const std::string_view pieces[] = {"{\"a\":", shared, "}"};
  auto got = RequestDurable(base::Context::Background(), "POST", server.url() + "/v1/x", pieces,
                            {{"content-type", "application/json"}});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->body, "done");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_TRUE(r.body == "{\"a\":" + shared + "}") << r.body.size() << " bytes";
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(shared.size() + 6));
  }
}

TEST_F(Durable, HeadersGoOutUnderTheirCanonicalNames) {
  FakeHttpServer server;
  auto got =
      RequestDurable(base::Context::Background(), "GET", server.url(), std::nullopt,
                     {{"x-korvane-token", "t"}, {"content-type", "application/json"}}, options_);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  std::vector<std::string> names;
  for (const auto& [name, value] : reqs[0].headers) names.push_back(name);
  EXPECT_NE(std::find(names.begin(), names.end(), "X-Korvane-Token"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Content-Type"), names.end());
}

TEST_F(Durable, ClientErrorsAreTheCallersToJudge) {
  FakeHttpServer server;
  server.SetDefault(Answer(404, "missing"));
  auto got = RequestDurable(base::Context::Background(), "GET", server.url() + "/x", std::nullopt,
                            {}, options_);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->status_code, 404);
  EXPECT_EQ(got->body, "missing");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(waits().empty());
}

TEST_F(Durable, LastErrorTextsAfterFourFailedAttempts) {
  struct Case {
    std::string name;
    ScriptedResponse answer;
    std::string text;  // the whole text, or its start when `prefix`
    bool prefix;
  };
  ScriptedResponse broken = Answer(502, "0123456789");
  broken.partial_body_bytes = 3;  // then the connection drops
  ScriptedResponse dropped;
  dropped.close_without_answer = true;
  const Case cases[] = {
      {"trimmed body", Answer(503, " \n overloaded\t\r\n"),
       "all retries failed, last error: status 503: overloaded", false},
      {"empty body", Answer(500, ""), "all retries failed, last error: status 500: ", false},
      {"unreadable body", broken, "all retries failed, last error: status 502", false},
      {"no answer", dropped, "all retries failed, last error: ", true},
  };
  for (const auto& c : cases) {
    FakeHttpServer server;
    waits_.clear();
    server.SetDefault(c.answer);
    auto got = RequestDurable(base::Context::Background(), "GET", server.url(), std::nullopt, {},
                              options_);
    ASSERT_FALSE(got.has_value()) << c.name;
    if (c.prefix) {
      EXPECT_TRUE(got.error().message().starts_with(c.text))
          << c.name << ": " << got.error().message();
      EXPECT_GT(got.error().message().size(), c.text.size()) << c.name;
    } else {
      EXPECT_EQ(got.error().message(), c.text) << c.name;
    }
    ASSERT_NE(got.error().cause(), nullptr) << c.name;
    EXPECT_EQ(server.requests().size(), 4u) << c.name;
    // No wait after the last attempt.
    EXPECT_EQ(waits(), (std::vector<int>{0, 1, 2})) << c.name;
  }
}

TEST_F(Durable, CancellingDuringAWaitReturnsTheContextErrorAtOnce) {
  Use(milliseconds(10000), milliseconds(30000));
  FakeHttpServer server;
  server.SetDefault(Answer(503, "down"));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancel once the first attempt has been answered, so the cancel lands in the wait however
  // slowly a loaded machine runs that attempt.
  std::thread canceller([&] {
    while (server.requests().empty()) std::this_thread::sleep_for(milliseconds(5));
    std::this_thread::sleep_for(milliseconds(100));
    cancel();
  });
  auto start = Clock::now();
  auto got = RequestDurable(ctx, "GET", server.url(), std::nullopt, {}, options_);
  auto took = Clock::now() - start;
  canceller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "context canceled");
  EXPECT_TRUE(got.error().Is(base::ErrorKind::cancelled));
  EXPECT_LT(took, milliseconds(5000));
  EXPECT_EQ(server.requests().size(), 1u);
}

// The exchange limit covers the body; a body that stalls after an accepted head fails once and
// is not sent again.
TEST_F(Durable, StalledBodyHitsTheExchangeLimitAndIsNotRetried) {
  Use(milliseconds(300));
  FakeHttpServer server;
  ScriptedResponse stalled = Answer(200, "0123456789");
  stalled.partial_body_bytes = 4;
  stalled.stall = milliseconds(5000);
  server.SetDefault(stalled);
  auto start = Clock::now();
  auto got =
      RequestDurable(base::Context::Background(), "GET", server.url(), std::nullopt, {}, options_);
  auto took = Clock::now() - start;
  ASSERT_FALSE(got.has_value());
  EXPECT_LT(took, milliseconds(3000));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(waits().empty());
}

TEST_F(Durable, StreamedBodyReachesTheCallersSink) {
  FakeHttpServer server;
  std::string big(300000, 'z');
  server.SetDefault(Answer(201, big));
  std::string got_body;
  int head_status = 0;
  auto got = RequestDurable(
      base::Context::Background(), "GET", server.url(), std::nullopt, {},
      [&](const base::http::Response& head) -> base::http::BodySink {
        head_status = head.status_code;
        return [&](std::string_view chunk) {
          got_body.append(chunk);
          return true;
        };
      },
      options_);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(head_status, 201);
  EXPECT_EQ(got->status_code, 201);
  EXPECT_EQ(got_body, big);
}

std::vector<std::string> Entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(Durable, DownloadFileCreatesNestedFoldersAndWritesTheBody) {
  testing::TempDir tmp;
  FakeHttpServer server;
  std::string content(100000, '\x01');
  content += "end";
  server.SetDefault(Answer(200, content));
  auto dest = tmp.path() / "a" / "b" / "c" / "agent.zip";
  auto got = DownloadFile(base::Context::Background(), dest.string(), server.url() + "/agent.zip",
                          options_);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(testing::ReadFile(dest), content);
  EXPECT_EQ(Entries(dest.parent_path()), std::vector<std::string>{"agent.zip"});
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/agent.zip");
}

// A failed download leaves nothing behind, and an earlier file at the destination unchanged.
TEST_F(Durable, FailedDownloadLeavesNoFile) {
  Use(milliseconds(300));
  ScriptedResponse broken = Answer(200, "0123456789");
  broken.partial_body_bytes = 4;
  ScriptedResponse stalled = broken;
  stalled.stall = milliseconds(5000);
  struct Case {
    std::string name;
    ScriptedResponse answer;
    std::string text;
    bool prefix;
  };
  const Case cases[] = {
      {"not found", Answer(404, "nope"), "download failed with status 404", false},
      {"redirect without location", Answer(304, ""), "download failed with status 304", false},
      {"broken body", broken, "failed to copy: ", true},
      {"stalled body", stalled, "failed to copy: ", true},
      {"server errors", Answer(503, "x"),
       "failed to make a request: all retries failed, last error: status 503: x", false},
  };
  for (const auto& c : cases) {
    testing::TempDir tmp;
    FakeHttpServer server;
    server.SetDefault(c.answer);
    auto fresh = tmp.path() / "new" / "agent.tgz";
    auto got = DownloadFile(base::Context::Background(), fresh.string(), server.url(), options_);
    ASSERT_FALSE(got.has_value()) << c.name;
    if (c.prefix) {
      EXPECT_TRUE(got.error().message().starts_with(c.text))
          << c.name << ": " << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), c.text) << c.name;
    }
    EXPECT_TRUE(Entries(fresh.parent_path()).empty()) << c.name;

    auto kept = tmp.Write("old/agent.tgz", "earlier agent");
    got = DownloadFile(base::Context::Background(), kept.string(), server.url(), options_);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(testing::ReadFile(kept), "earlier agent") << c.name;
    EXPECT_EQ(Entries(kept.parent_path()), std::vector<std::string>{"agent.tgz"}) << c.name;
  }
}

TEST_F(Durable, DownloadLogShowsNoPassword) {
  testing::TempDir tmp;
  FakeHttpServer server;
  server.SetDefault(Answer(200, "agent"));
  const std::string url = "http://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/a";
  std::string err;
  {
    testing::CapturedOutput captured;
    log::Setup(log::kLevelInfo);
    ASSERT_TRUE(DownloadFile(base::Context::Background(), tmp.str() + "/a", url, options_));
    err = captured.err() + captured.out();
    log::ResetForTesting();
  }
  EXPECT_NE(err.find("from http://user:xxxxx@127.0.0.1:"), std::string::npos) << err;
  EXPECT_EQ(err.find("secret"), std::string::npos) << err;
}

// A request that can never be sent, or a redirect that is always refused, is tried once.
TEST_F(Durable, RefusedRequestsAreNotRetried) {
  FakeHttpServer server;
  auto bad_header = RequestDurable(base::Context::Background(), "GET", server.url(), std::nullopt,
                                   {{"X-Korvane-Token", "tok\n"}}, options_);
  ASSERT_FALSE(bad_header);
  EXPECT_EQ(bad_header.error().message(),
            "all retries failed, last error: net/http: invalid header field value for "
            "\"X-Korvane-Token\"");
  EXPECT_TRUE(server.requests().empty());
  ScriptedResponse to_file = Answer(302, "");
  to_file.headers = {{"Location", "file:///etc/passwd"}};
  server.SetDefault(to_file);
  auto redirected =
      RequestDurable(base::Context::Background(), "GET", server.url(), std::nullopt, {}, options_);
  ASSERT_FALSE(redirected);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(waits().empty());
}

// An answer held in memory has a limit; past it the exchange fails with a clear error.
TEST_F(Durable, AnswerPastTheLimitFails) {
  FakeHttpServer server;
  ScriptedResponse huge = Answer(200, "x");
  huge.headers = {{"Content-Length", std::to_string(base::http::kMaxHeldBody + 1)}};
  huge.partial_body_bytes = 1;
  server.SetDefault(huge);
  auto r =
      RequestDurable(base::Context::Background(), "GET", server.url(), std::nullopt, {}, options_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("exceeded 268435456 bytes"), std::string::npos)
      << r.error().message();
}

// A download killed in the middle, which runs no destructor, leaves no file behind either.
TEST_F(Durable, KilledDownloadLeavesNoFile) {
  testing::TempDir tmp;
  FakeHttpServer server;
  ScriptedResponse stalled = Answer(200, std::string(100000, 'x'));
  stalled.partial_body_bytes = 50000;
  stalled.stall = milliseconds(20000);
  server.SetDefault(stalled);
  auto dest = tmp.path() / "agents" / "agent.zip";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)DownloadFile(base::Context::Background(), dest.string(), server.url(), options_);
    ::_exit(0);
  }
  // Killed once the body has started to arrive.
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (server.requests().empty() && Clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  std::this_thread::sleep_for(milliseconds(200));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(Entries(dest.parent_path()).empty());
}

TEST_F(Durable, DownloadFileReportsAParentThatCannotBeMade) {
  testing::TempDir tmp;
  auto blocker = tmp.Write("plain-file", "x");
  auto got = DownloadFile(base::Context::Background(), (blocker / "sub" / "f").string(),
                          "http://127.0.0.1:9/never", options_);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with("could not create nested directory: "))
      << got.error().message();
}

}  // namespace
}  // namespace zorv::util::httputil
