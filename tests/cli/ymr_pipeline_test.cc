// `zorv ymr` inside a pipeline step on the direct road: the test command under the service
// coordinator against a stand-in service, the report upload, the savings record and the step's
// exit status, and the dynamic split collection.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/proc.h"
#include "base/strings.h"
#include "fakes/http_server.h"
#include "support/git_repo.h"
#include "support/step_env.h"
#include "support/testing.h"

namespace zorv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::RecordedRequest;
using testing::ScriptedResponse;

// A JUnit report with the given test cases.
std::string Junit(const std::string& cases) {
  return "<testsuites><testsuite name=\"S\">" + cases + "</testsuite></testsuites>";
}

// Two failed tests, A::t1 and B::t2 (an error counts as a failure), and one that passed.
const std::string kTwoFailures =
    Junit(R"(<testcase classname="A" name="t1"><failure message="x"/></testcase>)"
          R"(<testcase classname="B" name="t2"><error message="y"/></testcase>)"
          R"(<testcase classname="C" name="t3"/>)");

std::string QuarantinedList(const std::vector<std::pair<std::string, std::string>>& tests) {
  std::string body = R"({"tests":[)";
  for (size_t i = 0; i < tests.size(); ++i) {
    if (i > 0) body += ",";
    body += R"({"test_id":"id)" + std::to_string(i) + R"(","test_name":")" + tests[i].second +
            R"(","class_name":")" + tests[i].first + R"(","suite_name":"Other"})";
  }
  return body + "]}";
}

// A step of a pipeline in a fresh repository, with a stand-in test-selection service that
// answers every endpoint the run reaches.
class PipelineRun {
 public:
  PipelineRun() {
    repo.Write("README.md", "# readme\n");
    repo.CommitAll();
    service.SetHandler([this](const RecordedRequest& r) { return Answer(r); });
  }

  std::map<std::string, std::string> Env() const {
    return testing::StepIdentifiers(
        {{"HOME", home.str()},
         {"PWD", repo.root()},
         {"PATH", "/usr/bin:/bin"},
         {"KORVANE_INFRA", "VM"},
         {"KORVANE_QVD_SERVICE_ENDPOINT", service.url()},
         {"KORVANE_QVD_SERVICE_TOKEN", "dG9r"},  // "tok"
         {"CI_REPO_LINK", "https://git.example/org/repo"},
         {"CI_COMMIT_SHA", "abc123"},
         {"CI_COMMIT_LINK", "https://git.example/org/repo/commit/abc123"}});
  }

  // Runs `zorv ymr <args>`; agents are never set up (no downloads).
  testing::ProcessResult Ymr(std::vector<std::string> args,
                             std::map<std::string, std::string> extra = {}) const {
    args.insert(args.begin(), {"ymr", "--setup-agents=false"});
    auto env = Env();
    for (auto& [k, v] : extra) env[k] = v;
    return testing::RunZorv(args, env, repo.root());
  }

