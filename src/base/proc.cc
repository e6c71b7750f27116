#include "base/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "base/env.h"
#include "base/fmt.h"

namespace zorv::base::proc {
namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  return (st.st_mode & 0111) != 0;
}

// The environment of the child: the base list with the overrides applied, keys kept in their
// first position.
std::vector<std::string> ChildEnv(const Options& o) {
  std::vector<std::string> env;
  if (o.env) {
    env = *o.env;
  } else {
    env = base::env::Environ();
  }
  for (const auto& kv : o.env_overrides) {
    const auto key = kv.substr(0, kv.find('='));
    bool replaced = false;
    for (auto& e : env) {
      if (e.compare(0, key.size() + 1, key + "=") == 0 || e == key) {
        e = kv;
        replaced = true;
        break;
      }
    }
    if (!replaced) env.push_back(kv);
  }
  return env;
}

bool Piped(Stream s) { return s == Stream::capture || s == Stream::pipe; }

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Whether standard input is a terminal whose foreground is this process's group.
bool HoldsTerminal() { return ::isatty(0) == 1 && ::tcgetpgrp(0) == ::getpgrp(); }

// Makes `group` the foreground of standard input's terminal. From a background group the
// kernel would stop the caller with SIGTTOU unless the signal is blocked; blocking it in this
// thread for the call suffices and leaves the process's dispositions alone.
void GiveTerminal(pid_t group) {
  sigset_t ttou;
  sigset_t old;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &ttou, &old);
  (void)::tcsetpgrp(0, group);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void IgnoreSigpipeOnce() {
  static const bool done = [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &sa, nullptr);
    return true;
  }();
  (void)done;
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    default:
      return nullptr;
  }
}

// What both ways of starting a program make before forking, so that the child, which may only
// make async-signal-safe calls, finds it ready: the program's path and the argument and
// environment vectors.
struct Prepared {
  std::string path;
  std::vector<std::string> env;
  std::vector<std::string> args;
  std::vector<char*> envp;
  std::vector<char*> argvp;
};

Result<Prepared> Prepare(const Options& o) {
  if (o.argv.empty()) return Fail("exec: no command", ErrorKind::invalid);
  Prepared p;
  p.path = ZORV_TRY(LookPath(o.argv[0]));
  if (!o.dir.empty()) {
    struct stat st {};
    if (::stat(o.dir.c_str(), &st) != 0) return Fail(SysError("chdir", o.dir, errno));
    if (!S_ISDIR(st.st_mode)) return Fail(SysError("chdir", o.dir, ENOTDIR));
  }
  p.env = ChildEnv(o);
  p.args = o.argv;
  // The pointers stay valid when the record moves: moving a vector keeps its elements in place.
  p.envp.reserve(p.env.size() + 1);
  for (auto& e : p.env) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);
  p.argvp.reserve(p.args.size() + 1);
  for (auto& a : p.args) p.argvp.push_back(a.data());
  p.argvp.push_back(nullptr);
  return p;
}

// Makes `from` the child's descriptor `to`, open across exec (dup2 onto itself would leave the
// close-on-exec flag set).
bool MoveFd(int from, int to) {
  if (from == to) return ::fcntl(to, F_SETFD, 0) == 0;
  return ::dup2(from, to) == to;
}

// The two ends of a pipe, closed on every way out unless taken.
struct PipeEnds {
  int read = -1;
  int write = -1;
  PipeEnds() = default;
  PipeEnds(const PipeEnds&) = delete;
  PipeEnds& operator=(const PipeEnds&) = delete;
  ~PipeEnds() {
    CloseFd(read);
    CloseFd(write);
  }
  bool Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
};

// What a forked child tells this process on its exec report pipe, which exec closes: its
// group's keeper, if it has one, before the exec, and an errno if it fails.
struct ExecReport {
  pid_t keeper = -1;
  int error = 0;
};

