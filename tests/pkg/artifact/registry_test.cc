// The registry client against a real HTTP server on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "fakes/http_server.h"
#include "pkg/artifact/artifact_internal.h"
#include "support/capture.h"
#include "support/testing.h"

namespace zorv::artifact::internal {
namespace {

using testing::CapturedOutput;
using testing::FakeHttpServer;
using testing::RecordedRequest;
using testing::ScriptedResponse;
using testing::TempDir;

using namespace std::chrono_literals;

constexpr char kToken[] = "qdx-s3cret-token";

using zorv::testing::Answer;

// A client of the registry at `base_url` whose waits between attempts are short enough for a
// test.
Registry QuickRegistry(const std::string& base_url, std::string token = kToken) {
  Registry::Options o;
  o.base_url = base_url;
  o.token = std::move(token);
  o.timeout = 30s;
  o.first_delay = 20ms;
  // A fixed draw of 0.5 makes every retry wait the same length on each run, so the timing checks
  // in RetriesWaitLongerEachTime have exact lower bounds to compare against.
  o.random = [] { return 0.5; };
  return Registry(std::move(o));
}

// The size is read from disk when the entry is built, so the file must already exist. The
// vanished-file case therefore builds its entry by hand.
UploadEntry EntryFor(const std::filesystem::path& p, std::string dest = "/a/v1/f.bin") {
  return UploadEntry{.localPath = p.string(),
                     .destPath = std::move(dest),
                     .size = static_cast<int64_t>(std::filesystem::file_size(p))};
}

// One file through the retries to account "a", registry "r" at `base_url`.
base::Result<Pushed> Upload(const std::string& base_url, const UploadEntry& entry,
                            std::string token = kToken) {
  return QuickRegistry(base_url, std::move(token))
      .UploadWithRetry(base::Context::Background(), entry, "a", "r");
}

size_t CountLines(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // Counts occurrences anywhere in the text, not whole lines. The search resumes one byte past
  // each hit, so overlapping matches count too. The tests use it to count the "Uploading" line
  // printed once per attempt.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(ArtifactRegistry, NormalizePkgURL) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"  qdx.example.com/ ", "https://qdx.example.com"},
      {"http://127.0.0.1:9/", "http://127.0.0.1:9"},
      {"https://h/x//", "https://h/x/"},
      {"", ""},
      {" / ", ""},
  };
  // Streaming the input labels whichever case fails.
  for (const auto& c : cases) EXPECT_EQ(NormalizePkgURL(c.in), c.want) << c.in;
  // The push URL normalises once more, so a value ending in "//" loses both slashes.
  EXPECT_EQ(*BuildPushURL(NormalizePkgURL("https://h/base//"), "acc", "reg", "/f"),
            "https://h/base/pkg/acc/reg/files/f");
}

// The push URL is the base followed by /pkg/{account}/{registry}/files/ and the path. Each part is
// percent-escaped on its own, so a space becomes %20 and '#' becomes %23. UTF-8 bytes become
// upper-case hex. The empty segments left by repeated slashes are dropped.
TEST(ArtifactRegistry, BuildPushURLEscapesEachSegmentAndSkipsEmptyOnes) {
  struct Case {
    std::string base, account, registry, path, want;
  };
  const std::vector<Case> cases = {
      {"https://q.example.com", "acc1", "reg", "/build-7/v42/dist/app.zip",
       "https://q.example.com/pkg/acc1/reg/files/build-7/v42/dist/app.zip"},
      {"q.example.com/api/", "a b", "r%x", "//p 1//v1///my file#1?.zip",
       "https://q.example.com/api/pkg/a%20b/r%25x/files/p%201/v1/my%20file%231%3F.zip"},
      {"http://127.0.0.1:8080", "acc", "reg", "/n/v1/caf\xc3\xa9.txt",
       "http://127.0.0.1:8080/pkg/acc/reg/files/n/v1/caf%C3%A9.txt"},
  };
  for (const auto& c : cases) {
    auto url = BuildPushURL(c.base, c.account, c.registry, c.path);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(*url, c.want);
  }
  // A port that is not a number makes the base unparseable, and the error carries a fixed prefix.
  auto bad = BuildPushURL("http://host:port", "a", "r", "/x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("invalid package URL: ")) << bad.error().message();
}

TEST(ArtifactRegistry, PushStreamsTheFileChunkedWithTheToken) {
  FakeHttpServer server;
  server.Enqueue(Answer(201, R"({"sha256":"abc","packageId":"pkg-1","versionId":"ver-1","x":1})"));
  TempDir dir;
  // 700000 bytes whose values cycle with i*7 and include NULs, so a dropped, repeated or reordered
  // chunk would change the received body.
  std::string content(700000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  auto file = dir.Write("app.zip", content);
  // Captures standard output so the exact progress line can be checked. Its arrow is U+2192.
  CapturedOutput out;
  auto pushed = QuickRegistry(server.url())
                    .PushEntry(base::Context::Background(),
                               EntryFor(file, "/build-7/v42/dist/app.zip"), "acc1", "reg");
  ASSERT_TRUE(pushed) << pushed.error().message();
  EXPECT_EQ(out.out(), "Uploading \"app.zip\" \u2192 /build-7/v42/dist/app.zip\n");
  EXPECT_EQ(pushed->file.SHA256, "abc");
  EXPECT_EQ(pushed->package_id, "pkg-1");
  EXPECT_EQ(pushed->version_id, "ver-1");
  EXPECT_EQ(pushed->file.Name, "app.zip");
  EXPECT_EQ(pushed->file.Size, 700000);
  EXPECT_EQ(pushed->file.Destination, "/build-7/v42/dist/app.zip");
  // UploadedAt is filled in by the client, not taken from the server, and must parse as RFC 3339.
  auto parsed_time = base::ParseRFC3339(pushed->file.UploadedAt);
  EXPECT_TRUE(parsed_time) << pushed->file.UploadedAt;

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const RecordedRequest& r = reqs[0];
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.target, "/pkg/acc1/reg/files/build-7/v42/dist/app.zip");
  // The header is the scheme word, one space, then the raw token.
  EXPECT_EQ(r.Header("Authorization"), std::string("Pellomarc ") + kToken);
  EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
  // A chunked body comes with no Content-Length. No Expect header means the body is sent without
  // waiting for a 100-continue.
  EXPECT_EQ(r.Header("Content-Length"), std::nullopt);
  EXPECT_EQ(r.Header("Expect"), std::nullopt);
  // Compared through EXPECT_TRUE so a mismatch does not print both 700 kB strings.
  EXPECT_TRUE(r.body == content);
}

// Any 2xx counts as success, whatever the body holds. Fields the body does not supply stay empty.
TEST(ArtifactRegistry, AnswersWithoutBodyOrWithOtherJSONAreStillSuccess) {
  FakeHttpServer server;
  server.Enqueue(Answer(201));
  server.Enqueue(Answer(200, "not json"));
  TempDir dir;
  auto file = dir.Write("a.bin", "x");
  CapturedOutput out;
  // The two scripted answers are used in order, one for each iteration: first an empty 201, then a
  // 200 whose body is not JSON.
  for (int i = 0; i < 2; ++i) {
    auto pushed = QuickRegistry(server.url())
                      .PushEntry(base::Context::Background(), EntryFor(file), "a", "r");
    ASSERT_TRUE(pushed) << pushed.error().message();
    EXPECT_EQ(pushed->file.SHA256, "");
    EXPECT_EQ(pushed->package_id, "");
  }
}

TEST(ArtifactRegistry, StatusDecidesBetweenRetryAndFinalFailure) {
  TempDir dir;
  auto file = dir.Write("a.bin", "payload");
  struct Case {
    std::string name;
    std::vector<ScriptedResponse> answers;
    size_t attempts;
    std::string error;  // "" for success
  };
  // The Location header makes this a real redirect, so the case shows it is reported as an error
  // and not followed.
  ScriptedResponse moved = Answer(301);
  moved.headers = {{"Location", "/elsewhere"}};
  // The status line is sent without a reason phrase, and the error then shows only the bare code.
  ScriptedResponse no_reason = Answer(404);
  no_reason.omit_reason = true;
  // The expected messages append this hint only for 401 and 403.
  const std::string hint =
      "\nHint: if your account's native artifact storage quota is exceeded, uploads are "
      "blocked. Check your storage usage in Korvane or contact your administrator.";
  // Across the cases, 3xx and 4xx other than 429 fail after one attempt. A 5xx or 429 is retried,
  // up to three attempts. The "failed after 3 attempts:" prefix appears only when the retries run
  // out.
  const std::vector<Case> cases = {
      {"404 with a body is final",
       {Answer(404, R"({"error":"no such registry"})")},
       1,
       R"(server returned error 404 Not Found for "a.bin": {"error":"no such registry"})"},
      {"the status text is the server's own",
       {no_reason},
       1,
       R"(server returned error 404 for "a.bin")"},
      {"403 carries the quota hint",
       {Answer(403)},
       1,
       R"(server returned error 403 Forbidden for "a.bin")" + hint},
      {"401 carries the quota hint",
       {Answer(401, "denied")},
       1,
       R"(server returned error 401 Unauthorized for "a.bin": denied)" + hint},
      {"a redirect is not followed and fails the file",
       {moved},
       1,
       R"(server returned error 301 Moved Permanently for "a.bin")"},
      {"503 three times",
       {Answer(503), Answer(503), Answer(503, "busy")},
       3,
       R"(failed after 3 attempts: server returned error 503 Service Unavailable for "a.bin": busy)"},
      {"429 then success", {Answer(429), Answer(200)}, 2, ""},
      {"500 twice then success", {Answer(500), Answer(502), Answer(201)}, 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    for (const auto& a : c.answers) server.Enqueue(a);
    // Any request beyond the scripted answers gets 599, so an extra attempt shows up in the
    // request count and can never pass silently.
    server.SetDefault(Answer(599, "unexpected extra attempt"));
    CapturedOutput out;
    auto pushed = QuickRegistry(server.url())
                      .UploadWithRetry(base::Context::Background(), EntryFor(file), "acc", "reg");
    EXPECT_EQ(server.requests().size(), c.attempts);
    // Each attempt prints its own progress line, so the count of lines must equal the count of
    // attempts.
    EXPECT_EQ(CountLines(out.out(), "Uploading \"a.bin\""), c.attempts);
    if (c.error.empty()) {
      EXPECT_TRUE(pushed) << pushed.error().message();
    } else {
      ASSERT_FALSE(pushed);
      EXPECT_EQ(pushed.error().message(), c.error);
    }
    // Retries go to the same path every time.
    for (const auto& r : server.requests()) EXPECT_EQ(r.path, "/pkg/acc/reg/files/a/v1/f.bin");
  }
}

TEST(ArtifactRegistry, RetriesWaitLongerEachTime) {
  // These expectations come from default options. They fit a wait of first_delay × 2^(attempt−1) ×
  // (1 + draw/2). With a first delay of 2000 ms and draw 0.999, attempt 1 waits 2000 × 1.4995 =
  // 2999 ms. Attempt 2 with draw 0.5 waits 4000 × 1.25 = 5000 ms.
  Registry real(Registry::Options{});
  EXPECT_EQ(real.RetryDelay(1, 0.0), 2000ms);
  EXPECT_EQ(real.RetryDelay(1, 0.999), 2999ms);
  EXPECT_EQ(real.RetryDelay(2, 0.0), 4000ms);
  EXPECT_EQ(real.RetryDelay(2, 0.5), 5000ms);

  FakeHttpServer server;
  std::vector<std::chrono::steady_clock::time_point> seen;
  std::mutex mu;
  // The handler may run on the server's threads, so access to `seen` is guarded by `mu`.
  server.SetHandler([&](const RecordedRequest&) {
    std::lock_guard lock(mu);
    seen.push_back(std::chrono::steady_clock::now());
    return Answer(503);
  });
  TempDir dir;
  auto file = dir.Write("a.bin", "x");
  CapturedOutput out;
  // With a first delay of 20 ms and a draw of 0.5: 25 ms, then 50 ms.
  auto pushed = Upload(server.url(), EntryFor(file));
  ASSERT_FALSE(pushed);
  ASSERT_EQ(seen.size(), 3u);
  // Only lower bounds are checked, because scheduling can make a wait longer but never shorter.
  EXPECT_GE(seen[1] - seen[0], 25ms);
  EXPECT_GE(seen[2] - seen[1], 50ms);
}

TEST(ArtifactRegistry, LocalAndTransportFailures) {
  TempDir dir;
  auto file = dir.Write("a.bin", "x");
  {
    // No token: three attempts, no request at all.
    FakeHttpServer server;
    CapturedOutput out;
    // An empty token fails before any request is sent. It still counts as a retryable attempt, so
    // it prints three progress lines.
    auto pushed = Upload(server.url(), EntryFor(file), "");
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().message(),
              "failed after 3 attempts: KORVANE_QDX_TOKEN environment variable is required");
    EXPECT_EQ(CountLines(out.out(), "Uploading"), 3u);
    EXPECT_TRUE(server.requests().empty());
  }
  {
    // A file that vanished: one attempt.
    FakeHttpServer server;
    CapturedOutput out;
    // The size is given by hand because the file does not exist to be measured. A missing file is
    // not retried.
    UploadEntry gone{.localPath = dir.str() + "/gone.bin", .destPath = "/a/v/gone.bin", .size = 1};
    auto pushed = Upload(server.url(), gone);
    ASSERT_FALSE(pushed);
    // The open error is wrapped twice. The outer text names the path, and the inner one repeats it
    // with the system's reason.
    EXPECT_EQ(pushed.error().message(), "failed to open " + gone.localPath + ": open " +
                                            gone.localPath + ": no such file or directory");
    EXPECT_EQ(CountLines(out.out(), "Uploading"), 1u);
  }
  {
    // Nobody listening: retried, and the error says where it went. Port 1 rather than a port
    // just closed, which a server of a test running beside this one may take again.
    CapturedOutput out;
    auto pushed = Upload("http://127.0.0.1:1", EntryFor(file));
    ASSERT_FALSE(pushed);
    // A refused connection is retried like a server error. The message names the HTTP method, and
    // the system's reason is kept in it.
    EXPECT_TRUE(pushed.error().message().starts_with("failed after 3 attempts: push failed: Put "))
        << pushed.error().message();
    EXPECT_NE(pushed.error().message().find("connection refused"), std::string::npos);
    EXPECT_EQ(CountLines(out.out(), "Uploading"), 3u);
  }
  {
    // A token that would split the header line is refused before anything is sent.
    FakeHttpServer server;
    CapturedOutput out;
    // A CR LF inside the token would start a new header line. It is rejected while the request is
    // being built.
    auto pushed = Upload(server.url(), EntryFor(file), "abc\r\nX-Injected: 1");
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().message(),
              "failed to create push request: KORVANE_QDX_TOKEN holds a line break or NUL "
              "character");
    EXPECT_TRUE(server.requests().empty());
    // The rejected token's text is not repeated in the error.
    EXPECT_EQ(pushed.error().message().find("abc"), std::string::npos);
  }
}

TEST(ArtifactRegistry, AnEchoedTokenIsNotShown) {
  FakeHttpServer server;
  // The server echoes the Authorization header it received back in its error body.
  server.SetHandler([](const RecordedRequest& r) {
    return Answer(400, "bad header: " + r.Header("Authorization").value_or(""));
  });
  TempDir dir;
  auto file = dir.Write("a.bin", "x");
  CapturedOutput out;
  auto pushed = Upload(server.url(), EntryFor(file));
  ASSERT_FALSE(pushed);
  // The client replaces the token with "[redacted]" wherever it appears in the server's reply. A
  // 400 is final after one attempt.
  EXPECT_EQ(
      pushed.error().message(),
      R"(server returned error 400 Bad Request for "a.bin": bad header: Pellomarc [redacted])");
}

TEST(ArtifactRegistry, ParallelUploadRunsAtMostFiveAtOnce) {
  FakeHttpServer server;
  std::atomic<int> in_flight{0}, peak{0};
  server.SetHandler([&](const RecordedRequest& r) {
    // Records the highest number of handlers running at once. compare_exchange_weak reloads `old`
    // when it fails, and the loop ends once peak already holds at least `now`.
    int now = ++in_flight;
    int old = peak.load();
    while (now > old && !peak.compare_exchange_weak(old, now)) {
    }
    // Holding each request for 100 ms keeps uploads overlapping. With 12 files the workers all
    // stay busy, so the peak reaches the cap.
    std::this_thread::sleep_for(100ms);
    --in_flight;
    // One file fails for good; the others go on.
    return r.path.ends_with("/f3.bin") ? Answer(404) : Answer(201);
  });
  TempDir dir;
  std::vector<UploadEntry> entries;
  for (int i = 0; i < 12; ++i) {
    std::string name = "f" + std::to_string(i) + ".bin";
    entries.push_back(EntryFor(dir.Write(name, std::string(1000 + i, 'x')), "/a/v1/" + name));
  }
  CapturedOutput out;
  auto uploaded = QuickRegistry(server.url())
                      .ParallelUpload(base::Context::Background(), entries, "acc", "reg");
  // The call as a whole succeeds even though one file failed. Failures are carried in each
  // result's `err`.
  ASSERT_TRUE(uploaded);
  auto results = *uploaded;
  ASSERT_EQ(results.size(), 12u);
  EXPECT_EQ(peak.load(), 5);
  EXPECT_EQ(server.requests().size(), 12u);
  // Each worker keeps its connection from file to file.
  EXPECT_LE(server.connections(), 5);
  std::vector<std::string> failed;
  std::set<std::string> done;
  for (const auto& r : results) {
    done.insert(r.entry.destPath);
    if (r.err) {
      failed.push_back(r.entry.destPath);
    } else {
      EXPECT_EQ(r.file.Destination, r.entry.destPath);
      EXPECT_EQ(r.file.Size, r.entry.size);
    }
  }
  EXPECT_EQ(done.size(), 12u);
  EXPECT_EQ(failed, std::vector<std::string>{"/a/v1/f3.bin"});

  // Fewer entries than workers: each still goes out once.
  server.ClearRequests();
  peak = 0;
  entries.resize(2);
  uploaded = QuickRegistry(server.url())
                 .ParallelUpload(base::Context::Background(), entries, "acc", "reg");
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(uploaded->size(), 2u);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(ArtifactRegistry, AnUploadThatThrowsFailsOnlyItsFile) {
  std::vector<UploadEntry> entries;
  for (int i = 0; i < 7; ++i) {
    entries.push_back(UploadEntry{.localPath = "/ws/f" + std::to_string(i),
                                  .destPath = "/a/v/f" + std::to_string(i),
                                  .size = i});
  }
  Registry::Options o;
  // The upload hook replaces the HTTP push for each entry, so this test needs no server.
  o.upload = [](const base::Context&, const UploadEntry& e) -> base::Result<Pushed> {
    if (e.destPath == "/a/v/f2") throw std::runtime_error("disk went away");
    // An exception that is not std::exception becomes the bare "upload failed unexpectedly"
    // message. A std::exception adds its what() text after a colon.
    if (e.destPath == "/a/v/f5") throw 42;
    Pushed p;
    p.file.Destination = e.destPath;
    return p;
  };
  Registry registry(std::move(o));
  auto uploaded = registry.ParallelUpload(base::Context::Background(), entries, "a", "r");
  ASSERT_TRUE(uploaded) << uploaded.error().message();
  ASSERT_EQ(uploaded->size(), entries.size());
  std::map<std::string, std::string> failed;
  for (const auto& r : *uploaded) {
    if (r.err) {
      failed[r.entry.destPath] = r.err->message();
    } else {
      EXPECT_EQ(r.file.Destination, r.entry.destPath);
    }
  }
  EXPECT_EQ(failed, (std::map<std::string, std::string>{
                        {"/a/v/f2", "upload failed unexpectedly: disk went away"},
                        {"/a/v/f5", "upload failed unexpectedly"}}));
}

TEST(ArtifactRegistry, AnEndedContextStopsTheWorkers) {
  FakeHttpServer server;
  TempDir dir;
  std::vector<UploadEntry> entries;
  for (int i = 0; i < 8; ++i) {
    entries.push_back(EntryFor(dir.Write("f" + std::to_string(i), "x")));
  }
  // The context is canceled before the upload starts, so no worker may send anything.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  CapturedOutput out;
  auto uploaded = QuickRegistry(server.url()).ParallelUpload(ctx, entries, "a", "r");
  ASSERT_TRUE(uploaded);
  const auto& results = *uploaded;
  // Each worker reports the job it took and drops the rest.
  EXPECT_GE(results.size(), 1u);
  EXPECT_LE(results.size(), 5u);
  for (const auto& r : results) {
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->message(), "context canceled");
  }
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace zorv::artifact::internal
