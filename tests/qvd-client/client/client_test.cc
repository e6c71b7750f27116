/*
 * Tests for HTTPClient, the client of the qvd service, run against a local FakeHttpServer that
 * records each request and replays scripted answers or hang-ups. ClientTest fills every client
 * field once and shares a FakeClock with the client, so retry back-off runs instantly and each
 * wait is recorded for the tests to inspect. The tests pin down the exact method and query of each
 * operation, the auth headers, the local field checks that stop a request before it is sent, how
 * answers become values or errors, the body encodings, the retry limits and forwarding.
 * ConstructionTest and TLSTest build clients through NewHTTPClient in a temporary directory and
 * check the printed messages, the trusted roots and where the mutual-TLS certificate pair comes
 * from.
 */
#include "qvd-client/client/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <mutex>

#include "base/b64.h"
#include "base/out.h"
#include "fakes/certs.h"
#include "fakes/http_server.h"
#include "support/capture.h"
#include "support/testing.h"

namespace zorv::qvd_client::client {
namespace {

using namespace std::chrono_literals;
using base::Context;
using testing::FakeHttpServer;
using testing::RecordedRequest;
using testing::ScriptedResponse;
namespace mtypes = morvelant::types;

// A clock that moves only when the client sleeps, so back-off schedules run instantly.
class FakeClock : public RetryClock {
 public:
  // Returns the virtual time, which starts at the zero time point and moves only inside Sleep.
  std::chrono::steady_clock::time_point Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Never blocks: it records the requested wait and moves the virtual time forward by it, so
  // elapsed() is the sum of all waits and a whole retry schedule finishes at once.
  void Sleep(std::chrono::nanoseconds d) const override {
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
    now_ += d;
  }
  // A fixed value makes every back-off schedule repeatable, so tests can compare waits exactly, as
  // the first retry test does with 500ms then 750ms.
  double Random() const override { return 0.5; }

  // Returns a copy taken under the lock, so a test can inspect the waits while the clock is still
  // held by a client.
  std::vector<std::chrono::nanoseconds> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  // Time since the zero start point, which equals the total of every Sleep so far; the retry tests
  // compare it with each operation's limit.
  std::chrono::nanoseconds elapsed() const {
    std::lock_guard lock(mu_);
    return now_ - std::chrono::steady_clock::time_point{};
  }

 private:
  // The interface methods are const, so all state is mutable and guarded by this mutex; one clock
  // object is held by both the fixture and the client.
  mutable std::mutex mu_;
  mutable std::chrono::steady_clock::time_point now_{};
  mutable std::vector<std::chrono::nanoseconds> sleeps_;
};

using zorv::testing::Answer;

// Builds a scripted response that closes the connection without answering, which the client sees
// as a transport failure rather than an HTTP status.
ScriptedResponse Hangup() {
  ScriptedResponse r;
  r.close_without_answer = true;
  return r;
}

using CapturedOutput = testing::CombinedOutput;

// Each test gets a fresh fixture: a server with no recorded requests, a clock at zero and a client
// with every field set, so any operation passes its local checks unless a test clears a field.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() {
    client_.Endpoint = server_.url();
    client_.Token = "secret-token";
    client_.AccountID = "acc 1";
    client_.OrgID = "org";
    client_.ProjectID = "proj";
    client_.PipelineID = "pipe";
    client_.BuildID = "b7";
    client_.StageID = "stage";
    // The repository URL holds ':', '/', '?', '=', '&' and '~', so the expected queries show which
    // of them get percent-encoded (see kRepoQ).
    client_.Repo = "https://git.example/r.git?x=1&y=~z";
    client_.Sha = "abc123";
    // Left empty so the expected queries show that empty parameters such as commitLink= are still
    // sent.
    client_.CommitLink = "";
    client_.ParentUniqueID = "parent";
    // The client holds the same clock as the fixture, so tests read clock_->sleeps() to see the
    // waits the client took.
    client_.Clock = clock_;
  }

  // Uses EXPECT rather than ASSERT so a wrong count is reported without aborting the test; with no
  // request it returns an empty record, and the caller's field comparisons then fail as well.
  RecordedRequest OnlyRequest() {
    auto reqs = server_.requests();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? RecordedRequest{} : reqs.front();
  }

  FakeHttpServer server_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  HTTPClient client_;
  Context ctx_ = Context::Background();
};

constexpr std::string_view kRepoQ = "https%3A%2F%2Fgit.example%2Fr.git%3Fx%3D1%26y%3D~z";

// --- requests: method, target, request id -------------------------------------------------------

struct OperationCase {
  // Passed to SCOPED_TRACE so a failure names the operation.
  std::string name;
  // Makes one call and throws the result away; only the request that reaches the server is
  // checked.
  std::function<void(const HTTPClient&, const Context&)> call;
  std::string method;
  std::string target;
  // Whether the request must carry X-Request-ID equal to the client's Sha, "abc123"; when false
  // the header must be absent.
  bool request_id;
};

