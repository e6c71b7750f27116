/*
 * Computes retry waits. ExponentialBackOff draws each wait uniformly around a current interval,
 * which grows by the multiplier up to a cap. It reports no wait once more than the limit has
 * passed since construction or Reset. The clock and random source can be injected, which fixes the
 * schedule in tests. Doubling gives a saturating power-of-two scale of a base delay.
 */
#include "base/backoff.h"

#include <limits>
#include <random>

namespace zorv::base {
double RandomUnit() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

ExponentialBackOff::ExponentialBackOff(std::chrono::nanoseconds max_elapsed, Clock clock,
                                       Random random)
    : ExponentialBackOff(Options{.max_elapsed = max_elapsed}, std::move(clock), std::move(random)) {
}

ExponentialBackOff::ExponentialBackOff(Options options, Clock clock, Random random)
    : options_(options), clock_(std::move(clock)), random_(std::move(random)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  if (!random_) random_ = RandomUnit;
  Reset();
}

void ExponentialBackOff::Reset() {
  start_ = clock_();
  current_ = options_.initial_interval;
}

std::optional<std::chrono::nanoseconds> ExponentialBackOff::NextBackOff() {
  const auto elapsed = clock_() - start_;
  const double interval = static_cast<double>(current_.count());
  const double delta = options_.randomization_factor * interval;
  const double low = interval - delta;
  const double high = interval + delta;
  // With the defaults, interval 500 ms and factor 0.5 give low 250 ms and high 750 ms, so a random
  // draw of 0.5 yields a wait of 500 ms.
  const auto wait = std::chrono::nanoseconds(static_cast<int64_t>(low + random_() * (high - low)));

  // Grow the interval whether or not we stop, so the schedule does not depend on the limit.
  const double max = static_cast<double>(options_.max_interval.count());
  // Comparing against max / multiplier avoids forming interval * multiplier above the cap: with a
  // 60 s cap and x1.5, any interval of 40 s or more jumps straight to 60 s, so current_ never
  // exceeds max_interval.
  if (interval >= max / options_.multiplier) {
    current_ = options_.max_interval;
  } else {
    current_ = std::chrono::nanoseconds(static_cast<int64_t>(interval * options_.multiplier));
  }

  // The elapsed time was read before this call's wait, and a zero or negative limit disables the
  // check, so such a calculator always returns a wait.
  if (options_.max_elapsed.count() > 0 && elapsed > options_.max_elapsed) return std::nullopt;
  return wait;
}

std::chrono::milliseconds Doubling(std::chrono::milliseconds base, int attempt) {
  if (attempt <= 0 || base.count() <= 0) return base;
  using Rep = std::chrono::milliseconds::rep;
  constexpr Rep kMax = std::numeric_limits<Rep>::max();
  Rep v = base.count();
  for (int i = 0; i < attempt; ++i) {
    // Checking before the multiply keeps 2 * v in range; for example base 1000 ms with attempt 3
    // gives 8000 ms, while a value past half the maximum saturates at once.
    if (v > kMax / 2) return std::chrono::milliseconds(kMax);
    v *= 2;
  }
  return std::chrono::milliseconds(v);
}

}  // namespace zorv::base
