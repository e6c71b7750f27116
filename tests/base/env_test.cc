/*
 * Tests the env overlay. Set and Unset change values that Get, Lookup and Environ see ahead of the
 * process environment, while getenv keeps seeing the process value. Concurrent Set, Get and
 * Environ calls from eight threads are also run.
 */
#include "base/env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

namespace zorv::base::env {
namespace {

bool Has(const std::vector<std::string>& entries, const std::string& entry) {
  return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

TEST(Env, OverlayWinsOverTheProcessEnvironmentAndReachesChildren) {
  ::setenv("ZORV_ENV_TEST_A", "process", 1);
  EXPECT_EQ(Get("ZORV_ENV_TEST_A"), "process");
  Set("ZORV_ENV_TEST_A", "overlay");
  // An empty value is still set, so Lookup returns an empty string rather than nullopt.
  Set("ZORV_ENV_TEST_NEW", "");
  EXPECT_EQ(Get("ZORV_ENV_TEST_A"), "overlay");
  EXPECT_EQ(Lookup("ZORV_ENV_TEST_NEW"), std::string());
  // The process environment itself is never touched.
  EXPECT_STREQ(std::getenv("ZORV_ENV_TEST_A"), "process");
  auto all = Environ();
  EXPECT_TRUE(Has(all, "ZORV_ENV_TEST_A=overlay"));
  EXPECT_FALSE(Has(all, "ZORV_ENV_TEST_A=process"));
  EXPECT_TRUE(Has(all, "ZORV_ENV_TEST_NEW="));

  // Unset hides the process value too: Lookup gives nullopt and Environ drops the entry.
  Unset("ZORV_ENV_TEST_A");
  EXPECT_EQ(Lookup("ZORV_ENV_TEST_A"), std::nullopt);
  all = Environ();
  EXPECT_FALSE(std::any_of(all.begin(), all.end(),
                           [](const std::string& e) { return e.starts_with("ZORV_ENV_TEST_A="); }));
}

TEST(Env, SetFromManyThreadsWhileReading) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) {
        Set("ZORV_ENV_TEST_RACE" + std::to_string(t), std::to_string(i));
        (void)Get("ZORV_ENV_TEST_RACE0");
        (void)Environ();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Each thread's last write is i = 499, so the variable for thread 7 must end at "499".
  EXPECT_EQ(Get("ZORV_ENV_TEST_RACE7"), "499");
}

}  // namespace
}  // namespace zorv::base::env
