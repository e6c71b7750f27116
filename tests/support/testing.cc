/*
 * Helpers for tests that run the program as a child process: temporary directories kept when a
 * test fails, file reading, /proc scans for process groups and for files held by children, and
 * running binaries with captured output or on a pseudo-terminal. Run forks, feeds standard input,
 * then polls both output pipes until they close or a deadline passes. RunZorv builds on Run with
 * an environment from ZorvEnv, which RunZorvOnTerminal also uses. RunZorvOnTerminal reads the
 * terminal's master side and types scripted keys as expected text appears.
 */
#include "support/testing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/env.h"

namespace zorv::testing {

TempDir::TempDir() {
  // mkdtemp replaces the XXXXXX in place and creates the directory. The constructor throws rather
  // than hold a path that does not exist.
  std::string tmpl = (std::filesystem::temp_directory_path() / "zorv-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The directory of a failing test is kept and its path printed. Outside any test, info is null
  // and the directory is removed.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info && info->result() && info->result()->Failed()) {
    std::fprintf(stderr, "kept temporary directory %s\n", path_.c_str());
    return;
  }
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::Write(const std::string& relative,
                                     const std::string& content) const {
  auto p = path_ / relative;
  // Missing parent directories are created, so `relative` may be nested, as in "a/b/c.txt". An
  // existing file is truncated.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << content;
  return p;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<int> LiveGroupMembers(int group) {
  std::vector<int> live;
  std::error_code ec;
  // Only all-digit entries are process ids. Because of ec, an unreadable /proc gives an empty
  // list.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid pgrp ...": the command may hold blanks and parentheses.
    const std::string stat = ReadFile(entry.path() / "stat");
    // The search uses the last ')' because the command may contain one. In "42 (a) b) S 1 42 ...",
    // state is 'S', ppid is 1 and pgrp is 42.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    const char state = stat[close + 2];
    std::istringstream rest(stat.substr(close + 3));
    int ppid = 0;
    int pgrp = 0;
    if (!(rest >> ppid >> pgrp)) continue;
    // Zombie and dead entries count as ended, since they have exited but are not yet reaped.
    if (pgrp == group && state != 'Z' && state != 'X') live.push_back(std::stoi(name));
  }
  return live;
}

bool GroupEnds(int group, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // Checks every 20 ms and returns false only once `limit` has passed with members still live. A
  // zero limit still checks once.
  while (!LiveGroupMembers(group).empty()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    ::usleep(20000);
  }
  return true;
}

ProcessResult Run(const RunOptions& o) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  // The pipes are close-on-exec, so only the duplicated descriptors 0, 1 and 2 reach the executed
  // program.
  if (::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC) || ::pipe2(in_pipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : o.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // The strings are copied so that argv can hold non-const pointers into them. Both vectors must
  // live until execve.
  std::vector<std::string> args = o.argv;
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // Exits 126 when cwd cannot be entered and 127 when execve fails. execve takes argv[0] as a
    // path with no PATH search, and the environment is exactly o.env.
    if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) _exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The loop resumes after partial writes and stops on an error. Closing the write end afterwards
  // gives the child end of input, even when no text was set.
  if (o.stdin_text) {
    const std::string& s = *o.stdin_text;
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::write(in_pipe[1], s.data() + off, s.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
  ::close(in_pipe[1]);

  ProcessResult r;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  // When the deadline passes, the child is killed with SIGKILL, and the output read so far is
  // kept. The status then becomes 128 + 9 = 137.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeout_seconds);
  char buf[65536];
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP is accepted so that a closed pipe is read once more; read returns 0 and the
      // descriptor is retired. The loop ends when both are retired.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(got));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An exit with 3 gives 3, and a death by SIGKILL gives 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

namespace {

const std::string& LeakSuppressionsFile() {
  // One shared file for every test process; written through a rename so that concurrent
  // writers never leave a part of it.
  static const std::string path = [] {
    // The name is fixed, so every test process shares the file. Each writer uses its own
    // pid-suffixed name and then renames, which replaces the target in one step.
    auto p = std::filesystem::temp_directory_path() / "zorv-test-lsan.supp";
    if (!std::filesystem::exists(p)) {
      auto tmp = p;
      tmp += "." + std::to_string(::getpid());
      std::ofstream(tmp) << "leak:libcares.so\n";
      std::filesystem::rename(tmp, p);
    }
    return p.string();
  }();
  return path;
}

// The environment of a zorv under test.
std::map<std::string, std::string> ZorvEnv(std::map<std::string, std::string> env) {
  // A default PATH is added only when the caller gave none. Caller values also win over inherited
  // sanitizer settings.
  if (!env.count("PATH")) env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  // Sanitizer settings reach the child so its reports stay readable.
  for (const char* k : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (auto v = base::env::Lookup(k); v && !env.count(k)) env[k] = *v;
  }
  // c-ares inside gRPC keeps a few bytes per name it resolves; a sanitized child that opens the
  // proxy channel would otherwise end with a leak report and status 1.
  if (!env.count("LSAN_OPTIONS")) env["LSAN_OPTIONS"] = "suppressions=" + LeakSuppressionsFile();
  return env;
}

}  // namespace

// Looks only at direct children of this process, listed per thread under /proc/self/task.
// Holds::mapped matches a maps line ending in " path"; otherwise any fd link equal to `path`
// matches. Paths are compared as given, so a relative path does not match.
bool AChildHolds(const std::string& path, Holds how) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream children(task.path() / "children");
    for (std::string pid; children >> pid;) {
      const std::string proc = "/proc/" + pid;
      if (how == Holds::mapped) {
        std::ifstream maps(proc + "/maps");
        for (std::string line; std::getline(maps, line);) {
          if (line.ends_with(" " + path)) return true;
        }
        continue;
      }
      std::error_code fd_ec;
      for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", fd_ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(fd.path(), link_ec) == path) return true;
      }
    }
  }
  return false;
}

// Checks up to 20000 times, 200 µs apart, and resizes `path` to `size` as soon as a child holds
// it. This changes the file under a reader while it is in use.
bool CutOnceAChildHolds(const std::string& path, Holds how, uintmax_t size) {
  for (int i = 0; i < 20000; ++i) {
    if (AChildHolds(path, how)) {
      std::filesystem::resize_file(path, size);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

ProcessResult RunZorv(const std::vector<std::string>& args, std::map<std::string, std::string> env,
                      const std::string& cwd) {
  RunOptions o;
  o.argv.push_back(ZORV_BINARY);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  // The child's environment is only what ZorvEnv returns, not this process's.
  o.env = ZorvEnv(std::move(env));
  o.cwd = cwd;
  return Run(o);
}

ProcessResult RunZorvOnTerminal(const std::vector<std::string>& args,
                                std::map<std::string, std::string> env, const std::string& cwd,
                                const std::vector<Keys>& typing, int timeout_seconds) {
  // grantpt and unlockpt must succeed before the slave side can be opened.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    throw std::runtime_error("posix_openpt failed");
  }
  const std::string slave = ::ptsname(master);
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : ZorvEnv(std::move(env))) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings = {ZORV_BINARY};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // A session of its own whose controlling terminal is the slave: the first terminal a
    // session leader opens becomes it.
    if (::setsid() < 0) _exit(125);
    const int tty = ::open(slave.c_str(), O_RDWR);
    if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) _exit(125);
    // The slave becomes descriptors 0, 1 and 2, so standard output and error arrive mixed in
    // r.out, and r.err stays empty.
    for (int fd = 0; fd < 3; ++fd) ::dup2(tty, fd);
    if (tty > 2) ::close(tty);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }

