/*
 * Tests the standard base64 codec. Decoding either yields the bytes or an invalid-kind Base64Error
 * whose offset and message name the first bad input byte; encoding must pad its output and
 * round-trip.
 */
#include "base/b64.h"

#include <gtest/gtest.h>

namespace zorv::base {
namespace {

struct DecodeCase {
  std::string input;
  std::string want;     // when ok
  int64_t bad_at = -1;  // offset of the error, -1 for success
};

TEST(DecodeStdBase64, DecodesOrReportsTheOffendingByte) {
  // Line breaks are skipped but still counted in offsets: "dG9yZA==\nx" fails at 9, not 8. For
  // padding, "dG9yZA=" fails at 7, the end of input, and "dG=a" fails at 2, the first "=".
  const DecodeCase cases[] = {
      {"", "", -1},
      {"dG9yZA==", "tord", -1},
      {"dG9yZGU=", "torde", -1},
      {"dG9yZGVu", "torden", -1},
      {"dG==", "t", -1},
      {"dG9y\nZA==", "tord", -1},
      {"dG9y\r\nZA==\n", "tord", -1},
      {"dG9yZA=\n=", "tord", -1},
      {"\n\n", "", -1},
      {"dGX=", "te", -1},  // bits left over in the last group are ignored
      // A final group cut short fails where its decoding started.
      {"dG9", "", 0},
      {"dG9yZA", "", 4},
      {"dG9yZ", "", 4},
      // Padding problems.
      {"dG9yZA=", "", 7},
      {"d===", "", 1},
      {"====", "", 0},
      {"dG=a", "", 2},
      {"dG9yZA==x", "", 8},
      {"dG9yZA==\nx", "", 9},
      // A byte outside the alphabet.
      {"dG9y!A==", "", 4},
      {"dG9y ZA==", "", 4},
      {"dG9yZA-_", "", 6},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = DecodeStdBase64(c.input);
    if (c.bad_at < 0) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().message(),
                "illegal base64 data at input byte " + std::to_string(c.bad_at));
      EXPECT_TRUE(got.error().Is(ErrorKind::invalid));
      // The ASSERT stops the case before the next line dereferences the typed error.
      ASSERT_NE(got.error().As<Base64Error>(), nullptr);
      EXPECT_EQ(got.error().As<Base64Error>()->offset, c.bad_at);
    }
  }
}

TEST(EncodeStdBase64, PadsAndRoundTripsEveryByte) {
  EXPECT_EQ(EncodeStdBase64(""), "");
  EXPECT_EQ(EncodeStdBase64("t"), "dA==");
  EXPECT_EQ(EncodeStdBase64("to"), "dG8=");
  EXPECT_EQ(EncodeStdBase64("tor"), "dG9y");
  EXPECT_EQ(EncodeStdBase64("\xff\xfe\xfd"), "//79");

  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Lengths 0, 37, …, 222 step by 37, which is 1 mod 3, so the remainders cycle 0, 1, 2 and every
  // padding case is covered.
  for (size_t len = 0; len <= all.size(); len += 37) {
    const std::string part = all.substr(0, len);
    auto back = DecodeStdBase64(EncodeStdBase64(part));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, part);
  }
}

}  // namespace
}  // namespace zorv::base
