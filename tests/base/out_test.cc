#include "base/out.h"

#include <gtest/gtest.h>

namespace zorv::base::out {
namespace {

TEST(Color, JoinsAttributesAndHonoursTheDecision) {
  EXPECT_EQ(Color("1;36", "Summary", true), "\x1b[1;36mSummary\x1b[0m");
  EXPECT_EQ(Color("32", "", true), "\x1b[32m\x1b[0m");
  EXPECT_EQ(Color("1;36", "Summary", false), "Summary");
}

}  // namespace
}  // namespace zorv::base::out