// Spaces in values become '+' (acc 1 gives acc+1), '/' and '&' are escaped (feat/a&b gives
// feat%2Fa%26b), and each operation's parameters must appear in exactly the order given, empty
// ones included.
TEST_F(ClientTest, OperationsSendMethodQueryInOrderAndRequestId) {
  const std::string repo(kRepoQ);
  const std::vector<OperationCase> cases = {
      {"CommitInfo", [](auto& c, auto& x) { (void)c.CommitInfo(x, "step 1", "feat/a&b"); }, "GET",
       "/vcs/commitinfo?accountId=acc+1&orgId=org&projectId=proj&pipelineId=pipe&buildId=b7"
       "&stageId=stage&stepId=step+1&repo=" +
           repo + "&branch=feat%2Fa%26b&parentUniqueId=parent",
       false},
      {"DownloadLink",
       [](auto& c, auto& x) {
         (void)c.DownloadLink(x, "java", "linux", "amd64", "", "1.2", "jdk");
       },
       "GET",
       "/agents/link?accountId=acc+1&language=java&os=linux&arch=amd64&framework=&version=1.2"
       "&buildenv=jdk&parentUniqueId=parent",
       false},
      {"GetQuarantinedTests", [](auto& c, auto& x) { (void)c.GetQuarantinedTests(x); }, "GET",
       "/test-management/quarantined?accountId=acc+1&orgId=org&projectId=proj&repo=" + repo, false},
      {"GetSkipTests",
       [](auto& c, auto& x) {
         mtypes::SkipTestsRequest r;
         // A non-empty checksum map is needed, because GetSkipTests rejects a missing or empty map
         // before sending anything.
         r.Files.emplace()["a.go"] = 1;
         (void)c.GetSkipTests(x, r);
       },
       "POST",
       "/v2/select?accountId=acc+1&orgId=org&projectId=proj&repo=" + repo +
           "&parentUniqueId=parent",
       true},
      {"GetStageBatch", [](auto& c, auto& x) { (void)c.GetStageBatch(x, {}); }, "POST",
       "/v2/stage-batch?accountId=acc+1&orgId=org&projectId=proj&repo=" + repo +
           "&pipelineId=pipe&buildId=b7&parentUniqueId=parent",
       true},
      {"GetTestCases",
       [](auto& c, auto& x) {
         // GetTestCases takes step and stage from the request's BasicInfo rather than from the
         // client, so the expected query has stepId=st and an empty stageId although the client's
         // StageID is "stage".
         types::TestCasesRequest r;
         r.BasicInfo.StepID = "st";
         r.TestCaseSearchTerm = "a b";
         r.Sort = "name";
         r.Order = "ASC";
         r.PageIndex = "0";
         r.PageSize = "10";
         // The angle brackets come out as %3C and %3E in suite_name, and the space in the search
         // term as '+'.
         r.SuiteName = "s<1>";
         (void)c.GetTestCases(x, r, Version::v1);
       },
       "GET",
       "/reports/test_cases?accountId=acc+1&orgId=org&projectId=proj&pipelineId=pipe&buildId=b7"
       "&stageId=&stepId=st&report=junit&testCaseSearchTerm=a+b&sort=name&order=ASC&pageIndex=0"
       "&pageSize=10&suite_name=s%3C1%3E&parentUniqueId=parent",
       false},
      {"GetTestCasesV2", [](auto& c, auto& x) { (void)c.GetTestCases(x, {}, Version::v2); }, "GET",
       "/reports/test_cases_v2?accountId=acc+1&orgId=org&projectId=proj&pipelineId=pipe"
       "&buildId=b7&stageId=&stepId=&report=junit&testCaseSearchTerm=&sort=&order=&pageIndex="
       "&pageSize=&suite_name=",
       false},
      {"GetTestTimes",
       [](auto& c, auto& x) { (void)c.GetTestTimes(x, "st", {}, 0, Averages::off); }, "POST",
       "/tests/timedata?accountId=acc+1&orgId=org&projectId=proj&pipelineId=pipe&buildId=b7"
       "&stageId=stage&stepId=st&parentUniqueId=parent&buildStartTime=0&enableAverages=false",
       false},
      {"GetTestTimesAverages",
       [](auto& c, auto& x) { (void)c.GetTestTimes(x, "st", {}, 1700000000123, Averages::on); },
       "POST",
       "/tests/timedata?accountId=acc+1&orgId=org&projectId=proj&pipelineId=pipe&buildId=b7"
       "&stageId=stage&stepId=st&parentUniqueId=parent&buildStartTime=1700000000123"
       "&enableAverages=true",
       false},
      {"Healthz", [](auto& c, auto& x) { (void)c.Healthz(x); }, "GET", "/healthz", false},
      {"MLSelectTests",
       [](auto& c, auto& x) { (void)c.MLSelectTests(x, "st", "k+1", "src", "main", {}); }, "POST",
       "/ml/tests/select?accountId=acc+1&orgId=org&projectId=proj&pipelineId=pipe&buildId=b7"
       "&stageId=stage&stepId=st&repo=" +
           repo +
           "&sha=abc123&source=src&target=main&mlKey=k%2B1&commitLink=&parentUniqueId=parent",
       false},
      {"SelectAndSplit", [](auto& c, auto& x) { (void)c.SelectAndSplit(x, {}); }, "POST",
       "/v2/select-and-split?accountId=acc+1&orgId=org&projectId=proj&repo=" + repo +
           "&pipelineId=pipe&buildId=b7&parentUniqueId=parent",
       true},
      {"SelectTests",
       [](auto& c, auto& x) { (void)c.SelectTests(x, "st", "src", "main", {}, RerunFailed::no); },
       "POST",
       "/tests/select?accountId=acc+1&orgId=org&projectId=proj&pipelineId=pipe&buildId=b7"
       "&stageId=stage&stepId=st&repo=" +
           repo +
           "&sha=abc123&source=src&target=main"
           "&parentUniqueId=parent",
       true},
      {"SelectTestsRerun",
       [](auto& c, auto& x) { (void)c.SelectTests(x, "st", "src", "main", {}, RerunFailed::yes); },
       "POST",
       "/tests/select?accountId=acc+1&orgId=org&projectId=proj&pipelineId=pipe&buildId=b7"
       "&stageId=stage&stepId=st&repo=" +
           repo +
           "&sha=abc123&source=src&target=main"
           "&parentUniqueId=parent&failedTestRerunEnabled=true",
       true},
      {"Summary",
       [](auto& c, auto& x) {
         // With AllStages set, the request's StageID and StepID are sent empty, while its OrgID
         // replaces the client's ("other org" gives orgId=other+org).
         types::SummaryRequest r;
         r.AllStages = true;
         r.StageID = "dropped";
         r.StepID = "dropped";
         r.OrgID = "other org";
         (void)c.Summary(x, r);
       },
       "GET",
       "/reports/summary?accountId=acc+1&orgId=other+org&projectId=proj&pipelineId=pipe"
       "&buildId=b7&stageId=&stepId=&report=junit&parentUniqueId=parent",
       false},
      {"UploadCg",
       [](auto& c, auto& x) {
         (void)c.UploadCg(x, "st", "src", "main", 42, "cg", RerunFailed::yes);
       },
       "POST",
       "/tests/uploadcg?accountId=acc+1&orgId=org&projectId=proj&pipelineId=pipe&buildId=b7"
       "&stageId=stage&stepId=st&repo=" +
           repo +
           "&sha=abc123&source=src&target=main&timeMs=42"
           "&schemaVersion=1.1&parentUniqueId=parent&failedTestRerunEnabled=true",
       true},
      {"UploadCgFailedTest",
       [](auto& c, auto& x) { (void)c.UploadCgFailedTest(x, "st", "src", "main", 42, "cg"); },
       "POST",
       "/tests/uploadcg?accountId=acc+1&orgId=org&projectId=proj&pipelineId=pipe&buildId=b7"
       "&stageId=stage&stepId=st&repo=" +
           repo +
           "&sha=abc123&source=src&target=main&timeMs=42"
           "&hasFailedTests=true&parentUniqueId=parent",
       true},
      {"UploadCgV2", [](auto& c, auto& x) { (void)c.UploadCgV2(x, {}, "st", 42, "src", "main"); },
       "POST",
       "/v2/uploadcg?accountId=acc+1&orgId=org&projectId=proj&repo=" + repo +
           "&pipelineId=pipe&buildId=b7&stageId=stage&stepId=st&timeMs=42&sourceBranch=src"
           "&targetBranch=main&parentUniqueId=parent",
       false},
      {"Write", [](auto& c, auto& x) { (void)c.Write(x, "st", "junit", {}); }, "POST",
       "/reports/write?accountId=acc+1&orgId=org&projectId=proj&pipelineId=pipe&buildId=b7"
       "&stageId=stage&stepId=st&report=junit&repo=" +
           repo +
           "&sha=abc123&commitLink="
           "&parentUniqueId=parent",
       true},
      {"WriteSavings",
       [](auto& c, auto& x) {
         (void)c.WriteSavings(x, "st", "test_quillance", "OPTIMIZED", 1500, {});
       },
       "POST",
       "/savings?accountId=acc+1&orgId=org&projectId=proj&pipelineId=pipe&buildId=b7"
       "&stageId=stage&stepId=st&repo=" +
           repo +
           "&featureName=test_quillance"
           "&featureState=OPTIMIZED&timeMs=1500&parentUniqueId=parent",
       false},
      {"Forward", [](auto& c, auto& x) { (void)c.Forward(x, "PUT", "/any/path?q=1", "x"); }, "PUT",
       "/any/path?q=1", false},
  };
  // Each case starts with no recorded requests and gets the server's default answer, so each call
  // must leave exactly one request.
  for (const OperationCase& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    c.call(client_, ctx_);
    const RecordedRequest r = OnlyRequest();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    // Every operation sends the token header, and none sets Content-Type, POST requests included.
    EXPECT_EQ(r.Header("X-Korvane-Token"), std::optional<std::string>("secret-token"));
    EXPECT_EQ(r.Header("Content-Type"), std::nullopt);
    // Only the operations marked in the table tag the request with the commit Sha as its request
    // id.
    if (c.request_id) {
      EXPECT_EQ(r.Header("X-Request-ID"), std::optional<std::string>("abc123"));
    } else {
      EXPECT_EQ(r.Header("X-Request-ID"), std::nullopt);
    }
  }
}

