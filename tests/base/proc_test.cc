#include "base/proc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <utility>
#include <vector>

#include "support/scoped_env.h"
#include "support/testing.h"

namespace zorv::base::proc {
namespace {

Options Argv(std::vector<std::string> argv) {
  Options o;
  o.argv = std::move(argv);
  return o;
}
Options Sh(const std::string& script) { return Argv({"/bin/sh", "-c", script}); }

ExitStatus Status(int code, int signal) {
  ExitStatus s;
  s.code = code;
  s.signal = signal;
  return s;
}

TEST(Proc, CapturesBothStreamsAndTheExitCode) {
  auto r = proc::Run(Context::Background(), Sh("printf out; printf err >&2; exit 3"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->status.code, 3);
  ASSERT_TRUE(r->ExitError().has_value());
  EXPECT_EQ(r->ExitError()->message(), "exit status 3");
  const Error exit_error = *r->ExitError();
  const auto* st = exit_error.As<ExitStatus>();
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->err, "err");
}

TEST(Proc, OutputReturnsStdoutOrTheExitError) {
  EXPECT_EQ(*Output(Context::Background(), Sh("echo hi")), std::string("hi\n"));
  auto bad = Output(Context::Background(), Sh("exit 128"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "exit status 128");
}

TEST(Proc, AnOutputSizeHintNeverChangesWhatIsRead) {
  // 3 MiB of output, a whole pipe's worth many times over, against hints that are none, far
  // too small, about right (which also asks for the larger pipe) and far too large.
  const std::string script = "head -c 3145728 /dev/zero | tr '\\0' x; printf end";
  for (const size_t hint : {size_t{0}, size_t{1}, size_t{3} << 20, size_t{64} << 20}) {
    Options o = Sh(script);
    o.out_size_hint = hint;
    auto out = Output(Context::Background(), o);
    ASSERT_TRUE(out.has_value()) << hint << ": " << out.error().message();
    EXPECT_EQ(out->size(), (size_t{3} << 20) + 3) << hint;
    EXPECT_EQ(out->find_first_not_of('x'), size_t{3} << 20) << hint;
    EXPECT_TRUE(out->ends_with("end")) << hint;
  }
}

TEST(Proc, ArgumentsAreNotInterpretedByAShell) {
  auto r = Output(Context::Background(), Argv({"printf", "%s|", "$HOME", "a b", ";ls"}));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "$HOME|a b|;ls|");
}

TEST(Proc, EnvironmentIsWholeOrInheritedWithOverrides) {
  Options o = Sh("echo \"$A-$B-${HOME:+home}\"");
  o.env = std::vector<std::string>{"A=1", "B=2"};
  o.env_overrides = {"B=3"};
  EXPECT_EQ(*Output(Context::Background(), o), "1-3-\n");

  testing::ScopedEnv env("ZORV_PROC_TEST", "inherited");
  Options inh = Sh("echo \"$ZORV_PROC_TEST $C\"");
  inh.env_overrides = {"C=x"};
  EXPECT_EQ(*Output(Context::Background(), inh), "inherited x\n");
}

TEST(Proc, WorkingDirectoryAndStdinText) {
  testing::TempDir dir;
  Options o = Sh("pwd; cat");
  o.dir = dir.str();
  o.stdin_text = std::string(200000, 'x');
  auto r = Output(Context::Background(), o);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->substr(0, r->find('\n')), std::filesystem::canonical(dir.path()).string());
  EXPECT_EQ(r->size() - r->find('\n') - 1, 200000u);

  Options bad = Sh("true");
  bad.dir = dir.str() + "/missing";
  auto e = proc::Run(Context::Background(), bad);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "chdir " + bad.dir + ": no such file or directory");
}

TEST(Proc, CancellationKillsTheChild) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  auto r = proc::Run(ctx, Sh("sleep 20"));
  ASSERT_TRUE(r.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(r->ExitError()->message(), "signal: killed");
  cancel();
}

// A pid that is alive (a zombie awaiting its parent counts as gone).
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

