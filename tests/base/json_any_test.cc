/*
 * Checks the schema-free JSON helpers: WriteUntyped writes a parsed tree through a Writer, turning
 * every number into float64 text, writing object keys in sorted order and escaping <, > and &,
 * while DeepCopy duplicates a tree. Both are driven through a million nested arrays to show that
 * neither walks by recursion.
 */
#include "base/json_any.h"

#include <gtest/gtest.h>

#include <string>

namespace zorv::base::json {
namespace {

// Round-trips text through Parse and WriteUntyped so each case compares input text with output
// text.
std::string Untyped(std::string_view text) {
  auto parsed = Parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  std::string out;
  Writer w(out);
  WriteUntyped(w, *parsed);
  return out;
}

TEST(WriteUntyped, NumbersComeOutAsFloat64) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Integers past 2^53 lose precision: 9007199254740993 is 2^53+1 and rounds to 2^53. Anything at
  // or above 1e21 switches to exponent form, while 1e20 is written in full.
  const Case cases[] = {
      {"1.50", "1.5"},
      {"100", "100"},
      {"-7", "-7"},
      {"1e21", "1e+21"},
      {"1e20", "100000000000000000000"},
      {"1e-7", "1e-7"},
      {"0.000001", "0.000001"},
      {"9007199254740993", "9007199254740992"},
      {"18446744073709551615", "18446744073709552000"},
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
  };
  for (const auto& c : cases) EXPECT_EQ(Untyped(c.in), c.out) << c.in;
}

TEST(WriteUntyped, ObjectsSortedStringsEscapedScalarsKept) {
  EXPECT_EQ(Untyped(R"({"b":[true,null,"<a&b>"],"a":{"z":{},"B":[]},"\u00e9":"x"})"),
            R"({"a":{"B":[],"z":{}},"b":[true,null,"\u003ca\u0026b\u003e"],"é":"x"})");
}

TEST(WriteUntyped, IndentsThroughTheWriter) {
  auto parsed = Parse(R"({"k":[1,{"y":2,"x":1}]})");
  ASSERT_TRUE(parsed.has_value());
  std::string out;
  Writer w(out, "", "  ");
  WriteUntyped(w, *parsed);
  EXPECT_EQ(out, "{\n  \"k\": [\n    1,\n    {\n      \"x\": 1,\n      \"y\": 2\n    }\n  ]\n}");
}

// Built by nlohmann's own parser, which takes any depth, so that the walks below meet it.
nlohmann::json Deep(size_t depth) {
  std::string text(depth, '[');
  text += "{\"k\":1}";
  text.append(depth, ']');
  return nlohmann::json::parse(text);
}

TEST(WriteUntyped, DeepNestingCostsNoStack) {
  constexpr size_t kDepth = 1000000;
  const nlohmann::json v = Deep(kDepth);
  std::string out;
  Writer w(out);
  WriteUntyped(w, v);
  EXPECT_EQ(out, std::string(kDepth, '[') + "{\"k\":1}" + std::string(kDepth, ']'));
}

TEST(DeepCopy, CopiesEveryLevelWithoutRecursion) {
  const nlohmann::json v = Deep(1000000);
  const nlohmann::json copy = DeepCopy(v);
  const nlohmann::json* a = &v;
  const nlohmann::json* b = &copy;
  // Each level's first element must sit at a different address in the copy, so no subtree is
  // shared with the source.
  while (a->is_array()) {
    ASSERT_TRUE(b->is_array());
    ASSERT_EQ(a->size(), b->size());
    ASSERT_NE(&(*a)[0], &(*b)[0]);
    a = &(*a)[0];
    b = &(*b)[0];
  }
  EXPECT_EQ(*b, nlohmann::json::parse(R"({"k":1})"));
  const auto mixed = *Parse(R"({"b":[1,"x",{"c":null}],"a":true})");
  EXPECT_EQ(DeepCopy(mixed), mixed);
}

}  // namespace
}  // namespace zorv::base::json