  // The requests whose path is `path`, in arrival order.
  std::vector<RecordedRequest> Requests(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : service.requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  testing::GitRepo repo;
  testing::TempDir home;
  FakeHttpServer service;
  // What the stand-in answers for the quarantined list, and the batches it hands out in turn.
  std::string quarantined = R"({"tests":[]})";
  std::vector<std::string> batches;
  std::string collected = R"({"tests_selected":3,"total_tests":7})";
  // Held before the answer to the report upload.
  std::chrono::milliseconds write_delay{0};

 private:
  ScriptedResponse Answer(const RecordedRequest& r) {
    ScriptedResponse a;
    if (r.path == "/test-management/quarantined") {
      a.body = quarantined;
    } else if (r.path == "/v3/tests/collected") {
      a.body = collected;
    } else if (r.path == "/v3/tests/new-batch") {
      const std::lock_guard lock(mu_);
      a.body = next_batch_ < batches.size() ? batches[next_batch_++] : R"({"terminate":true})";
    } else if (r.path == "/reports/write") {
      a.delay = write_delay;
    } else if (r.path == "/v2/select-and-split") {
      a.body = R"({"skipTests":[],"parallelism":2,"totalSelectedTests":1})";
    }
    return a;
  }

  std::mutex mu_;
  size_t next_batch_ = 0;
};

// A test command that writes `report` to reports/junit.xml and exits with `code`.
std::vector<std::string> Failing(const std::string& report, int code) {
  return {"sh", "-c",
          "mkdir -p reports && printf '%s' '" + report + "' > reports/junit.xml && exit " +
              std::to_string(code)};
}

std::vector<std::string> Args(std::vector<std::string> flags, const std::vector<std::string>& cmd) {
  flags.push_back("--disable-agents");
  flags.push_back("--");
  flags.insert(flags.end(), cmd.begin(), cmd.end());
  return flags;
}

TEST(YmrPipeline, TheCommandsStatusPassesThroughAfterTheUploads) {
  PipelineRun run;
  auto r = run.Ymr(Args({}, Failing(kTwoFailures, 3)));
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_EQ(r.err.find("Error:"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("(success=false)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Uploading savings to QVD service\n"), std::string::npos) << r.out;
  // The report went up before the check, which found B::t2 not quarantined.
  ASSERT_EQ(run.Requests("/reports/write").size(), 1u);
  EXPECT_NE(run.Requests("/reports/write")[0].body.find(R"("name":"t1","class_name":"A")"),
            std::string::npos);
  EXPECT_EQ(run.Requests("/savings").size(), 1u);
  EXPECT_EQ(run.Requests("/test-management/quarantined").size(), 1u);
  const size_t check =
      r.out.find("Quarantine check is enabled, checking if failed tests are quarantined...\n");
  EXPECT_GT(check, r.out.find("Uploading savings to QVD service\n")) << r.out;
  EXPECT_NE(r.out.find("Found 2 failed test(s), checking quarantine status...\n"
                       "Fetching quarantined tests via QVD service\n",
                       check),
            std::string::npos)
      << r.out;
}

TEST(YmrPipeline, ExitStatusFollowsTheQuarantinedList) {
  struct Case {
    const char* what;
    std::vector<std::string> flags;
    std::vector<std::pair<std::string, std::string>> quarantined;
    int status;
    size_t fetches;
    const char* line;  // in standard output; "" for none
  };
  const Case cases[] = {
      {"every failed test quarantined",
       {},
       {{"B", "t2"}, {"A", "t1"}},
       0,
       1,
       "All 2 failed test(s) are quarantined\n"
       "All failed tests are quarantined, overriding exit code to 0\n"},
      {"one not quarantined",
       {},
       {{"A", "t1"}, {"Z", "t9"}},
       3,
       1,
       "1 of 2 failed test(s) are quarantined\n"},
      {"an empty list", {}, {}, 3, 1, ""},
      {"the check switched off",
       {"--disable-quarantine"},
       {{"B", "t2"}, {"A", "t1"}},
       3,
       0,
       "Quarantine check is disabled (--disable-quarantine flag)\n"},
      {"no report globs", {"--report-paths="}, {{"B", "t2"}, {"A", "t1"}}, 3, 0, ""},
      {"reports not uploaded, still checked",
       {"--disable-report-collection"},
       {{"B", "t2"}, {"A", "t1"}},
       0,
       1,
       "All failed tests are quarantined, overriding exit code to 0\n"},
  };
  for (const auto& c : cases) {
    PipelineRun run;
    run.quarantined = QuarantinedList(c.quarantined);
    auto r = run.Ymr(Args(c.flags, Failing(kTwoFailures, 3)));
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out << r.err;
    EXPECT_EQ(run.Requests("/test-management/quarantined").size(), c.fetches) << c.what;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << c.what << "\n" << r.out;
    EXPECT_EQ(run.Requests("/savings").size(), 1u) << c.what;
    const bool uploads = c.flags.empty() || c.flags[0] == "--disable-quarantine";
    EXPECT_EQ(run.Requests("/reports/write").size(), uploads ? 1u : 0u) << c.what;
  }
}

// The override needs every report of this run whole: a stale report of an earlier run is
// left out, and one cut short (the test process died while writing it) keeps the failure.
// Which run a report belongs to is told by when the kernel last changed it, not by its
// modification time, which a copy, an archive or another machine's clock sets.
TEST(YmrPipeline, TheOverrideRestsOnlyOnThisRunsWholeReports) {
  const std::string quarantined = R"(<testcase classname="A" name="t1"><failure/></testcase>)";
  const std::string other = R"(<testcase classname="Z" name="t9"><failure/></testcase>)";
  struct Case {
    const char* what;
    std::string stale;  // left by an earlier run in reports/old.xml; "" for none
    std::string fresh;  // the command's report; "" for none
    std::string cut;    // a second report of the command, cut short; "" for none
    int status;
    const char* line;
    // How far the stale report's modification time is from now.
    std::chrono::seconds stale_mtime = -1h;
    // A report the command copies with `cp -p` from a file last modified an hour ago.
    std::string copied = "";
  };
  const Case cases[] = {
      {"a stale failure that is not quarantined", Junit(other), Junit(quarantined), "", 0,
       "All 1 failed test(s) are quarantined\n"},
      {"only a stale report", Junit(quarantined), "", "", 3,
       "No test cases found in reports, skipping quarantine check\n"},
      {"a cut report", "", Junit(quarantined),
       "<testsuites><testsuite name=\"S\">" + quarantined + "<testcase classname=\"Z\" na", 3,
       "Failed to parse test reports for quarantine check: could not parse file "},
      {"a stale failure with a future modification time", Junit(other), Junit(quarantined), "", 0,
       "All 1 failed test(s) are quarantined\n", 1h},
      {"a failure of this run copied with its old modification time", "", Junit(quarantined), "", 3,
       "1 of 2 failed test(s) are quarantined\n", -1h, Junit(other)},
  };
  for (const auto& c : cases) {
    PipelineRun run;
    run.quarantined = QuarantinedList({{"A", "t1"}});
    if (!c.stale.empty()) {
      const auto old = run.repo.Write("reports/old.xml", c.stale);
      fs::last_write_time(old, fs::file_time_type::clock::now() + c.stale_mtime);
    }
    std::string script = "mkdir -p reports";
    if (!c.copied.empty()) {
      const auto source = run.home.Write("built/copied.xml", c.copied);
      fs::last_write_time(source, fs::file_time_type::clock::now() - 1h);
      script += " && cp -p " + source.string() + " reports/copied.xml";
    }
    // The kernel's file clock moves in ticks of a few milliseconds: what was staged above is
    // surely older than the command's start.
    std::this_thread::sleep_for(30ms);
    if (!c.fresh.empty()) script += " && printf '%s' '" + c.fresh + "' > reports/junit.xml";
    if (!c.cut.empty()) script += " && printf '%s' '" + c.cut + "' > reports/cut.xml";
    auto r = run.Ymr(Args({"--log-level", "debug"}, {"sh", "-c", script + " && exit 3"}));
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.line), std::string::npos) << c.what << "\n" << r.out << r.err;
  }
}