// The keeper of a child's group (a `life` line is given): cloned by the child as this
// process's child, in the child's group from its first moment, it waits for the end of this
// process, however it ends (the kernel closes the life line's write end then), to kill the
// whole group, itself included. Being a member, it keeps the group's id from being taken by
// another group while it lives, so that neither its kill nor this process's can reach another.
// Only async-signal-safe calls; every signal stays blocked, so neither the terminal's signals
// to the group nor this process's handlers reach it.
[[noreturn]] void KeepGroup(int report, int life) {
  // This process waits to see the report closed.
  ::close(report);
  // Otherwise it bears the name of the thread that started the child.
  (void)::prctl(PR_SET_NAME, "zorv-keeper");
  // Only the life line is kept, as standard input.
  if (::dup2(life, 0) != 0) ::_exit(1);
  if (::close_range(1, ~0U, 0) != 0) {
    rlimit files{};
    const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                           ? files.rlim_cur
                           : rlim_t{1} << 20;
    for (rlim_t fd = 1; fd < top; ++fd) ::close(static_cast<int>(fd));
  }
  char got;
  while (::read(0, &got, 1) < 0 && errno == EINTR) {
  }
  ::kill(0, SIGKILL);
  ::_exit(0);
}

// The child's side of a start by fork: everything the spawn's attributes and file actions do,
// plus the parent-death signal and, given a `life` line, the group's keeper. Only
// async-signal-safe calls; every signal is blocked on entry. A failure is written to `report`
// and ends the child.
[[noreturn]] void ExecChild(const Prepared& p, const Options& o, pid_t parent, bool hand_terminal,
                            int in_read, int out_write, int err_write, int report, int life) {
  ExecReport told;
  auto tell = [&] { [[maybe_unused]] ssize_t n = ::write(report, &told, sizeof told); };
  auto fail = [&](int e) {
    told.error = e;
    tell();
    ::_exit(127);
  };
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  // The parent may have died before the signal was asked for; then it never comes.
  if (::getppid() != parent) ::_exit(127);
  if (o.own_process_group && ::setpgid(0, 0) != 0) fail(errno);
  if (life >= 0) {
    // A sibling rather than a child, which the program would find among its own (a shell's
    // `wait` would wait for it); a member of the group from its start, before the program runs.
    const long keeper = ::syscall(SYS_clone, CLONE_PARENT, nullptr, nullptr, nullptr, nullptr);
    if (keeper == 0) KeepGroup(report, life);
    // Where none can be had (a sandbox that refuses the call), the program runs as it would
    // without.
    if (keeper > 0) {
      told.keeper = static_cast<pid_t>(keeper);
      tell();
    }
  }
  // SIGTTOU is blocked: a background group may take the terminal.
  if (hand_terminal && ::tcsetpgrp(0, ::getpid()) != 0) fail(errno);
  auto null_on = [&](int fd, int flags) {
    const int n = ::open("/dev/null", flags | O_CLOEXEC);
    if (n < 0 || !MoveFd(n, fd)) fail(errno);
    if (n != fd) ::close(n);
  };
  if (o.stdin_text) {
    if (!MoveFd(in_read, 0)) fail(errno);
  } else if (!o.inherit_stdin) {
    null_on(0, O_RDONLY);
  }
  auto route = [&](Stream s, int pipe_write, int fd) {
    if (Piped(s) && !MoveFd(pipe_write, fd)) fail(errno);
    if (s == Stream::discard) null_on(fd, O_WRONLY);
  };
  route(o.out, out_write, 1);
  route(o.err, err_write, 2);
  if (!o.dir.empty() && ::chdir(o.dir.c_str()) != 0) fail(errno);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(p.path.c_str(), p.argvp.data(), p.envp.data());
  fail(errno);
  ::_exit(127);
}

