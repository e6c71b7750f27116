/*
 * Pins three input checks. ValidateStatus takes only the empty string or the exact lowercase
 * words, IsPAT needs the prefix with its dot in any case, and PolicyPath sorts its query keys and
 * escapes their values.
 */
#include <gtest/gtest.h>

#include "pkg/test-management/cmd/cmd_internal.h"

namespace zorv::test_management::cmd {
namespace {

TEST(ValidateStatus, AcceptsExactlyTheThreeValuesOrNothing) {
  for (const char* ok : {"", "true", "false", "unmark"}) {
    EXPECT_TRUE(ValidateStatus(ok, "flaky").has_value()) << ok;
  }
  // Case and surrounding space count, so each of these fails, and the flag name goes into the
  // message.
  for (const char* bad : {"TRUE", "True", "unset", "1", " true"}) {
    auto r = ValidateStatus(bad, "quarantine");
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "--quarantine must be 'true', 'false', or 'unmark'");
  }
}

TEST(IsPAT, MatchesThePrefixWithoutCase) {
  EXPECT_TRUE(IsPAT("pat.abc"));
  EXPECT_TRUE(IsPAT("PAT.abc"));
  EXPECT_TRUE(IsPAT("Pat."));
  EXPECT_FALSE(IsPAT("pat"));
  EXPECT_FALSE(IsPAT("patx.abc"));
  EXPECT_FALSE(IsPAT("xpat.abc"));
  EXPECT_FALSE(IsPAT(""));
}

TEST(PolicyPath, KeysSortedAndValuesEscaped) {
  EXPECT_EQ(PolicyPath("a/b", "o 1", "p&q", "https://h/r.git"),
            "/test-management/policies?accountId=a%2Fb&orgId=o+1&projectId=p%26q&repo="
            "https%3A%2F%2Fh%2Fr.git");
}

}  // namespace
}  // namespace zorv::test_management::cmd
