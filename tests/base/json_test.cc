/*
 * Tests the typed JSON layer in base/json end to end. The writing half covers string escaping,
 * shortest float formatting, integer limits, records written through Writer with Field, Key and
 * Write, sorted map keys, indentation and raw passthrough. The reading half covers Parse with its
 * messages and byte offsets, repair of bad UTF-8 and surrogates, the nesting limit, metered
 * parsing through a Meter subclass, ParseFirst, Find and typed Read with its null and integer
 * rules. Messages are compared as exact strings, so any change of wording breaks these tests.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zorv::base::json {
namespace {

using nlohmann::json;

// Quotes one string with AppendString so cases compare the whole quoted output.
std::string Str(std::string_view v) {
  std::string out;
  AppendString(out, v);
  return out;
}

TEST(JsonString, EscapesAsTheOriginalEncoder) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},  // DEL is kept
      {"/", R"("/")"},       // slash is not escaped
      {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},                              // truncated sequence at the end
      {"\xe2\x82x", R"("\ufffd\ufffdx")"},                    // each byte of a broken sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // an encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(Str(c.in), c.want) << c.in;
}

std::string F64(double v) { return Marshal(v); }
std::string F32(float v) { return Marshal(v); }

// Strings are scanned eight bytes at a time; a byte that needs escaping must be found at every
// position of a word, and the escape must be the one a lone such byte gets.
TEST(JsonString, EveryPositionOfAWordIsChecked) {
  auto quoted = [](std::string_view v) {
    std::string out;
    AppendString(out, v);
    return out;
  };
  // Space and tilde need no escape; they check that the word scan does not stop on plain bytes at
  // either end of the printable range.
  for (std::string_view special : {"\"", "\\", "<", ">", "&", "\n", "\x01", "\x1f", "\x7f",
                                   "\xE2\x80\xA8", "\xC3\xA9", "\xFF", " ", "~"}) {
    // The lone string is quoted and stripped of its quotes, giving the exact escape a single
    // special gets; twenty start positions cover every offset of an eight-byte word and the
    // crossings into the next.
    const std::string lone = quoted(special);
    const std::string escaped = lone.substr(1, lone.size() - 2);
    for (size_t at = 0; at < 20; ++at) {
      const std::string text =
          std::string(at, 'a') + std::string(special) + std::string(19 - at, 'b');
      EXPECT_EQ(quoted(text),
                "\"" + std::string(at, 'a') + escaped + std::string(19 - at, 'b') + "\"")
          << "byte " << at << " of " << quoted(special);
    }
  }
}

// Several bytes that need escaping within one word: each is found after the one before it.
TEST(JsonString, StopsCloseTogetherInOneWordAreEachEscaped) {
  // Adjacent stops such as \n\t and && each get their own escape, and the valid multi-byte
  // character between them is copied unchanged.
  std::string out;
  AppendString(out,
               "ab\n\t<c\xC3\xA9"
               "d\"e\\f&&gh\r\n\x01"
               "xyz");
  EXPECT_EQ(out,
            "\"ab\\n\\t\\u003cc\xC3\xA9"
            "d\\\"e\\\\f\\u0026\\u0026gh\\r\\n\\u0001xyz\"");
}

TEST(JsonFloat, ShortestFormWithExponentOutsideTheDecimalRange) {
  struct Case {
    double in;
    std::string want;
  };
  // Plain decimal notation is used from 1e-6 up to below 1e21; outside that range the shortest
  // digits take an exponent with an explicit sign and no zero padding, so 1e-7 prints as 1e-7 and
  // 1e21 as 1e+21. Inside it the shortest digits are padded with zeros, so 1.2345678901234568e20
  // prints as 123456789012345680000.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {3.0, "3"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {123456789.125, "123456789.125"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(F64(c.in), c.want) << c.want;
}

TEST(JsonFloat, Float32UsesItsOwnShortestDigits) {
  // A float32 is formatted from its own shortest digits, so 0.1f prints 0.1 while the same value
  // widened to double needs seventeen digits.
  EXPECT_EQ(F32(0.1f), "0.1");
  EXPECT_EQ(F32(3.0f), "3");
  EXPECT_EQ(F32(1e-7f), "1e-7");
  EXPECT_EQ(F32(1e21f), "1e+21");
  EXPECT_EQ(F32(16777216.0f), "16777216");
  EXPECT_EQ(F64(static_cast<double>(0.1f)), "0.10000000149011612");
}

TEST(JsonFloat, NotANumberIsAnError) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double in;
    std::string want;
  };
  const Case cases[] = {{std::nan(""), "json: unsupported value: NaN"},
                        {inf, "json: unsupported value: +Inf"},
                        {-inf, "json: unsupported value: -Inf"}};
  for (const auto& c : cases) {
    // TryMarshal reports the unsupported value, while Marshal still returns text with null in its
    // place.
    auto r = TryMarshal(std::vector<double>{1, c.in});
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(Marshal(std::vector<double>{1, c.in}), "[1,null]");
  }
  auto f = TryEncode(std::numeric_limits<float>::quiet_NaN());
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "json: unsupported value: NaN");
}

TEST(JsonWriter, IntegersAtTheirLimits) {
  // Both extremes print with every digit intact.
  EXPECT_EQ(Marshal(std::numeric_limits<long long>::min()), "-9223372036854775808");
  EXPECT_EQ(Marshal(std::numeric_limits<unsigned long long>::max()), "18446744073709551615");
}

// A record as the service records look: fields in declaration order, a nested record, an
// optional list and a map.
struct Inner {
  std::string status;
  double time = 0;
  void WriteJSON(Writer& w) const {
    w.BeginObject();
    w.Field("status", status);
    w.Field("time", time);
    w.EndObject();
  }
};
struct Outer {
  std::string name;
  Inner result;
  std::optional<std::vector<std::string>> tags;
  std::map<int, Inner> layers;
  bool flaky = false;
  // Mixes the Field shorthand with Key followed by Write, which handles the nested record, the
  // optional list and the map.
  void WriteJSON(Writer& w) const {
    w.BeginObject();
    w.Field("name", name);
    w.Key("result");
    Write(w, result);
    w.Key("tags");
    Write(w, tags);
    w.Key("layers");
    Write(w, layers);
    w.Field("flaky", flaky);
    w.EndObject();
  }
};

TEST(JsonWriter, RecordsKeepDeclarationOrder) {
  // The nested time 1e-7 shows that the exponent form applies inside records too, and the absent
  // tags write null.
  Outer o{.name = "z<a", .result = {"passed", 1e-7}, .tags = std::nullopt, .layers = {}};
  EXPECT_EQ(Marshal(o),
            R"({"name":"z\u003ca","result":{"status":"passed","time":1e-7},"tags":null,)"
            R"("layers":{},"flaky":false})");
  EXPECT_EQ(Encode(o), Marshal(o) + "\n");
}

TEST(JsonWriter, AbsentListIsNullEmptyListAndMapAreEmpty) {
  EXPECT_EQ(Marshal(std::optional<std::vector<int>>()), "null");
  EXPECT_EQ(Marshal(std::vector<int>{}), "[]");
  EXPECT_EQ(Marshal(std::map<std::string, int>{}), "{}");
  EXPECT_EQ(Marshal(std::optional<std::vector<int>>(std::vector<int>{})), "[]");
}

TEST(JsonWriter, MapKeysSortedAsText) {
  // Keys are compared as their text, not as numbers and not folded, so -1, 10, 2 is the order for
  // integers and B sorts before a because uppercase letters precede lowercase in byte order.
  EXPECT_EQ(Marshal(std::map<int, int>{{2, 1}, {10, 2}, {-1, 3}}), R"({"-1":3,"10":2,"2":1})");
  EXPECT_EQ(Marshal(std::map<std::string, std::string>{{"b", "<"}, {"B", ">"}, {"a", "&"}}),
            R"({"B":"\u003e","a":"\u0026","b":"\u003c"})");
  // Keys are escaped like any text.
  EXPECT_EQ(Marshal(std::map<std::string, int>{{"<k>", 1}}), R"({"\u003ck\u003e":1})");
}

TEST(JsonIndent, AttributeMapWithTwoBlanks) {
  std::string s;
  // Writer takes the output string, a prefix for each line after the first and an indent per
  // nesting level; each key gets a blank after its colon.
  Writer w(s, "", "  ");
  w.BeginObject();
  w.Field("a", "x");
  w.Field("b", 1);
  w.EndObject();
  EXPECT_EQ(s, "{\n  \"a\": \"x\",\n  \"b\": 1\n}");
}

TEST(JsonIndent, NestedAndEmptyContainers) {
  Outer o{.name = "n",
          .result = {"ok", 0.5},
          .tags = std::vector<std::string>{},
          .layers = {{1, {"done", 2}}}};
  EXPECT_EQ(MarshalIndent(o, "", "\t"),
            "{\n"
            "\t\"name\": \"n\",\n"
            "\t\"result\": {\n"
            "\t\t\"status\": \"ok\",\n"
            "\t\t\"time\": 0.5\n"
            "\t},\n"
            "\t\"tags\": [],\n"
            "\t\"layers\": {\n"
            "\t\t\"1\": {\n"
            "\t\t\t\"status\": \"done\",\n"
            "\t\t\t\"time\": 2\n"
            "\t\t}\n"
            "\t},\n"
            "\t\"flaky\": false\n"
            "}");
  // The prefix ">" starts every line after the first, empty containers stay on one line, and a
  // lone scalar is written without any line break.
  EXPECT_EQ(MarshalIndent(std::vector<std::vector<int>>{{}, {1, 2}}, ">", "  "),
            "[\n>  [],\n>  [\n>    1,\n>    2\n>  ]\n>]");
  EXPECT_EQ(MarshalIndent(std::map<std::string, int>{}, "", "  "), "{}");
  EXPECT_EQ(MarshalIndent(std::string("x"), "", "  "), "\"x\"");
}

TEST(JsonRaw, IsCompactedEscapedAndChecked) {
  std::string s;
  Writer w(s);
  w.BeginArray();
  // Raw text is compacted and its strings escaped like written ones, an empty Raw writes null, and
  // a number keeps its digits as given, so 2.50 is not shortened.
  w.Raw(" { \"a<\" : [ 1 , \"x&y\" , {} ] , \"b\" : null } ");
  w.Raw("");
  w.Raw("2.50");
  w.EndArray();
  EXPECT_EQ(s, R"([{"a\u003c":[1,"x\u0026y",{}],"b":null},null,2.50])");
  EXPECT_FALSE(w.error());

  EXPECT_EQ(MarshalIndent(std::vector<int>{}, "", "  "), "[]");
  std::string t;
  Writer wi(t, "", "  ");
  wi.BeginObject();
  wi.Key("r");
  // Under an indenting Writer the raw value is re-indented to the current depth.
  wi.Raw(R"({"k":[1,2],"e":[]})");
  wi.EndObject();
  EXPECT_EQ(t, "{\n  \"r\": {\n    \"k\": [\n      1,\n      2\n    ],\n    \"e\": []\n  }\n}");

  std::string bad;
  Writer wb(bad);
  // Invalid raw text sets the writer's error with the message below, and null is written in its
  // place.
  wb.Raw("{\"a\":}");
  ASSERT_TRUE(wb.error());
  EXPECT_EQ(wb.error()->message(),
            "json: error calling MarshalJSON for type json.RawMessage: invalid character '}' "
            "looking for beginning of value");
  EXPECT_EQ(bad, "null");
}

// --- reading ---------------------------------------------------------------------------------

TEST(JsonParse, SyntaxErrorsReadAsTheOriginalDecoder) {
  struct Case {
    std::string in;
    std::string want;
    int64_t offset;
  };
  // Offsets count the bytes read up to and including the offending one, or the whole length when
  // input ends: {"a" 1} fails on its sixth byte, and 01 fails at byte 2 because a leading zero
  // ends the number. A non-ASCII byte is named as the character whose code point equals the byte,
  // so a leading 0xC3 appears as the bytes C3 83, and a byte-order mark is refused like any other
  // byte.
  const Case cases[] = {
      {"", "unexpected end of JSON input", 0},
      {"   ", "unexpected end of JSON input", 3},
      {"{\"a\":1", "unexpected end of JSON input", 6},
      {"[1,2", "unexpected end of JSON input", 4},
      {"x", "invalid character 'x' looking for beginning of value", 1},
      {"{\"a\" 1}", "invalid character '1' after object key", 6},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair", 8},
      {"{1:2}", "invalid character '1' looking for beginning of object key string", 2},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string", 8},
      {"[1 2]", "invalid character '2' after array element", 4},
      {"[1,]", "invalid character ']' looking for beginning of value", 4},
      {"1 2", "invalid character '2' after top-level value", 3},
      {"{} x", "invalid character 'x' after top-level value", 4},
      {"\"a\nb\"", "invalid character '\\n' in string literal", 3},
      {"\"\\x\"", "invalid character 'x' in string escape code", 3},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape", 6},
      {"-x", "invalid character 'x' in numeric literal", 2},
      {"1.e3", "invalid character 'e' after decimal point in numeric literal", 3},
      // At the end the scanner is fed one blank, so a cut literal or number names it.
      {"1e+", "invalid character ' ' in exponent of numeric literal", 3},
      {"\"abc", "unexpected end of JSON input", 4},
      {"1ex", "invalid character 'x' in exponent of numeric literal", 3},
      {"01", "invalid character '1' after top-level value", 2},
      {"tru", "invalid character ' ' in literal true (expecting 'e')", 3},
      {"trux", "invalid character 'x' in literal true (expecting 'e')", 4},
      {"-", "invalid character ' ' in numeric literal", 1},
      {"fals3", "invalid character '3' in literal false (expecting 'e')", 5},
      {"'a'", "invalid character '\\'' looking for beginning of value", 1},
      {"\xc3\xa9", "invalid character '\xc3\x83' looking for beginning of value", 1},
      {"\xef\xbb\xbf{}", "invalid character '\xc3\xaf' looking for beginning of value", 1},
  };
  // Every syntax failure carries kind invalid and a SyntaxError payload holding the offset.
  for (const auto& c : cases) {
    auto r = Parse(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.want) << c.in;
    EXPECT_TRUE(r.error().Is(ErrorKind::invalid));
    ASSERT_NE(r.error().As<SyntaxError>(), nullptr);
    EXPECT_EQ(r.error().As<SyntaxError>()->offset, c.offset) << c.in;
  }
}

TEST(JsonParse, AcceptsWhatTheOriginalDecoderAccepts) {
  // Minus zero and 1.5e3 compare equal to 0 and 1500.0, an escaped slash decodes to a slash, and
  // Check yields no error for valid text.
  EXPECT_TRUE(Parse("null")->is_null());
  EXPECT_EQ(*Parse(" [1, -0, 1.5e3, \"\\u00e9\\/\"] \n"), json::parse(R"([1,0,1500.0,"é/"])"));
  EXPECT_EQ((*Parse(R"({"a":1,"a":2})"))["a"], 2);  // the last duplicate wins
  EXPECT_FALSE(Check("{\"a\":[true,false,null,{}]}"));
}

TEST(JsonParse, MendsInvalidUtf8AndUnpairedSurrogates) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Each byte of a broken sequence and each unpaired surrogate becomes U+FFFD; a high surrogate
  // followed by an escape that is not a low surrogate is replaced alone, so the next escape still
  // decodes as A.
  const Case cases[] = {
      {"\"a\xff"
       "b\"",
       "a\xef\xbf\xbd"
       "b"},
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("\udc00x")", "\xef\xbf\xbdx"},
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, no escape at all
  };
  for (const auto& c : cases) {
    auto r = Parse(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->get<std::string>(), c.want) << c.in;
  }
  // In an object key as well.
  auto r = Parse("{\"k\xff\":1}");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->contains("k\xef\xbf\xbd"));
}

TEST(JsonParse, RefusesNestingPastTheDecodersDepth) {
  auto nested = [](size_t depth, std::string_view open, std::string_view close) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += open;
    s += "1";
    for (size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  // Exactly kMaxDepth levels parse and one more fails; the expected offsets imply a limit of
  // 10000, so the error points at the bracket opening level 10001, and with five-byte {"a":
  // openers it lands at 10000 × 5 + 1 = 50001.
  EXPECT_TRUE(Parse(nested(kMaxDepth, "[", "]")));
  EXPECT_TRUE(Parse(nested(kMaxDepth, "{\"k\":", "}")));
  struct Case {
    std::string in;
    std::string want;
    int64_t offset;
  };
  const Case cases[] = {
      {nested(kMaxDepth + 1, "[", "]"), "exceeded max depth", 10001},
      {nested(100000, "{\"a\":", "}"), "exceeded max depth", 50001},
      {nested(1000000, "[", "]"), "exceeded max depth", 10001},
      {std::string(20000, '['), "exceeded max depth", 10001},
      // An earlier fault is reported first, as the decoder meets it first.
      {"[x" + nested(20000, "[", "]"), "invalid character 'x' looking for beginning of value", 2},
  };
  // A run of 20000 open brackets fails on depth, not on its missing end, because the limit is met
  // first; a million levels stop at the same offset as 10001.
  for (const auto& c : cases) {
    auto r = Parse(c.in);
    ASSERT_FALSE(r) << c.in.substr(0, 20);
    EXPECT_EQ(r.error().message(), c.want);
    ASSERT_NE(r.error().As<SyntaxError>(), nullptr);
    EXPECT_EQ(r.error().As<SyntaxError>()->offset, c.offset);
  }
}

TEST(JsonTooDeep, CountsOnlyBracketsOutsideStrings) {
  const std::string brackets(kMaxDepth + 1, '[');
  // TooDeep counts open brackets outside strings: a string full of brackets is ignored, an escaped
  // quote keeps the string open, and an escaped backslash lets the next quote close it, leaving
  // the brackets counted. Many sibling pairs never nest past one, and text cut inside an escape is
  // not too deep.
  EXPECT_TRUE(TooDeep(brackets));
  EXPECT_FALSE(TooDeep(std::string(kMaxDepth, '[')));
  EXPECT_FALSE(TooDeep("\"" + brackets + "\""));
  EXPECT_FALSE(TooDeep("[\"\\\"" + brackets + "\"]"));  // past an escaped quote
  EXPECT_TRUE(TooDeep("[\"\\\\\"" + brackets));         // an escaped backslash, then the quote
  std::string wide;
  for (int i = 0; i < 3 * static_cast<int>(kMaxDepth); ++i) wide += "[]";
  EXPECT_FALSE(TooDeep(wide));
  EXPECT_FALSE(TooDeep("\"\\"));  // cut inside an escape
}

TEST(JsonParse, NumberBeyondFloat64IsATypeError) {
  // 1e400 is valid syntax, so it fails as a type error on float64 rather than as a syntax error.
  auto r = Parse("[1e400]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "json: cannot unmarshal number 1e400 into Go value of type float64");
}

// A meter that allows `limit` bytes and no more, counting how often it was asked.
class FixedMeter final : public Meter {
 public:
  explicit FixedMeter(uint64_t limit) : Meter(limit) {}
  int raised = 0;

 protected:
  // Counts each call and returns false, which the tests below treat as a refusal.
  bool Raise() override {
    ++raised;
    return false;
  }
};

// A metered parse is Parse with a count: the same tree or the same error, whatever the text.
TEST(JsonParseMetered, BuildsWhatParseBuildsAndFailsAsItFails) {
  const std::string deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  // The texts cover scalars, duplicate keys, a string long enough to leave any inline storage,
  // invalid UTF-8, a byte-order mark, syntax errors, a number beyond float64, trailing data, empty
  // input and too deep nesting, and each must agree with Parse.
  for (const std::string& text :
       std::vector<std::string>{"{}", "[]", "null", " 7 ", "-0.5e3", "\"\\u00e9\"",
                                R"({"b":[1,{"c":null}],"a":true})", R"({"k":"first","k":"last"})",
                                R"([[],[{}],[[1,2,3,4,5]],"a long string past the inline buffer"])",
                                "{\"bad\xff\":\"\\ud800\"}", "\xEF\xBB\xBF{}", "[1,]", "{\"a\"",
                                "1e999", "[1] 2", "", deep}) {
    SCOPED_TRACE(text.substr(0, 40));
    // 1 << 30 bytes is far more than any of these texts needs, so the meter never refuses here.
    FixedMeter meter(uint64_t{1} << 30);
    auto metered = Parse(text, meter);
    auto plain = Parse(text);
    ASSERT_EQ(metered.has_value(), plain.has_value());
    if (plain) {
      EXPECT_EQ(*metered, *plain);
      // dump is compared too, so key order and number forms must match as well as value equality.
      EXPECT_EQ(metered->dump(), plain->dump());
    } else {
      EXPECT_EQ(metered.error().message(), plain.error().message());
      EXPECT_EQ(metered.error().own_kind(), plain.error().own_kind());
    }
  }
}

// The count follows the tree as it grows, so a refusal stops the parse soon after the limit
// rather than once the whole tree is built.
TEST(JsonParseMetered, ARefusalEndsTheParseAtTheLimit) {
  std::string text = "[";
  for (int i = 0; i < 200'000; ++i) text += i ? ",{}" : "{}";
  text += "]";
  FixedMeter roomy(uint64_t{1} << 30);
  ASSERT_TRUE(Parse(text, roomy));
  // Each element is a slot of the array and an object's own map.
  EXPECT_GE(roomy.used(), uint64_t{200'000} * (sizeof(json) + sizeof(json::object_t)));

  // 256 << 10 is 262144 bytes, far below what 200000 objects take, so Raise is asked once,
  // refuses, and the parse ends with a permanent error having used under a tenth of the roomy
  // count.
  FixedMeter tight(256 << 10);
  auto r = Parse(text, tight);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "json: the document takes more memory than it may");
  EXPECT_EQ(r.error().own_kind(), ErrorKind::permanent);
  EXPECT_EQ(tight.raised, 1);
  EXPECT_LT(tight.used(), roomy.used() / 10);
}

TEST(JsonParseFirst, ReadsTheFirstValueAndLeavesTheRest) {
  struct Case {
    std::string in;
    std::string want;  // the value read, as compact JSON
  };
  // A number ends at the first byte that cannot continue it, so 12x yields 12; anything after the
  // first value is left unread.
  const Case cases[] = {
      {R"({"a":1}{"a":2})", R"({"a":1})"},
      {R"( {"a":[1,{}]} trailing garbage)", R"({"a":[1,{}]})"},
      {"[] ]", "[]"},
      {R"("s"x)", R"("s")"},
      {"12x", "12"},
      {"true false", "true"},
      {"null", "null"},
      {"{}", "{}"},
  };
  for (const auto& c : cases) {
    auto r = ParseFirst(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->dump(), c.want) << c.in;
  }
}

TEST(JsonParseFirst, RefusesABrokenOrMissingFirstValue) {
  struct Case {
    std::string in;
    std::string want;
    ErrorKind kind;
  };
  // Input holding only white space reports EOF with kind eof, unlike a value cut short, which is
  // invalid.
  const Case cases[] = {
      {"", "EOF", ErrorKind::eof},
      {" \n\t", "EOF", ErrorKind::eof},
      {R"({"a":1)", "unexpected end of JSON input", ErrorKind::invalid},
      {"{", "unexpected end of JSON input", ErrorKind::invalid},
      {R"({"a":]})", "invalid character ']' looking for beginning of value", ErrorKind::invalid},
      {"x{}", "invalid character 'x' looking for beginning of value", ErrorKind::invalid},
  };
  for (const auto& c : cases) {
    auto r = ParseFirst(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.want) << c.in;
    EXPECT_TRUE(r.error().Is(c.kind)) << c.in;
  }
}

TEST(JsonFind, ExactNameFirstThenIgnoringCase) {
  const json o = json::parse(R"({"Name":"exact-ish","name":"exact","ÉTÉ":1,"\u212aey":2})");
  // Find tries the exact key first, so name and Name each return their own value; otherwise keys
  // match with Unicode case folding, as É against é and the Kelvin sign against k show. NAME
  // matches one of the two candidates without the test fixing which, and only whole keys match.
  EXPECT_EQ(*Find(o, "name"), "exact");
  EXPECT_EQ(*Find(o, "Name"), "exact-ish");
  EXPECT_NE(Find(o, "NAME"), nullptr);
  EXPECT_EQ(*Find(o, "été"), 1);
  EXPECT_EQ(*Find(o, "key"), 2);  // the Kelvin sign folds to k
  EXPECT_EQ(Find(o, "nam"), nullptr);
  EXPECT_EQ(Find(o, "names"), nullptr);
  // A non-object yields nullptr rather than an error.
  EXPECT_EQ(Find(json::array(), "name"), nullptr);
}

struct Answer {
  std::string code;
  std::string message;
  // count and tags start non-empty so the tests can see whether a read touched them.
  long count = 7;
  std::vector<std::string> tags{"kept"};
  std::optional<int> limit;
  // Reads each known key with ReadField in a fixed order; keys not listed here are never looked
  // at.
  Result<void> ReadJSON(const json& j) {
    ZORV_CHECK(ReadField(j, "code", code));
    ZORV_CHECK(ReadField(j, "message", message));
    ZORV_CHECK(ReadField(j, "count", count));
    ZORV_CHECK(ReadField(j, "tags", tags));
    ZORV_CHECK(ReadField(j, "limit", limit));
    return {};
  }
};

TEST(JsonRead, RecordMatchesKeysIgnoringCaseAndSkipsUnknownOnes) {
  Answer a;
  auto j = Parse(R"({"Code":"E1","MESSAGE":"<bad>","extra":{"x":[1]},"limit":3})");
  ASSERT_TRUE(j);
  ASSERT_TRUE(Read(*j, a));
  EXPECT_EQ(a.code, "E1");
  EXPECT_EQ(a.message, "<bad>");
  EXPECT_EQ(a.count, 7);  // absent: untouched
  EXPECT_EQ(a.limit, 3);
}

TEST(JsonRead, NullLeavesScalarsAndEmptiesListsAndMaps) {
  Answer a{.code = "c", .message = "m", .count = 5, .tags = {"t"}, .limit = 4};
  // Null keeps the string and integer, empties the vector and resets the optional to absent.
  ASSERT_TRUE(Read(json::parse(R"({"code":null,"count":null,"tags":null,"limit":null})"), a));
  EXPECT_EQ(a.code, "c");
  EXPECT_EQ(a.count, 5);
  EXPECT_TRUE(a.tags.empty());
  EXPECT_FALSE(a.limit);

  Answer b;
  b.code = "c";
  ASSERT_TRUE(Read(json(nullptr), b));  // a top-level null
  EXPECT_EQ(b.code, "c");

  std::map<std::string, int> m{{"old", 1}};
  // Reading into a map adds keys to what is there, while a null document empties the map.
  ASSERT_TRUE(Read(json::parse(R"({"new":2})"), m));
  EXPECT_EQ(m, (std::map<std::string, int>{{"old", 1}, {"new", 2}}));
  ASSERT_TRUE(Read(json(nullptr), m));
  EXPECT_TRUE(m.empty());
}

// Reads text into a value-initialized T and returns "ok" or the error message, so one table can
// hold results of different types.
template <class T>
std::string ReadError(const char* text) {
  T out{};
  auto r = Read(json::parse(text), out);
  return r ? "ok" : r.error().message();
}

TEST(JsonRead, MismatchesAndStrictIntegers) {
  struct Case {
    std::string got;
    std::string want;
  };
  // Integers refuse any fraction, 1.0 included, and values outside the target's range: 3000000000
  // exceeds the int maximum 2147483647, 9223372036854775808 is 2^63 and overflows a long, and
  // 1e+39 exceeds the float32 maximum of about 3.4e38. The messages name long as int64 and
  // unsigned as uint, and a bad element reports the element's type.
  const Case cases[] = {
      {ReadError<int>(R"("1")"), "json: cannot unmarshal string into Go value of type int"},
      {ReadError<std::string>("1"), "json: cannot unmarshal number into Go value of type string"},
      {ReadError<bool>("[]"), "json: cannot unmarshal array into Go value of type bool"},
      {ReadError<double>("{}"), "json: cannot unmarshal object into Go value of type float64"},
      {ReadError<std::string>("true"), "json: cannot unmarshal bool into Go value of type string"},
      {ReadError<int>("1.5"), "json: cannot unmarshal number 1.5 into Go value of type int"},
      {ReadError<int>("1.0"), "json: cannot unmarshal number 1.0 into Go value of type int"},
      {ReadError<int>("3000000000"),
       "json: cannot unmarshal number 3000000000 into Go value of type int"},
      {ReadError<unsigned>("-1"), "json: cannot unmarshal number -1 into Go value of type uint"},
      {ReadError<long>("9223372036854775808"),
       "json: cannot unmarshal number 9223372036854775808 into Go value of type int64"},
      {ReadError<float>("1e+39"),
       "json: cannot unmarshal number 1e+39 into Go value of type float32"},
      {ReadError<std::vector<std::string>>("{}"),
       "json: cannot unmarshal object into Go value of type []string"},
      {ReadError<std::vector<int>>(R"([1,"2"])"),
       "json: cannot unmarshal string into Go value of type int"},
      {ReadError<std::map<std::string, long>>("[]"),
       "json: cannot unmarshal array into Go value of type map[string]int64"},
      {ReadError<long>("-9223372036854775808"), "ok"},
      {ReadError<unsigned long long>("18446744073709551615"), "ok"},
      {ReadError<double>("7"), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  long out = 0;
  // Minus zero is a whole number and reads as 0; the failed read's payload holds the value text
  // and target type separately.
  ASSERT_TRUE(Read(json::parse("-0"), out));
  EXPECT_EQ(out, 0);
  auto r = Read(json::parse("1.5"), out);
  ASSERT_FALSE(r);
  const auto* payload = r.error().As<UnmarshalTypeError>();
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->value, "number 1.5");
  EXPECT_EQ(payload->type, "int64");
}

TEST(JsonRoundTrip, WrittenTextReadsBack) {
  // Escaped characters, control bytes and U+2028 come back unchanged; only the invalid byte is
  // lost, because writing replaced it with U+FFFD, so the expected map swaps that in.
  const std::map<std::string, std::vector<std::string>> in{
      {"k<", {"a&b", "\xe2\x80\xa8", std::string("\x00\x1f", 2), "\xff"}}};
  auto j = Parse(Marshal(in));
  ASSERT_TRUE(j);
  std::map<std::string, std::vector<std::string>> back;
  ASSERT_TRUE(Read(*j, back));
  auto want = in;
  want["k<"][3] = "\xef\xbf\xbd";
  EXPECT_EQ(back, want);
}

}  // namespace
}  // namespace zorv::base::json
