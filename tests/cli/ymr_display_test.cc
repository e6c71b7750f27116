// The split-screen display of `zorv ymr`, on a real terminal: tmux runs a local run of three
// example runners, and the screen it holds is read back with capture-pane.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/git_repo.h"
#include "support/testing.h"

namespace zorv {
namespace {

struct Tmux {
  std::string socket = "zorv-display-" + std::to_string(::getpid());

  testing::ProcessResult Run(std::vector<std::string> args) const {
    testing::RunOptions o;
    o.argv = {"/usr/bin/tmux", "-u", "-f", "/dev/null", "-L", socket};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = {{"PATH", "/usr/bin:/bin"},
             {"LANG", "C.UTF-8"},
             {"TERM", "xterm-256color"},
             {"TMUX_TMPDIR", "/tmp"}};
    return testing::Run(o);
  }
  std::string Screen() const { return Run({"capture-pane", "-p", "-t", "run"}).out; }
  ~Tmux() { Run({"kill-server"}); }
};

// Waits up to 20 s for the screen to hold `text`; returns the last screen.
std::string WaitFor(const Tmux& tmux, const std::string& text) {
  std::string screen;
  for (int i = 0; i < 400; ++i) {
    screen = tmux.Screen();
    if (screen.find(text) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return screen;
}

TEST(YmrDisplay, ShowsEveryProcessOnTheAlternateScreen) {
  if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
  testing::GitRepo repo;
  testing::TempDir home;
  const std::string src = std::string(ZORV_SOURCE_DIR) + "/examples/ymr/";
  repo.Write("runner.py", testing::ReadFile(src + "runner.py"));
  std::string tests = "import time\n";
  for (char c = 'a'; c <= 'f'; ++c) {
    tests += std::string("\ndef test_") + c + "():\n    print('working on " + c +
             "', flush=True)\n    time.sleep(1.5)\n";
  }
  repo.Write("tests/test_slow.py", tests);
  repo.CommitAll();

  Tmux tmux;
  const std::string command = "env -i HOME=" + home.str() +
                              " PATH=/usr/bin:/bin PWD=" + repo.root() + " " + ZORV_BINARY +
                              " ymr -p 3 --no-report --disable-agents -- python3 runner.py; echo "
                              "status=$? > " +
                              home.str() + "/status";
  auto started = tmux.Run({"new-session", "-d", "-s", "run", "-x", "100", "-y", "30", "-c",
                           repo.root(), command + "; sleep 30"});
  ASSERT_EQ(started.status, 0) << started.err;

  // The collecting runner's line and the first test's line come from different processes, in
  // either order.
  WaitFor(tmux, "collected 6 tests");
  const std::string screen = WaitFor(tmux, "working on");
  EXPECT_NE(screen.find("\u25b6 [Split 1] python3 runner.py (ID: 0) - running"), std::string::npos)
      << screen;
  EXPECT_NE(screen.find("[Split 2] python3 runner.py (ID: 1) - "), std::string::npos) << screen;
  EXPECT_NE(screen.find("[Split 3] python3 runner.py (ID: 2) - "), std::string::npos) << screen;
  EXPECT_NE(screen.find("\u2502 collected 6 tests"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\u2570\u2500\u2500"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Press 'q' or Ctrl+C to quit \u2022 \u2191\u2193 or j/k to scroll"),
            std::string::npos)
      << screen;
  // Three splits of 29 / 3 lines fill the screen above the help line: 30 lines in all, none
  // of them wrapped.
  std::vector<std::string> lines;
  for (size_t start = 0, nl; (nl = screen.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(screen.substr(start, nl - start));
  }
  ASSERT_EQ(lines.size(), 30u) << screen;
  EXPECT_NE(lines[0].find("[Split 1]"), std::string::npos) << screen;
  EXPECT_NE(lines[10].find("[Split 2]"), std::string::npos) << screen;
  EXPECT_NE(lines[20].find("[Split 3]"), std::string::npos) << screen;
  EXPECT_NE(lines[29].find("Press 'q'"), std::string::npos) << screen;

  // At the end the normal screen comes back with the run's last line.
  const std::string after = WaitFor(tmux, "All 3 processes completed successfully");
  EXPECT_NE(after.find("All 3 processes completed successfully"), std::string::npos) << after;
  EXPECT_EQ(after.find("[Split 1]"), std::string::npos) << after;
  for (int i = 0; i < 100 && testing::ReadFile(home.path() / "status").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(testing::ReadFile(home.path() / "status"), "status=0\n");
}

// Keys cannot be read from a standard input that is no terminal: the run shows the plain output
// on the terminal it has.
TEST(YmrDisplay, WithoutATerminalOnStandardInputTheOutputIsPlain) {
  if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
  testing::GitRepo repo;
  testing::TempDir home;
  repo.Write("README.md", "# readme\n");
  repo.CommitAll();
  Tmux tmux;
  const std::string command = "env -i HOME=" + home.str() +
                              " PATH=/usr/bin:/bin PWD=" + repo.root() + " " + ZORV_BINARY +
                              " ymr -p 2 --no-report --disable-agents -- sh -c 'echo plain "
                              "$YMR_RUNNER_ID' </dev/null";
  auto started = tmux.Run({"new-session", "-d", "-s", "run", "-x", "120", "-y", "30", "-c",
                           repo.root(), command + "; sleep 30"});
  ASSERT_EQ(started.status, 0) << started.err;
  const std::string screen = WaitFor(tmux, "All 2 processes completed successfully");
  EXPECT_NE(screen.find("Standard input is not a terminal: showing the processes' plain output "
                        "(as with --stdout)"),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("plain 0"), std::string::npos) << screen;
  EXPECT_NE(screen.find("plain 1"), std::string::npos) << screen;
  EXPECT_NE(screen.find("All 2 processes completed successfully"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("[Split 1]"), std::string::npos) << screen;
}

}  // namespace
}  // namespace zorv