TEST(Proc, CancellingAGroupLeaderKillsItsWholeGroup) {
  testing::TempDir dir;
  const auto pidfile = (dir.path() / "grandchild").string();
  Options o = Sh("sleep 30 & echo $! > " + pidfile + "; wait");
  o.own_process_group = true;
  o.out = Stream::discard;
  auto p = Process::Start(o);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(::getpgid(p->pid()), p->pid());
  for (int i = 0; i < 500 && testing::ReadFile(pidfile).empty(); ++i) ::usleep(10000);
  const pid_t grandchild = std::stoi(testing::ReadFile(pidfile));
  ASSERT_TRUE(Alive(grandchild));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(p->Wait(ctx).ExitError()->message(), "signal: killed");
  for (int i = 0; i < 500 && Alive(grandchild); ++i) ::usleep(10000);
  EXPECT_FALSE(Alive(grandchild));
}

TEST(Proc, PipedStreamsAreTheCallersToDrain) {
  Options o = Sh("printf out; printf err >&2; exit 2");
  o.out = Stream::pipe;
  o.err = Stream::pipe;
  auto p = Process::Start(o);
  ASSERT_TRUE(p) << p.error().message();
  auto drain = [](int fd) {
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return text;
  };
  const int out = p->TakeOutPipe();
  const int err = p->TakeErrPipe();
  EXPECT_EQ(p->TakeOutPipe(), -1);
  EXPECT_EQ(drain(out), "out");
  EXPECT_EQ(drain(err), "err");
  const Completed c = p->Wait();
  EXPECT_EQ(c.status.code, 2);
  EXPECT_EQ(c.out, "");
}

// What the stream callbacks were handed, in order, each block tagged with its stream.
struct Handed {
  std::vector<std::pair<char, std::string>> blocks;
  std::string Of(char stream) const {
    std::string all;
    for (const auto& [s, b] : blocks) {
      if (s == stream) all += b;
    }
    return all;
  }
};

Options HandedTo(Handed& h, const std::string& script) {
  Options o = Sh(script);
  o.on_out = [&h](std::string_view b) { h.blocks.emplace_back('o', std::string(b)); };
  o.on_err = [&h](std::string_view b) { h.blocks.emplace_back('e', std::string(b)); };
  return o;
}

TEST(ProcStreams, EachStreamGoesToItsCallbackInTheOrderWritten) {
  // Each write waits until the one before was surely read, so the order is the writer's.
  Handed h;
  auto r = proc::Run(Context::Background(),
                     HandedTo(h,
                              "printf o1; sleep 0.2; printf e1 >&2; sleep 0.2; printf o2; "
                              "sleep 0.2; printf e2 >&2; exit 4"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status.code, 4);
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err, "");
  EXPECT_EQ(r->status.err, "");
  std::string order;
  for (const auto& [s, b] : h.blocks) order += std::string(1, s) + b + " ";
  EXPECT_EQ(order, "oo1 ee1 oo2 ee2 ");
}

TEST(ProcStreams, ACallbackOnOneStreamLeavesTheOtherCollected) {
  std::string out;
  Options o = Sh("printf out; printf err >&2; exit 1");
  o.on_out = [&out](std::string_view b) { out.append(b); };
  // A callback on a stream that is not captured is never called.
  Options inherited = Sh("printf x");
  inherited.out = Stream::discard;
  inherited.on_out = [](std::string_view) { ADD_FAILURE() << "called for a discarded stream"; };
  auto r = proc::Run(Context::Background(), o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(out, "out");
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->ExitError()->As<ExitStatus>()->err, "err");
  ASSERT_TRUE(proc::Run(Context::Background(), inherited));
}

TEST(ProcStreams, MuchOnBothStreamsAndStdinAtOnceNeverBlocks) {
  // Far more than a pipe holds on each stream, written alternately, while stdin is fed: a
  // reader that drained one stream at a time would leave the child blocked on the other.
  Handed h;
  Options o = HandedTo(h,
                       "cat >/dev/null & for i in 1 2 3 4 5 6 7 8; do "
                       "head -c 300000 /dev/zero | tr '\\0' o; "
                       "head -c 300000 /dev/zero | tr '\\0' e >&2; done; wait");
  o.stdin_text = std::string(3 << 20, 'i');
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(60));
  auto r = proc::Run(ctx, o);
  cancel();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status.code, 0) << ExitText(r->status);
  EXPECT_EQ(h.Of('o'), std::string(2400000, 'o'));
  EXPECT_EQ(h.Of('e'), std::string(2400000, 'e'));
}