TEST_F(ClientTest, DownloadAgentFetchesTheLinkItselfAndKeepsTheTokenForTheService) {
  FakeHttpServer storage;
  // A 404 from the storage server is still a successful call: DownloadAgent returns the status and
  // body for the caller to judge.
  storage.Enqueue(Answer(404, "missing"));
  // The link points at a second server, not at the client's endpoint.
  auto got = client_.DownloadAgent(ctx_, storage.url() + "/korvane-qvd/agent.zip");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->status_code, 404);
  EXPECT_EQ(got->body, "missing");
  auto reqs = storage.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/korvane-qvd/agent.zip");
  // The token is kept from the other host.
  EXPECT_EQ(reqs[0].Header("X-Korvane-Token"), std::nullopt);

  (void)client_.DownloadAgent(ctx_, server_.url() + "/agent.zip");
  // When the link points at the configured endpoint, the token header is attached as for any
  // service call.
  EXPECT_EQ(OnlyRequest().Header("X-Korvane-Token"), std::optional<std::string>("secret-token"));
}

// --- authentication ----------------------------------------------------------------------------

TEST_F(ClientTest, AuthenticationHeaderFollowsThePersonalAccessTokenPrefix) {
  // Expected headers per token; nullopt means the header must be absent.
  struct Case {
    std::string token;
    std::optional<std::string> korvane;
    std::optional<std::string> api_key;
  };
  // A token starting with "pat.", in any case, goes in X-Api-Key alone; anything else, including
  // "patx.abc" and a bare "pat", goes in the service token header and X-Api-Key is absent.
  const Case cases[] = {
      {"pat.abc.def", std::nullopt, "pat.abc.def"},
      {"PAT.Abc", std::nullopt, "PAT.Abc"},  // prefix compared without case, sent unchanged
      {"patx.abc", "patx.abc", std::nullopt},
      {"pat", "pat", std::nullopt},
      {"", "", std::nullopt},  // an empty token is still sent
  };
  // One plain Forward per token gives a single request whose headers can be read back.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    server_.ClearRequests();
    client_.Token = c.token;
    ASSERT_TRUE(client_.Forward(ctx_, "GET", "/x", "").has_value());
    const RecordedRequest r = OnlyRequest();
    EXPECT_EQ(r.Header("X-Korvane-Token"), c.korvane);
    EXPECT_EQ(r.Header("X-Api-Key"), c.api_key);
  }
}

// --- checks ------------------------------------------------------------------------------------

TEST_F(ClientTest, ChecksRunInOrderAndSendNothing) {
  // spoil clears fields on a copy of the client, call runs one operation on it, and want is the
  // exact error message.
  struct Case {
    std::string name;
    std::function<void(HTTPClient&)> spoil;
    std::function<base::Result<void>(const HTTPClient&, const Context&)> call;
    std::string want;
  };
  auto write = [](const HTTPClient& c, const Context& x) { return c.Write(x, "st", "junit", {}); };
  auto write_no_step = [](const HTTPClient& c, const Context& x) {
    return c.Write(x, "", "junit", {});
  };
  // Takes pointers to string members of HTTPClient and returns a spoiler that clears each of them
  // on the client it is given.
  auto drop = [](std::vector<std::string HTTPClient::*> fields) {
    return [fields](HTTPClient& c) {
      for (auto f : fields) (c.*f).clear();
    };
  };
  // Drops the value of a Result<T> so operations with different answer types fit the Case
  // signature; an error passes through unchanged.
  auto as_void = [](auto r) -> base::Result<void> {
    if (!r) return base::Fail(r.error());
    return {};
  };
  // Each case clears several fields, but the message names only the first check that fails, which
  // pins the order: endpoint, token, accountID, orgID, projectID, pipelineID, buildID, stageID,
  // then step and report. For example "account" clears AccountID and BuildID and must report
  // accountID.
  const std::vector<Case> cases = {
      {"endpoint first", drop({&HTTPClient::Endpoint, &HTTPClient::Token, &HTTPClient::AccountID}),
       write, "qvd endpoint is not set"},
      {"token", drop({&HTTPClient::Token, &HTTPClient::AccountID}), write, "qvd token is not set"},
      {"account", drop({&HTTPClient::AccountID, &HTTPClient::BuildID}), write,
       "accountID is not set"},
      {"org", drop({&HTTPClient::OrgID}), write, "orgID is not set"},
      {"project", drop({&HTTPClient::ProjectID}), write, "projectID is not set"},
      {"pipeline", drop({&HTTPClient::PipelineID, &HTTPClient::BuildID}), write,
       "pipelineID is not set"},
      {"build", drop({&HTTPClient::BuildID, &HTTPClient::StageID}), write, "buildID is not set"},
      {"stage", drop({&HTTPClient::StageID}), write, "stageID is not set"},
      {"step", drop({}), write_no_step, "stepID is not set"},
      {"report", drop({}),
       [](const HTTPClient& c, const Context& x) { return c.Write(x, "st", "", {}); },
       "report is not set"},
      {"commit branch", drop({}),
       [as_void](const HTTPClient& c, const Context& x) {
         // CommitInfo with an empty branch fails with the source-branch message.
         return as_void(c.CommitInfo(x, "st", ""));
       },
       "source branch is not set"},
      {"select source", drop({}),
       [as_void](const HTTPClient& c, const Context& x) {
         return as_void(c.SelectTests(x, "st", "", "", {}, RerunFailed::no));
       },
       "source branch is not set"},
      {"select target", drop({}),
       [as_void](const HTTPClient& c, const Context& x) {
         return as_void(c.SelectTests(x, "st", "src", "", {}, RerunFailed::no));
       },
       "target branch is not set"},
      {"upload target", drop({}),
       [](const HTTPClient& c, const Context& x) {
         return c.UploadCgFailedTest(x, "st", "src", "", 1, "");
       },
       "target branch is not set"},
      {"download link language", drop({&HTTPClient::AccountID}),
       [as_void](const HTTPClient& c, const Context& x) {
         // With AccountID cleared the error still names the language, so DownloadLink does not
         // check the account before the language.
         return as_void(c.DownloadLink(x, "", "", "", "", "", ""));
       },
       "language is not set"},
      {"download link service", drop({&HTTPClient::Token}),
       [as_void](const HTTPClient& c, const Context& x) {
         // For DownloadLink the token check comes before the language check.
         return as_void(c.DownloadLink(x, "", "", "", "", "", ""));
       },
       "qvd token is not set"},
      {"quarantined needs no service", drop({&HTTPClient::Endpoint, &HTTPClient::OrgID}),
       [as_void](const HTTPClient& c, const Context& x) {
         // The endpoint is cleared too, yet the orgID message is reported, so this operation does
         // not check the endpoint first.
         return as_void(c.GetQuarantinedTests(x));
       },
       "orgID is not set"},
      {"upload v2 checks the service only", drop({&HTTPClient::Token, &HTTPClient::AccountID}),
       [](const HTTPClient& c, const Context& x) { return c.UploadCgV2(x, {}, "", 0, "", ""); },
       "qvd token is not set"},
      {"summary basic", drop({&HTTPClient::PipelineID}),
       [as_void](const HTTPClient& c, const Context& x) {
         types::SummaryRequest r;
         r.PipelineID = "given";  // the check is on the client's own fields
         return as_void(c.Summary(x, r));
       },
       "pipelineID is not set"},
      {"test times skip T", drop({&HTTPClient::Endpoint}),
       [as_void](const HTTPClient& c, const Context& x) {
         // The step is empty as well, but the endpoint message comes first.
         return as_void(c.GetTestTimes(x, "", {}, 0, Averages::off));
       },
       "qvd endpoint is not set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, so the fixture's client keeps all its fields for the next case.
    HTTPClient spoiled = client_;
    c.spoil(spoiled);
    auto got = c.call(spoiled, ctx_);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
    // Local check failures carry no service Error payload, unlike errors built from an answer or
    // from the checksum checks below.
    EXPECT_EQ(got.error().As<Error>(), nullptr);
  }
  // None of the failed checks reached the network.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ClientTest, ServiceChecksAreNotRunWhereTheOperationSkipsThem) {
  // With the token cleared GetSkipTests still sends the request, with an empty token header, so it
  // skips the token check.
  client_.Token.clear();
  mtypes::SkipTestsRequest skip;
  skip.Files.emplace()["a.go"] = 7;
  // "failedTests":null decodes to an absent optional, while skipTests decodes to a one-item list.
  server_.Enqueue(Answer(200, R"({"skipTests":["a"],"failedTests":null})"));
  auto got = client_.GetSkipTests(ctx_, skip);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->SkipTests.has_value());
  EXPECT_EQ(*got->SkipTests, std::vector<std::string>{"a"});
  EXPECT_FALSE(got->FailedTests.has_value());
  EXPECT_EQ(OnlyRequest().Header("X-Korvane-Token"), std::optional<std::string>(""));
}