// Starts the child through the spawn: the file actions and attributes say it all.
Result<pid_t> SpawnChild(const Prepared& p, const Options& o, bool hand_terminal, int in_read,
                         int out_write, int err_write) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (hand_terminal) posix_spawn_file_actions_addtcsetpgrp_np(&fa, 0);
  if (o.stdin_text) {
    posix_spawn_file_actions_adddup2(&fa, in_read, 0);
  } else if (!o.inherit_stdin) {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  auto route = [&](Stream s, int pipe_write, int fd) {
    if (Piped(s)) posix_spawn_file_actions_adddup2(&fa, pipe_write, fd);
    if (s == Stream::discard) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_WRONLY, 0);
  };
  route(o.out, out_write, 1);
  route(o.err, err_write, 2);
  if (!o.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with every signal unblocked and at its default action, whatever this
  // process blocks (a signal-watching thread) or ignores.
  sigset_t def;
  sigfillset(&def);
  posix_spawnattr_setsigdefault(&attr, &def);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (o.own_process_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, p.path.c_str(), &fa, &attr, p.argvp.data(), p.envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(SysError("fork/exec", p.path, rc));
  return pid;
}

// A fork that runs no handler of the C library's or others'. ThreadSanitizer cannot see such a
// fork and would take the child's calls for another thread's of this process, so its builds
// fork as the sanitizer expects.
pid_t ForkBare() {
#if defined(__SANITIZE_THREAD__)
  return ::fork();
#else
  return ::_Fork();
#endif
}

// A started child's keeper (KeepGroup), owned by the Process.
struct Keeper {
  pid_t pid = -1;
  int life = -1;  // the write end of its life line
};

// Forks and execs as the spawn would, for the children that must die with this process. With
// `keeper`, the child's group gets one. The fork runs no handler of the C library's or others'
// (_Fork): the child makes only async-signal-safe calls, and a fork of a process with many
// threads and malloc arenas otherwise costs more than the start it serves.
Result<pid_t> ForkExec(const Prepared& p, const Options& o, bool hand_terminal, int in_read,
                       int out_write, int err_write, Keeper* keeper) {
  PipeEnds report;
  PipeEnds life;
  if (!report.Open() || (keeper != nullptr && !life.Open())) {
    return Fail(SysError("pipe", "", errno));
  }
  const pid_t parent = ::getpid();
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  // No handler of this process may run in the child between fork and exec.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ForkBare();
  if (pid == 0) {
    ExecChild(p, o, parent, hand_terminal, in_read, out_write, err_write, report.write,
              keeper != nullptr ? life.read : -1);
  }
  const int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  CloseFd(report.write);
  CloseFd(life.read);
  if (pid < 0) return Fail(SysError("fork/exec", p.path, fork_errno));
  // Reports until the end, which the exec brings (and the keeper's closing of its copy).
  ExecReport told;
  ExecReport got;
  ssize_t n;
  while ((n = ::read(report.read, &got, sizeof got)) != 0) {
    if (n == static_cast<ssize_t>(sizeof got)) told = got;
    if (n < 0 && errno != EINTR) break;
  }
  auto reap = [](pid_t child) {
    int st = 0;
    while (::waitpid(child, &st, 0) < 0 && errno == EINTR) {
    }
  };
  if (told.error != 0) {
    if (told.keeper > 0) {
      ::kill(told.keeper, SIGKILL);
      reap(told.keeper);
    }
    reap(pid);
    return Fail(SysError("fork/exec", p.path, told.error));
  }
  if (told.keeper > 0) {
    keeper->pid = told.keeper;
    keeper->life = std::exchange(life.write, -1);
  }
  return pid;
}

}  // namespace

std::string ExitText(const ExitStatus& status) {
  if (status.signal != 0) {
    const char* name = SignalName(status.signal);
    return name ? std::string("signal: ") + name : Sprintf("signal: signal %d", status.signal);
  }
  return Sprintf("exit status %d", status.code);
}

std::optional<Error> Completed::ExitError() const {
  if (status.code == 0 && status.signal == 0) return std::nullopt;
  return Error::WithPayload(ExitText(status), status);
}