TEST(ProcStreams, CancellationKillsAChildThatKeepsWriting) {
  Handed h;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  auto r = proc::Run(ctx, HandedTo(h, "while :; do echo out; echo err >&2; done"));
  cancel();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(ExitText(r->status), "signal: killed");
  EXPECT_NE(h.Of('o').find("out\n"), std::string::npos);
  EXPECT_NE(h.Of('e').find("err\n"), std::string::npos);
}

TEST(ProcStreams, ReadingAfterTheExitIsBoundedWhenAChildKeepsTheStreamsOpen) {
  struct Case {
    const char* name;
    const char* script;
    std::string out;
  };
  // The child of the shell holds both streams open for 30 s after the shell has exited.
  const Case cases[] = {
      {"silent holder", "echo one; echo two >&2; sleep 30 & exit 5", "one\n"},
      // One that never pauses is given up after the bound.
      {"writing holder", "echo one; yes more & exit 5", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handed h;
    Options o = HandedTo(h, c.script);
    o.own_process_group = true;  // so that the holder ends with the group below
    o.read_after_exit = std::chrono::milliseconds(500);
    auto p = Process::Start(o);
    ASSERT_TRUE(p) << p.error().message();
    const pid_t group = p->pid();
    const auto start = std::chrono::steady_clock::now();
    const Completed done = p->Wait();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_EQ(done.status.code, 5);
    EXPECT_TRUE(h.Of('o').starts_with("one\n"));
    if (!c.out.empty()) {
      EXPECT_EQ(h.Of('o'), c.out);
      EXPECT_EQ(h.Of('e'), "two\n");
    }
    ::kill(-group, SIGKILL);
  }
}

// This thread blocks SIGTERM and ignores SIGUSR1 while it lives, as a parent that a child must
// not inherit them from; both are put back however the test ends.
struct SigtermBlockedSigusr1Ignored {
  SigtermBlockedSigusr1Ignored() {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGUSR1, &ignore, &old_usr1);
  }
  ~SigtermBlockedSigusr1Ignored() {
    ::sigaction(SIGUSR1, &old_usr1, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  }
  SigtermBlockedSigusr1Ignored(const SigtermBlockedSigusr1Ignored&) = delete;
  SigtermBlockedSigusr1Ignored& operator=(const SigtermBlockedSigusr1Ignored&) = delete;
  sigset_t old_mask{};
  struct sigaction old_usr1 {};
};

TEST(Proc, TheChildStartsWithNoBlockedOrIgnoredSignals) {
  const SigtermBlockedSigusr1Ignored signals;
  auto r = Output(Context::Background(), Sh("grep -E '^Sig(Blk|Ign)' /proc/self/status"));
  ASSERT_TRUE(r) << r.error().message();
  // The C library's own real-time signals (32 and up) are its business; the standard ones
  // must all be open and at their default.
  ASSERT_EQ(r->size(), 50u) << *r;
  EXPECT_EQ(r->substr(0, 24), "SigBlk:\t0000000000000000") << *r;
  EXPECT_EQ(std::stoul(r->substr(41, 8), nullptr, 16) & 0x7fffffffu, 0u) << *r;
}

// A child that must die with this process is forked rather than spawned; it must start as the
// spawned one does.
TEST(Proc, AChildThatDiesWithItsParentStartsAsAnyOther) {
  testing::TempDir dir;
  const SigtermBlockedSigusr1Ignored signals;
  for (const bool die : {false, true}) {
    Options o =
        Sh("pwd; wc -c; grep -E '^Sig(Blk|Ign)' /proc/self/status; "
           "[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = $$ ] && echo leader; echo oops >&2; exit 7");
    o.die_with_parent = die;
    o.own_process_group = true;
    o.dir = dir.str();
    o.stdin_text = std::string(100000, 'x');
    auto r = proc::Run(Context::Background(), o);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status.code, 7) << die;
    EXPECT_EQ(r->err, "oops\n") << die;
    EXPECT_TRUE(r->out.starts_with(std::filesystem::canonical(dir.path()).string() +
                                   "\n100000\n"
                                   "SigBlk:\t0000000000000000\n"))
        << die << r->out;
    // The C library's own real-time signals (32 and up) are its business.
    const size_t ign = r->out.find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos) << r->out;
    EXPECT_EQ(std::stoul(r->out.substr(ign + 8 + 8, 8), nullptr, 16) & 0x7fffffffu, 0u) << r->out;
    EXPECT_TRUE(r->out.ends_with("leader\n")) << die << r->out;

    Options discarded = Sh("echo gone; echo gone >&2; cat");
    discarded.die_with_parent = die;
    discarded.out = Stream::discard;
    auto d = proc::Run(Context::Background(), discarded);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->out, "") << die;
    EXPECT_EQ(d->err, "gone\n") << die;
    EXPECT_EQ(d->status.code, 0) << die;  // stdin is /dev/null

    const auto plain = dir.Write("plain.txt", "not a program");
    ::chmod(plain.c_str(), 0755);
    Options bad = Argv({plain.string()});
    bad.die_with_parent = die;
    auto e = proc::Run(Context::Background(), bad);
    ASSERT_FALSE(e) << die;
    EXPECT_EQ(e.error().message(), "fork/exec " + plain.string() + ": exec format error") << die;
  }
}