// Files is a std::map, so entries are checked in key order and the first failure is the one
// reported.
TEST_F(ClientTest, SkipQueryChecksumsAreCheckedInPathOrder) {
  struct Case {
    std::optional<std::map<std::string, uint64_t>> files;
    std::string want;
  };
  // In key order "a.go" comes before "b.go", so the zero checksum of b.go is found after a.go
  // passes; the empty path sorts before "z.go", so its message wins over the zero checksum.
  const Case cases[] = {
      {std::nullopt, "400: checksums map cannot be empty"},
      {std::map<std::string, uint64_t>{}, "400: checksums map cannot be empty"},
      {std::map<std::string, uint64_t>{{"b.go", 0}, {"a.go", 3}},
       "400: checksum cannot be zero for file: b.go"},
      {std::map<std::string, uint64_t>{{"z.go", 0}, {"", 1}}, "400: filepath cannot be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    mtypes::SkipTestsRequest r;
    r.Files = c.files;
    auto got = client_.GetSkipTests(ctx_, r);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
    // These local failures come back as an Error with Code 400 and a message in the same "code:
    // text" form as a server answer, though nothing is sent.
    ASSERT_NE(got.error().As<Error>(), nullptr);
    EXPECT_EQ(got.error().As<Error>()->Code, 400);
  }
  EXPECT_TRUE(server_.requests().empty());
}

// --- answers -----------------------------------------------------------------------------------

TEST_F(ClientTest, FailedAnswersBecomeErrorsOrStatusTexts) {
  // payload says whether the error carries an Error record, whose Code must then equal the status.
  struct Case {
    int status;
    std::string body;
    std::string want;
    bool payload;
  };
  // A JSON object gives "status: message", the key matched in any case and an absent or null
  // message left empty; any other body, a non-string message or a JSON array included, is quoted
  // whole. A 302 counts as failure. An empty body gives only the status text and no Error, and
  // 599, which has no standard text, gives an empty message.
  const Case cases[] = {
      {500, R"({"message":"x"})", "500: x", true},
      {404, R"({"Code":7,"MESSAGE":"nf"})", "404: nf", true},
      {400, R"({"code":1})", "400: ", true},
      {400, "null", "400: ", true},
      {500, "not json", "500: not json", true},
      {400, R"({"message":5})", R"(400: {"message":5})", true},
      {409, R"(["x"])", R"(409: ["x"])", true},
      {302, "moved", "302: moved", true},
      {502, "", "Bad Gateway", false},
      {302, "", "Found", false},
      {599, "", "", false},
  };
  mtypes::SkipTestsRequest r;
  r.Files.emplace()["a.go"] = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Each case queues one answer; GetSkipTests does not retry, so even 5xx answers use up just
    // that one.
    server_.Enqueue(Answer(c.status, c.body));
    auto got = client_.GetSkipTests(ctx_, r);  // a single attempt
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
    const Error* e = got.error().As<Error>();
    ASSERT_EQ(e != nullptr, c.payload);
    if (e) {
      EXPECT_EQ(e->Code, c.status);
    }
  }
}

TEST_F(ClientTest, NoContentLeavesTheAnswerEmptyAndAnEmptySuccessBodyFails) {
  mtypes::SkipTestsRequest r;
  r.Files.emplace()["a.go"] = 1;
  // A 204 is success with every field of the answer left empty.
  server_.Enqueue(Answer(204, ""));
  auto none = client_.GetSkipTests(ctx_, r);
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_FALSE(none->SkipTests.has_value());

  // A 200 with an empty body is still decoded as JSON and fails.
  server_.Enqueue(Answer(200, ""));
  auto empty = client_.GetSkipTests(ctx_, r);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "unexpected end of JSON input");

  // A number where a list is expected fails to decode.
  server_.Enqueue(Answer(200, R"({"skipTests":1})"));
  EXPECT_FALSE(client_.GetSkipTests(ctx_, r).has_value());
}

