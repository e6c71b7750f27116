// Signals that end a run gracefully: while a SignalCancel lives, the signals it watches cancel a
// context instead of ending the process, so that the work under the context stops and what
// follows the run (reports, clean-up) still happens.
#pragma once

#include <signal.h>

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/sync.h"

namespace zorv::base {

class SignalCancel {
 public:
  // Installs handlers for `signals` that make a watcher thread call `cancel` (never the handler
  // itself, which may only do async-signal-safe work), once per signal. One started while
  // another lives takes the signals over until it ends, then hands them back: they nest, and end
  // in the reverse order of their start. Fails when the watcher cannot be started.
  static Result<std::unique_ptr<SignalCancel>> Start(Context::CancelFunc cancel,
                                                     std::vector<int> signals = {SIGINT, SIGTERM});
  // Puts the previous handlers back and stops the watcher.
  ~SignalCancel();
  SignalCancel(const SignalCancel&) = delete;
  SignalCancel& operator=(const SignalCancel&) = delete;

  // The first signal received, 0 while none has come.
  int Received() const { return received_.load(); }

 private:
  SignalCancel() = default;
  void Watch(const Context::CancelFunc& cancel);

  std::vector<std::pair<int, struct sigaction>> previous_;
  std::atomic<int> received_{0};
  int pipe_[2] = {-1, -1};
  // The write end of the SignalCancel this one took the signals from, or -1.
  int outer_fd_ = -1;
  sync::Thread watcher_;
};

}  // namespace zorv::base