TEST(Proc, AChildThatDiesWithItsParentEndsWhenTheParentIsKilled) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    Options o = Argv({"sleep", "300"});
    o.own_process_group = true;  // out of reach of a kill of the parent's group
    o.die_with_parent = true;
    auto p = Process::Start(o);
    const pid_t child = p ? p->pid() : -1;
    [[maybe_unused]] ssize_t n = ::write(report[1], &child, sizeof child);
    ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t child = -1;
  ASSERT_EQ(::read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(report[0]);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(Alive(child));
  ::kill(parent, SIGKILL);
  int st = 0;
  ::waitpid(parent, &st, 0);
  for (int i = 0; i < 200 && Alive(child); ++i) ::usleep(10000);
  EXPECT_FALSE(Alive(child));
}

// The parent-death signal reaches the child alone; what it started in its group must end too,
// however the parent ends.
TEST(Proc, AGroupThatDiesWithItsParentEndsHoweverTheParentEnds) {
  struct Case {
    const char* what;
    char how;  // what the parent is told: 'k' for nothing (it is killed), 'x' to exit at once
  };
  const Case cases[] = {{"killed", 'k'}, {"exited without its destructors", 'x'}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const auto ready = dir.path() / "ready";
    int report[2];
    int order[2];
    ASSERT_EQ(::pipe(report), 0);
    ASSERT_EQ(::pipe(order), 0);
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
      Options o = Sh("sleep 300 & sleep 300 & echo > " + ready.string() + "; wait");
      o.own_process_group = true;
      o.die_with_parent = true;
      o.out = Stream::discard;
      o.err = Stream::discard;
      auto p = Process::Start(o);
      const pid_t child = p ? p->pid() : -1;
      [[maybe_unused]] ssize_t n = ::write(report[1], &child, sizeof child);
      char how = 0;
      n = ::read(order[0], &how, 1);
      ::_exit(3);
    }
    ::close(report[1]);
    ::close(order[0]);
    pid_t group = -1;
    ASSERT_EQ(::read(report[0], &group, sizeof group), static_cast<ssize_t>(sizeof group));
    ::close(report[0]);
    ASSERT_GT(group, 0);
    for (int i = 0; i < 500 && !std::filesystem::exists(ready); ++i) ::usleep(10000);
    ASSERT_GE(testing::LiveGroupMembers(group).size(), 3u);  // the shell and its two sleeps
    if (c.how == 'k') {
      ::kill(parent, SIGKILL);
    } else {
      ASSERT_EQ(::write(order[1], &c.how, 1), 1);
    }
    ::close(order[1]);
    int st = 0;
    ::waitpid(parent, &st, 0);
    EXPECT_TRUE(testing::GroupEnds(group, std::chrono::seconds(15)))
        << ::testing::PrintToString(testing::LiveGroupMembers(group));
  }
}

