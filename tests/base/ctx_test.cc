/*
 * Tests Context::AfterFunc. The registered function runs once when its context or an ancestor is
 * cancelled or times out, and at once if the context has already ended. The returned stop function
 * reports whether it kept the function from running, and it waits for a run already in progress.
 */
#include "base/ctx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace zorv::base {
namespace {

using namespace std::chrono_literals;

// Waits up to ten seconds for `done`; the deadline thread needs no more than a moment.
bool Eventually(const std::atomic<bool>& done) {
  // At most 1000 sleeps of 10ms each, so the wait gives up after ten seconds.
  for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(10ms);
  return done;
}

TEST(ContextAfterFunc, RunsOnceWhenTheContextOrAnAncestorIsCancelled) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  std::atomic<int> runs{0};
  auto stop = child.AfterFunc([&] { ++runs; });
  EXPECT_EQ(runs, 0);
  // The parent is cancelled first, then the child; the function is still expected to run exactly
  // once.
  cancel_parent();
  cancel_child();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(stop());  // it has run
}

TEST(ContextAfterFunc, RunsAtOnceOnAnEndedContext) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  bool ran = false;
  auto stop = ctx.AfterFunc([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(stop());
}

TEST(ContextAfterFunc, StopKeepsItFromRunning) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  bool ran = false;
  auto stop = ctx.AfterFunc([&] { ran = true; });
  // Only the first stop succeeds; after that there is nothing left to stop.
  EXPECT_TRUE(stop());
  EXPECT_FALSE(stop());
  cancel();
  EXPECT_FALSE(ran);
}

TEST(ContextAfterFunc, ADeadlineRunsItWithoutAnyoneAsking) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  std::atomic<bool> ran{false};
  auto stop = ctx.AfterFunc([&] { ran = true; });
  ASSERT_TRUE(Eventually(ran));
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
  EXPECT_FALSE(stop());
  cancel();
}

// The 30ms function must fire while the one-hour context is still pending, so stop_slow still
// returns true.
TEST(ContextAfterFunc, ALaterEarlierDeadlineIsNotHeldUpByALongOne) {
  auto [slow, cancel_slow] = Context::WithTimeout(Context::Background(), 1h);
  auto [fast, cancel_fast] = Context::WithTimeout(Context::Background(), 30ms);
  std::atomic<bool> slow_ran{false}, fast_ran{false};
  auto stop_slow = slow.AfterFunc([&] { slow_ran = true; });
  auto stop_fast = fast.AfterFunc([&] { fast_ran = true; });
  ASSERT_TRUE(Eventually(fast_ran));
  EXPECT_FALSE(slow_ran);
  EXPECT_TRUE(stop_slow());
  cancel_slow();
  cancel_fast();
}

// The stop function is what lets a caller destroy what the function refers to, so it must not
// return while the function is still running on another thread.
TEST(ContextAfterFunc, StopWaitsForARunInProgress) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> started{false}, finished{false};
  auto stop = ctx.AfterFunc([&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  // Cancelling on another thread lets stop be called while the function is still in its 100ms
  // sleep. finished being true shows that stop waited.
  std::thread canceller([c = cancel] { c(); });
  ASSERT_TRUE(Eventually(started));
  EXPECT_FALSE(stop());
  EXPECT_TRUE(finished);
  canceller.join();
}

}  // namespace
}  // namespace zorv::base
