#include "base/ctx.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace zorv::base {

// Cancellation travels down eagerly (a cancelled parent cancels its children); a deadline is
// checked lazily against the clock, so no timer thread is needed.
struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // own deadline merged with the parent's

  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::vector<std::weak_ptr<State>> children;
};

Error CancelledError() { return Error("context canceled", ErrorKind::cancelled); }
Error DeadlineExceededError() { return Error("context deadline exceeded", ErrorKind::deadline); }

namespace {

void CancelState(const std::shared_ptr<Context::State>& s, const Error& why) {
  std::vector<std::weak_ptr<Context::State>> children;
  {
    std::lock_guard lock(s->mu);
    if (s->err) return;
    s->err = why;
    children.swap(s->children);
  }
  s->cv.notify_all();
  for (auto& w : children) {
    if (auto c = w.lock()) CancelState(c, why);
  }
}

std::shared_ptr<Context::State> NewChild(const std::shared_ptr<Context::State>& parent,
                                         std::optional<Context::Clock::time_point> deadline) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  s->deadline = deadline;
  if (parent->deadline && (!s->deadline || *parent->deadline < *s->deadline)) {
    s->deadline = parent->deadline;
  }
  std::optional<Error> parent_err;
  {
    std::lock_guard lock(parent->mu);
    if (parent->err) {
      parent_err = parent->err;
    } else {
      // Drop children that are gone so long-lived parents do not grow.
      std::erase_if(parent->children, [](const auto& w) { return w.expired(); });
      parent->children.push_back(s);
    }
  }
  if (parent_err) s->err = parent_err;
  return s;
}

}  // namespace

Context Context::Background() {
  static const auto root = std::make_shared<State>();
  return Context(root);
}

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  auto s = NewChild(parent.state_, std::nullopt);
  std::weak_ptr<State> w = s;
  return {Context(s), [w] {
            if (auto live = w.lock()) CancelState(live, CancelledError());
          }};
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(const Context& parent,
                                                             std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(const Context& parent,
                                                              Clock::time_point at) {
  auto s = NewChild(parent.state_, at);
  std::weak_ptr<State> w = s;
  return {Context(s), [w] {
            if (auto live = w.lock()) CancelState(live, CancelledError());
          }};
}

std::optional<Error> Context::Err() const {
  {
    std::lock_guard lock(state_->mu);
    if (state_->err) return state_->err;
  }
  if (state_->deadline && Clock::now() >= *state_->deadline) {
    CancelState(state_, DeadlineExceededError());
    std::lock_guard lock(state_->mu);
    return state_->err;
  }
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

Result<void> Context::Sleep(std::chrono::nanoseconds d) const {
  auto until = Clock::now() + d;
  bool by_deadline = false;
  if (state_->deadline && *state_->deadline <= until) {
    until = *state_->deadline;
    by_deadline = true;
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait_until(lock, until, [&] { return state_->err.has_value(); });
  if (state_->err) return Fail(*state_->err);
  lock.unlock();
  if (by_deadline) {
    if (auto e = Err()) return Fail(*e);
  }
  return {};
}

}  // namespace zorv::base