TEST_F(ClientTest, AnswersAreDecodedIntoTheirRecords) {
  // DownloadLink decodes a JSON array into a list of link records.
  server_.Enqueue(Answer(200, R"([{"url":"https://x/a.zip","rel_path":"java/a.zip"}])"));
  auto links = client_.DownloadLink(ctx_, "java", "", "", "", "", "");
  ASSERT_TRUE(links.has_value()) << links.error().message();
  ASSERT_EQ(links->size(), 1u);
  EXPECT_EQ((*links)[0].URL, "https://x/a.zip");
  EXPECT_EQ((*links)[0].RelPath, "java/a.zip");

  // The keys of estimatedDurationMs are numbers written as strings and decode to integer keys, so
  // entry "10" is read with key 10; an empty failedTests array gives a present but empty list,
  // unlike null.
  server_.Enqueue(
      Answer(200, R"({"skipTests":["t1"],"failedTests":[],"parallelism":3,"totalSelectedTests":9,)"
                  R"("estimatedDurationMs":{"0":100,"10":5}})"));
  auto split = client_.SelectAndSplit(ctx_, {});
  ASSERT_TRUE(split.has_value()) << split.error().message();
  EXPECT_EQ(split->Parallelism, 3);
  ASSERT_TRUE(split->FailedTests.has_value());
  EXPECT_TRUE(split->FailedTests->empty());
  ASSERT_TRUE(split->EstimatedDurationMs.has_value());
  EXPECT_EQ((*split->EstimatedDurationMs)[10], 5);

  // commit_id is read into LastSuccessfulCommitId.
  server_.Enqueue(Answer(200, R"({"commit_id":"deadbeef"})"));
  auto commit = client_.CommitInfo(ctx_, "st", "main");
  ASSERT_TRUE(commit.has_value()) << commit.error().message();
  EXPECT_EQ(commit->LastSuccessfulCommitId, "deadbeef");
}

TEST_F(ClientTest, HealthzWantsExactly200AndShowsTheStatusLine) {
  // A 200 passes whatever the body holds.
  server_.Enqueue(Answer(200, "ok"));
  EXPECT_TRUE(client_.Healthz(ctx_).has_value());

  // Any other 2xx status fails, with the full status line in the message.
  server_.Enqueue(Answer(201, ""));
  auto created = client_.Healthz(ctx_);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().message(), "QVD Healthz Ping failed. Status Code:201 Created");

  // A failing status gives only its status text.
  server_.Enqueue(Answer(503, ""));
  auto down = client_.Healthz(ctx_);
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().message(), "Service Unavailable");
  EXPECT_EQ(server_.requests().size(), 3u);  // never retried
}

// --- bodies ------------------------------------------------------------------------------------

TEST_F(ClientTest, BodiesAreWrittenAsTheServiceReadsThem) {
  (void)client_.WriteSavings(ctx_, "st", "test_quillance", "OPTIMIZED", 10, {});
  // An empty savings request is written with every nested field present, unset lists as null and
  // counters as 0, followed by a newline.
  EXPECT_EQ(OnlyRequest().body,
            R"({"gradle_metrics":{"profiles":null},"maven_metrics":{"cacheReport":null},)"
            R"("dlc_metrics":{"total_layers":0,"done":0,"cached":0,"error":0,"canceled":0,)"
            R"("layers":null}})"
            "\n");

  server_.ClearRequests();
  types::TestCase t;
  t.Name = "a<b>";
  t.ClassName = "C";
  t.Result.Status = "failed";
  t.DurationMs = 12;
  t.SystemErr = "boom & bust";
  ASSERT_TRUE(client_.Write(ctx_, "st", "junit", {t}).has_value());
  EXPECT_EQ(OnlyRequest().body,
            R"([{"name":"a\u003cb\u003e","class_name":"C","file_name":"","suite_name":"",)"
            R"("result":{"status":"failed","message":"","type":"","desc":""},"duration_ms":12,)"
            R"("stdout":"","stderr":"boom \u0026 bust","flaky":false,"quarantine":false,)"
            R"("problematic":false}])"
            "\n");

  server_.ClearRequests();
  ASSERT_TRUE(client_.UploadCg(ctx_, "st", "s", "t", 1, "{\"a\":1}", RerunFailed::no).has_value());
  // The call-graph text is sent as one quoted base64 string, followed by a newline.
  EXPECT_EQ(OnlyRequest().body, "\"eyJhIjoxfQ==\"\n");

  server_.ClearRequests();
  types::GetTestTimesReq times;
  times.IncludeFilename = true;
  // GetTestTimes decodes its answer, so it needs a JSON object queued to succeed.
  server_.Enqueue(Answer(200, "{}"));
  ASSERT_TRUE(client_.GetTestTimes(ctx_, "st", times, 0, Averages::off).has_value());
  // All four include flags are written, the false ones too.
  EXPECT_EQ(OnlyRequest().body,
            R"({"include_filename":true,"include_test_suite":false,"include_test_case":false,)"
            R"("include_classname":false})"
            "\n");

  server_.ClearRequests();
  mtypes::UploadCgRequest cg;
  cg.TotalTests = 2;
  // An emplaced but empty PreviousFailures is written as [], while unset lists such as tests and
  // chains are null.
  cg.PreviousFailures.emplace();
  ASSERT_TRUE(client_.UploadCgV2(ctx_, cg, "st", 5, "s", "t").has_value());
  const std::string zero_id = "\"000000000000000000000000\"";
  // Unlike the other bodies this one has no trailing newline; the unset identifier is written with
  // every field, its timestamps at the zero time "0001-01-01T00:00:00Z".
  EXPECT_EQ(OnlyRequest().body,
            R"({"identifier":{"_id":)" + zero_id +
                R"(,"accountId":"","orgId":"","projectId":"","repo":"",)"
                R"("createdAt":"0001-01-01T00:00:00Z","expiresAt":"0001-01-01T00:00:00Z",)"
                R"("extraInfo":null,"parentUniqueId":"","uniqueId":""},"tests":null,)"
                R"("chains":null,"pathToTestNumMap":null,"totalTests":2,"previousFailures":[]})");
}

TEST_F(ClientTest, WriteSendsAnEmptyRecordListAsNull) {
  ASSERT_TRUE(client_.Write(ctx_, "st", "junit", {}).has_value());
  // An empty record list is sent as JSON null, not as an empty array.
  EXPECT_EQ(OnlyRequest().body, "null\n");
}

// An encoded body in blocks goes out as their concatenation, with its whole length, and an
// attempt after a dropped connection sends the same bytes again.
TEST_F(ClientTest, WriteEncodedSendsItsBlocksAsOneBody) {
  server_.Enqueue(Hangup());
  const std::string big(300000, 'x');
  // The empty fourth block adds nothing: the whole body is 10 + 300000 + 3 + 0 + 14 = 300027
  // bytes, the Content-Length both attempts must carry.
  std::vector<std::string> blocks = {"[{\"name\":\"", big, "\"},", "", "{\"name\":\"b\"}]\n"};
  ASSERT_TRUE(client_.WriteEncoded(ctx_, "st", "junit", blocks).has_value());
  const std::string whole = "[{\"name\":\"" + big + "\"},{\"name\":\"b\"}]\n";
  const auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& req : reqs) {
    EXPECT_EQ(req.body, whole);
    EXPECT_EQ(req.Header("Content-Length").value_or(""), std::to_string(whole.size()));
  }
}

// --- retries -----------------------------------------------------------------------------------

TEST_F(ClientTest, TransportFailuresAndServerErrorsAreRetriedWhereAsked) {
  // A hang-up, then a 503, then a 200, so both kinds of failure must be retried.
  server_.Enqueue(Hangup());
  server_.Enqueue(Answer(503, R"({"message":"busy"})"));
  server_.Enqueue(Answer(200, R"({"tests":[{"test_id":"1","test_name":"t","class_name":"C"}]})"));
  auto got = client_.GetQuarantinedTests(ctx_);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->Tests.has_value());
  EXPECT_EQ(got->Tests->at(0).TestName, "t");
  EXPECT_EQ(server_.requests().size(), 3u);
  // Two waits for three attempts, the second 1.5 times the first.
  EXPECT_EQ(clock_->sleeps(), (std::vector<std::chrono::nanoseconds>{500ms, 750ms}));
}

