/*
 * Turns signals into a context cancellation. Start installs a handler for each requested signal
 * that writes the signal's number as one byte into a pipe, and a watcher thread reads the pipe and
 * calls cancel. When a SecondSignalExit is given and armed, every signal after the first runs its
 * clean-up and exits the process. Each SignalCancel saves the previous pipe end and handlers and
 * restores them when destroyed.
 */
#include "base/signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zorv::base {
namespace {

// The write end of the live watcher's pipe: the handler writes the signal's number there and
// the watcher thread does the rest.
std::atomic<int> g_signal_fd{-1};

// Runs in signal context, so it only loads an atomic and writes one byte. errno is restored
// because write may change it under the interrupted code.
void OnSignal(int sig) {
  const int saved = errno;
  if (const int fd = g_signal_fd.load(); fd >= 0) {
    const auto byte = static_cast<unsigned char>(sig);
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

void SecondSignalExit::Arm(std::function<void()> clean_up, int status) {
  std::lock_guard lock(mu_);
  clean_up_ = std::move(clean_up);
  status_.store(status);
}

void SecondSignalExit::Disarm() {
  std::lock_guard lock(mu_);
  clean_up_ = nullptr;
}

void SecondSignalExit::OnRepeat() {
  // Held to the end: a run that disarms waits here rather than lose its state under clean_up.
  std::lock_guard lock(mu_);
  if (!clean_up_) return;
  // _exit skips atexit handlers and the destructors of statics.
  clean_up_();
  ::_exit(status_.load());
}

Result<std::unique_ptr<SignalCancel>> SignalCancel::Start(
    Context::CancelFunc cancel, std::vector<int> signals,
    std::shared_ptr<SecondSignalExit> second) {
  std::unique_ptr<SignalCancel> s(new SignalCancel);
  // O_CLOEXEC keeps the pipe out of programs this process executes.
  if (::pipe2(s->pipe_, O_CLOEXEC) != 0) return Fail(SysError("pipe", "", errno));
  SignalCancel* self = s.get();
  auto watcher =
      sync::Thread::Start("signals", [self, cancel = std::move(cancel),
                                      second = std::move(second)] { self->Watch(cancel, second); });
  if (!watcher) {
    ::close(s->pipe_[0]);
    ::close(s->pipe_[1]);
    // Reset to -1 so the destructor, which runs as s goes, neither writes to nor closes them.
    s->pipe_[0] = s->pipe_[1] = -1;
    return Fail(watcher.error());
  }
  s->watcher_ = std::move(*watcher);
  // The watcher runs and the pipe is published before any handler is installed, so a signal caught
  // during installation already reaches this watcher.
  s->outer_fd_ = g_signal_fd.exchange(s->pipe_[1]);
  for (int sig : signals) {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    struct sigaction old {};
    // Only handlers actually replaced are recorded, so the destructor restores just those.
    if (::sigaction(sig, &sa, &old) == 0) s->previous_.emplace_back(sig, old);
  }
  return s;
}

void SignalCancel::Watch(const Context::CancelFunc& cancel,
                         const std::shared_ptr<SecondSignalExit>& second) {
  unsigned char byte = 0;
  while (true) {
    const ssize_t n = ::read(pipe_[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    // A zero byte is the destructor's word to stop.
    if (n <= 0 || byte == 0) return;
    int none = 0;
    // received_ keeps the first signal. Only when it was already set is this a repeat that may
    // exit the process; cancel follows if it does not.
    if (!received_.compare_exchange_strong(none, byte) && second) second->OnRepeat();
    cancel();
  }
}

SignalCancel::~SignalCancel() {
  // Reverse order, so a signal listed twice gets back its handler from before Start. The handlers
  // and the outer pipe are restored before the stop byte, so signals then go to the handler or
  // pipe from before Start.
  for (auto it = previous_.rbegin(); it != previous_.rend(); ++it) {
    ::sigaction(it->first, &it->second, nullptr);
  }
  g_signal_fd.store(outer_fd_);
  if (pipe_[1] >= 0) {
    const unsigned char stop = 0;
    (void)!::write(pipe_[1], &stop, 1);
  }
  watcher_.Join();
  if (pipe_[0] >= 0) ::close(pipe_[0]);
  if (pipe_[1] >= 0) ::close(pipe_[1]);
}

}  // namespace zorv::base
