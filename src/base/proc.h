// Starting programs: always from an argument vector (a shell only when the caller names one),
// PATH lookup that never resolves through relative PATH entries, captured or inherited streams,
// kill on context cancellation, and exit texts worded as the system's original runtime words
// them ("exit status 3", "signal: killed").
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"

namespace zorv::base::proc {

// What becomes of one output stream of the child.
enum class Stream {
  capture,  // collected into Completed::out / Completed::err
  inherit,  // the child writes to this process's stream
  discard,  // /dev/null
  pipe,     // a pipe whose read end the caller takes (TakeOutPipe / TakeErrPipe) and drains
};

struct Options {
  // argv[0] is the program: looked up in PATH when it holds no "/", else used as given.
  std::vector<std::string> argv;
  // The child's whole environment as "KEY=value" entries; unset inherits this process's.
  std::optional<std::vector<std::string>> env;
  // Entries "KEY=value" applied on top of the environment above (replacing the same key).
  std::vector<std::string> env_overrides;
  // The child's working directory; empty keeps this process's.
  std::string dir;
  Stream out = Stream::capture;
  Stream err = Stream::capture;
  // Text fed to the child's standard input, then closed. Unset: /dev/null, or this process's
  // standard input when `inherit_stdin` is set.
  std::optional<std::string> stdin_text;
  bool inherit_stdin = false;
  // The child leads a process group of its own, and every signal this object sends (the kill
  // on cancellation included) goes to the whole group, so that the children a shell or a build
  // tool starts end with it. When it also inherits a standard input that is a terminal whose
  // foreground is this process's group, the child's group is given the foreground for its run
  // (a background group that reads the terminal is stopped), and this process's group takes it
  // back once the child has ended. A child stopped from the terminal (^Z) stops this process
  // with it; both go on together when the shell continues this process.
  bool own_process_group = false;
  // The child is killed (SIGKILL) when this process dies, however it dies: a child that leads a
  // group of its own is out of reach of a kill sent to this process's group. The kernel sends
  // it when the *thread* that started the child ends, so start such a child from a thread that
  // lives until the child was reaped (Process::Start only; Spawn's programs outlive us).
  // With own_process_group the whole group goes with it: a keeper (a child of this process,
  // cloned into the group before the program runs, so that it holds the group's id) kills the
  // group when this process dies, and the handle does when it goes, so that nothing the program
  // left running in its group outlives either. What leaves the group (setsid, setpgid) is
  // beyond reach.
  bool die_with_parent = false;
  // Each block read from a captured stream, handed over by Wait in the order read on the thread
  // that runs it (the block lives for the call only); such a stream is not collected into
  // Completed. Nothing is called for another Stream.
  std::function<void(std::string_view)> on_out;
  std::function<void(std::string_view)> on_err;
  // About how long the captured standard output is expected to be: room for it is taken at
  // once (and a larger pipe asked for), so that a long output is not copied into fresh memory
  // each time it outgrows its room. Only a hint: more or less output is read all the same.
  size_t out_size_hint = 0;
  // Unset, Wait reads each captured stream to its end, however long a child of the child keeps
  // it open. Set, once the child has exited Wait reads what is there and then gives the streams
  // up at the first pause, or after this long at the most.
  std::optional<std::chrono::milliseconds> read_after_exit;
};

// How a child ended.
struct ExitStatus {
  int code = -1;    // the exit code, or -1 when a signal ended the child
  int signal = 0;   // the signal that ended the child, or 0
  std::string err;  // the captured standard error (empty when not captured)
};

struct Completed {
  ExitStatus status;
  std::string out;  // captured standard output
  std::string err;  // captured standard error

  bool Success() const { return status.code == 0; }
  // Nothing for exit code 0; otherwise the error "exit status N" or "signal: killed"
  // (kind other, with the ExitStatus as payload).
  std::optional<Error> ExitError() const;
};

// The text of an exit: "exit status 3", "signal: killed", "signal: terminated", ...
std::string ExitText(const ExitStatus& status);

// The program a name stands for. A name with "/" is returned as given; otherwise each absolute
// entry of $PATH is tried (relative and empty entries are skipped, so a PATH of "." cannot pick
// up a file of the working directory). Not found:
// `exec: "x": executable file not found in $PATH` (kind not_exist).
Result<std::string> LookPath(std::string_view name);

// A started child. The destructor kills (SIGKILL) and reaps a child that was not waited for,
// and ends the group that a keeper keeps (Options::die_with_parent).
class Process {
 public:
  // Starts the program. Errors: the LookPath error, or "fork/exec <path>: <errno text>"
  // when the program cannot be executed, "chdir <dir>: ..." for a bad working directory.
  static Result<Process> Start(const Options& options);

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }

  // Feeds stdin, collects the captured streams and waits for the end. When `ctx` ends first
  // the child is killed with SIGKILL and its end is reported as usual ("signal: killed").
  Completed Wait(const Context& ctx = Context::Background());

  // Sends a signal to the child, or to its group when it leads one (nothing once it was
  // reaped).
  void Signal(int sig);

  // The read end of a Stream::pipe stream, handed over once (later calls give -1); the caller
  // closes it. Wait neither reads nor closes a pipe that was taken.
  int TakeOutPipe() { return std::exchange(out_fd_, -1); }
  int TakeErrPipe() { return std::exchange(err_fd_, -1); }

 private:
  Process() = default;
  void Close();

  // After the child was reaped: the terminal's foreground back to this process's group.
  void ReclaimTerminal();
  // The child was stopped from the terminal: this process stops too, and once continued hands
  // the terminal back to the child's group and continues it.
  void StopWithChild();

  pid_t pid_ = -1;
  bool group_ = false;
  pid_t keeper_ = -1;          // the keeper of the child's group, or -1
  pid_t keeper_group_ = -1;    // that group
  int keeper_life_ = -1;       // the keeper waits for this descriptor's end
  bool has_terminal_ = false;  // the child's group holds the foreground of standard input
  int stdin_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string stdin_text_;
  std::function<void(std::string_view)> on_out_;
  std::function<void(std::string_view)> on_err_;
  size_t out_size_hint_ = 0;
  std::optional<std::chrono::milliseconds> read_after_exit_;
};

// Starts a program that this process neither waits for nor ends, such as the desktop's opener
// of a file: it is started through a short-lived intermediate child, so it belongs to init at
// once and never lingers as a zombie. Standard input is /dev/null; output streams are inherited
// or, for capture and discard, /dev/null. Errors as Start's: the LookPath error, or
// "fork/exec <path>: <errno text>" when the program cannot be executed.
Result<void> Spawn(const Options& options);

// Starts the program and waits for it. The result holds any exit, also non-zero; the error is
// only for a program that could not be started.
Result<Completed> Run(const Context& ctx, const Options& options);

// Runs the program and returns its standard output when it exits with 0; otherwise the exit
// error ("exit status 128"), whose ExitStatus payload holds the captured standard error.
Result<std::string> Output(const Context& ctx, const Options& options);

}  // namespace zorv::base::proc
