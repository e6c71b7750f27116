#include "base/json_any.h"

#include <gtest/gtest.h>

#include <string>

namespace zorv::base::json {
namespace {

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

}  // namespace
}  // namespace zorv::base::json
