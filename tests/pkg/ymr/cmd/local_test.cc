/*
 * Checks two helpers of the local run: mergeEnv, which folds override entries into an environment
 * list, and TestCommandWords, which picks the test command out of the arguments.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pkg/ymr/cmd/cmd_internal.h"

namespace zorv::ymr::cmd::internal {
namespace {

// mergeEnv's output order is not checked, so both sides are compared sorted.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(MergeEnv, OverridesWinAndBareNamesGetAnEmptyValue) {
  // A later HOME in the base wins over the earlier one, and an override replaces a base entry. A
  // name without = gets an empty value, and a value keeps any = after the first.
  EXPECT_EQ(Sorted(mergeEnv({"PATH=/usr/bin", "HOME=/h", "BARE", "A=x=y", "HOME=/later"},
                            {"PATH=/agents/bin:/usr/bin", "NEW=1"})),
            (std::vector<std::string>{"A=x=y", "BARE=", "HOME=/later", "NEW=1",
                                      "PATH=/agents/bin:/usr/bin"}));
  EXPECT_TRUE(mergeEnv({}, {}).empty());
}

TEST(TestCommandWords, TakesTheWordsAfterTheFirstDoubleDash) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> words;  // empty: the usage error
  };
  // Everything before the first -- is ignored, and any later -- belongs to the command. No --,
  // nothing after it, or no arguments at all give the same usage error.
  const Case cases[] = {
      {{"ymr", "--", "pytest", "-x"}, {"pytest", "-x"}},
      {{"ymr", "ignored", "-p", "2", "--", "print-hashes"}, {"print-hashes"}},
      {{"ymr", "--", "sh", "--", "x"}, {"sh", "--", "x"}},
      {{"ymr", "pytest"}, {}},
      {{"ymr", "--"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    auto got = TestCommandWords(c.args);
    if (c.words.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(),
                "no command specified after '--'. Usage: zorv ymr [flags] -- <command>");
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.words);
    }
  }
}

}  // namespace
}  // namespace zorv::ymr::cmd::internal
