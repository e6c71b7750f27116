/*
 * Provides named threads that catch whatever escapes their body, a pool that starts workers as
 * tasks arrive, a count of usable cores and a parallel loop over indexes. Guarded hands an escape
 * to a reporter and ends only the thread, while Caught turns it into an Error, of which WorkerPool
 * and ForEachIndex keep the first. All WorkerPool state (queue, idle and running counts, stopping
 * flag, first escape) sits under one mutex and one condition variable, shared by Submit, Wait,
 * Work and the destructor.
 */
#include "base/sync.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <exception>
#include <system_error>

#include "base/out.h"

namespace zorv::base::sync {
namespace {

// Linux takes at most 16 bytes with the terminating zero, and pthread_setname_np fails for a
// longer name; its result is ignored, since an unnamed thread still runs.
void SetName(std::string_view name) {
  // The kernel keeps at most 15 bytes of a thread's name.
  std::string cut(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

// Runs `body`, reporting anything that escapes it. The reporter itself must not end the thread.
void Guarded(std::string_view name, const std::function<void()>& body,
             const EscapeReporter& report) {
  // An exception leaving a std::thread's function calls std::terminate, so a throw from the
  // reporter itself is caught here too.
  auto tell = [&](std::string_view what) {
    try {
      if (report) report(name, what);
    } catch (...) {
      // Nothing is left to tell it with; the thread still ends quietly.
    }
  };
  try {
    body();
  } catch (const std::exception& e) {
    tell(e.what());
  } catch (...) {
    tell("unknown exception");
  }
}

// Runs `body`; what escapes it becomes the Error a pool hands back.
std::optional<Error> Caught(std::string_view name, const std::function<void()>& body) {
  // Example: name "scan" and what "bad file" give the Error "scan: bad file".
  auto escape = [&](std::string_view what) {
    std::string message(name);
    message += ": ";
    message += what;
    return Error(std::move(message));
  };
  try {
    body();
    return std::nullopt;
  } catch (const std::exception& e) {
    return escape(e.what());
  } catch (...) {
    return escape("unknown exception");
  }
}

}  // namespace

void ReportToStderr(std::string_view name, std::string_view what) {
  std::string line = "thread ";
  line += name;
  line += ": ";
  line += what;
  out::Err(line);
}

// Everything the thread needs is moved into its lambda, so nothing refers to the caller's frame;
// std::thread reports a failed start by throwing std::system_error.
Result<Thread> Thread::Start(std::string name, std::function<void()> body, EscapeReporter report) {
  Thread t;
  try {
    t.thread_ =
        std::thread([name = std::move(name), body = std::move(body), report = std::move(report)] {
          SetName(name);
          Guarded(name, body, report);
        });
  } catch (const std::system_error& e) {
    return Fail(std::string("failed to start thread: ") + e.what());
  }
  return t;
}

WorkerPool::WorkerPool(size_t workers, std::string name)
    : max_workers_(workers == 0 ? 1 : workers), name_(std::move(name)) {}

// stopping_ is set under the lock so that no worker misses it between its check and its wait; Work
// returns only once tasks_ is empty, so queued tasks still run before the joins end.
WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::Submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  tasks_.push_back(std::move(task));
  // A thread is added only when no worker waits idle: with 4 allowed and 2 started, both busy, a
  // third starts; with one idle, the notify_one below wakes it instead.
  if (idle_ == 0 && threads_.size() < max_workers_) {
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      // With no thread to spare the task still runs: on the workers there are, or here.
      if (threads_.empty()) {
        // With no worker at all the task would never run, so the caller runs it, without the lock
        // so that the task may Submit again, and keeps its escape as a worker would.
        auto t = std::move(tasks_.back());
        tasks_.pop_back();
        lock.unlock();
        auto escape = Caught(name_, t);
        lock.lock();
        if (escape && !escape_) escape_ = std::move(escape);
        return;
      }
    }
  }
  cv_.notify_one();
}

Result<void> WorkerPool::Wait() {
  std::unique_lock lock(mu_);
  // An empty queue alone is not enough: tasks may still be running on workers.
  cv_.wait(lock, [&] { return tasks_.empty() && running_ == 0; });
  if (!escape_) return {};
  Error e = std::move(*escape_);
  escape_.reset();
  return Fail(std::move(e));
}

void WorkerPool::Work() {
  SetName(name_);
  std::unique_lock lock(mu_);
  for (;;) {
    // idle_ counts the workers parked in this wait; Submit reads it to decide whether a new thread
    // is needed.
    ++idle_;
    cv_.wait(lock, [&] { return !tasks_.empty() || stopping_; });
    --idle_;
    if (tasks_.empty()) return;  // stopping, and nothing is left to run
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    ++running_;
    lock.unlock();
    auto escape = Caught(name_, task);
    lock.lock();
    if (escape && !escape_) escape_ = std::move(escape);
    --running_;
    // notify_all, because Wait and idle workers share cv_, and notify_one could wake a worker
    // instead of Wait.
    if (tasks_.empty() && running_ == 0) cv_.notify_all();
  }
}

size_t Cores() {
  cpu_set_t set;
  // The affinity mask counts only the CPUs this process may run on, which can be fewer than the
  // machine has; hardware_concurrency may itself give 0.
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

Result<void> ForEachIndex(size_t count, size_t workers, const std::function<void(size_t)>& fn,
                          std::string_view name) {
  if (count == 0) return {};
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::optional<Error> first;
  auto drain = [&] {
    // fetch_add hands each index to exactly one thread; relaxed order is enough, because the joins
    // below order every call before the return.
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
      auto escape = Caught(name, [&] { fn(i); });
      if (!escape) continue;
      std::lock_guard lock(mu);
      if (!first) first = std::move(escape);
    }
  };
  // The calling thread is one of the workers: count 3 with workers 8 gives min(8, 3) - 1 = 2 extra
  // threads, and count 1 gives none.
  const size_t helpers = std::min(workers == 0 ? 1 : workers, count) - 1;
  std::vector<std::thread> threads;
  threads.reserve(helpers);
  for (size_t i = 0; i < helpers; ++i) {
    try {
      threads.emplace_back([&] {
        SetName(name);
        drain();
      });
    } catch (const std::system_error&) {
      break;  // the threads there are, and this one, do the rest
    }
  }
  drain();
  // The helpers capture this frame's locals by reference, so all of them must be joined before it
  // returns.
  for (auto& t : threads) t.join();
  if (first) return Fail(std::move(*first));
  return {};
}

}  // namespace zorv::base::sync
