/*
 * Tests SignalCancel, which while alive turns a received signal into a call of its cancel function
 * and restores the prior SIGTERM handler when destroyed. It covers nested watches, where the
 * newest one takes every signal, and SecondSignalExit, which lets a second signal end the process
 * only while armed.
 */
#include "base/signal.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

namespace zorv::base {
namespace {

using namespace std::chrono_literals;

TEST(SignalCancel, ASignalCancelsTheContextAndTheOldHandlerComesBack) {
  struct sigaction before {};
  // Records the handler in place before any watch exists, so the check after the scope can show
  // that destroying the watch put it back.
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &before), 0);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  {
    auto watch = SignalCancel::Start(cancel);
    ASSERT_TRUE(watch) << watch.error().message();
    EXPECT_EQ((*watch)->Received(), 0);
    ASSERT_EQ(::raise(SIGTERM), 0);  // would end the test binary without the watch
    // Sleep fails early once ctx is canceled, so an error well before ten seconds proves the
    // signal reached cancel.
    auto slept = ctx.Sleep(10s);
    ASSERT_FALSE(slept);
    EXPECT_EQ(slept.error().message(), "context canceled");
    EXPECT_EQ((*watch)->Received(), SIGTERM);
  }
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST(SignalCancel, AnInnerWatchTakesEverySignalAndHandsThemBackWhenItEnds) {
  auto [outer_ctx, outer_cancel] = Context::WithCancel(Context::Background());
  auto outer = SignalCancel::Start(outer_cancel);
  ASSERT_TRUE(outer) << outer.error().message();
  {
    std::atomic<int> seen{0};
    auto [inner_ctx, inner_cancel] = Context::WithCancel(Context::Background());
    // The inner cancel fires only on its second call, so the inner context ends only if both
    // SIGINT and SIGTERM went to the inner watch.
    auto inner = SignalCancel::Start([&seen, cancel = inner_cancel] {
      if (++seen == 2) cancel();
    });
    ASSERT_TRUE(inner) << inner.error().message();
    ASSERT_EQ(::raise(SIGINT), 0);
    ASSERT_EQ(::raise(SIGTERM), 0);
    // The second signal reaches the inner watch too: it is called once per signal.
    ASSERT_FALSE(inner_ctx.Sleep(10s));
    // Received keeps the first signal, SIGINT, and not the later SIGTERM.
    EXPECT_EQ((*inner)->Received(), SIGINT);
    EXPECT_FALSE(outer_ctx.Done());
  }
  // With the inner watch gone, signals reach the outer watch again.
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_FALSE(outer_ctx.Sleep(10s));
  EXPECT_EQ((*outer)->Received(), SIGTERM);
}

TEST(SecondSignalExit, ASecondSignalEndsTheProcessOnceArmedAfterItsCleanUp) {
  // The threadsafe style runs each death-test statement in a freshly started copy of the binary
  // rather than a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto second = std::make_shared<SecondSignalExit>();
  auto run = [&](bool arm) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto watch = SignalCancel::Start(cancel, {SIGINT, SIGTERM}, second);
    // A distinct exit status reports a failed Start, since an assertion inside the child could
    // not.
    if (!watch) std::_Exit(90);
    if (arm) {
      // Armed, the second signal runs this clean-up and exits with the status from SetStatus, 7,
      // not the 255 given here, as the first EXPECT_EXIT shows.
      second->Arm([] { std::fputs("cleaned up\n", stderr); }, 255);
      second->SetStatus(7);
    }
    (void)::raise(SIGTERM);
    (void)ctx.Sleep(10s);  // ends with the first signal
    (void)::raise(SIGINT);
    std::this_thread::sleep_for(5s);
    // Reached only when the second signal did nothing during the five-second wait.
    std::_Exit(0);  // the second signal did nothing
  };
  EXPECT_EXIT(run(true), ::testing::ExitedWithCode(7), "cleaned up");
  EXPECT_EXIT(run(false), ::testing::ExitedWithCode(0), "");
  // Disarmed, a second signal is only another cancel.
  EXPECT_EXIT(
      {
        second->Arm([] {}, 3);
        second->Disarm();
        run(false);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zorv::base