Result<std::string> LookPath(std::string_view name) {
  const std::string file(name);
  if (file.find('/') != std::string::npos) return file;
  if (!file.empty()) {
    const std::string path = base::env::Get("PATH");
    std::string_view rest = path;
    while (true) {
      const auto colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      // Relative entries (and the empty one, which means ".") would run a file of whatever
      // directory the program happens to be in.
      if (!dir.empty() && dir.front() == '/') {
        std::string candidate(dir);
        candidate += '/';
        candidate += file;
        if (IsExecutableFile(candidate)) return candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return Fail(Error(Sprintf("exec: %s: executable file not found in $PATH", Quote(file)),
                    ErrorKind::not_exist));
}

Result<Process> Process::Start(const Options& o) {
  const Prepared prepared = ZORV_TRY(Prepare(o));

  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  };
  if ((o.stdin_text && ::pipe2(in_pipe, O_CLOEXEC) != 0) ||
      (Piped(o.out) && ::pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (Piped(o.err) && ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
    const int e = errno;
    close_all();
    return Fail(SysError("pipe", "", e));
  }

  // The child takes the terminal itself, between joining its group and exec, while the spawn
  // keeps every signal blocked: it never runs a moment in the background.
  const bool hand_terminal =
      o.own_process_group && o.inherit_stdin && !o.stdin_text && HoldsTerminal();
  // The parent-death signal has no spawn attribute: such a child is forked. It reaches the
  // child alone; a group of its own has a keeper.
  Keeper keeper;
  auto started = o.die_with_parent
                     ? ForkExec(prepared, o, hand_terminal, in_pipe[0], out_pipe[1], err_pipe[1],
                                o.own_process_group ? &keeper : nullptr)
                     : SpawnChild(prepared, o, hand_terminal, in_pipe[0], out_pipe[1], err_pipe[1]);
  if (!started) {
    close_all();
    return Fail(started.error());
  }
  const pid_t pid = *started;

  Process p;
  p.pid_ = pid;
  p.group_ = o.own_process_group;
  p.keeper_ = keeper.pid;
  p.keeper_group_ = pid;
  p.keeper_life_ = keeper.life;
  p.has_terminal_ = hand_terminal;
  CloseFd(in_pipe[0]);
  CloseFd(out_pipe[1]);
  CloseFd(err_pipe[1]);
  p.stdin_fd_ = in_pipe[1];
  p.out_fd_ = out_pipe[0];
  p.err_fd_ = err_pipe[0];
  if (o.out == Stream::capture) p.on_out_ = o.on_out;
  if (o.err == Stream::capture) p.on_err_ = o.on_err;
  // A larger pipe lets the child write on while a block is handled (the size is only a wish).
  if (p.on_out_ || (o.out == Stream::capture && o.out_size_hint >= (1 << 20))) {
    (void)::fcntl(p.out_fd_, F_SETPIPE_SZ, 1 << 20);
  }
  if (o.out == Stream::capture && !p.on_out_) p.out_size_hint_ = o.out_size_hint;
  if (p.on_err_) (void)::fcntl(p.err_fd_, F_SETPIPE_SZ, 1 << 20);
  p.read_after_exit_ = o.read_after_exit;
  if (o.stdin_text) {
    IgnoreSigpipeOnce();
    p.stdin_text_ = *o.stdin_text;
    ::fcntl(p.stdin_fd_, F_SETFL, ::fcntl(p.stdin_fd_, F_GETFL) | O_NONBLOCK);
  }
  return p;
}

Result<void> Spawn(const Options& o) {
  // Everything the children need is made before forking: after it only async-signal-safe
  // calls are allowed, as other threads may hold locks.
  Prepared prepared = ZORV_TRY(Prepare(o));
  const std::string& path = prepared.path;
  const char* dir = o.dir.empty() ? nullptr : o.dir.c_str();
  const bool keep_out = o.out == Stream::inherit;
  const bool keep_err = o.err == Stream::inherit;

  // The program's exec failure comes back as an errno on this pipe; exec closes it otherwise.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail(SysError("pipe", "", errno));
  const pid_t middle = ::fork();
  if (middle < 0) {
    const int e = errno;
    CloseFd(report[0]);
    CloseFd(report[1]);
    return Fail(SysError("fork/exec", path, e));
  }
  if (middle == 0) {
    auto fail = [&](int e) {
      [[maybe_unused]] ssize_t n = ::write(report[1], &e, sizeof e);
      ::_exit(127);
    };
    const pid_t child = ::fork();
    if (child < 0) fail(errno);
    if (child > 0) ::_exit(0);
    ::setsid();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGINT, SIGTERM}) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) fail(errno);
    ::dup2(null_fd, 0);
    if (!keep_out) ::dup2(null_fd, 1);
    if (!keep_err) ::dup2(null_fd, 2);
    if (null_fd > 2) ::close(null_fd);
    if (dir && ::chdir(dir) != 0) fail(errno);
    ::execve(path.c_str(), prepared.argvp.data(), prepared.envp.data());
    fail(errno);
  }
  CloseFd(report[1]);
  int st = 0;
  while (::waitpid(middle, &st, 0) < 0 && errno == EINTR) {
  }
  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(report[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  CloseFd(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    return Fail(SysError("fork/exec", path, child_errno));
  }
  return {};
}

Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Close();
    pid_ = std::exchange(other.pid_, -1);
    group_ = other.group_;
    keeper_ = std::exchange(other.keeper_, -1);
    keeper_group_ = other.keeper_group_;
    keeper_life_ = std::exchange(other.keeper_life_, -1);
    has_terminal_ = std::exchange(other.has_terminal_, false);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    out_fd_ = std::exchange(other.out_fd_, -1);
    err_fd_ = std::exchange(other.err_fd_, -1);
    stdin_text_ = std::move(other.stdin_text_);
    on_out_ = std::move(other.on_out_);
    on_err_ = std::move(other.on_err_);
    read_after_exit_ = other.read_after_exit_;
    out_size_hint_ = other.out_size_hint_;
  }
  return *this;
}

Process::~Process() { Close(); }

void Process::Close() {
  CloseFd(stdin_fd_);
  CloseFd(out_fd_);
  CloseFd(err_fd_);
  if (pid_ > 0) {
    Signal(SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    ReclaimTerminal();
  }
  if (keeper_ > 0) {
    // What the child left running in its group ends with the handle, as it would with this
    // process; the keeper too (which this does itself rather than wait for a keeper that a
    // signal to the group may have stopped).
    ::kill(-keeper_group_, SIGKILL);
    CloseFd(keeper_life_);
    int st = 0;
    while (::waitpid(keeper_, &st, 0) < 0 && errno == EINTR) {
    }
    keeper_ = -1;
  }
}

void Process::Signal(int sig) {
  if (pid_ > 0) ::kill(group_ ? -pid_ : pid_, sig);
}

void Process::ReclaimTerminal() {
  if (!std::exchange(has_terminal_, false)) return;
  GiveTerminal(::getpgrp());
}

void Process::StopWithChild() {
  GiveTerminal(::getpgrp());
  // As the terminal's own stop does: the shell above sees this process stopped and gives it
  // the terminal again with SIGCONT.
  ::kill(0, SIGTSTP);
  GiveTerminal(pid_);
  Signal(SIGCONT);
}

namespace {

// What became of the child at a look.
enum class Seen { running, stopped, ended };

// The child as Wait reaps it. The context's end kills it from the thread that ends the context,
// so the kill and the reap take turns under a lock: once reaped, the child's id may be another
// process's, and it is never signalled again.
class Reaper {
 public:
  // `stops`: WUNTRACED when a stop of the child is to be seen, else 0.
  Reaper(pid_t pid, bool group, int stops) : pid_(pid), group_(group), stops_(stops) {}
  ~Reaper() { CloseFd(exit_fd_); }
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  // SIGKILL to the child, or to its group when it leads one; nothing once it was reaped.
  void Kill() {
    const std::lock_guard lock(mu_);
    if (reaped_.load() || pid_ <= 0) return;
    ::kill(group_ ? -pid_ : pid_, SIGKILL);
    killed_.store(true);
  }
  bool killed() const { return killed_.load(); }
  // Reaped, or there was nothing to reap (status() is then an exit with 0).
  bool reaped() const { return pid_ <= 0 || reaped_.load(); }
  // The wait status of the reaped child.
  int status() const { return status_; }

  // Reaps the child if it has ended, without waiting.
  Seen Look() {
    const std::lock_guard lock(mu_);
    if (reaped()) return Seen::ended;
    int st = 0;
    const pid_t w = ::waitpid(pid_, &st, WNOHANG | stops_);
    if (w == pid_ && WIFSTOPPED(st)) return Seen::stopped;
    if (w == pid_ || (w < 0 && errno != EINTR)) {
      status_ = w == pid_ ? st : 0;
      reaped_.store(true);
      return Seen::ended;
    }
    return Seen::running;
  }

  // Waits until the child ends or (with stops) stops, and reaps it when it ended. The wait
  // itself leaves the child unreaped, so that a kill meanwhile still reaches only it.
  Seen Await() {
    if (reaped()) return Seen::ended;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | stops_) != 0 &&
        errno == EINTR) {
      return Seen::running;
    }
    return Look();
  }

  // A descriptor that turns readable once the child has ended (a pidfd, opened on first use),
  // so that a poll wakes for the end beside the streams; -1 where the kernel has none (before
  // Linux 5.3, or a sandbox that refuses the call).
  int ExitFd() {
    if (!exit_fd_tried_ && pid_ > 0) {
      exit_fd_tried_ = true;
      exit_fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
      if (exit_fd_ < 0) exit_fd_ = -1;
    }
    return exit_fd_;
  }

 private:
  const pid_t pid_;
  const bool group_;
  const int stops_;
  std::mutex mu_;
  std::atomic<bool> killed_{false};
  std::atomic<bool> reaped_{false};
  int status_ = 0;
  int exit_fd_ = -1;
  bool exit_fd_tried_ = false;
};

// The end of a context as a descriptor that a poll watches beside the streams: an eventfd,
// written when the context ends, after `on_end` has run on the thread that ended it.
class ContextEnd {
 public:
  ContextEnd(const Context& ctx, std::function<void()> on_end)
      : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), on_end_(std::move(on_end)) {
    // Last: on a context that has ended already it runs at once.
    stop_ = ctx.AfterFunc([this] {
      on_end_();
      if (fd_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
      }
    });
  }
  ~ContextEnd() {
    stop_();  // waits for a run in progress
    CloseFd(fd_);
  }
  ContextEnd(const ContextEnd&) = delete;
  ContextEnd& operator=(const ContextEnd&) = delete;

  // Readable once the context has ended; -1 when no eventfd could be had.
  int fd() const { return fd_; }

 private:
  int fd_;
  std::function<void()> on_end_;
  std::function<bool()> stop_;
};