TEST_F(ClientTest, TransportOnlyRetriesStopAtTheFirstServerError) {
  server_.Enqueue(Hangup());
  server_.Enqueue(Answer(500, R"({"message":"down"})"));
  // Write retries the hang-up but returns the first 500 as its error, with no further attempt.
  auto got = client_.Write(ctx_, "st", "junit", {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "500: down");
  EXPECT_EQ(server_.requests().size(), 2u);
}

// A token the client refuses to send ("echo TOKEN | base64" leaves a newline) is refused the
// same way every time: no wait, no second attempt.
TEST_F(ClientTest, RequestsRefusedBeforeSendingAreNotRetried) {
  // The trailing newline makes the token an invalid header value, so the request fails before
  // anything is sent.
  client_.Token = "c2VjcmV0Cg==\n";
  auto got = client_.Write(ctx_, "st", "junit", {});
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message().find("invalid header field value"), std::string::npos)
      << got.error().message();
  EXPECT_TRUE(clock_->sleeps().empty());
  // ForwardWithRetry, given time to retry, still gives up at once on this error.
  auto forwarded = client_.ForwardWithRetry(ctx_, "POST", "/x", "b", {.MaxElapsed = 30s});
  ASSERT_FALSE(forwarded.has_value());
  EXPECT_TRUE(clock_->sleeps().empty());
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ClientTest, SingleAttemptOperationsAreNotRetried) {
  server_.Enqueue(Hangup());
  // WriteSavings makes one attempt, so a dropped connection is returned straight away as its
  // error.
  auto got = client_.WriteSavings(ctx_, "st", "f", "s", 1, {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_TRUE(clock_->sleeps().empty());
}

TEST_F(ClientTest, EachOperationRetriesUntilItsOwnLimit) {
  struct Case {
    std::string name;
    std::function<base::Result<void>(const HTTPClient&, const Context&)> call;
    // Total waiting time after which the operation stops retrying.
    std::chrono::minutes limit;
    bool hang_up;  // transport failures instead of 503s
  };
  auto as_void = [](auto r) -> base::Result<void> {
    if (!r) return base::Fail(r.error());
    return {};
  };
  // CommitInfo and GetTestCases stop after 5 minutes, GetTestTimes, SelectAndSplit, SelectTests
  // and Write after 10, and UploadCg after 45; SelectTests and Write are driven by hang-ups, since
  // Write retries only transport failures, as shown above.
  const std::vector<Case> cases = {
      {"CommitInfo", [as_void](auto& c, auto& x) { return as_void(c.CommitInfo(x, "st", "b")); },
       5min, false},
      {"GetTestCases",
       [as_void](auto& c, auto& x) { return as_void(c.GetTestCases(x, {}, Version::v1)); }, 5min,
       false},
      {"GetTestTimes",
       [as_void](auto& c, auto& x) {
         return as_void(c.GetTestTimes(x, "st", {}, 0, Averages::off));
       },
       10min, false},
      {"SelectAndSplit", [as_void](auto& c, auto& x) { return as_void(c.SelectAndSplit(x, {})); },
       10min, false},
      {"SelectTests",
       [as_void](auto& c, auto& x) {
         return as_void(c.SelectTests(x, "st", "s", "t", {}, RerunFailed::no));
       },
       10min, true},
      {"Write", [](auto& c, auto& x) { return c.Write(x, "st", "junit", {}); }, 10min, true},
      {"UploadCg",
       [](auto& c, auto& x) { return c.UploadCg(x, "st", "s", "t", 1, "", RerunFailed::no); },
       45min, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    // A fresh clock per case, so elapsed() measures only this operation's waits.
    auto clock = std::make_shared<FakeClock>();
    HTTPClient timed = client_;
    timed.Clock = clock;
    // Every answer from now on is the same failure, so the operation keeps retrying until its
    // limit.
    server_.SetDefault(c.hang_up ? Hangup() : Answer(503, R"({"message":"busy"})"));
    auto got = c.call(timed, ctx_);
    ASSERT_FALSE(got.has_value());
    if (!c.hang_up) {
      EXPECT_EQ(got.error().message(), "503: busy");
    }
    // The last attempt starts after the limit, at most one (capped) wait past it.
    const auto sleeps = clock->sleeps();
    ASSERT_FALSE(sleeps.empty());
    EXPECT_GT(clock->elapsed(), c.limit);
    EXPECT_LE(clock->elapsed() - sleeps.back(), c.limit);
    // There is one wait between each pair of attempts, so attempts number the waits plus one.
    EXPECT_EQ(server_.requests().size(), sleeps.size() + 1);
  }
  server_.SetDefault(Answer(200, ""));
}

TEST_F(ClientTest, AnEndedContextStopsTheRetries) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The context is canceled before the call begins.
  cancel();
  server_.SetDefault(Answer(503, ""));
  auto got = client_.GetQuarantinedTests(ctx);
  ASSERT_FALSE(got.has_value());
  // The canceled context ends the call with its own error instead of the 503, and no wait is
  // taken.
  EXPECT_EQ(got.error().message(), "context canceled");
  EXPECT_TRUE(clock_->sleeps().empty());
  server_.SetDefault(Answer(200, ""));
}

// --- the raw call-graph upload -----------------------------------------------------------------

TEST_F(ClientTest, UploadCgV2ReportsRefusedUploadsWithStatusAndBody) {
  // For UploadCgV2 a 302 counts as success.
  server_.Enqueue(Answer(302, "elsewhere"));
  EXPECT_TRUE(client_.UploadCgV2(ctx_, {}, "st", 1, "s", "t").has_value());

  server_.Enqueue(Answer(400, "bad graph"));
  auto refused = client_.UploadCgV2(ctx_, {}, "st", 1, "s", "t");
  ASSERT_FALSE(refused.has_value());
  // The refused body is quoted as plain text, not parsed as JSON, and the status becomes the
  // Error's Code.
  EXPECT_EQ(refused.error().message(), "400: bad graph");
  ASSERT_NE(refused.error().As<Error>(), nullptr);
  EXPECT_EQ(refused.error().As<Error>()->Code, 400);

  server_.Enqueue(Answer(404, ""));
  auto empty = client_.UploadCgV2(ctx_, {}, "st", 1, "s", "t");
  ASSERT_FALSE(empty.has_value());
  // With an empty body the status text follows the code, unlike other operations, which give the
  // bare status text.
  EXPECT_EQ(empty.error().message(), "404: Not Found");
}

TEST_F(ClientTest, UploadCgV2ReportsServerErrorsThatOutlastTheBackOff) {
  // One 500 is retried and the following 200 succeeds, two requests in all.
  server_.Enqueue(Answer(500, ""));
  server_.Enqueue(Answer(200, ""));
  EXPECT_TRUE(client_.UploadCgV2(ctx_, {}, "st", 1, "s", "t").has_value());
  EXPECT_EQ(server_.requests().size(), 2u);

  // Constant 503s are retried until more than 45 minutes of waits have passed, then the last
  // answer becomes the error.
  server_.SetDefault(Answer(503, "overloaded"));
  auto got = client_.UploadCgV2(ctx_, {}, "st", 1, "s", "t");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "503: overloaded");
  EXPECT_GT(clock_->elapsed(), 45min);
  server_.SetDefault(Answer(200, ""));
}

// --- forwarding --------------------------------------------------------------------------------

TEST_F(ClientTest, ForwardReturnsAnyAnswerUnjudged) {
  // Forward gives a 503 back as a value with its raw body; it does not turn statuses into errors.
  server_.Enqueue(Answer(503, "raw body"));
  auto got = client_.Forward(ctx_, "POST", "/v2/select-and-split?x=1", "{}");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status_code, 503);
  EXPECT_EQ(got->body, "raw body");
  const RecordedRequest r = OnlyRequest();
  EXPECT_EQ(r.body, "{}");
  // Forward sets no request id.
  EXPECT_EQ(r.Header("X-Request-ID"), std::nullopt);
}

