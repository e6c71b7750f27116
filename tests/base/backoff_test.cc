/*
 * Tests the exponential back-off against an injected fake clock and random draw, and tests the
 * saturating Doubling helper.
 */
#include "base/backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace zorv::base {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// The lambdas capture this, so a back-off made here must not outlive its FakeTime; changing now or
// random steers later calls.
struct FakeTime {
  std::chrono::steady_clock::time_point now{};
  double random = 0.5;
  ExponentialBackOff Make(nanoseconds limit) {
    return ExponentialBackOff(
        limit, [this] { return now; }, [this] { return random; });
  }
};

TEST(ExponentialBackOff, GrowsByHalfAndCapsAtSixtySeconds) {
  FakeTime t;
  auto b = t.Make(1h);
  // Each interval is 1.5 times the last, truncated to milliseconds: 500, 750, 1125, then 1687
  // (from 1687.5). After 43248 the next value, 64872, is capped at 60000.
  std::vector<milliseconds> got;
  for (int i = 0; i < 14; ++i)
    got.push_back(std::chrono::duration_cast<milliseconds>(*b.NextBackOff()));
  // With the random draw at the middle each wait is the interval itself.
  const std::vector<milliseconds> want = {500ms,   750ms,   1125ms,  1687ms,  2531ms,
                                          3796ms,  5695ms,  8542ms,  12814ms, 19221ms,
                                          28832ms, 43248ms, 60000ms, 60000ms};
  EXPECT_EQ(got, want);
}

TEST(ExponentialBackOff, DrawsBetweenHalfAndOneAndAHalfOfTheInterval) {
  FakeTime t;
  // A draw of 0 gives half the interval (250 of 500, then 375 of 750); a draw near 1 gives just
  // under one and a half times (below 750).
  t.random = 0.0;
  auto low = t.Make(1h);
  EXPECT_EQ(*low.NextBackOff(), 250ms);
  EXPECT_EQ(*low.NextBackOff(), 375ms);
  t.random = 0.999999;
  auto high = t.Make(1h);
  const nanoseconds w = *high.NextBackOff();
  EXPECT_GT(w, 749ms);
  EXPECT_LT(w, 750ms);
}

TEST(ExponentialBackOff, StopsOnlyOnceElapsedExceedsTheLimit) {
  FakeTime t;
  auto b = t.Make(5min);
  t.now += 5min;
  EXPECT_TRUE(b.NextBackOff().has_value());  // exactly at the limit: one more wait
  t.now += 1ns;
  EXPECT_FALSE(b.NextBackOff().has_value());
  // Reset restarts the elapsed count as well as the interval: the clock is still past the limit,
  // yet a wait comes back.
  b.Reset();
  EXPECT_EQ(*b.NextBackOff(), 500ms);  // a fresh start from the initial interval
}

TEST(ExponentialBackOff, ZeroLimitNeverStops) {
  FakeTime t;
  auto b = t.Make(0ns);
  t.now += std::chrono::hours(1000);
  EXPECT_TRUE(b.NextBackOff().has_value());
}

TEST(Doubling, DoublesPerAttemptAndSaturates) {
  EXPECT_EQ(Doubling(100ms, 0), 100ms);
  EXPECT_EQ(Doubling(100ms, 1), 200ms);
  EXPECT_EQ(Doubling(100ms, 3), 800ms);
  EXPECT_EQ(Doubling(100ms, -1), 100ms);
  // Attempt 200 would overflow the rep, so the result saturates at its maximum; a negative attempt
  // counts as zero.
  EXPECT_EQ(Doubling(100ms, 200), milliseconds(std::numeric_limits<milliseconds::rep>::max()));
}

}  // namespace
}  // namespace zorv::base
