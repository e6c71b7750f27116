#include "base/utf8.h"

#include <gtest/gtest.h>

namespace zorv::base::utf8 {
namespace {

TEST(Utf8Decode, AcceptsOnlyTheStrictRanges) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t width;
    bool valid;
  };
  const Case cases[] = {
      {"a", 'a', 1, true},
      {"\xC3\xA9", 0xE9, 2, true},
      {"\xE2\x80\xA8", 0x2028, 3, true},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\xEF\xBF\xBD", kRuneError, 3, true},       // a real U+FFFD is valid
      {"\xC0\xAF", kRuneError, 1, false},          // overlong
      {"\xE0\x80\xAF", kRuneError, 1, false},      // overlong
      {"\xED\xA0\x80", kRuneError, 1, false},      // surrogate
      {"\xF4\x90\x80\x80", kRuneError, 1, false},  // beyond U+10FFFF
      {"\xF5\x80\x80\x80", kRuneError, 1, false},
      {"\x80", kRuneError, 1, false},
      {"\xE2\x80", kRuneError, 1, false},  // truncated
  };
  for (const auto& c : cases) {
    const Decoded d = Decode(c.in);
    EXPECT_EQ(d.rune, c.rune) << ::testing::PrintToString(c.in);
    EXPECT_EQ(d.width, c.width) << ::testing::PrintToString(c.in);
    EXPECT_EQ(d.valid, c.valid) << ::testing::PrintToString(c.in);
  }
}

TEST(Utf8Valid, ChecksTheWholeText) {
  EXPECT_TRUE(Valid(""));
  EXPECT_TRUE(Valid("src/Caf\xC3\xA9.java@<init>:constructor"));
  EXPECT_FALSE(Valid("src/Caf\xE9.java"));  // Latin-1
  EXPECT_FALSE(Valid("ok\xE2\x80"));        // truncated at the end
}

TEST(Utf8Append, EncodesAndReplacesWhatCannotBeEncoded) {
  std::string s;
  for (char32_t r : {char32_t{'x'}, char32_t{0xE9}, char32_t{0x2028}, char32_t{0x1F600},
                     char32_t{0xD800}, char32_t{0x110000}}) {
    Append(s, r);
  }
  EXPECT_EQ(s, "x\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace zorv::base::utf8
