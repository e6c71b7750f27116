#include "base/signal.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

namespace zorv::base {
namespace {

using namespace std::chrono_literals;

TEST(SignalCancel, ASignalCancelsTheContextAndTheOldHandlerComesBack) {
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &before), 0);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  {
    auto watch = SignalCancel::Start(cancel);
    ASSERT_TRUE(watch) << watch.error().message();
    EXPECT_EQ((*watch)->Received(), 0);
    ASSERT_EQ(::raise(SIGTERM), 0);  // would end the test binary without the watch
    auto slept = ctx.Sleep(10s);
    ASSERT_FALSE(slept);
    EXPECT_EQ(slept.error().message(), "context canceled");
    EXPECT_EQ((*watch)->Received(), SIGTERM);
  }
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

}  // namespace
}  // namespace zorv::base