  ProcessResult r;
  size_t next_keys = 0;
  size_t seen = 0;  // where the next entry's text is looked for
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  char buf[4096];
  bool timed_out = false;
  for (;;) {
    // Each Keys entry fires once, in order, when its `after` text appears at or past `seen`. The
    // search then resumes after that text, so a prompt printed twice needs two entries. An empty
    // `after` matches at once.
    while (next_keys < typing.size()) {
      const size_t at = r.out.find(typing[next_keys].after, seen);
      if (at == std::string::npos) break;
      seen = at + typing[next_keys].after.size();
      const std::string& keys = typing[next_keys++].keys;
      if (::write(master, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
        throw std::runtime_error("writing to the terminal failed");
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd fd = {master, POLLIN, 0};
    const int n = ::poll(&fd, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    // A poll timeout loops back to the deadline check.
    if (n <= 0) continue;
    const ssize_t got = ::read(master, buf, sizeof buf);
    // EIO once no process holds the terminal open any more.
    if (got <= 0) break;
    r.out.append(buf, static_cast<size_t>(got));
  }
  // A negative pid signals a whole group. The child called setsid, so its pid is also its group
  // id.
  if (timed_out) {
    // Whatever group holds the terminal (a stopped test command, say), and zorv's.
    const pid_t foreground = ::tcgetpgrp(master);
    if (foreground > 0) ::kill(-foreground, SIGKILL);
    ::kill(-pid, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  // -1 marks a timeout, kept apart from any exit or signal status.
  r.status = timed_out ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

}  // namespace zorv::testing
