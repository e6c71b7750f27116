// Cancellation and deadlines carried through a call tree, with an interruptible sleep.
// A Context is a cheap shared handle; copies see the same state.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace zorv::base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;

  // The root: never ends.
  static Context Background();

  // A child that ends when the returned function is called or when the parent ends.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // A child that also ends after `timeout` ("context deadline exceeded").
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                                    std::chrono::nanoseconds timeout);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point at);

  // Why the context ended ("context canceled" of kind cancelled, "context deadline exceeded" of
  // kind deadline), or nothing while it is live.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }

  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;

  // Waits `d`; returns early with Err() when the context ends first.
  Result<void> Sleep(std::chrono::nanoseconds d) const;

  // Runs `fn` once when the context ends: on the thread that cancels it, on the shared
  // deadline thread when its deadline passes, or at once on this thread when it has already
  // ended. `fn` should be short, must not throw, and must not hold a copy of this context (the
  // context would keep itself alive). The returned function unregisters `fn`: true when that
  // kept it from running; false when it has run, after waiting for a run in progress to end, so
  // `fn` may refer to what the caller destroys next. Never call it from inside `fn`.
  std::function<bool()> AfterFunc(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// The errors Go's context package returns.
Error CancelledError();
Error DeadlineExceededError();

}  // namespace zorv::base