TEST(YmrPipeline, AMissingProgramFailsThroughTheCommandAfterTheUploads) {
  PipelineRun run;
  run.repo.Write("reports/junit.xml", kTwoFailures);
  auto r = run.Ymr(Args({}, {"zorv-no-such-program", "x"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with(""));
  EXPECT_NE(r.err.find("Error: failed to execute command: exec: \"zorv-no-such-program\": "
                       "executable file not found in $PATH\nUsage:\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("(success=false)\n"), std::string::npos) << r.out;
  EXPECT_EQ(run.Requests("/reports/write").size(), 1u);
  EXPECT_EQ(run.Requests("/savings").size(), 1u);
  // No exit status to override: the check does not run.
  EXPECT_EQ(run.Requests("/test-management/quarantined").size(), 0u);
}

TEST(YmrPipeline, TheRepositoryLinkIsOneEscapedQueryValue) {
  PipelineRun run;
  auto r = run.Ymr(Args({}, Failing(kTwoFailures, 2)),
                   {{"CI_REPO_LINK", "https://git.example/o/r?x=1&y=2#frag"}});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  const auto asked = run.Requests("/test-management/quarantined");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].query,
            "accountId=acc&orgId=org&projectId=proj"
            "&repo=https%3A%2F%2Fgit.example%2Fo%2Fr%3Fx%3D1%26y%3D2%23frag");
}

// The example runner of the README against the stand-in service: the collected tests are judged
// from the (absent) skip file, the batches come from the service, and each batch's results go
// back with the repository's symbol hashes.
TEST(YmrPipeline, TheExampleRunnerPostsResultsWithTheHashes) {
  PipelineRun run;
  const std::string src = std::string(ZORV_SOURCE_DIR) + "/examples/ymr/";
  run.repo.Write("runner.py", testing::ReadFile(src + "runner.py"));
  run.repo.Write("tests/test_arithmetic.py", testing::ReadFile(src + "tests/test_arithmetic.py"));
  run.repo.CommitAll();
  run.batches = {R"({"test_ids":["test_arithmetic.py::test_addition",)"
                 R"("test_arithmetic.py::test_division"]})"};
  auto r = run.Ymr(Args({}, {"python3", "runner.py"}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("PASSED test_arithmetic.py::test_addition"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("test_subtraction"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(success=true)\n"), std::string::npos) << r.out;
  // Not collect-only: the collected tests stay here.
  EXPECT_TRUE(run.Requests("/v3/tests/collected").empty());
  EXPECT_EQ(run.Requests("/v3/tests/new-batch").size(), 2u);
  const auto results = run.Requests("/v3/tests/results");
  ASSERT_EQ(results.size(), 1u);
  const std::string& body = results[0].body;
  EXPECT_TRUE(body.starts_with(R"({"command_args":["python3","runner.py"],"tests":{)"
                               R"("test_arithmetic.py::test_addition":{"status":"passed",)"))
      << body;
  EXPECT_NE(body.find("\"runner.py:file\":\"" + run.repo.HashFile("runner.py") + "\""),
            std::string::npos)
      << body;
  EXPECT_EQ(results[0].Header("X-Korvane-Token").value_or(""), "tok");
  EXPECT_NE(results[0].query.find("pipelineId=pipe"), std::string::npos) << results[0].query;
  const auto savings = run.Requests("/savings");
  ASSERT_EQ(savings.size(), 1u);
  EXPECT_NE(savings[0].query.find("featureName=test_quillance&featureState=FULL_RUN&timeMs="),
            std::string::npos)
      << savings[0].query;
}

TEST(YmrPipeline, CollectOnlyForwardsTheCollectedTestsAndWritesTheEnvFile) {
  PipelineRun run;
  const std::string src = std::string(ZORV_SOURCE_DIR) + "/examples/ymr/";
  run.repo.Write("runner.py", testing::ReadFile(src + "runner.py"));
  run.repo.Write("tests/test_text.py", testing::ReadFile(src + "tests/test_text.py"));
  run.repo.CommitAll();
  auto r = run.Ymr(Args({"--collect-only"}, {"python3", "runner.py"}),
                   {{"CI_QVD_V2_ENHANCED_FF", "true"}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("runner default ran 0 tests\n"), std::string::npos) << r.out;
  const auto collected = run.Requests("/v3/tests/collected");
  ASSERT_EQ(collected.size(), 1u);
  // No hashing with the enhanced flag: the hashes are null.
  EXPECT_TRUE(collected[0].body.starts_with(R"({"command_args":["python3","runner.py"],"tests":{)"))
      << collected[0].body;
  EXPECT_TRUE(collected[0].body.ends_with(R"(},"hashes":null})")) << collected[0].body;
  EXPECT_NE(collected[0].body.find(R"("test_text.py::test_always_runs":{"prevent_skipping":true})"),
            std::string::npos)
      << collected[0].body;
  // Every batch request is answered here with the end mark.
  EXPECT_TRUE(run.Requests("/v3/tests/new-batch").empty());
  EXPECT_EQ(testing::ReadFile(run.repo.dir().path() / ".korvane_qvd_env"),
            "export KORVANE_QVD_TESTS_SELECTED=3\n");
  const auto savings = run.Requests("/savings");
  ASSERT_EQ(savings.size(), 1u);
  EXPECT_NE(savings[0].query.find("featureState=OPTIMIZED"), std::string::npos) << savings[0].query;
}

TEST(YmrPipeline, TheAgentEnvironmentReachesTheCommandAndItsFolderGoes) {
  PipelineRun run;
  testing::TempDir data;
  auto r = run.Ymr({"--qvd-data-dir", data.str(), "--", "sh", "-c",
                    "echo server=${YMR_SERVER%:*} runner=${YMR_RUNNER_ID-none} "
                    "out=$QVD_OUTPUT_PATH; ls -d " +
                        data.str() + "/parallel_pid_* >/dev/null && exit 5"});
  EXPECT_EQ(r.status, 5) << r.out << r.err;
  EXPECT_NE(r.out.find("server=http://localhost runner=none out=" + data.str()), std::string::npos)
      << r.out;
  for (const auto& e : fs::recursive_directory_iterator(data.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("parallel_pid_")) << e.path();
  }
}

// Call-graph files that the agents leave in the folder the command is given (named with a
// trailing "/"), at its top and two levels down.
const std::string kTopGraph =
    R"({"Test":{"ID":1,"Package":"com.x","Class":"CalcTest","File":"src/CalcTest.java"},)"
    R"("Source":{"ID":2,"File":"src/Calc.java"}})";
const std::string kDeepGraph =
    R"({"Test":{"ID":3,"Package":"tests","Class":"test_b.py","File":"tests/test_b.py"},)"
    R"("Source":{"ID":2,"File":"src/Calc.java"}})";

// A test command that leaves both graphs where the agents would and a report whose record of
// com.x.CalcTest names no file.
std::string LeavesTheGraphs(const std::string& fixtures) {
  return "mkdir -p \"$QVD_OUTPUT_PATH/m/n\" && cp " + fixtures +
         "/top.json \"$QVD_OUTPUT_PATH\" && "
         "cp " +
         fixtures + "/deep.json \"$QVD_OUTPUT_PATH/m/n/\" && printf '%s' '" +
         Junit(R"(<testcase classname="com.x.CalcTest" name="t1"/>)") + "' > junit.xml";
}

TEST(YmrPipeline, TheAgentsCallGraphIsUploadedAndNamesTheReportsFiles) {
  PipelineRun run;
  for (const char* f : {"src/Calc.java", "src/CalcTest.java", "tests/test_b.py"}) {
    run.repo.Write(f, std::string("// ") + f + "\n");
  }
  run.repo.CommitAll();
  testing::TempDir fixtures;
  fixtures.Write("top.json", kTopGraph + "\n");
  fixtures.Write("deep.json", kDeepGraph + "\n");
  auto r = run.Ymr({"--", "sh", "-c", LeavesTheGraphs(fixtures.str())},
                   {{"CI_QVD_V2_ENHANCED_FF", "true"}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto uploads = run.Requests("/v2/uploadcg");
  ASSERT_EQ(uploads.size(), 1u) << r.out << r.err;
  const std::string& body = uploads[0].body;
  for (const char* part : {
           R"("path":"src/CalcTest.java","indicativeChains":[{"source_paths":["src/Calc.java"]}])",
           R"("path":"tests/test_b.py","indicativeChains":[{"source_paths":["src/Calc.java"]}])",
       }) {
    EXPECT_NE(body.find(part), std::string::npos) << part << "\n" << body;
  }
  const auto reports = run.Requests("/reports/write");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(
      reports[0].body.find(R"("class_name":"com.x.CalcTest","file_name":"src/CalcTest.java")"),
      std::string::npos)
      << reports[0].body;
}

TEST(YmrPipeline, SetUpFailuresAreErrorsOfTheCommand) {
  PipelineRun run;
  auto r = run.Ymr(Args({}, {"touch", "ran"}), {{"KORVANE_QVD_SERVICE_ENDPOINT", ""}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: could not initialize QVD coordinator (KORVANE_QVD_SERVICE_ENDPOINT "
                       "is set): required environment variables not set: "
                       "[KORVANE_QVD_SERVICE_ENDPOINT]\nUsage:\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(run.repo.dir().path() / "ran"));
}

// A run of `zorv ymr` in the background, to be signalled.
class Background {
 public:
  Background(const PipelineRun& run, std::vector<std::string> args) {
    base::proc::Options o;
    o.argv = {ZORV_BINARY, "ymr", "--setup-agents=false"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (const auto& [k, v] : run.Env()) env.push_back(k + "=" + v);
    o.env = env;
    o.dir = run.repo.root();
    auto p = base::proc::Process::Start(o);
    EXPECT_TRUE(p) << p.error().message();
    if (p) process_.emplace(std::move(*p));
  }

  void Signal(int sig) { process_->Signal(sig); }
  base::proc::Completed Wait() { return process_->Wait(); }

 private:
  std::optional<base::proc::Process> process_;
};

// Waits (at most a minute) until `done` holds.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(YmrPipeline, TerminatingTheRunStillMakesTheRecord) {
  PipelineRun run;
  const std::string ready = run.repo.root() + "/ready";
  Background zorv(run, Args({}, {"sh", "-c", "touch ready; sleep 300"}));
  ASSERT_TRUE(Eventually([&] { return fs::exists(ready); }));
  zorv.Signal(SIGTERM);
  const auto ended = zorv.Wait();
  EXPECT_EQ(ended.status.code, 255) << ended.out << ended.err;
  EXPECT_NE(ended.out.find("Received shutdown signal, terminating processes...\n"),
            std::string::npos)
      << ended.out;
  EXPECT_NE(ended.out.find("(success=false)\n"), std::string::npos) << ended.out;
  EXPECT_EQ(run.Requests("/savings").size(), 1u);
}

// A kill that no handler sees must not leave the test command running in its own group.
TEST(YmrPipeline, AHardKillTakesTheTestCommandWithIt) {
  PipelineRun run;
  const std::string pidfile = run.repo.root() + "/pid";
  Background zorv(run,
                  Args({}, {"sh", "-c", "echo $$ > pid.tmp && mv pid.tmp pid && exec sleep 300"}));
  ASSERT_TRUE(Eventually([&] { return fs::exists(pidfile); }));
  const std::string pid = testing::ReadFile(pidfile);
  zorv.Signal(SIGKILL);
  EXPECT_EQ(zorv.Wait().status.signal, SIGKILL);
  const auto stat = "/proc/" + pid.substr(0, pid.find('\n')) + "/stat";
  auto alive = [&] {
    const std::string text = testing::ReadFile(stat);
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
  };
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_TRUE(Eventually([&] { return !alive(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 2s);
}

// The parent-death signal reaches only the test command itself: what it started (a server, a
// worker, here a subshell and a sleep) must end with the run too, however zorv ends.
TEST(YmrPipeline, TheTestCommandsWholeGroupEndsWithTheRun) {
  struct Case {
    const char* what;
    const char* rest;  // of the command, once its background subshell is started
    bool kill;         // zorv is killed once it all runs; else the run ends by itself
  };
  const Case cases[] = {
      {"zorv killed", "sleep 31; echo done", true},
      {"the command ended, its background still running", "echo done", false},
  };
  for (const Case& c : cases) {
    PipelineRun run;
    const std::string pidfile = run.repo.root() + "/pid";
    Background zorv(run, Args({}, {"sh", "-c",
                                   std::string("echo $$ > pid.tmp && mv pid.tmp pid; "
                                               "(sleep 31; echo late) >/dev/null 2>&1 & ") +
                                       c.rest}));
    ASSERT_TRUE(Eventually([&] { return fs::exists(pidfile); })) << c.what;
    const int group = std::stoi(testing::ReadFile(pidfile));
    if (c.kill) {
      // The shell, its subshell and two sleeps.
      ASSERT_TRUE(Eventually([&] { return testing::LiveGroupMembers(group).size() >= 4; }))
          << c.what;
      zorv.Signal(SIGKILL);
    } else {
      const auto ended = zorv.Wait();
      EXPECT_EQ(ended.status.code, 0) << c.what << "\n" << ended.out << ended.err;
      EXPECT_NE(ended.out.find("done\n"), std::string::npos) << ended.out;
    }
    // Well before the sleeps would end by themselves.
    EXPECT_TRUE(testing::GroupEnds(group, 15s))
        << c.what << ": " << ::testing::PrintToString(testing::LiveGroupMembers(group));
    if (c.kill) {
      EXPECT_EQ(zorv.Wait().status.signal, SIGKILL);
    }
  }
}

TEST(YmrPipeline, ASecondSignalEndsTheWindDownAtOnce) {
  PipelineRun run;
  testing::TempDir data;
  // Without the second signal the run would wait this long for the upload, then send the record.
  run.write_delay = 15s;
  run.repo.Write("reports/junit.xml", kTwoFailures);
  Background zorv(run, {"--qvd-data-dir", data.str(), "--", "sh", "-c", "touch ready; exit 4"});
  ASSERT_TRUE(Eventually([&] { return !run.Requests("/reports/write").empty(); }));
  zorv.Signal(SIGINT);
  zorv.Signal(SIGTERM);
  const auto start = std::chrono::steady_clock::now();
  const auto ended = zorv.Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_EQ(ended.status.code, 4) << ended.out << ended.err;
  EXPECT_TRUE(run.Requests("/savings").empty());
  for (const auto& e : fs::recursive_directory_iterator(data.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("parallel_pid_")) << e.path();
  }
}

// Run from an interactive terminal, the test command (a group of its own, so that a cancel ends
// all it started) holds the terminal's foreground: it may set the terminal and read from it,
// and is continued when stopped from the keyboard; afterwards zorv writes to the terminal again
// (with tostop set, a background writer would be refused).
TEST(YmrPipeline, TheTestCommandHoldsTheTerminalItRunsOn) {
  struct Case {
    const char* what;
    std::vector<testing::Keys> typing;
  };
  const Case cases[] = {
      {"a line typed", {{"ready> ", "hello\n"}}},
      {"stopped from the keyboard first", {{"ready> ", "\x1a"}, {"^Z", "hello\n"}}},
  };
  for (const Case& c : cases) {
    PipelineRun run;
    const auto r = testing::RunZorvOnTerminal(
        {"ymr", "--setup-agents=false", "--disable-agents", "--", "sh", "-c",
         "stty tostop && printf 'ready> ' && read line && echo \"got:$line\""},
        run.Env(), run.repo.root(), c.typing);
    EXPECT_EQ(r.status, 0) << c.what << "\n" << r.out;
    const size_t got = r.out.find("got:hello");
    ASSERT_NE(got, std::string::npos) << c.what << "\n" << r.out;
    EXPECT_NE(r.out.find("(success=true)", got), std::string::npos) << c.what << "\n" << r.out;
    EXPECT_NE(r.out.find("Uploading savings to QVD service", got), std::string::npos)
        << c.what << "\n"
        << r.out;
  }
}

TEST(YmrDynamicSplit, CollectModeAsksTheServiceAndRunsNoCommand) {
  PipelineRun run;
  run.repo.Write("tests/test_a.py", "def test_one():\n    pass\n");
  run.repo.CommitAll();
  auto r = run.Ymr(Args({}, {"touch", "ran"}), {{"KORVANE_QVD_DYNAMIC_SPLIT_MODE", "collect"},
                                                {"KORVANE_QVD_MAX_PARALLEL", "4"},
                                                {"KORVANE_QVD_TEST_GLOBS", "tests/test_*.py"}});
  EXPECT_FALSE(fs::exists(run.repo.dir().path() / "ran"));
  EXPECT_NE(r.out.find("Running dynamic split collection mode\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Dynamic split collection completed successfully\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(run.Requests("/v2/select-and-split").size(), 1u);
  EXPECT_EQ(testing::ReadFile(run.repo.dir().path() / ".korvane_qvd_env"),
            "export KORVANE_QVD_TESTS_SELECTED=1\nexport KORVANE_QVD_EFFECTIVE_PARALLELISM=2\n");
  // Neither the coordinator nor its records: the test command's part of the step is not here.
  EXPECT_TRUE(run.Requests("/savings").empty());
}

TEST(YmrDynamicSplit, AFailureEndsTheCommandWithItsCause) {
  PipelineRun run;
  run.repo.Write("tests/test_a.py", "def test_one():\n    pass\n");
  run.repo.CommitAll();
  auto r = run.Ymr(Args({}, {"touch", "ran"}), {{"KORVANE_QVD_DYNAMIC_SPLIT_MODE", "collect"},
                                                {"KORVANE_QVD_TEST_GLOBS", "tests/test_*.py"}});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(
      r.err.starts_with("Error: dynamic split collection failed: neither "
                        "KORVANE_QVD_PARALLELISM_MAX_STAGES"))
      << r.err;
  EXPECT_FALSE(fs::exists(run.repo.dir().path() / "ran"));
}

}  // namespace
}  // namespace zorv