// What the child leaves running in its group goes with the handle, as it would with this
// process.
TEST(Proc, WhatAChildLeftInItsGroupEndsWithTheHandle) {
  Options o = Sh("sleep 300 >/dev/null 2>&1 & echo $!");
  o.own_process_group = true;
  o.die_with_parent = true;
  pid_t group = -1;
  pid_t left = -1;
  {
    auto p = Process::Start(o);
    ASSERT_TRUE(p) << p.error().message();
    group = p->pid();
    const Completed c = p->Wait();
    EXPECT_EQ(c.status.code, 0);
    left = std::stoi(c.out);
    EXPECT_TRUE(Alive(left));
  }
  EXPECT_TRUE(testing::GroupEnds(group, std::chrono::seconds(15)))
      << ::testing::PrintToString(testing::LiveGroupMembers(group));
  EXPECT_FALSE(Alive(left));
}

TEST(Proc, LookPathSkipsRelativeEntriesAndNamesTheMissingProgram) {
  testing::TempDir dir;
  dir.Write("bin/zorvtool", "#!/bin/sh\necho found\n");
  ::chmod((dir.str() + "/bin/zorvtool").c_str(), 0755);
  testing::ScopedEnv env;
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());

  env.Set("PATH", "bin::.");
  auto rel = LookPath("zorvtool");
  env.Set("PATH", dir.str() + "/bin");
  auto abs = LookPath("zorvtool");
  auto run = Output(Context::Background(), Argv({"zorvtool"}));

  env.Restore();
  std::filesystem::current_path(old_cwd);

  ASSERT_FALSE(rel.has_value());
  EXPECT_EQ(rel.error().message(), "exec: \"zorvtool\": executable file not found in $PATH");
  EXPECT_TRUE(rel.error().Is(ErrorKind::not_exist));
  EXPECT_EQ(*abs, dir.str() + "/bin/zorvtool");
  EXPECT_EQ(*run, "found\n");

  auto missing = proc::Run(Context::Background(), Argv({"/nonexistent/tool"}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "fork/exec /nonexistent/tool: no such file or directory");
}

TEST(Proc, ExitTextsForSignals) {
  EXPECT_EQ(ExitText(Status(-1, 15)), "signal: terminated");
  EXPECT_EQ(ExitText(Status(-1, 9)), "signal: killed");
  EXPECT_EQ(ExitText(Status(0, 0)), "exit status 0");
  auto r = proc::Run(Context::Background(), Sh("kill -TERM $$"));
  EXPECT_EQ(r->ExitError()->message(), "signal: terminated");
}

// Waits up to ten seconds for a file to appear.
bool AppearsSoon(const std::filesystem::path& p) {
  for (int i = 0; i < 1000; ++i) {
    if (std::filesystem::exists(p)) return true;
    ::usleep(10000);
  }
  return false;
}

TEST(ProcSpawn, StartsWithoutWaitingAndHandsTheProgramItsArgumentsAsGiven) {
  testing::TempDir dir;
  // The child waits for a file that is made only after Spawn returned: a Spawn that waited
  // would never return.
  const std::string script = "while [ ! -f go ]; do sleep 0.01; done; printf '%s|' \"$@\" > args";
  auto r = Spawn([&] {
    Options o = Argv({"/bin/sh", "-c", script, "sh", "a b", "$(touch pwned)", "; c"});
    o.dir = dir.str();
    return o;
  }());
  ASSERT_TRUE(r) << r.error().message();
  std::ofstream(dir.path() / "go") << "";
  ASSERT_TRUE(AppearsSoon(dir.path() / "args"));
  for (int i = 0; i < 100 && testing::ReadFile(dir.path() / "args").empty(); ++i) ::usleep(10000);
  EXPECT_EQ(testing::ReadFile(dir.path() / "args"), "a b|$(touch pwned)|; c|");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));
}

TEST(ProcSpawn, AMissingOrUnrunnableProgramIsAnError) {
  testing::TempDir dir;
  auto missing = Spawn(Argv({"zorv-no-such-program-here"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "exec: \"zorv-no-such-program-here\": executable file not found in $PATH");
  const auto plain = dir.Write("plain.txt", "not a program");
  ::chmod(plain.c_str(), 0755);
  auto unrunnable = Spawn(Argv({plain.string()}));
  ASSERT_FALSE(unrunnable);
  EXPECT_EQ(unrunnable.error().message(), "fork/exec " + plain.string() + ": exec format error");
}

}  // namespace
}  // namespace zorv::base::proc
