// Retry schedules: an exponential back-off with jitter and a time limit, and a plain doubling.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace zorv::base {

// A uniform random number in [0, 1) from a generator seeded once per thread from the system's
// entropy, for jitter; safe from any thread.
double RandomUnit();

// Exponential back-off with randomised waits. One calculator serves one operation: it starts
// its clock when made (or on Reset) and is not shared between threads.
class ExponentialBackOff {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // A uniform random number in [0, 1).
  using Random = std::function<double()>;

  struct Options {
    std::chrono::nanoseconds initial_interval = std::chrono::milliseconds(500);
    double multiplier = 1.5;
    // Each wait is drawn uniformly from interval * [1 - f, 1 + f].
    double randomization_factor = 0.5;
    std::chrono::nanoseconds max_interval = std::chrono::seconds(60);
    // Stop once more than this has passed since the start; zero or less never stops.
    std::chrono::nanoseconds max_elapsed{0};
  };

  // The standard schedule (500 ms, x1.5, +-50 %, capped at 60 s) with the limit `max_elapsed`.
  // An empty clock or random source means the steady clock and a seeded generator.
  explicit ExponentialBackOff(std::chrono::nanoseconds max_elapsed, Clock clock = {},
                              Random random = {});
  ExponentialBackOff(Options options, Clock clock, Random random);

  // The wait before the next attempt, or nothing when the limit has passed. Checked against the
  // elapsed time alone, so the last attempt may start up to one wait after the limit.
  std::optional<std::chrono::nanoseconds> NextBackOff();

  // Starts the clock again from the initial interval.
  void Reset();

  // The interval the next wait is drawn around.
  std::chrono::nanoseconds current_interval() const { return current_; }

 private:
  Options options_;
  Clock clock_;
  Random random_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::nanoseconds current_;
};

// base * 2^attempt (attempt 0 gives base), saturating instead of overflowing.
std::chrono::milliseconds Doubling(std::chrono::milliseconds base, int attempt);

}  // namespace zorv::base