// What Wait feeds and drains while the child's streams are open: the text for its standard
// input, the two captured streams with their callbacks, and, once the child has exited, the
// bound on reading what its own children may still write. It owns the descriptors.
struct Readers {
  using Hand = std::function<void(std::string_view)>;
  Readers(int in_fd, int out_fd, int err_fd, std::string_view in_text, const Hand& out_hand,
          const Hand& err_hand)
      : in(in_fd),
        out(out_fd),
        err(err_fd),
        text(in_text),
        on_out(out_hand),
        on_err(err_hand),
        // Streams handed to a callback are read in larger blocks: one of them may carry much.
        buf(on_out || on_err ? size_t{1} << 20 : size_t{64} << 10) {
    if (in >= 0 && text.empty()) CloseFd(in);
  }
  ~Readers() { CloseAll(); }
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;

  int in;
  int out;
  int err;
  std::string_view text;  // for `in`
  size_t written = 0;
  const Hand& on_out;
  const Hand& on_err;
  std::vector<char> buf;
  // A child that writes a few KB at a time would wake the reader for each write, which then
  // spends more on waking than the callback on its block. Once handed reads keep coming small,
  // a couple of milliseconds of writes gather in the pipe before each poll, until a read finds
  // the pipe half full.
  int small_reads = 0;
  std::optional<std::chrono::steady_clock::time_point> give_up_at;

