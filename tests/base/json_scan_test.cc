#include "base/json_scan.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace zorv::base::json {
namespace {

// Every string the scanner takes must read as the decoder reads it; everything else is left to
// the decoder.
TEST(JsonScanner, StringsReadAsTheDecoderReadsThemOrNotAtAll) {
  struct Case {
    std::string token;
    bool taken;
  };
  const Case cases[] = {
      {R"("plain")", true},
      {R"("")", true},
      {R"("a\"b\\c\/d\b\f\n\r\t")", true},
      {R"("\u003cinit\u003e \u0026")", true},
      {"\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", true},
      {R"("\ud83d\ude00")", true},
      {R"("x\u00e9y")", true},
      {R"("lone \ud83d")", false},  // the decoder mends it to U+FFFD
      {R"("low \ude00")", false},
      {"\"bad \xC3 utf8\"", false},  // likewise
      {"\"tab\tinside\"", false},    // refused by the decoder
      {R"("bad \x escape")", false},
      {R"("short \u12")", false},
      {R"("unterminated)", false},
      {"42", false},
  };
  for (const auto& c : cases) {
    Scanner s(c.token);
    std::string buffer;
    std::string_view got;
    const bool taken = s.String(got, buffer) && s.AtEnd();
    EXPECT_EQ(taken, c.taken) << c.token;
    if (!taken) continue;
    auto parsed = Parse(c.token);
    ASSERT_TRUE(parsed) << c.token;
    EXPECT_EQ(got, parsed->get<std::string>()) << c.token;
  }
}

// Plain bytes are skipped a word at a time: the closing quote and every byte that needs care
// must be found wherever it falls in a word.
TEST(JsonScanner, EveryStopIsFoundAtEveryPlaceOfAWord) {
  struct Stop {
    std::string raw;
    bool taken;
  };
  const Stop stops[] = {{R"(\")", true},    {R"(\\)", true}, {R"(\n)", true}, {R"(\u00e9)", true},
                        {"\xC3\xA9", true}, {"\x01", false}, {"\xFF", false}, {"\x7F", true}};
  for (size_t at = 0; at < 17; ++at) {
    const std::string before(at, 'a'), after(16 - at, 'b');
    for (const Stop& stop : stops) {
      const std::string token = "\"" + before + stop.raw + after + "\"";
      SCOPED_TRACE(token);
      Scanner s(token);
      std::string buffer;
      std::string_view got;
      const bool taken = s.String(got, buffer) && s.AtEnd();
      ASSERT_EQ(taken, stop.taken);
      if (!taken) continue;
      auto parsed = Parse(token);
      ASSERT_TRUE(parsed);
      EXPECT_EQ(got, parsed->get<std::string>());
    }
    // The closing quote itself, with more text after it.
    const std::string token = "\"" + before + "\",\"" + std::string(16, 'c') + "\"";
    Scanner s(token);
    std::string buffer;
    std::string_view got;
    ASSERT_TRUE(s.String(got, buffer));
    EXPECT_EQ(got, before);
    EXPECT_TRUE(s.Consume(','));
  }
}

TEST(JsonScanner, WalksAnObjectWithWhiteSpaceBetweenTokens) {
  Scanner s(" {\n\t\"a\" : \"1\" ,\"b\\u0041\":\"2\"}  ");
  std::string kb, vb;
  std::string_view k, v;
  ASSERT_TRUE(s.Consume('{'));
  ASSERT_TRUE(s.String(k, kb) && s.Consume(':') && s.String(v, vb));
  EXPECT_EQ(k, "a");
  EXPECT_EQ(v, "1");
  ASSERT_TRUE(s.Consume(','));
  EXPECT_TRUE(s.Next('"'));
  ASSERT_TRUE(s.String(k, kb) && s.Consume(':') && s.String(v, vb));
  EXPECT_EQ(k, "bA");  // decoded into its own buffer, untouched by the value's
  EXPECT_EQ(v, "2");
  EXPECT_FALSE(s.AtEnd());
  ASSERT_TRUE(s.Consume('}'));
  EXPECT_TRUE(s.AtEnd());
}

}  // namespace
}  // namespace zorv::base::json
