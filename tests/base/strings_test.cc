#include "base/strings.h"

#include <gtest/gtest.h>

namespace zorv::base {
namespace {

using V = std::vector<std::string_view>;

TEST(Strings, FieldsSplitAtRunsOfUnicodeSpace) {
  EXPECT_EQ(Fields("  a \t b\n"), (V{"a", "b"}));
  EXPECT_EQ(Fields("100644 blob abc\tdocs/a  b.txt"),
            (V{"100644", "blob", "abc", "docs/a", "b.txt"}));
  EXPECT_EQ(Fields("x\u00a0y\u3000z"), (V{"x", "y", "z"}));
  EXPECT_EQ(Fields("\"\\303\\251.txt\""), (V{"\"\\303\\251.txt\""}));
  EXPECT_EQ(Fields("é ü"), (V{"é", "ü"}));
  EXPECT_EQ(Fields(" \t "), V{});
  EXPECT_EQ(Fields("a\xff b"), (V{"a\xff", "b"}));
}

TEST(Strings, TrimSpaceAndSplit) {
  EXPECT_EQ(TrimSpace(" \u2003x y\u00a0\n"), "x y");
  EXPECT_EQ(TrimSpace("é"), "é");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(Split("a,,b", ','), (V{"a", "", "b"}));
  EXPECT_EQ(Split("", ','), V{""});
  EXPECT_EQ(JoinStrings({"pom.xml", "requirements.txt"}, "#"), "pom.xml#requirements.txt");
}

}  // namespace
}  // namespace zorv::base
