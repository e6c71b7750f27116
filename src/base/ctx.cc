#include "base/ctx.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace zorv::base {

namespace {

// One function registered with AfterFunc. `run_mu` is held while it runs, so that the stop
// function can wait for a run in progress.
struct AfterCall {
  enum Phase { pending, ran, stopped };
  std::mutex run_mu;
  std::atomic<int> phase{pending};
  std::function<void()> fn;
};

void Fire(const std::shared_ptr<AfterCall>& call) {
  std::lock_guard run(call->run_mu);
  int expected = AfterCall::pending;
  if (!call->phase.compare_exchange_strong(expected, AfterCall::ran)) return;
  try {
    call->fn();
  } catch (...) {
    // A callback that throws would end the cancelling thread; its failure has nowhere to go.
  }
  call->fn = nullptr;
}

}  // namespace

// Cancellation travels down eagerly (a cancelled parent cancels its children); a deadline is
// checked lazily against the clock, so no timer thread is needed until a function waits on it
// with AfterFunc.
struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // own deadline merged with the parent's

  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::vector<std::weak_ptr<State>> children;
  std::vector<std::shared_ptr<AfterCall>> after;
};

Error CancelledError() { return Error("context canceled", ErrorKind::cancelled); }
Error DeadlineExceededError() { return Error("context deadline exceeded", ErrorKind::deadline); }

namespace {

void CancelState(const std::shared_ptr<Context::State>& s, const Error& why) {
  std::vector<std::weak_ptr<Context::State>> children;
  std::vector<std::shared_ptr<AfterCall>> after;
  {
    std::lock_guard lock(s->mu);
    if (s->err) return;
    s->err = why;
    children.swap(s->children);
    after.swap(s->after);
  }
  s->cv.notify_all();
  for (const auto& call : after) Fire(call);
  for (auto& w : children) {
    if (auto c = w.lock()) CancelState(c, why);
  }
}

// Ends contexts whose deadline passes while a function waits on them with AfterFunc: one thread
// for the whole process, started when a deadline is first waited on and ended when none is
// left. It is detached because it may be asleep at exit; it holds only weak references.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer;  // never destroyed: its thread may run at exit
    return *timer;
  }

  void Add(Context::Clock::time_point at, std::weak_ptr<Context::State> state,
           std::weak_ptr<AfterCall> call) {
    std::lock_guard lock(mu_);
    due_.emplace(at, Entry{std::move(state), std::move(call)});
    if (!running_) {
      running_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    std::weak_ptr<Context::State> state;
    std::weak_ptr<AfterCall> call;
  };

  void Loop() {
    std::unique_lock lock(mu_);
    while (!due_.empty()) {
      auto first = due_.begin();
      // A stopped or finished call no longer needs its deadline watched.
      auto call = first->second.call.lock();
      if (!call || call->phase.load() != AfterCall::pending) {
        due_.erase(first);
        continue;
      }
      call.reset();
      if (Context::Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      std::weak_ptr<Context::State> w = std::move(first->second.state);
      due_.erase(first);
      lock.unlock();
      if (auto s = w.lock()) CancelState(s, DeadlineExceededError());
      lock.lock();
    }
    running_ = false;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, Entry> due_;
  bool running_ = false;
};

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

std::function<bool()> Context::AfterFunc(std::function<void()> fn) const {
  auto call = std::make_shared<AfterCall>();
  call->fn = std::move(fn);
  bool ended = false;
  {
    std::lock_guard lock(state_->mu);
    if (state_->err) {
      ended = true;
    } else {
      state_->after.push_back(call);
    }
  }
  if (ended) {
    Fire(call);
  } else if (state_->deadline) {
    if (Clock::now() >= *state_->deadline) {
      (void)Err();  // ends the context, which runs `fn`
    } else {
      DeadlineTimer::Get().Add(*state_->deadline, state_, call);
    }
  }
  std::weak_ptr<State> w = state_;
  return [call, w]() -> bool {
    int expected = AfterCall::pending;
    if (call->phase.compare_exchange_strong(expected, AfterCall::stopped)) {
      if (auto s = w.lock()) {
        std::lock_guard lock(s->mu);
        std::erase(s->after, call);
      }
      std::lock_guard run(call->run_mu);
      call->fn = nullptr;
      return true;
    }
    std::lock_guard run(call->run_mu);  // a run in progress ends first
    return false;
  };
}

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