  bool open() const { return in >= 0 || out >= 0 || err >= 0; }
  void CloseAll() {
    CloseFd(in);
    CloseFd(out);
    CloseFd(err);
  }

  // Standard input can take more.
  void Feed() {
    const ssize_t w = ::write(in, text.data() + written, text.size() - written);
    if (w > 0) written += static_cast<size_t>(w);
    if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == text.size()) CloseFd(in);
  }

  // A stream has something to read, or has ended.
  void Drain(bool is_out, Completed& c) {
    int& fd = is_out ? out : err;
    const auto& hand = is_out ? on_out : on_err;
    const ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got > 0) {
      const std::string_view block(buf.data(), static_cast<size_t>(got));
      if (!hand) {
        (is_out ? c.out : c.err).append(block);
        return;
      }
      if (block.size() >= buf.size() / 2) {
        small_reads = 0;
      } else if (block.size() < 64 * 1024 && small_reads < 16) {
        ++small_reads;
      }
      hand(block);
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      CloseFd(fd);
    }
  }
};

// Wait's first part: feeds standard input and reads the streams until they are closed or given
// up. `end_fd` turns readable when the context ends; `stops`: the child holds the terminal,
// and `stop_with_child` follows its stop.
void Pump(Readers& r, Reaper& child, int end_fd,
          std::optional<std::chrono::milliseconds> read_after_exit, bool stops,
          const std::function<void()>& stop_with_child, Completed& c) {
  while (r.open()) {
    if (child.killed()) {
      CloseFd(r.in);
      // A killed child's own children may keep the pipes open; once the child is gone nothing
      // more is waited for.
      if (child.Look() == Seen::ended) {
        r.CloseAll();
        break;
      }
    }
    if (read_after_exit && !child.reaped()) {
      const Seen seen = child.Look();
      if (seen == Seen::stopped) {
        stop_with_child();
      } else if (seen == Seen::ended) {
        r.give_up_at = std::chrono::steady_clock::now() + *read_after_exit;
      }
    }
    if (r.give_up_at && std::chrono::steady_clock::now() >= *r.give_up_at) {
      r.CloseAll();
      break;
    }
    if (r.small_reads >= 16) ::usleep(2000);
    pollfd fds[5];
    int n = 0;
    if (r.in >= 0) fds[n++] = {r.in, POLLOUT, 0};
    if (r.out >= 0) fds[n++] = {r.out, POLLIN, 0};
    if (r.err >= 0) fds[n++] = {r.err, POLLIN, 0};
    const int streams = n;
    const bool reaped = child.reaped();
    const bool watch_end = !reaped && !child.killed();
    if (watch_end && end_fd >= 0) fds[n++] = {end_fd, POLLIN, 0};
    // The child's exit matters once it is killed, or when reading stops soon after it.
    const bool watch_exit = !reaped && (child.killed() || read_after_exit);
    const int exit_fd = watch_exit ? child.ExitFd() : -1;
    if (exit_fd >= 0) fds[n++] = {exit_fd, POLLIN, 0};
    // With nothing to wake the poll for a change that matters, it looks again now and then: a
    // kernel without pidfds, no eventfd, or a stop of a child that holds the terminal (a stop
    // wakes no descriptor).
    const bool looks = (watch_exit && exit_fd < 0) || (watch_end && end_fd < 0) ||
                       (stops && read_after_exit && !reaped);
    const int timeout = reaped ? 0 : looks ? 50 : -1;
    const int got = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (got < 0 && errno != EINTR) {
      // Nobody would read what the child writes: it could block for ever.
      child.Kill();
      r.CloseAll();
      break;
    }
    if (got == 0 && reaped) {
      // The child has exited and its streams hold nothing more for now: what a child of it
      // writes later is not waited for.
      r.CloseAll();
      break;
    }
    if (got <= 0) continue;
    for (int i = 0; i < streams; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == r.in) {
        r.Feed();
      } else {
        r.Drain(fds[i].fd == r.out, c);
      }
    }
  }
}

}  // namespace

