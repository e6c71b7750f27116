#include "base/parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace zorv::base {
namespace {

using namespace std::chrono_literals;

TEST(ParseBool, AcceptsExactlyGoTexts) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    auto r = ParseBool(t);
    ASSERT_TRUE(r.has_value()) << t;
    EXPECT_TRUE(*r) << t;
  }
  for (std::string_view t : {"0", "f", "F", "FALSE", "false", "False"}) {
    auto r = ParseBool(t);
    ASSERT_TRUE(r.has_value()) << t;
    EXPECT_FALSE(*r) << t;
  }
  for (std::string_view t : {"yes", "on", "no", "", "tRUE", " true", "true ", "2"}) {
    EXPECT_FALSE(ParseBool(t).has_value()) << t;
  }
  auto bad = ParseBool("yes");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "strconv.ParseBool: parsing \"yes\": invalid syntax");
  EXPECT_TRUE(bad.error().Is(ErrorKind::invalid));
}

TEST(ParseInt, BasePrefixesSignsAndUnderscores) {
  struct C {
    std::string_view in;
    int base;
    int64_t want;
  };
  const C cases[] = {
      {"0", 0, 0},
      {"-0", 0, 0},
      {"010", 0, 8},
      {"0x10", 0, 16},
      {"0X1f", 0, 31},
      {"0b101", 0, 5},
      {"0o17", 0, 15},
      {"0O17", 0, 15},
      {"1_000", 0, 1000},
      {"0x_1F", 0, 31},
      {"-0x_1F", 0, -31},
      {"+42", 0, 42},
      {"9223372036854775807", 0, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", 0, std::numeric_limits<int64_t>::min()},
      {"010", 10, 10},
      {"ff", 16, 255},
      {"zz", 36, 35 * 36 + 35},
  };
  for (const auto& c : cases) {
    auto r = ParseInt(c.in, c.base);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

TEST(ParseInt, ErrorsNameTheFunctionAndText) {
  struct C {
    std::string_view in;
    int base;
    int bits;
    std::string_view want;
  };
  const C cases[] = {
      {"", 0, 64, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"-", 0, 64, "strconv.ParseInt: parsing \"-\": invalid syntax"},
      {"_1", 0, 64, "strconv.ParseInt: parsing \"_1\": invalid syntax"},
      {"1_", 0, 64, "strconv.ParseInt: parsing \"1_\": invalid syntax"},
      {"1__0", 0, 64, "strconv.ParseInt: parsing \"1__0\": invalid syntax"},
      {"1_0", 10, 64, "strconv.ParseInt: parsing \"1_0\": invalid syntax"},
      {"0x", 0, 64, "strconv.ParseInt: parsing \"0x\": invalid syntax"},
      {"08", 0, 64, "strconv.ParseInt: parsing \"08\": invalid syntax"},
      {"12a", 0, 64, "strconv.ParseInt: parsing \"12a\": invalid syntax"},
      {" 1", 0, 64, "strconv.ParseInt: parsing \" 1\": invalid syntax"},
      {"9223372036854775808", 0, 64,
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", 0, 64,
       "strconv.ParseInt: parsing \"-9223372036854775809\": value out of range"},
      {"99999999999999999999999", 0, 64,
       "strconv.ParseInt: parsing \"99999999999999999999999\": value out of range"},
      {"128", 10, 8, "strconv.ParseInt: parsing \"128\": value out of range"},
      {"1", 1, 64, "strconv.ParseInt: parsing \"1\": invalid base 1"},
      {"1", 10, 65, "strconv.ParseInt: parsing \"1\": invalid bit size 65"},
  };
  for (const auto& c : cases) {
    auto r = ParseInt(c.in, c.base, c.bits);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().message(), c.want);
  }
  auto range = ParseInt("9223372036854775808");
  ASSERT_NE(range.error().As<NumError>(), nullptr);
  EXPECT_EQ(range.error().As<NumError>()->reason, NumError::Reason::range);
  EXPECT_EQ(*ParseInt("-128", 10, 8), -128);
  EXPECT_EQ(*ParseInt("127", 10, 8), 127);
}

TEST(ParseUint, RangeAndSign) {
  EXPECT_EQ(*ParseUint("18446744073709551615"), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(*ParseUint("0xff", 0, 8), 255u);
  EXPECT_EQ(ParseUint("18446744073709551616").error().message(),
            "strconv.ParseUint: parsing \"18446744073709551616\": value out of range");
  EXPECT_EQ(ParseUint("256", 10, 8).error().message(),
            "strconv.ParseUint: parsing \"256\": value out of range");
  EXPECT_EQ(ParseUint("-1").error().message(), "strconv.ParseUint: parsing \"-1\": invalid syntax");
}

TEST(ParseFloat, GoGrammar) {
  const double inf = std::numeric_limits<double>::infinity();
  struct C {
    std::string_view in;
    double want;
  };
  const C cases[] = {
      {"1.5", 1.5},
      {"-2e3", -2000},
      {"+2E-3", 0.002},
      {".5", 0.5},
      {"5.", 5},
      {"007", 7},
      {"1e-400", 0},
      {"4.9e-324", 4.9e-324},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"0x1p-2", 0.25},
      {"0x1.8p1", 3},
      {"0X_1P+4", 16},
      {"1_000.5", 1000.5},
      {"1_23.50_0_0e+1_2", 1.235e14},
      {"inf", inf},
      {"+Inf", inf},
      {"-Infinity", -inf},
      {"0.1", 0.1},
      {"123456789012345678901234567890", 1.2345678901234568e29},
  };
  for (const auto& c : cases) {
    auto r = ParseFloat(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  auto nan = ParseFloat("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
  EXPECT_TRUE(std::signbit(*ParseFloat("-0")));
}

TEST(ParseFloat, Errors) {
  for (std::string_view in : {"", "abc", "1e", "1e+", "0x1", "0x1.8", "+nan", "_1", "1__0", "1_",
                              "1.2.3", "infinit", "infx", ".", "-", "1 ", "0x", "123._5e+12"}) {
    auto r = ParseFloat(in);
    ASSERT_FALSE(r.has_value()) << in;
    EXPECT_EQ(r.error().message(),
              "strconv.ParseFloat: parsing \"" + std::string(in) + "\": invalid syntax");
  }
  for (std::string_view in : {"1e400", "-1.8e308", "0x1p1024", "1e100000"}) {
    auto r = ParseFloat(in);
    ASSERT_FALSE(r.has_value()) << in;
    EXPECT_EQ(r.error().message(),
              "strconv.ParseFloat: parsing \"" + std::string(in) + "\": value out of range");
  }
}

TEST(ParseDuration, UnitsFractionsAndSigns) {
  struct C {
    std::string_view in;
    std::chrono::nanoseconds want;
  };
  const C cases[] = {
      {"0", 0ns},
      {"+0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"5s", 5s},
      {"1h30m", 90min},
      {"300ms", 300ms},
      {"1.5s", 1500ms},
      {".5s", 500ms},
      {"1.s", 1s},
      {"-2m", -2min},
      {"+3h", 3h},
      {"10ns", 10ns},
      {"1us", 1us},
      {"1\xC2\xB5s", 1us},  // U+00B5 micro sign
      {"1\xCE\xBCs", 1us},  // U+03BC Greek mu
      {"1h1.5m", 61min + 30s},
      {"0.000000001s", 1ns},
      {"1.0000000001s", 1s},
      {"0.3333333333333333333h", 1200s},
      {"2562047h47m16.854775807s", std::chrono::nanoseconds::max()},
      {"-2562047h47m16.854775808s", std::chrono::nanoseconds::min()},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->count(), c.want.count()) << c.in;
  }
}

TEST(ParseDuration, ErrorTexts) {
  struct C {
    std::string_view in;
    std::string_view want;
  };
  const C cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1h.m", "time: invalid duration \"1h.m\""},
      {"1h-2m", "time: unknown unit \"h-\" in duration \"1h-2m\""},
      {"10", "time: missing unit in duration \"10\""},
      {"1h10", "time: missing unit in duration \"1h10\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1\xC2\xB5", "time: unknown unit \"\\xc2\\xb5\" in duration \"1\\xc2\\xb5\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
      {"2562047h47m16.854775808s", "time: invalid duration \"2562047h47m16.854775808s\""},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(FormatDuration, GoDurationText) {
  struct C {
    std::chrono::nanoseconds in;
    std::string_view want;
  };
  const C cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {1200ns, "1.2\xC2\xB5s"},
      {2200us, "2.2ms"},
      {350ms, "350ms"},
      {3300ms, "3.3s"},
      {1500ms, "1.5s"},
      {120250ms, "2m0.25s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {1h, "1h0m0s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {std::chrono::nanoseconds::max(), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want);
}

TEST(FormatDuration, ReadsBackToTheSameValue) {
  for (std::chrono::nanoseconds d :
       {1ns, 1234567ns, 59999999999ns, 3723000000001ns, -90000000000ns}) {
    auto r = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, d);
  }
}

TEST(FormatFloat, GoForms) {
  struct C {
    double v;
    char fmt;
    int prec;
    std::string_view want;
  };
  const C cases[] = {
      {1e21, 'g', -1, "1e+21"},
      {1e20, 'g', -1, "1e+20"},
      {123456, 'g', -1, "123456"},
      {1234567, 'g', -1, "1.234567e+06"},
      {0.0001, 'g', -1, "0.0001"},
      {0.00001, 'g', -1, "1e-05"},
      {3.5, 'g', -1, "3.5"},
      {0, 'g', -1, "0"},
      {5e-324, 'g', -1, "5e-324"},
      {1.7976931348623157e308, 'g', -1, "1.7976931348623157e+308"},
      {123456, 'g', 3, "1.23e+05"},
      {0.0001234, 'g', 3, "0.000123"},
      {100, 'g', 3, "100"},
      {1000, 'g', 3, "1e+03"},
      {123456, 'G', 3, "1.23E+05"},
      {1e21, 'f', -1, "1000000000000000000000"},
      {0.1, 'f', -1, "0.1"},
      {1.5e-7, 'f', -1, "0.00000015"},
      {-0.0, 'f', 2, "-0.00"},
      {2.675, 'f', 2, "2.67"},
      {1.005, 'f', 2, "1.00"},
      {0.125, 'f', 2, "0.12"},
      {0.375, 'f', 2, "0.38"},
      {1234.5, 'e', -1, "1.2345e+03"},
      {123456, 'e', 3, "1.235e+05"},
      {0, 'e', 2, "0.00e+00"},
      {1e100, 'e', 0, "1e+100"},
      {1.0, 'x', -1, "0x1p+00"},
      {3.0, 'x', -1, "0x1.8p+01"},
      {0.0, 'x', -1, "0x0p+00"},
      {-1.0, 'X', -1, "-0X1P+00"},
      {1.0, 'b', -1, "4503599627370496p-52"},
      {std::numeric_limits<double>::infinity(), 'g', -1, "+Inf"},
      {-std::numeric_limits<double>::infinity(), 'f', 2, "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), 'e', 2, "NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.v, c.fmt, c.prec), c.want) << c.v << " " << c.fmt << c.prec;
  }
  EXPECT_EQ(FormatFloat(0.1f, 'g', -1, 32), "0.1");
  EXPECT_EQ(FormatFloat(0.1f, 'g', -1, 64), "0.10000000149011612");
  // Fixed notation of a huge value writes every digit of the exact binary value.
  const std::string big = FormatFloat(1e300, 'f', 0);
  EXPECT_EQ(big.size(), 301u);
  EXPECT_EQ(big.substr(0, 17), "10000000000000000");
  EXPECT_EQ(FormatFloat(1e300, 'f', 3).size(), 305u);
}

TEST(Itoa, Decimal) {
  EXPECT_EQ(Itoa(0), "0");
  EXPECT_EQ(Itoa(-42), "-42");
  EXPECT_EQ(Itoa(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
}

}  // namespace
}  // namespace zorv::base

namespace zorv::base {
namespace {

TEST(Atoi, DecimalWithSignAndItsOwnErrorText) {
  EXPECT_EQ(*Atoi("42"), 42);
  EXPECT_EQ(*Atoi("-1"), -1);
  EXPECT_EQ(*Atoi("+7"), 7);
  EXPECT_EQ(*Atoi("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(*Atoi("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(*Atoi("0012"), 12);
  const struct {
    std::string_view in, want;
  } errors[] = {
      {"", "strconv.Atoi: parsing \"\": invalid syntax"},
      {" 3", "strconv.Atoi: parsing \" 3\": invalid syntax"},
      {"1,abc", "strconv.Atoi: parsing \"1,abc\": invalid syntax"},
      {"-", "strconv.Atoi: parsing \"-\": invalid syntax"},
      {"0x10", "strconv.Atoi: parsing \"0x10\": invalid syntax"},
      {"1_0", "strconv.Atoi: parsing \"1_0\": invalid syntax"},
      {"9223372036854775808", "strconv.Atoi: parsing \"9223372036854775808\": value out of range"},
  };
  for (const auto& e : errors) {
    auto r = Atoi(e.in);
    ASSERT_FALSE(r) << e.in;
    EXPECT_EQ(r.error().message(), e.want);
  }
}

}  // namespace
}  // namespace zorv::base
