// Concurrency primitives shared by every package: a channel with a capacity that can be closed
// and cancelled, a named thread that reports what escapes its body and joins when destroyed,
// and a bounded pool of workers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zorv::base::sync {

// A queue between threads. Capacity 0 is a hand-over: each Send waits until a receiver has
// taken the value, so a producer never runs more than one value ahead. Capacity N lets N values
// wait; kUnbounded never makes a sender wait.
template <class T>
class Channel {
 public:
  static constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

  explicit Channel(size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues `value`, waiting while the channel is full. False when the channel was closed or
  // cancelled first (the value is dropped).
  bool Send(T value) {
    std::unique_lock lock(mu_);
    const size_t room = capacity_ == 0 ? 1 : capacity_;
    cv_.wait(lock, [&] { return items_.size() < room || closed_ || cancelled_; });
    if (closed_ || cancelled_) return false;
    items_.push_back(std::move(value));
    const uint64_t mine = ++sent_;
    cv_.notify_all();
    if (capacity_ != 0) return true;
    cv_.wait(lock, [&] { return taken_ >= mine || cancelled_ || closed_; });
    return taken_ >= mine;
  }

  // The next value, waiting for one; nullopt once the channel is closed and drained, or
  // cancelled.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_ || cancelled_; });
    if (cancelled_ || items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    ++taken_;
    cv_.notify_all();
    return out;
  }

  // The next value if one is waiting, without waiting.
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    if (cancelled_ || items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    ++taken_;
    cv_.notify_all();
    return out;
  }

  // No more values: receivers drain what is queued, then get nullopt; senders get false.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  // Ends the channel at once: queued values are dropped, every waiting call returns.
  void Cancel() {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    items_.clear();
    cv_.notify_all();
  }

  bool Cancelled() const {
    std::lock_guard lock(mu_);
    return cancelled_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  const size_t capacity_;
  uint64_t sent_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
  bool cancelled_ = false;
};

// Told what escaped a thread's body: the thread's name and the exception's text.
using EscapeReporter = std::function<void(std::string_view name, std::string_view what)>;

// The default reporter: one line on standard error, "thread <name>: <what>".
void ReportToStderr(std::string_view name, std::string_view what);

// A thread with a name (as ps and debuggers show it, cut to 15 bytes) that never ends the
// process: an exception escaping its body is caught and reported, and ends only the thread.
// Destroying a running Thread waits for it; nothing outlives its owner.
class Thread {
 public:
  Thread() = default;
  ~Thread() { Join(); }
  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&& other) noexcept {
    if (this != &other) {
      Join();
      thread_ = std::move(other.thread_);
    }
    return *this;
  }

  // Starts `body`. Fails (kind other) only when the system cannot start a thread.
  [[nodiscard]] static Result<Thread> Start(std::string name, std::function<void()> body,
                                            EscapeReporter report = ReportToStderr);

  bool Joinable() const { return thread_.joinable(); }
  // Waits for the body to end; nothing when the thread was never started or already joined.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

// Up to `workers` threads running submitted tasks in the order they came. A task that throws
// does not stop the pool: the first such escape is kept and handed to the caller by Wait, since
// work that vanished is a failure of whoever ran the pool. The destructor runs every queued task
// and joins.
class WorkerPool {
 public:
  // At least one worker; threads start as tasks arrive, never more than `workers`.
  explicit WorkerPool(size_t workers, std::string name = "worker");
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> task);
  // Waits until every task submitted so far has ended. Fails with the first exception that
  // escaped a task since the previous Wait, as "<name>: <what>".
  [[nodiscard]] Result<void> Wait();

  size_t workers() const { return max_workers_; }

 private:
  void Work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  size_t max_workers_;
  size_t idle_ = 0;
  size_t running_ = 0;
  bool stopping_ = false;
  std::string name_;
  std::optional<Error> escape_;
};

// Values made once per key and shared between threads: the first caller for a key makes its
// value while later callers for that key wait for it; different keys are made at the same time.
// A `make` that throws leaves the key unmade for the next caller. Values live as long as the map.
template <class K, class V>
class OnceMap {
 public:
  const V& Get(const K& key, const std::function<V()>& make) {
    std::shared_ptr<Cell> cell;
    {
      std::lock_guard lock(mu_);
      auto& slot = cells_[key];
      if (!slot) slot = std::make_shared<Cell>();
      cell = slot;
    }
    std::call_once(cell->once, [&] { cell->value.emplace(make()); });
    return *cell->value;
  }

 private:
  struct Cell {
    std::once_flag once;
    std::optional<V> value;
  };
  std::mutex mu_;
  std::map<K, std::shared_ptr<Cell>> cells_;
};

// The number of workers for CPU-bound work: the cores this process may use (at least 1).
size_t Cores();

// Calls fn(i) for every i in [0, count) on up to `workers` threads (the calling thread is one of
// them) and returns when all calls have ended. An exception ends only its own call; the first
// one is the result, as "<name>: <what>", so the caller fails as for any other error of its work.
[[nodiscard]] Result<void> ForEachIndex(size_t count, size_t workers,
                                        const std::function<void(size_t)>& fn,
                                        std::string_view name = "worker");

}  // namespace zorv::base::sync
