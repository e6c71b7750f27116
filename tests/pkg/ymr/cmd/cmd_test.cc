#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "base/cli.h"
#include "pkg/ymr/cmd/cmd_internal.h"
#include "pkg/ymr/hashing/hashing.h"

namespace zorv::ymr::cmd::internal {
namespace {

using namespace std::chrono_literals;

// A save still writing when its wait ends takes the process with it, with the status the
// command's result stands for: a run that succeeded must not end as a failure.
TEST(WithCacheSave, ASaveThatOutlastsItsWaitEndsTheProcessWithTheCommandsStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    std::function<base::Result<void>()> result;
    int status;
  };
  const Case cases[] = {
      {"a successful run", [] { return base::Result<void>(); }, 0},
      {"a run that ends with a status of its own",
       [] { return base::Result<void>(base::Fail(base::cli::Exit(3))); }, 3},
      {"a failed run", [] { return base::Result<void>(base::Fail("boom")); }, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          (void)WithCacheSave(
              [&](hashing::CacheSave& save) {
                save = hashing::CacheSave::Start([] { std::this_thread::sleep_for(1h); });
                return c.result();
              },
              50ms);
          std::_Exit(90);  // the save was not waited for
        },
        ::testing::ExitedWithCode(c.status), "")
        << c.what;
  }
}

TEST(WithCacheSave, ASaveThatEndsInTimeIsWaitedForAndTheResultPassesThrough) {
  bool saved = false;
  auto r = WithCacheSave([&](hashing::CacheSave& save) -> base::Result<void> {
    save = hashing::CacheSave::Start([&saved] {
      std::this_thread::sleep_for(100ms);
      saved = true;
    });
    return base::Fail(base::cli::Exit(4));
  });
  EXPECT_TRUE(saved);
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().As<base::cli::ExitStatus>(), nullptr);
  EXPECT_EQ(r.error().As<base::cli::ExitStatus>()->status, 4);
}

}  // namespace
}  // namespace zorv::ymr::cmd::internal
