// `cov wait-until` against a loopback fake of the coverage service's status and tree endpoints.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "fakes/http_server.h"
#include "support/testing.h"

namespace zorv {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::RecordedRequest;
using testing::RunZorv;
using testing::ScriptedResponse;
using Clock = std::chrono::steady_clock;

using zorv::testing::Answer;

// Runs the built `cov wait-until` command against one or two FakeService instances and compares
// exit status, stdout and stderr word for word. Each FakeService is a loopback HTTP server that
// answers status and tree requests from scripts. Summary and Status build the JSON bodies those
// scripts hand out. StepEnv supplies the environment a CI step would have and points the command
// at the fake; Wait adds a 50ms interval so polling tests stay short. Scripts are set before the
// command runs, and times() and requests() are read after it exits.
constexpr const char* kStatusPath = "/coverage/api/v1/accounts/acc/executions/exec-1/status";
// The tree path ends in a slash, and the FakeService handler routes on that suffix: a request
// ending in /tree/ gets the tree script and every other request gets the status script.
constexpr const char* kTreePath = "/coverage/api/v1/accounts/acc/executions/exec-1/tree/";

// Fixed counts of 140 hits out of 200 lines, with the given coverage inserted unquoted;
// Summary(70.125) is reported by the command as 70.12%. patch defaults to the JSON literal null,
// which the command treats as no patch data.
std::string Summary(double coverage, const char* patch = "null") {
  return base::Sprintf(
      R"({"files":2,"lines":200,"hits":140,"misses":60,"partials":0,"coverage":%v,"report_count":2,"patch":%s})",
      coverage, patch);
}

// Wraps a summary in a status body for exec-1. The state is quoted by %q and the summary is
// spliced in raw, so passing "null" gives a status that carries no coverage data.
std::string Status(const char* state, const std::string& summary) {
  return base::Sprintf(
      R"({"execution_id":"exec-1","pipeline_id":null,"build_id":7,"state":%q,"report_count":2,"summary":%s})",
      state, summary);
}

// Shorthand for a 200 answer with the given body.
ScriptedResponse Ok(std::string body) { return Answer(200, std::move(body)); }

// A service that answers the status and tree requests from two scripts (the last answer of
// each repeats) and records when each request came.
class FakeService {
 public:
  FakeService() {
    // Each request is timestamped under mu_ before its script is chosen, so times() has one entry
    // per handled request, whatever the path.
    server_.SetHandler([this](const RecordedRequest& r) {
      std::lock_guard lock(mu_);
      times_.push_back(Clock::now());
      auto& script = r.path.ends_with("/tree/") ? tree_ : status_;
      // An unset script answers 500 instead of failing the test, so a command that calls an
      // endpoint the test left unscripted sees a server error.
      if (script.empty()) return Answer(500, "no script");
      ScriptedResponse a = script.front();
      // The last answer is never erased, so it repeats: with a script of processing, COMPLETE,
      // complete, a fourth poll would get complete again.
      if (script.size() > 1) script.erase(script.begin());
      return a;
    });
  }
  void Status(std::vector<ScriptedResponse> s) { status_ = std::move(s); }
  void Tree(std::vector<ScriptedResponse> s) { tree_ = std::move(s); }
  std::string url() const { return server_.url(); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // Returns a copy taken under the lock, so it can be read while the server is still answering.
  std::vector<Clock::time_point> times() const {
    std::lock_guard lock(mu_);
    return times_;
  }

 private:
  FakeHttpServer server_;
  // Mutable so that the const times() can lock it.
  mutable std::mutex mu_;
  std::vector<ScriptedResponse> status_, tree_;
  std::vector<Clock::time_point> times_;
};

// QUAZO=true is what the command accepts as a CI vendor; emptying it gives "no CI vendor found".
// The account and execution ids produce kStatusPath, and the endpoint is the fake's URL.
std::map<std::string, std::string> StepEnv(const FakeService& svc) {
  return {{"QUAZO", "true"},
          {"KORVANE_ACCOUNT_ID", "acc"},
          {"KORVANE_EXECUTION_ID", "exec-1"},
          {"KORVANE_COVERAGE_SERVICE_ENDPOINT", svc.url()},
          {"KORVANE_COVERAGE_SERVICE_TOKEN", "aw=="}};  // "k"
}

testing::ProcessResult Wait(const FakeService& svc, std::vector<std::string> flags,
                            std::map<std::string, std::string> env = {}) {
  // The 50ms interval comes first and the test's flags are appended after it.
  std::vector<std::string> args = {"cov", "wait-until", "--interval", "50ms"};
  args.insert(args.end(), flags.begin(), flags.end());
  auto e = StepEnv(svc);
  // Entries in env replace or add to the step environment, for example the legacy endpoint in the
  // fallback test.
  for (auto& [k, v] : env) e[k] = v;
  return RunZorv(args, e);
}

TEST(WaitUntil, TheGateJudgesTheCompleteSummary) {
  const std::string patch80 = R"({"lines":10,"hits":8,"misses":2,"partials":0,"coverage":80})";
  // status is the expected exit code, and out is compared after the common header. In the last
  // case the count is 3 because patch 80% meets --patch-gte 70.5 but not --patch-gt 80, and 70.12%
  // fails both --gt 90 and --gte 95.
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::string summary;
    int status;
    std::string out, err;
  } cases[] = {
      {"coverage equal to --gt fails",
       {"--gt", "70"},
       Summary(70),
       1,
       "Coverage: 70.00%\nLines: 140/200 covered\n",
       "Quality Gate FAILED:\n  - coverage 70.00% is not > 70.00%\n"
       "Error: quality gate failed: 1 threshold(s) not met\n"},
      {"coverage equal to --gte passes",
       {"--gte", "70"},
       Summary(70),
       0,
       "Coverage: 70.00%\nLines: 140/200 covered\nQuality Gate PASSED\n",
       ""},
      {"a negative threshold is accepted and never applied",
       {"--gt", "-5"},
       Summary(1),
       0,
       "Coverage: 1.00%\nLines: 140/200 covered\nQuality Gate PASSED\n",
       ""},
      {"no patch data skips the patch thresholds",
       {"--patch-gt", "90"},
       Summary(50),
       0,
       "No patch coverage data available, skipping patch threshold check\nCoverage: 50.00%\n"
       "Lines: 140/200 covered\nQuality Gate PASSED\n",
       ""},
      {"every failed threshold is listed in order",
       {"--gt", "90", "--gte", "95", "--patch-gt", "80", "--patch-gte", "70.5"},
       Summary(70.125, patch80.c_str()),
       1,
       "Coverage: 70.12%\nLines: 140/200 covered\nPatch Coverage: 80.00%\nPatch Lines: 8/10 "
       "covered\n",
       "Quality Gate FAILED:\n  - coverage 70.12% is not > 90.00%\n"
       "  - coverage 70.12% is not >= 95.00%\n  - patch coverage 80.00% is not > 80.00%\n"
       "Error: quality gate failed: 3 threshold(s) not met\n"},
  };
  // Each case gets a fresh service, so answers scripted for one case cannot leak into the next.
  for (const auto& c : cases) {
    FakeService svc;
    // The status lacks patch data, so a patch threshold reads the tree.
    svc.Status({Ok(Status("complete", c.summary))});
    // The tree body has no items and repeats the case's summary, so whichever endpoint is read,
    // the gate sees the same numbers.
    svc.Tree({Ok(R"({"items":[],"summary":)" + c.summary + "}")});
    auto r = Wait(svc, c.flags);
    EXPECT_EQ(r.status, c.status) << c.name;
    // Every case prints the default timeout of 5m0s, because no case passes --timeout.
    const std::string header = base::Sprintf(
        "Waiting for coverage reports at %s (timeout: 5m0s)...\nCoverage processing complete.\n",
        svc.url());
    EXPECT_EQ(r.out, header + c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

TEST(WaitUntil, PollsOneIntervalAfterTheStartUntilComplete) {
  FakeService svc;
  // Three scripted answers: processing, then COMPLETE, then complete, which ends the wait.
  svc.Status({Ok(Status("processing", "null")), Ok(Status("COMPLETE", Summary(10))),
              Ok(Status("complete", "null"))});
  const auto start = Clock::now();
  // Bypasses Wait to use a 300ms interval, so the timing bounds below are well above scheduling
  // noise.
  auto r = RunZorv({"cov", "wait-until", "--gt", "5", "--interval", "300ms"}, StepEnv(svc));
  ASSERT_EQ(r.status, 0) << r.err;
  const auto times = svc.times();
  // Exactly three requests: the wait stops at the first lowercase complete, and --gt needs no
  // patch data, so the tree is never read.
  ASSERT_EQ(times.size(), 3u);
  // Never at once: the first poll comes one interval after the start, then one per interval.
  // The polls keep a fixed schedule, so one answered late under load leaves less before the
  // next: the gaps are only bounded well away from zero.
  EXPECT_GE(times[0] - start, 300ms);
  EXPECT_GE(times[1] - times[0], 100ms);
  EXPECT_GE(times[2] - times[1], 100ms);
  // "COMPLETE" is not complete; the null summary of the last poll keeps the one before.
  EXPECT_NE(r.out.find("Coverage: 10.00%"), std::string::npos) << r.out;

  const RecordedRequest req = svc.requests()[0];
  EXPECT_EQ(req.method, "GET");
  // Both query parameters carry the account id.
  EXPECT_EQ(req.target, std::string(kStatusPath) + "?accountId=acc&routingId=acc");
  // Both auth headers carry the same value, derived from KORVANE_COVERAGE_SERVICE_TOKEN.
  EXPECT_EQ(req.Header("X-Api-Key"), "k");
  EXPECT_EQ(req.Header("X-Korvane-Token"), "k");
}

TEST(WaitUntil, WithoutAStatusEndpointTheTreeIsJudgedAtTheDeadline) {
  FakeService svc;
  // A 404 from the status endpoint sends the command to the tree endpoint instead of ending the
  // wait, unlike the 403 in AClientErrorEndsTheWaitAtOnce.
  svc.Status({Answer(404, "not here")});
  svc.Tree({Ok(R"({"items":[{"path":"a","type":"file"}],"summary":)" + Summary(75) + "}")});
  const auto start = Clock::now();
  // Twenty intervals: even on a loaded machine the tree is polled more than once before the
  // deadline.
  auto r = Wait(svc, {"--gte", "75", "--timeout", "1s"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The tree gives no state, so the command waits out the whole --timeout and then judges the last
  // tree summary: 75% against --gte 75 passes.
  EXPECT_GE(Clock::now() - start, 1s);
  EXPECT_NE(r.out.find("Quality Gate PASSED"), std::string::npos) << r.out;
  const auto reqs = svc.requests();
  // At least four requests, first the status call and then repeated tree polls; reqs[1] shows the
  // switch happens right after the single 404.
  ASSERT_GE(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].path, kStatusPath);
  EXPECT_EQ(reqs[1].path, kTreePath);
}

TEST(WaitUntil, AClientErrorEndsTheWaitAtOnce) {
  FakeService svc;
  svc.Status({Answer(403, "forbidden")});
  auto r = Wait(svc, {"--gt", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: status endpoint failed: HTTP 403: forbidden\n");
  // Exactly one request: a 403 is not retried, and the tree is not tried either.
  EXPECT_EQ(svc.requests().size(), 1u);
}

TEST(WaitUntil, UndecodableAnswersAreWarnedAboutAndPolledAgain) {
  FakeService svc;
  svc.Status({Ok("not json"), Ok(Status("complete", Summary(80)))});
  auto r = Wait(svc, {"--gt", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The decode failure only produces a warning on stderr; the next poll gets the complete answer
  // and the gate passes with exit status 0.
  EXPECT_EQ(r.err,
            "Failed to get coverage: status endpoint failed: failed to decode response: invalid "
            "character 'o' in literal null (expecting 'u'), retrying...\n");
}

TEST(WaitUntil, ATimeoutWithoutDataAndCompleteWithoutData) {
  {
    FakeService svc;
    svc.Status({Ok(Status("processing", "null"))});
    // A 0s timeout expires before the first poll, which would come one interval after the start,
    // so no request is ever made.
    auto r = Wait(svc, {"--gt", "1", "--timeout", "0s"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: timeout: no coverage data received within 0s\n");
    EXPECT_TRUE(svc.requests().empty());
  }
  {
    FakeService svc;
    svc.Status({Ok(Status("processing", "null"))});
    auto r = Wait(svc, {"--gt", "1", "--timeout", "250ms"});
    // A poll that runs into the deadline on a slow machine is a warning before the verdict.
    EXPECT_TRUE(r.err.ends_with("Error: timeout: no coverage data received within 250ms\n"))
        << r.err;
    // At least one poll happens within 250ms, because the interval is 50ms.
    EXPECT_GE(svc.requests().size(), 1u);
  }
  {
    FakeService svc;
    svc.Status({Ok(Status("complete", "null"))});
    auto r = Wait(svc, {"--gt", "1"});
    // A complete state with a null summary is an error, not a reason to keep waiting.
    EXPECT_EQ(r.err, "Error: state is complete but no coverage data available\n");
  }
}

TEST(WaitUntil, FlagsAndTheVendorAreCheckedBeforeAnyRequest) {
  FakeService svc;
  // The vendor case passes --account and --execution, so the empty QUAZO is the only thing that is
  // missing.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
  } cases[] = {
      {{"cov", "wait-until"},
       {},
       "Error: at least one threshold flag must be specified (--gt, --gte, --patch-gt, "
       "--patch-gte)\n"},
      {{"cov", "wait-until", "--gt", "1", "--interval", "0s"},
       {},
       "Error: invalid --interval 0s: it must be greater than 0\n"},
      {{"cov", "wait-until", "--gt", "1", "--account", "a", "--execution", "e"},
       {{"QUAZO", ""}},
       "Error: failed to get CI vendor info: no CI vendor found\n"},
      {{"cov", "wait-until", "--gt", "1"},
       {{"KORVANE_EXECUTION_ID", ""}},
       "Error: failed to get execution ID\n"},
  };
  // Each case starts from the step environment and overrides only the entries it names.
  for (const auto& c : cases) {
    auto env = StepEnv(svc);
    for (auto& [k, v] : c.env) env[k] = v;
    auto r = RunZorv(c.args, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // Checked once for all the cases: none of the failures reached the shared service.
  EXPECT_TRUE(svc.requests().empty());
}

TEST(WaitUntil, AFailureThatIsNoGateFailureIsRetriedOnTheLegacySide) {
  FakeService primary, legacy;
  primary.Status({Answer(403, "forbidden")});
  legacy.Status({Ok(Status("complete", Summary(60)))});
  // Setting the QVD endpoint turns on the fallback. After the primary's 403, the same wait runs
  // against legacy and passes, because 60% is greater than 50.
  const std::map<std::string, std::string> dual = {{"KORVANE_QVD_SERVICE_ENDPOINT", legacy.url()},
                                                   {"KORVANE_QVD_SERVICE_TOKEN", "bGVn"}};
  auto r = Wait(primary, {"--gt", "50"}, dual);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "Primary wait-until failed (status endpoint failed: HTTP 403: forbidden), falling back "
            "to legacy endpoint\n");
  ASSERT_EQ(legacy.requests().size(), 1u);
  // The legacy request carries credentials derived from KORVANE_QVD_SERVICE_TOKEN, not from the
  // primary token.
  EXPECT_EQ(legacy.requests()[0].Header("X-Api-Key"), "leg");

  // A failed gate is the verdict: the legacy side is not asked.
  FakeService gate_primary, gate_legacy;
  gate_primary.Status({Ok(Status("complete", Summary(10)))});
  gate_legacy.Status({Ok(Status("complete", Summary(99)))});
  // Only the legacy endpoint is set here. Because the primary gate fails at 10%, legacy is never
  // contacted, even though it would pass at 99%.
  auto g =
      Wait(gate_primary, {"--gt", "50"}, {{"KORVANE_QVD_SERVICE_ENDPOINT", gate_legacy.url()}});
  EXPECT_EQ(g.status, 1);
  EXPECT_TRUE(gate_legacy.requests().empty());
}

}  // namespace
}  // namespace zorv
