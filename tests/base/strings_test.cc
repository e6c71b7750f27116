#include "base/strings.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <wctype.h>

#include <initializer_list>

#include "base/utf8.h"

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

TEST(Strings, CaseMappingIsPerRuneAndReplacesInvalidBytes) {
  struct Case {
    std::string in, lower, upper;
  };
  const Case cases[] = {
      {"Error: Build FAILED", "error: build failed", "ERROR: BUILD FAILED"},
      {"", "", ""},
      {"\xC3\x84rger \xC3\xA9t\xC3\xA9", "\xC3\xA4rger \xC3\xA9t\xC3\xA9",
       "\xC3\x84RGER \xC3\x89T\xC3\x89"},                            // Ärger été
      {"\xCE\xA3\xCE\xB1", "\xCF\x83\xCE\xB1", "\xCE\xA3\xCE\x91"},  // Σα
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b",
       "A\xEF\xBF\xBD"
       "B"},  // a lone byte becomes U+FFFD
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut sequence
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.lower) << c.in;
    EXPECT_EQ(ToUpper(c.in), c.upper) << c.in;
  }
  std::string reused = "left over";
  ToLowerInto("ABC", reused);
  EXPECT_EQ(reused, "abc");
}

// The tables built into the program map every rune as the C library's C.UTF-8 locale does (the
// one they were made from, when the machine that runs the suite has it).
TEST(Strings, CaseMappingOfEveryRuneIsTheCLibrarysUtf8Locale) {
  const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (!loc) GTEST_SKIP() << "no C.UTF-8 locale here to compare with";
  int wrong = 0;
  std::string rune, lower, upper;
  for (char32_t r = 0x80; r < 0x110000; ++r) {
    if (r >= 0xD800 && r <= 0xDFFF) continue;  // surrogates: UTF-8 cannot carry them
    rune.clear(), lower.clear(), upper.clear();
    utf8::Append(rune, r);
    utf8::Append(lower, static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc)));
    utf8::Append(upper, static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc)));
    if (ToLower(rune) != lower || ToUpper(rune) != upper) {
      if (++wrong <= 5) ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(r);
    }
  }
  freelocale(loc);
  EXPECT_EQ(wrong, 0);
}

// The ASCII rules leave every byte above 0x7f alone, where the Unicode ones would trim a
// no-break space or fold a non-ASCII letter.
TEST(Strings, AsciiRulesTouchOnlyAsciiBytes) {
  struct Case {
    std::string_view text, trimmed;
    bool blank;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", "", true},
           {" \t\n\v\f\r", "", true},
           {" x y ", "x y", false},
           {"\u00a0x\u00a0", "\u00a0x\u00a0", false},
           {"\u3000", "\u3000", false},
           {"\x85", "\x85", false},
       }) {
    EXPECT_EQ(TrimAsciiSpace(c.text), c.trimmed) << c.text;
    EXPECT_EQ(IsBlank(c.text), c.blank) << c.text;
  }
  EXPECT_TRUE(EqualFoldAscii("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(EqualFoldAscii("Host", "Hos"));
  EXPECT_FALSE(EqualFoldAscii("\u00c9", "\u00e9"));  // É and é differ outside ASCII
  EXPECT_FALSE(EqualFoldAscii("[", "{"));            // 0x5b and 0x7b are no letters
  EXPECT_EQ(LowerAscii("UTF-8 \u00c9X"), "utf-8 \u00c9x");
}

TEST(Strings, GitQuoteMatchesWhatGitPrintsForAPath) {
  // The right column is what `git ls-files` prints for a file of that name.
  const struct {
    std::string_view text;
    std::string_view quoted;
    bool control;
  } cases[] = {
      {"a\nb", R"("a\nb")", true},
      {"z\a\b\v\f\r", R"("z\a\b\v\f\r")", true},
      {"t\tx", R"("t\tx")", true},
      {"e\x01", R"("e\001")", true},
      {"esc\x1b", R"("esc\033")", true},
      {"d\x7f", R"("d\177")", true},
      {"q\"u", R"("q\"u")", false},
      {"b\\s", R"("b\\s")", false},
      {"caf\xc3\xa9", R"("caf\303\251")", false},
      {"plain.txt:file", R"("plain.txt:file")", false},
      {"", R"("")", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GitQuote(c.text), c.quoted) << c.quoted;
    EXPECT_EQ(HasControlByte(c.text), c.control) << c.quoted;
  }
  EXPECT_EQ(GitQuote(std::string_view("n\0l", 3)), R"("n\000l")");
}

TEST(Strings, EveryByteAtEveryPlaceIsAControlByteOrNot) {
  // Long enough to be read sixteen bytes at a time, with a tail read one by one.
  for (int b = 0; b < 256; ++b) {
    const bool control = b < 0x20 || b == 0x7f;
    for (size_t at = 0; at < 40; ++at) {
      std::string text(40, 'a');
      text[at] = static_cast<char>(b);
      ASSERT_EQ(HasControlByte(text), control) << b << " at " << at;
      ASSERT_EQ(HasControlByte(std::string_view(text).substr(0, at)), false) << b << " at " << at;
    }
  }
}

}  // namespace
}  // namespace zorv::base
