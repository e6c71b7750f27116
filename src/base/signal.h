// Signals that end a run gracefully: while a SignalCancel lives, the signals it watches cancel a
// context instead of ending the process, so that the work under the context stops and what
// follows the run (reports, clean-up) still happens.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/sync.h"

namespace zorv::base {

// What a second signal does while the work the first one cancelled is still winding down: once
// armed, it ends the process at once. Shared between the SignalCancel that acts on it and the
// run that arms it, which alone knows its clean-up and the status it has reached.
class SecondSignalExit {
 public:
  // From now on a second signal runs `clean_up` (on the watcher thread), then ends the process
  // with the status last set.
  void Arm(std::function<void()> clean_up, int status);
  void SetStatus(int status) { status_.store(status); }
  // A second signal does nothing again; `clean_up` is dropped, so what it refers to may end.
  void Disarm();
  // Called by the watcher on every signal after the first: ends the process when armed.
  void OnRepeat();

 private:
  std::mutex mu_;
  std::function<void()> clean_up_;
  std::atomic<int> status_{1};
};

class SignalCancel {
 public:
  // Installs handlers for `signals` that make a watcher thread call `cancel` (never the handler
  // itself, which may only do async-signal-safe work), once per signal. One started while
  // another lives takes the signals over until it ends, then hands them back: they nest, and end
  // in the reverse order of their start. Fails when the watcher cannot be started.
  // Every signal after the first also goes to `second`, when given.
  static Result<std::unique_ptr<SignalCancel>> Start(
      Context::CancelFunc cancel, std::vector<int> signals = {SIGINT, SIGTERM},
      std::shared_ptr<SecondSignalExit> second = nullptr);
  // Puts the previous handlers back and stops the watcher.
  ~SignalCancel();
  SignalCancel(const SignalCancel&) = delete;
  SignalCancel& operator=(const SignalCancel&) = delete;

  // The first signal received, 0 while none has come.
  int Received() const { return received_.load(); }

 private:
  SignalCancel() = default;
  void Watch(const Context::CancelFunc& cancel, const std::shared_ptr<SecondSignalExit>& second);

  std::vector<std::pair<int, struct sigaction>> previous_;
  std::atomic<int> received_{0};
  int pipe_[2] = {-1, -1};
  // The write end of the SignalCancel this one took the signals from, or -1.
  int outer_fd_ = -1;
  sync::Thread watcher_;
};

}  // namespace zorv::base