TEST_F(ClientTest, ForwardWithRetryGivesTheLastServerErrorWithAnEmptyBody) {
  server_.SetDefault(Answer(503, "busy"));
  // With server retries on, each 503 is retried until 30 seconds of waits have passed; the final
  // 503 comes back as a value, but with its body empty.
  auto got = client_.ForwardWithRetry(ctx_, "POST", "/v2/stage-batch", R"({"stageIndex":1})",
                                      {.MaxElapsed = 30s, .RetryOnServerErrors = true});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->status_code, 503);
  EXPECT_EQ(got->body, "");
  EXPECT_GT(clock_->elapsed(), 30s);
  auto reqs = server_.requests();
  ASSERT_GT(reqs.size(), 2u);
  // Each attempt sends the same body again.
  for (const RecordedRequest& r : reqs) EXPECT_EQ(r.body, R"({"stageIndex":1})");
  server_.SetDefault(Answer(200, ""));
}

TEST_F(ClientTest, ForwardWithRetryWithoutServerRetriesOrTimeIsOneAttempt) {
  server_.SetDefault(Answer(503, "busy"));
  // Without RetryOnServerErrors the first 503 is returned as it is, body included.
  auto no_server = client_.ForwardWithRetry(ctx_, "GET", "/x", "", {.MaxElapsed = 30s});
  ASSERT_TRUE(no_server.has_value());
  EXPECT_EQ(no_server->body, "busy");
  // A zero MaxElapsed leaves no time to retry, so this is one attempt too, and the 503 keeps its
  // body, unlike the case where retries run out.
  auto no_time = client_.ForwardWithRetry(ctx_, "GET", "/x", "",
                                          {.MaxElapsed = 0s, .RetryOnServerErrors = true});
  ASSERT_TRUE(no_time.has_value());
  EXPECT_EQ(no_time->body, "busy");
  // Two calls, one request each.
  EXPECT_EQ(server_.requests().size(), 2u);
  server_.SetDefault(Answer(200, ""));
}

TEST_F(ClientTest, ForwardWithRetryRetriesTransportFailures) {
  server_.Enqueue(Hangup());
  server_.Enqueue(Hangup());
  // Two hang-ups are retried even without RetryOnServerErrors, and the 201 comes back with its
  // body.
  server_.Enqueue(Answer(201, "made"));
  auto got = client_.ForwardWithRetry(ctx_, "POST", "/x", "b", {.MaxElapsed = 30s});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->status_code, 201);
  EXPECT_EQ(got->body, "made");
  EXPECT_EQ(server_.requests().size(), 3u);

  server_.SetDefault(Hangup());
  auto broken = client_.ForwardWithRetry(ctx_, "POST", "/x", "b", {.MaxElapsed = 30s});
  // When every attempt hangs up, the 30 seconds run out and the call returns an error instead of a
  // value.
  EXPECT_FALSE(broken.has_value());
  server_.SetDefault(Answer(200, ""));
}

TEST_F(ClientTest, RedirectsAreAnswersNotFollowed) {
  ScriptedResponse moved = Answer(302, "");
  // The Location points back at the same server, so following it would have left a second recorded
  // request.
  moved.headers = {{"Location", server_.url() + "/elsewhere"}};
  server_.Enqueue(moved);
  auto got = client_.Forward(ctx_, "GET", "/x", "");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status_code, 302);
  EXPECT_EQ(server_.requests().size(), 1u);
}

// --- construction ------------------------------------------------------------------------------

// Clients built with the client certificate files looked for in the test's own directory.
class ConstructionTest : public ::testing::Test {
 protected:
  // Every other NewHTTPClient argument is a fixed value checked in the first construction test;
  // files_ gives the paths searched for a client certificate pair.
  HTTPClient Build(std::string_view endpoint, std::string_view certs_dir = "",
                   TLSVerify verify = TLSVerify::verify, std::string_view b64_cert = "",
                   std::string_view b64_key = "") const {
    return NewHTTPClient(endpoint, "tok", "acc", "org", "proj", "pipe", "build", "stage", "repo",
                         "sha", "link", verify, certs_dir, b64_cert, b64_key, "parent", files_);
  }
  testing::TempDir dir_;
  // These files exist only when a test writes them, so by default no client certificate pair is
  // found.
  ClientCertFiles files_{dir_.str() + "/mtls/client.crt", dir_.str() + "/mtls/client.key"};
};

TEST_F(ConstructionTest, FillsFieldsDropsOneSlashAndUsesTheDefaultClient) {
  CapturedOutput out;
  HTTPClient c = Build("https://qvd.example/api//");
  EXPECT_EQ(out.Stop(), "");
  EXPECT_EQ(c.Endpoint, "https://qvd.example/api/");
  EXPECT_EQ(c.Token, "tok");
  EXPECT_EQ(c.AccountID, "acc");
  EXPECT_EQ(c.StageID, "stage");
  EXPECT_EQ(c.Repo, "repo");
  EXPECT_EQ(c.Sha, "sha");
  EXPECT_EQ(c.CommitLink, "link");
  EXPECT_EQ(c.ParentUniqueID, "parent");
  EXPECT_FALSE(c.SkipVerify);
  // With no certs dir, verification on and no client certificate, Client stays null and the
  // default client is used.
  EXPECT_EQ(c.Client, nullptr);
  EXPECT_EQ(Build("https://qvd.example/").Endpoint, "https://qvd.example");
}

TEST_F(ConstructionTest, AMissingCertsDirStillGivesAClientOfItsOwn) {
  CapturedOutput out;
  const std::string missing = dir_.str() + "/nope";
  // A missing certs dir is reported in two lines, yet the client still gets a Client of its own.
  HTTPClient c = Build("https://qvd.example", missing);
  EXPECT_EQ(out.Stop(), "additional certs dir to allow: " + missing + "\n" +
                            "could not read directory " + missing + ", error: open " + missing +
                            ": no such file or directory\n");
  EXPECT_NE(c.Client, nullptr);

  CapturedOutput skip_out;
  // Skip-verify alone also gives a client of its own, without printing anything.
  EXPECT_NE(Build("https://qvd.example", "", TLSVerify::skip).Client, nullptr);
  EXPECT_EQ(skip_out.Stop(), "");
}

class TLSTest : public ConstructionTest {
 protected:
  // Creates the CA, server, client and stranger certificate material in the fixture's directory
  // before each test body runs.
  TLSTest() : pki_(testing::MakeTestPKI(dir_.path())) {}
  testing::TestPKI pki_;
};