Completed Process::Wait(const Context& ctx) {
  Completed c;
  c.out.reserve(out_size_hint_);
  Readers readers(std::exchange(stdin_fd_, -1), std::exchange(out_fd_, -1),
                  std::exchange(err_fd_, -1), stdin_text_, on_out_, on_err_);
  Reaper child(pid_, group_, has_terminal_ ? WUNTRACED : 0);
  // Declared after the child, so that its end is no longer watched when the child goes.
  const ContextEnd end(ctx, [&child] { child.Kill(); });
  Pump(
      readers, child, end.fd(), read_after_exit_, has_terminal_, [this] { StopWithChild(); }, c);
  // Streams are closed (or were never ours); wait for the end, the context's still killing.
  while (!child.reaped()) {
    if (child.Await() == Seen::stopped && !child.killed()) StopWithChild();
  }
  pid_ = -1;
  ReclaimTerminal();
  const int st = child.status();
  if (WIFSIGNALED(st)) {
    c.status.signal = WTERMSIG(st);
  } else {
    c.status.code = WEXITSTATUS(st);
  }
  c.status.err = c.err;
  return c;
}

Result<Completed> Run(const Context& ctx, const Options& options) {
  Process p = ZORV_TRY(Process::Start(options));
  return p.Wait(ctx);
}

Result<std::string> Output(const Context& ctx, const Options& options) {
  Completed c = ZORV_TRY(Run(ctx, options));
  if (auto e = c.ExitError()) return Fail(*e);
  return std::move(c.out);
}

}  // namespace zorv::base::proc
