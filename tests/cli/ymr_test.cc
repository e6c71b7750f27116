// `zorv ymr` and `zorv ymr print-hashes` as a user meets them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/gzip.h"
#include "base/hash.h"
#include "base/proc.h"
#include "support/git_repo.h"
#include "support/step_env.h"
#include "support/testing.h"

namespace zorv {
namespace {

namespace fs = std::filesystem;
using testing::RunZorv;

// Sets a file's modification time to the whole second `t`.
void SetMtime(const std::string& path, time_t t) {
  const struct timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(Ymr, HelpDescribesTheCommand) {
  auto r = RunZorv({"ymr", "--help"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(
      "YMR is a CLI tool which helps you run tests both locally and within korvane CI.\n"
      "It provides test skipping, parallelism, code coverage collection, and test result "
      "reporting.\n\nExamples:\n  zorv ymr -p 16 -- pytest\n"))
      << r.out;
  EXPECT_NE(r.out.find("  print-hashes "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  -p, --parallelism int "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--report-paths strings "), std::string::npos) << r.out;
  auto root = RunZorv({"--help"});
  EXPECT_NE(root.out.find(" ymr             Korvane Test Executor - A CLI tool for test execution "
                          "with parallelism and skipping\n"),
            std::string::npos)
      << root.out;
}

TEST(Ymr, TheTestCommandComesAfterTheFirstDoubleDash) {
  const std::vector<std::vector<std::string>> calls = {
      {"ymr"}, {"ymr", "pytest"}, {"ymr", "-p", "2", "--"}, {"ymr", "--stdout", "--"}};
  for (const auto& call : calls) {
    auto r = RunZorv(call);
    EXPECT_EQ(r.status, 1) << call.size();
    EXPECT_TRUE(
        r.err.starts_with("Error: no command specified after '--'. Usage: zorv ymr "
                          "[flags] -- <command>\nUsage:\n"))
        << r.err;
  }
}

TEST(Ymr, ParallelismBelowOneIsRefusedBeforeAnythingRuns) {
  testing::TempDir dir;
  for (const std::string p : {"0", "-3"}) {
    auto r = RunZorv({"ymr", "-p", p, "--", "touch", "ran"}, {{"HOME", dir.str()}}, dir.str());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(
        r.err.starts_with("Error: invalid parallelism " + p + ": at least 1 process is needed\n"))
        << r.err;
    EXPECT_FALSE(fs::exists(dir.path() / "ran"));
  }
}

// A repository to run test commands in, with a private home for the store of runs.
struct LocalRun {
  testing::GitRepo repo;
  testing::TempDir home;

  LocalRun() {
    repo.Write("README.md", "# readme\n");
    repo.CommitAll();
  }
  std::map<std::string, std::string> Env() const {
    return {{"HOME", home.str()}, {"PWD", repo.root()}, {"PATH", "/usr/bin:/bin"}};
  }
  testing::ProcessResult Ymr(std::vector<std::string> args,
                             std::map<std::string, std::string> extra = {}) const {
    args.insert(args.begin(), "ymr");
    auto env = Env();
    env.insert(extra.begin(), extra.end());
    return RunZorv(args, env, repo.root());
  }
  // Starts `zorv ymr <args>` in the background, its output discarded.
  base::Result<base::proc::Process> StartYmr(const std::vector<std::string>& args) const {
    base::proc::Options o;
    o.argv = {ZORV_BINARY, "ymr"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    for (const auto& [k, v] : Env()) o.env_overrides.push_back(k + "=" + v);
    o.dir = repo.root();
    o.out = base::proc::Stream::discard;
    o.err = base::proc::Stream::discard;
    return base::proc::Process::Start(o);
  }
};

TEST(YmrLocal, ProcessesThatSucceedEndWithTheCompletionLine) {
  LocalRun run;
  auto r = run.Ymr({"-p", "2", "--stdout", "--no-report", "--disable-agents", "--", "sh", "-c",
                    "echo runner $YMR_RUNNER_ID at ${YMR_SERVER%:*}"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("runner 0 at http://localhost\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("runner 1 at http://localhost\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n\nAll 2 processes completed successfully\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Process 1 ended successfully in "), std::string::npos) << r.out;
}

// A CI step's output is a pipe: the full-screen display would fill its log with escape codes.
TEST(YmrLocal, WithoutATerminalTheProcessesWriteTheirPlainOutput) {
  LocalRun run;
  auto r = run.Ymr({"-p", "2", "--no-report", "--disable-agents", "--", "sh", "-c",
                    "echo runner $YMR_RUNNER_ID"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Standard output is not a terminal: showing the processes' plain output "
                       "(as with --stdout)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("runner 0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("runner 1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n\nAll 2 processes completed successfully\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("[Split 1]"), std::string::npos) << r.out;

  // With --stdout asked for, nothing needs saying.
  auto asked = run.Ymr({"--stdout", "--no-report", "--disable-agents", "--", "true"});
  EXPECT_EQ(asked.status, 0) << asked.err;
  EXPECT_EQ(asked.out.find("is not a terminal"), std::string::npos) << asked.out;
}

TEST(YmrLocal, FailuresArePrintedOnePerLineAndTheOthersRunToTheirEnd) {
  LocalRun run;
  auto r = run.Ymr({"-p", "3", "--stdout", "--no-report", "--disable-agents", "--", "sh", "-c",
                    "case $YMR_RUNNER_ID in 1) exit 3;; 2) kill -9 $$;; esac; sleep 0.2; "
                    "echo zero done"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("zero done\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("processes completed successfully"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("process 1 failed: exit status 3\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("process 2 failed: signal: killed\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Error:"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << r.err;
}

TEST(YmrLocal, AMissingProgramIsReportedAsTheLookupError) {
  LocalRun run;
  auto r = run.Ymr({"--stdout", "--no-report", "--disable-agents", "--", "zorv-no-such-program"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "exec: \"zorv-no-such-program\": executable file not found in $PATH\n");
}

TEST(YmrLocal, ThePerProcessFolderIsRemovedOnEveryWayOut) {
  for (const std::string script : {"exit 0", "exit 4"}) {
    LocalRun run;
    testing::TempDir data;
    auto r =
        run.Ymr({"-p", "2", "--stdout", "--no-report", "--qvd-data-dir", data.str(), "--", "sh",
                 "-c", "ls -d " + data.str() + "/parallel_pid_* >/dev/null && " + script});
    EXPECT_EQ(r.status, script == "exit 0" ? 0 : 1) << r.out << r.err;
    EXPECT_NE(r.out.find("QVD environment variables: ["), std::string::npos) << r.out;
    for (const auto& e : fs::directory_iterator(data.path())) {
      EXPECT_FALSE(e.path().filename().string().starts_with("parallel_pid_")) << e.path();
    }
  }
}

// Whether a process of that id exists and is not a zombie.
bool Alive(const std::string& pid) {
  const std::string stat = testing::ReadFile("/proc/" + pid + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(YmrLocal, TerminatingTheRunEndsEveryProcessGroup) {
  LocalRun run;
  testing::TempDir pids;
  // Each test process leaves a grandchild behind, as sh -c, mvn and gradle do.
  const std::string child = "sleep 300 & echo $! > " + pids.str() + "/$YMR_RUNNER_ID; wait";
  const std::string script = "\"$ZORV\" ymr -p 2 --stdout --no-report --disable-agents -- sh -c '" +
                             child + "' & z=$!; for i in $(seq 500); do [ -s " + pids.str() +
                             "/0 ] && [ -s " + pids.str() +
                             "/1 ] && break; sleep 0.01; done; kill -TERM $z; wait $z; echo $?";
  testing::RunOptions o;
  o.argv = {"/bin/sh", "-c", script};
  o.env = run.Env();
  o.env["ZORV"] = ZORV_BINARY;
  o.cwd = run.repo.root();
  auto r = testing::Run(o);
  EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1), "1\n") << r.out << r.err;
  EXPECT_NE(r.out.find("Received shutdown signal, terminating processes..."), std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("process 0 failed: signal: killed\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("process 1 failed: signal: killed\n"), std::string::npos) << r.err;
  for (const std::string id : {"0", "1"}) {
    const std::string pid = testing::ReadFile(pids.path() / id);
    ASSERT_FALSE(pid.empty());
    EXPECT_FALSE(Alive(pid.substr(0, pid.find('\n')))) << id;
  }
}

// SIGKILL reaches no handler, and the test processes lead groups of their own: they must still
// not outlive the run.
TEST(YmrLocal, AHardKillTakesTheTestProcessesWithIt) {
  LocalRun run;
  testing::TempDir pids;
  const std::string child = "echo $$ > " + pids.str() + "/$YMR_RUNNER_ID.tmp && mv " + pids.str() +
                            "/$YMR_RUNNER_ID.tmp " + pids.str() +
                            "/$YMR_RUNNER_ID && exec sleep 300";
  auto zorv = run.StartYmr(
      {"-p", "2", "--stdout", "--no-report", "--disable-agents", "--", "sh", "-c", child});
  ASSERT_TRUE(zorv) << zorv.error().message();
  auto ready = [&] { return fs::exists(pids.path() / "0") && fs::exists(pids.path() / "1"); };
  for (int i = 0; i < 3000 && !ready(); ++i) ::usleep(20000);
  ASSERT_TRUE(ready());
  zorv->Signal(SIGKILL);
  EXPECT_EQ(zorv->Wait().status.signal, SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  for (const std::string id : {"0", "1"}) {
    const std::string pid = testing::ReadFile(pids.path() / id);
    const std::string live = pid.substr(0, pid.find('\n'));
    while (Alive(live) && std::chrono::steady_clock::now() - killed < std::chrono::seconds(5)) {
      ::usleep(20000);
    }
    EXPECT_FALSE(Alive(live)) << id;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(2));
}

// An agent's client of the test's own: posts results of the test "planted" (or of `name`) to
// the coordinator on port $1 with the header lines that follow; "blind" closes at once, anything
// else prints the answer's status line.
const char kAgentClient[] = R"(
import socket, sys
port, mode, headers = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
body = b'{"runner_id":"0","tests":{"%s":{"status":"passed","duration_ns":1}}}' % mode.encode()
head = ''.join(h + '\r\n' for h in headers).encode()
tries = 4 if mode == 'blind' else 1
for family, host in [(socket.AF_INET, '127.0.0.1'), (socket.AF_INET6, '::1')] * tries:
    try:
        s = socket.socket(family)
        s.connect((host, port))
    except OSError:
        continue
    s.sendall(b'POST /tests/results HTTP/1.1\r\nHost: localhost:%d\r\n%s'
              b'Content-Length: %d\r\n\r\n%s' % (port, head, len(body), body))
    if mode != 'blind':
        print(mode, s.recv(4096).split(b'\r\n')[0].decode(), flush=True)
        break
    s.close()
)";

// Another user's process that posts and closes, and a page of another site in the user's
// browser, plant no results for later runs to skip on; the agent's own post is stored.
TEST(YmrLocal, OnlyTheAgentsOwnRequestsAreServed) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0 ||
      ::access("/usr/bin/python3", X_OK) != 0) {
    GTEST_SKIP() << "needs root, setpriv and python3";
  }
  LocalRun run;
  const std::string script =
      "port=${YMR_SERVER##*:}; "
      "for i in 1 2 3 4 5; do (cd / && setpriv --reuid=65534 --regid=65534 --clear-groups "
      "python3 -c \"$CLIENT\" $port blind); done; "
      "python3 -c \"$CLIENT\" $port other-site 'Origin: http://evil.example' && "
      "python3 -c \"$CLIENT\" $port sandboxed 'Origin: null' && "
      "python3 -c \"$CLIENT\" $port fetched 'Sec-Fetch-Site: cross-site' && "
      "python3 -c \"$CLIENT\" $port ours \"Origin: http://localhost:$port\" "
      "'Sec-Fetch-Site: same-origin'";
  auto r = run.Ymr({"--stdout", "--no-report", "--disable-agents", "--", "sh", "-c", script},
                   {{"CLIENT", kAgentClient}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const char* line :
       {"other-site HTTP/1.1 403 Forbidden\n", "sandboxed HTTP/1.1 403 Forbidden\n",
        "fetched HTTP/1.1 403 Forbidden\n", "ours HTTP/1.1 200 OK\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  }
  std::vector<std::string> stored;
  for (const auto& e : fs::recursive_directory_iterator(run.home.path() / ".ymr")) {
    if (e.path().filename() == "data.json") stored.push_back(testing::ReadFile(e.path()));
  }
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_NE(stored[0].find(R"("test_name":"ours")"), std::string::npos) << stored[0];
}

// Nor do the children of the test processes, which the parent-death signal does not reach.
TEST(YmrLocal, AHardKillTakesTheTestProcessesWholeGroupsWithThem) {
  LocalRun run;
  testing::TempDir pids;
  const std::string child = "echo $$ > " + pids.str() + "/$YMR_RUNNER_ID.tmp && mv " + pids.str() +
                            "/$YMR_RUNNER_ID.tmp " + pids.str() +
                            "/$YMR_RUNNER_ID; (sleep 31; echo late) >/dev/null 2>&1 & "
                            "sleep 31; echo done";
  auto zorv = run.StartYmr(
      {"-p", "3", "--stdout", "--no-report", "--disable-agents", "--", "sh", "-c", child});
  ASSERT_TRUE(zorv) << zorv.error().message();
  std::vector<int> groups;
  for (const std::string id : {"0", "1", "2"}) {
    for (int i = 0; i < 3000 && !fs::exists(pids.path() / id); ++i) ::usleep(20000);
    ASSERT_TRUE(fs::exists(pids.path() / id)) << id;
    groups.push_back(std::stoi(testing::ReadFile(pids.path() / id)));
    // The shell, its subshell and two sleeps.
    for (int i = 0; i < 3000 && testing::LiveGroupMembers(groups.back()).size() < 4; ++i) {
      ::usleep(20000);
    }
  }
  zorv->Signal(SIGKILL);
  EXPECT_EQ(zorv->Wait().status.signal, SIGKILL);
  // Well before the sleeps would end by themselves.
  for (const int group : groups) {
    EXPECT_TRUE(testing::GroupEnds(group, std::chrono::seconds(15)))
        << group << ": " << ::testing::PrintToString(testing::LiveGroupMembers(group));
  }
}

// The example runner of the README, run twice: the second run skips the batches the first one
// stored, except those holding a test that forbids skipping.
TEST(YmrLocal, TheExampleRunnerSkipsWhatTheFirstRunStored) {
  LocalRun run;
  const std::string src = std::string(ZORV_SOURCE_DIR) + "/examples/ymr/";
  run.repo.Write("runner.py", testing::ReadFile(src + "runner.py"));
  run.repo.Write("tests/test_arithmetic.py", testing::ReadFile(src + "tests/test_arithmetic.py"));
  run.repo.Write("tests/test_text.py", testing::ReadFile(src + "tests/test_text.py"));
  run.repo.CommitAll();
  const std::vector<std::string> args = {
      "-p", "3", "--stdout", "--no-report", "--disable-agents", "--", "python3", "runner.py"};
  auto first = run.Ymr(args);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("collected 7 tests\n"), std::string::npos) << first.out;
  auto count = [](const std::string& out, const std::string& what) {
    size_t n = 0;
    for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(first.out, "PASSED "), 7u) << first.out;
  EXPECT_NE(first.out.find("All 3 processes completed successfully"), std::string::npos);
  size_t sessions = 0;
  for (const auto& e : fs::directory_iterator(run.home.path() / ".ymr")) {
    if (e.is_directory()) ++sessions;
  }
  EXPECT_EQ(sessions, 4u);  // batches of 2, 2, 2 and 1

  auto second = run.Ymr(args);
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  // Only the batch with test_always_runs runs again.
  EXPECT_NE(second.out.find("PASSED test_text.py::test_always_runs"), std::string::npos)
      << second.out;
  EXPECT_LE(count(second.out, "PASSED "), 2u) << second.out;
}

// A failure stored by one run is no reason to skip its test in the next: only batches whose
// tests passed (or skipped themselves) are taken from the store.
TEST(YmrLocal, AStoredFailureRunsAgainUntilItIsFixed) {
  LocalRun run;
  testing::TempDir tests;  // outside the repository, so the hashes stay the same
  const std::string src = std::string(ZORV_SOURCE_DIR) + "/examples/ymr/";
  run.repo.Write("runner.py", testing::ReadFile(src + "runner.py"));
  run.repo.CommitAll();
  tests.Write("test_t.py",
              "import os\n"
              "def test_a():\n    pass\n"
              "def test_b():\n    pass\n"
              "def test_c():\n    assert os.environ.get('FIXED') == '1'\n");
  const std::vector<std::string> args = {
      "-p", "1", "--stdout", "--no-report", "--disable-agents", "--", "python3", "runner.py"};
  const std::map<std::string, std::string> env = {{"EXAMPLE_TESTS_DIR", tests.str()}};

  auto first = run.Ymr(args, env);
  EXPECT_EQ(first.status, 1) << first.out << first.err;
  EXPECT_NE(first.out.find("FAILED test_t.py::test_c"), std::string::npos) << first.out;

  // Unchanged code: the passing batch is reused, the failing one runs and fails again.
  auto second = run.Ymr(args, env);
  EXPECT_EQ(second.status, 1) << second.out << second.err;
  EXPECT_NE(second.out.find("FAILED test_t.py::test_c"), std::string::npos) << second.out;
  EXPECT_EQ(second.out.find("PASSED test_t.py::test_a"), std::string::npos) << second.out;
  EXPECT_EQ(second.out.find("PASSED test_t.py::test_b"), std::string::npos) << second.out;

  // Once it passes, its batch is stored as passing and reused like the others.
  auto env_fixed = env;
  env_fixed["FIXED"] = "1";
  auto fixed = run.Ymr(args, env_fixed);
  EXPECT_EQ(fixed.status, 0) << fixed.out << fixed.err;
  EXPECT_NE(fixed.out.find("PASSED test_t.py::test_c"), std::string::npos) << fixed.out;
  auto after = run.Ymr(args, env);
  EXPECT_EQ(after.status, 0) << after.out << after.err;
  EXPECT_EQ(after.out.find("test_t.py::test_c"), std::string::npos) << after.out;
}

// A ~/.ymr that others may write (or that is another user's) could hold planted sessions that
// skip tests: it is left alone, and every test runs.
TEST(YmrLocal, AStoreThatOthersMayWriteIsNotUsed) {
  struct Case {
    const char* what;
    mode_t mode;
    uid_t owner;  // -1 keeps the current one
    const char* reason;
  };
  const Case cases[] = {
      {"writable by others", 0777, static_cast<uid_t>(-1), " is writable by group or others"},
      {"writable by the group", 0770, static_cast<uid_t>(-1), " is writable by group or others"},
      {"another user's", 0700, 65534, " is not owned by the current user"},
  };
  for (const auto& c : cases) {
    LocalRun run;
    const std::string src = std::string(ZORV_SOURCE_DIR) + "/examples/ymr/";
    run.repo.Write("runner.py", testing::ReadFile(src + "runner.py"));
    run.repo.Write("tests/test_arithmetic.py", testing::ReadFile(src + "tests/test_arithmetic.py"));
    run.repo.CommitAll();
    const std::vector<std::string> args = {
        "-p", "1", "--stdout", "--no-report", "--disable-agents", "--", "python3", "runner.py"};
    auto first = run.Ymr(args);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    const fs::path store = run.home.path() / ".ymr";
    auto entries = [&] {
      size_t n = 0;
      for ([[maybe_unused]] const auto& e : fs::directory_iterator(store)) ++n;
      return n;
    };
    // The hash cache goes, so that a save would show.
    size_t caches = 0;
    for (const auto& e : fs::directory_iterator(store)) {
      if (e.path().filename().string().starts_with("hashcache-")) caches += fs::remove(e.path());
    }
    ASSERT_EQ(caches, 1u);
    const size_t stored = entries();
    ASSERT_GT(stored, 0u);

    ASSERT_EQ(::chmod(store.c_str(), c.mode), 0);
    if (c.owner != static_cast<uid_t>(-1) && ::chown(store.c_str(), c.owner, -1) != 0) {
      continue;  // only root may give a directory away
    }
    auto second = run.Ymr(args);
    EXPECT_EQ(second.status, 0) << c.what << second.out << second.err;
    EXPECT_NE(second.err.find("Not using " + store.string() +
                              " (earlier runs and the hash cache), every test runs: " +
                              store.string() + c.reason),
              std::string::npos)
        << c.what << second.err;
    // Nothing skipped, nothing stored, no cache written.
    auto passed = [](const std::string& out) {
      size_t n = 0;
      for (size_t at = out.find("PASSED "); at != std::string::npos;
           at = out.find("PASSED ", at + 1)) {
        ++n;
      }
      return n;
    };
    EXPECT_GT(passed(first.out), 0u);
    EXPECT_EQ(passed(second.out), passed(first.out)) << c.what << second.out;
    EXPECT_EQ(entries(), stored) << c.what;
  }
}

TEST(Ymr, PrintHashesPrintsEveryKeyAndSavesThePrivateCache) {
  testing::GitRepo repo;
  testing::TempDir home;
  repo.Write("README.md", "# readme\n");
  repo.Write("src/A.java", "class A { void f() {} }\n");
  repo.CommitAll();
  repo.Write("new.txt", "untracked\n");
  // Untouched for more than a second, so that the cache holds them.
  for (const char* file : {"README.md", "src/A.java", "new.txt"}) {
    SetMtime(repo.root() + "/" + file, std::time(nullptr) - 10);
  }
  const std::map<std::string, std::string> env = {{"HOME", home.str()}, {"PWD", repo.root()}};

  auto r = RunZorv({"ymr", "print-hashes"}, env, repo.root());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, repo.HashFile("README.md") + "\tREADME.md:file\n" +
                       repo.HashText("untracked\n") + "\tnew.txt:file\n" +
                       base::hash::Sha1Hex("class A { void ()  }\n") + "\tsrc/A.java:rest\n" +
                       base::hash::Sha1Hex("{}") + "\tsrc/A.java@f:method\n");

  const std::string cache = home.str() + "/.ymr/hashcache-" +
                            base::hash::Sha256Hex(repo.root()).substr(0, 16) + ".json.gz";
  ASSERT_TRUE(fs::exists(cache));
  EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(home.str() + "/.ymr").permissions() & fs::perms::all, fs::perms::owner_all);
  auto doc = base::gzip::Decompress(testing::ReadFile(cache));
  ASSERT_TRUE(doc);
  EXPECT_NE(doc->find("\"src/A.java\":{\"mtime\":"), std::string::npos) << *doc;
  for (const auto& e : fs::directory_iterator(home.str() + "/.ymr")) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  }

  // The second run takes its hashes from the cache and prints the same.
  auto again = RunZorv({"ymr", "print-hashes", "--log-level", "debug"}, env, repo.root());
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("Using cached hashes for 'src/A.java'\n"), std::string::npos)
      << again.out;
  EXPECT_NE(again.out.find(r.out), std::string::npos);
}

// A file written, hashed and written again within one second keeps its time: its cached hashes
// are not trusted until a run in a later second has hashed it, nor are those of a file whose
// time is ahead of the clock. A file untouched for more than a second is taken from the cache.
TEST(Ymr, PrintHashesTrustsTheCacheOnlyForFilesOlderThanTheRunThatHashedThem) {
  const struct {
    const char* what;
    time_t offset;  // of the file's time from the second of the first run
    bool trusted;
  } cases[] = {
      {"written in the second it was hashed", 0, false},
      {"stamped ahead of the clock", 3600, false},
      {"untouched for more than a second", -10, true},
  };
  const std::string one = "class A { void f() { one(); } }\n";
  const std::string two = "class A { void f() { two(); } }\n";
  const std::string method_one = base::hash::Sha1Hex("{ one(); }") + "\tsrc/A.java@f:method\n";
  const std::string method_two = base::hash::Sha1Hex("{ two(); }") + "\tsrc/A.java@f:method\n";
  for (const auto& c : cases) {
    testing::GitRepo repo;
    testing::TempDir home;
    const std::string file = repo.Write("src/A.java", one);
    repo.CommitAll();
    const std::map<std::string, std::string> env = {{"HOME", home.str()}, {"PWD", repo.root()}};
    const std::string cache = home.str() + "/.ymr/hashcache-" +
                              base::hash::Sha256Hex(repo.root()).substr(0, 16) + ".json.gz";
    // The first run of the file written in its second must take place in that second: it starts
    // just after a second begins, and is made again if it still began in the next one.
    time_t mtime = 0;
    for (int attempt = 0; attempt < 10 && mtime == 0; ++attempt) {
      fs::remove(cache);
      const auto now = std::chrono::system_clock::now();
      std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) +
                                    std::chrono::milliseconds(10));
      const time_t second = std::time(nullptr);
      SetMtime(file, second + c.offset);
      auto first = RunZorv({"ymr", "print-hashes"}, env, repo.root());
      ASSERT_EQ(first.status, 0) << first.err;
      ASSERT_NE(first.out.find(method_one), std::string::npos) << first.out;
      auto doc = base::gzip::Decompress(testing::ReadFile(cache));
      ASSERT_TRUE(doc);
      const std::string entry = "\"src/A.java\":{\"mtime\":" + std::to_string(second + c.offset) +
                                ",\"last_seen\":" + std::to_string(second) + ",";
      if (c.offset != 0 || doc->find(entry) != std::string::npos) mtime = second + c.offset;
    }
    ASSERT_NE(mtime, 0) << c.what << ": no run took place within the second it started in";
    // Written again at once: the time does not move.
    repo.Write("src/A.java", two);
    SetMtime(file, mtime);
    auto again = RunZorv({"ymr", "print-hashes", "--log-level", "debug"}, env, repo.root());
    ASSERT_EQ(again.status, 0) << again.err;
    const bool cached =
        again.out.find("Using cached hashes for 'src/A.java'\n") != std::string::npos;
    EXPECT_EQ(cached, c.trusted) << c.what << "\n" << again.out;
    // A trusted entry answers for the time, whatever the file now holds.
    EXPECT_NE(again.out.find(c.trusted ? method_one : method_two), std::string::npos)
        << c.what << "\n"
        << again.out;
  }
}

// Every pipeline run starts without a cache: a committed file that no strategy serves then takes
// the index's id unread, however large, and git reads only what changed in the working tree.
TEST(Ymr, PrintHashesReadsOnlyTheFilesThatChanged) {
  testing::GitRepo repo;
  testing::TempDir home, tools;
  const std::string blob(200000, '\x01');
  repo.Write("assets/big.bin", blob);
  repo.Write("assets/edited.bin", blob);
  repo.Write("README.md", "# readme\n");
  repo.CommitAll();
  repo.Write("assets/edited.bin", blob + "more");
  repo.Write("assets/new.bin", "new\n");
  // A git on PATH that records what each `git hash-object` is given, then runs the real one.
  const std::string log = tools.str() + "/hash-object.log";
  tools.Write("git",
              "#!/bin/sh\n"
              "case \" $* \" in *\" hash-object \"*)\n"
              "  echo \"$*\" >>" +
                  log +
                  "\n"
                  "  case \" $* \" in *\" --stdin-paths \"*) tee -a " +
                  log +
                  " | /usr/bin/git \"$@\"; "
                  "exit $? ;; esac ;;\n"
                  "esac\n"
                  "exec /usr/bin/git \"$@\"\n");
  fs::permissions(tools.path() / "git", fs::perms::owner_all);
  const std::map<std::string, std::string> env = {
      {"HOME", home.str()}, {"PWD", repo.root()}, {"PATH", tools.str() + ":/usr/bin:/bin"}};

  auto r = RunZorv({"ymr", "print-hashes"}, env, repo.root());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, repo.HashFile("README.md") + "\tREADME.md:file\n" + repo.HashText(blob) +
                       "\tassets/big.bin:file\n" + repo.HashText(blob + "more") +
                       "\tassets/edited.bin:file\n" + repo.HashText("new\n") +
                       "\tassets/new.bin:file\n");
  const std::string asked = testing::ReadFile(log);
  EXPECT_NE(asked.find("/assets/edited.bin"), std::string::npos) << asked;
  EXPECT_NE(asked.find("/assets/new.bin"), std::string::npos) << asked;
  EXPECT_EQ(asked.find("/assets/big.bin"), std::string::npos) << asked;
  EXPECT_EQ(asked.find("README.md"), std::string::npos) << asked;
}

TEST(Ymr, PrintHashesOutsideARepositoryFails) {
  testing::TempDir dir, home;
  auto r = RunZorv({"ymr", "print-hashes"}, {{"HOME", home.str()}}, dir.str());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      r.err.starts_with("Error: failed to generate hashes: failed to get git file list: "
                        "exit status 128\nUsage:\n"))
      << r.err;
}

TEST(Ymr, PrintHashesQuotesAKeyThatHoldsAControlByte) {
  testing::GitRepo repo;
  testing::TempDir home;
  repo.Write("a\nb.txt", "split\n");
  repo.Write("tab\there.txt", "tab\n");
  repo.Write("caf\xC3\xA9 \"q\".txt", "plain\n");
  repo.CommitAll();
  const std::map<std::string, std::string> env = {{"HOME", home.str()}, {"PWD", repo.root()}};
  auto r = RunZorv({"ymr", "print-hashes"}, env, repo.root());
  EXPECT_EQ(r.status, 0) << r.err;
  // Sorted by the keys as the program holds them; only the two with control bytes are quoted.
  EXPECT_EQ(r.out, repo.HashText("split\n") + "\t\"a\\nb.txt:file\"\n" + repo.HashText("plain\n") +
                       "\tcaf\xC3\xA9 \"q\".txt:file\n" + repo.HashText("tab\n") +
                       "\t\"tab\\there.txt:file\"\n");
  // The stored keys stay raw.
  const std::string cache = home.str() + "/.ymr/hashcache-" +
                            base::hash::Sha256Hex(repo.root()).substr(0, 16) + ".json.gz";
  auto doc = base::gzip::Decompress(testing::ReadFile(cache));
  ASSERT_TRUE(doc);
  EXPECT_NE(doc->find("\"a\\nb.txt:file\":\""), std::string::npos) << *doc;
}

TEST(Ymr, ARunWhoseHashingFailsSaysSo) {
  testing::TempDir dir, home;
  const std::map<std::string, std::string> local = {
      {"HOME", home.str()}, {"PWD", dir.str()}, {"PATH", "/usr/bin:/bin"}};
  std::map<std::string, std::string> pipeline = testing::StepIdentifiers(local);
  for (const auto& env : {local, pipeline}) {
    auto r = RunZorv(
        {"ymr", "--stdout", "--disable-agents", "--setup-agents=false", "--", "touch", "ran"}, env,
        dir.str());
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("Error: could not generate hashes: failed to get git file list: exit "
                         "status 128\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(dir.path() / "ran"));
  }
}

}  // namespace
}  // namespace zorv