TEST_F(TLSTest, CertsDirRootsAreTrustedAndEachFileIsReported) {
  // Three entries, read in name order: a CA certificate, a text file that is not a certificate,
  // and a subdirectory holding another copy of the CA.
  dir_.Write("certs/a-ca.pem", pki_.ca_cert_pem);
  dir_.Write("certs/b-junk.txt", "not a certificate\n");
  dir_.Write("certs/c-sub/inner.pem", pki_.ca_cert_pem);
  FakeHttpServer https(pki_.server_cert_file, pki_.server_key_file);
  const std::string certs = dir_.str() + "/certs";

  CapturedOutput out;
  HTTPClient c = Build(https.url(), certs);
  const std::string text = out.Stop();
  // Each entry is tried in turn: the CA is added, the junk file fails at the pool step, and the
  // subdirectory fails at the read and then at the pool step; the file inside it is not read.
  EXPECT_EQ(text, "additional certs dir to allow: " + certs + "\n" + "trying to add certs at: " +
                      certs + "/a-ca.pem to root certs\n" + "successfully added cert at: " + certs +
                      "/a-ca.pem to root certs\n" + "trying to add certs at: " + certs +
                      "/b-junk.txt to root certs\n" + "error adding cert (" + certs +
                      "/b-junk.txt) to pool, please check format of "
                      "the certs provided.\n" +
                      "trying to add certs at: " + certs + "/c-sub to root certs\n" +
                      "could not read certificate file (" + certs + "/c-sub), error: read " +
                      certs + "/c-sub: is a directory\n" + "error adding cert (" + certs +
                      "/c-sub) to pool, please check format of the "
                      "certs provided.\n");
  // A 40-character piece of the CA text must not appear, so certificate contents are never
  // printed.
  EXPECT_EQ(text.find(pki_.ca_cert_pem.substr(30, 40)), std::string::npos);
  // The server's certificate is now trusted through the added root.
  EXPECT_TRUE(c.Healthz(Context::Background()).has_value());

  // Without the extra root the server is not trusted; skip-verify trusts anything.
  CapturedOutput quiet;
  EXPECT_FALSE(Build(https.url()).Healthz(Context::Background()).has_value());
  EXPECT_TRUE(Build(https.url(), "", TLSVerify::skip).Healthz(Context::Background()).has_value());
}

TEST_F(TLSTest, ClientCertificateFromBase64IsPresented) {
  dir_.Write("certs/ca.pem", pki_.ca_cert_pem);
  // With the CA file as third argument the server checks client certificates; the last call shows
  // it refuses a client without a pair.
  FakeHttpServer https(pki_.server_cert_file, pki_.server_key_file, pki_.ca_cert_file);
  const std::string certs = dir_.str() + "/certs";

  CapturedOutput out;
  HTTPClient c =
      Build(https.url(), certs, TLSVerify::verify, base::EncodeStdBase64(pki_.client_cert_pem),
            base::EncodeStdBase64(pki_.client_key_pem));
  const std::string text = out.Stop();
  // The mTLS line comes last, after the certs dir has been processed.
  EXPECT_TRUE(text.ends_with("successfully added cert at: " + certs +
                             "/ca.pem to root certs\n"
                             "setting mTLS Client Certs in QVD Service Client\n"))
      << text;
  auto got = c.Healthz(Context::Background());
  EXPECT_TRUE(got.has_value()) << got.error().message();

  CapturedOutput quiet;
  // The same roots without the client pair fail the health check.
  EXPECT_FALSE(Build(https.url(), certs).Healthz(Context::Background()).has_value());
}

TEST_F(TLSTest, BadBase64PairFallsThroughToTheFiles) {
  dir_.Write("mtls/client.crt", pki_.client_cert_pem);
  dir_.Write("mtls/client.key", pki_.client_key_pem);
  dir_.Write("certs/ca.pem", pki_.ca_cert_pem);
  FakeHttpServer https(pki_.server_cert_file, pki_.server_key_file, pki_.ca_cert_file);
  const std::string certs = dir_.str() + "/certs";

  CapturedOutput out;
  // Both strings fail at their first byte, so construction reports the base64 error and goes on to
  // use the files in mtls/.
  HTTPClient c = Build(https.url(), certs, TLSVerify::verify, "dG9", "a2V5");
  const std::string text = out.Stop();
  // The base64 failure is printed before the certs dir is read.
  EXPECT_TRUE(text.starts_with(
      "failed to load mTLS certs from base64, error: failed to decode base64 certificate: "
      "illegal base64 data at input byte 0\nadditional certs dir to allow: "))
      << text;
  EXPECT_TRUE(text.ends_with("setting mTLS Client Certs in QVD Service Client\n")) << text;
  EXPECT_TRUE(c.Healthz(Context::Background()).has_value());
}

TEST_F(TLSTest, CertificatePairProblemsArePrintedWithoutTheMaterial) {
  struct Case {
    std::string cert;
    std::string key;
    std::string want;
  };
  // Each bad pair is reported by its problem only, the certificate and key text never printed, and
  // the pair is not used.
  const Case cases[] = {
      {base::EncodeStdBase64(pki_.client_cert_pem), "%%%",
       "failed to load mTLS certs from base64, error: failed to decode base64 key: illegal "
       "base64 data at input byte 0\n"},
      {base::EncodeStdBase64("junk"), base::EncodeStdBase64(pki_.client_key_pem),
       "failed to load mTLS certs from base64, error: tls: failed to find any PEM data in "
       "certificate input\n"},
      {base::EncodeStdBase64(pki_.client_key_pem), base::EncodeStdBase64(pki_.client_cert_pem),
       "failed to load mTLS certs from base64, error: tls: failed to find certificate PEM data "
       "in certificate input, but did find a private key; PEM inputs may have been switched\n"},
      {base::EncodeStdBase64(pki_.client_cert_pem), base::EncodeStdBase64(pki_.client_cert_pem),
       "failed to load mTLS certs from base64, error: tls: found a certificate rather than a "
       "key in the PEM for the private key\n"},
      {base::EncodeStdBase64(pki_.client_cert_pem), base::EncodeStdBase64(pki_.stranger_key_pem),
       "failed to load mTLS certs from base64, error: tls: private key does not match public "
       "key\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    CapturedOutput out;
    HTTPClient built = Build("https://qvd.example", "", TLSVerify::verify, c.cert, c.key);
    EXPECT_EQ(out.Stop(), c.want);
    // With no usable pair and no certs dir, no client of its own is made.
    EXPECT_EQ(built.Client, nullptr);
  }

  // The file pair is read when no base64 pair is given, and a junk certificate there has its own
  // message.
  dir_.Write("mtls/client.crt", "junk");
  dir_.Write("mtls/client.key", pki_.client_key_pem);
  CapturedOutput out;
  HTTPClient from_files = Build("https://qvd.example");
  EXPECT_EQ(out.Stop(),
            "failed to load mTLS cert/key pair, error: tls: failed to find any PEM data in "
            "certificate input\n");
  EXPECT_EQ(from_files.Client, nullptr);
}

TEST_F(TLSTest, ClientCertificateFilesAreUsedWhenBothExist) {
  dir_.Write("mtls/client.crt", pki_.client_cert_pem);
  {
    CapturedOutput out;
    EXPECT_EQ(Build("https://qvd.example").Client, nullptr);  // the key is missing
    // A lone certificate file is skipped without a message.
    EXPECT_EQ(out.Stop(), "");
  }
  dir_.Write("mtls/client.key", pki_.client_key_pem);
  CapturedOutput out;
  // Once both files exist the pair is loaded and announced.
  EXPECT_NE(Build("https://qvd.example").Client, nullptr);
  EXPECT_EQ(out.Stop(), "setting mTLS Client Certs in QVD Service Client\n");
}

}  // namespace
}  // namespace zorv::qvd_client::client
