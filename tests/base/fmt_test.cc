/*
 * Table-driven tests pin down the Go-style output of Sprintf, SprintfArgs, Errorf, ToString and
 * Quote. Each Case pairs a format and a list of Arg values with the exact expected text, and Check
 * runs every row through SprintfArgs. The rows cover verbs, flags, widths and precisions, the
 * %!verb(...) markers for wrong types, missing or extra values and bad indexes, element-wise
 * formatting of vectors and maps, durations, errors and %T type names. The Errorf tests show that
 * only the first %w given an error becomes the cause that Is, As and err_no reach.
 */
#include "base/fmt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace zorv::base {
namespace {

using namespace std::chrono_literals;

// One table row. format and want are views, so the text they point at must outlive the row, as the
// string literals used here do; args holds Arg values built implicitly from ints, strings,
// containers, durations and errors.
struct Case {
  std::string_view format;
  std::vector<Arg> args;
  std::string_view want;
};

// EXPECT rather than ASSERT lets every row run after one fails, and the streamed format names the
// row that broke.
void Check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(SprintfArgs(c.format, c.args), c.want) << "format " << c.format;
  }
}

// A user type with a String() const method; the %s row further down expects Sprintf to print it
// through that method as "(1,2)".
struct Point {
  int x, y;
  std::string String() const { return Sprintf("(%d,%d)", x, y); }
};

// Precision beats zero padding: %06.3d of 7 gives "   007|" because an explicit precision turns
// the 0 flag off, just as the minus flag does in %-05d. %.0d of 0 prints no digits at all, so only
// the width's spaces remain.
TEST(Sprintf, IntegerVerbsFlagsAndWidths) {
  Check({
      {"%d", {42}, "42"},
      {"%5d|", {42}, "   42|"},
      {"%-5d|", {42}, "42   |"},
      {"%05d", {-42}, "-0042"},
      {"%-05d|", {42}, "42   |"},
      {"%+d", {42}, "+42"},
      {"% d", {42}, " 42"},
      {"%+05d", {42}, "+0042"},
      {"%.3d", {7}, "007"},
      {"%6.3d|", {7}, "   007|"},
      {"%06.3d|", {7}, "   007|"},
      {"%.0d|", {0}, "|"},
      {"%5.0d|", {0}, "     |"},
      {"%x", {255}, "ff"},
      {"%X", {255}, "FF"},
      {"%#x", {255}, "0xff"},
      {"%#X", {255}, "0XFF"},
      {"%x", {-255}, "-ff"},
      {"%08x", {255}, "000000ff"},
      {"%o", {8}, "10"},
      {"%#o", {8}, "010"},
      {"%O", {8}, "0o10"},
      {"%b", {5}, "101"},
      {"%d", {std::numeric_limits<int64_t>::min()}, "-9223372036854775808"},
      {"%d", {std::numeric_limits<uint64_t>::max()}, "18446744073709551615"},
      {"%x", {std::numeric_limits<uint64_t>::max()}, "ffffffffffffffff"},
      {"%c", {65}, "A"},
      {"%c", {0x4E16}, "世"},
      {"%c", {0x110000}, "\xEF\xBF\xBD"},
      {"%q", {65}, "'A'"},
      {"%q", {'\''}, "'\\''"},
      {"%q", {'"'}, "'\"'"},
      {"%q", {7}, "'\\a'"},
      {"%q", {0x4E16}, "'世'"},
      {"%+q", {0x4E16}, "'\\u4e16'"},
      {"%U", {0x1F600}, "U+1F600"},
      {"%U", {10}, "U+000A"},
      {"%#U", {0x4E16}, "U+4E16 '世'"},
      {"%+v", {5}, "5"},
      {"%#v", {5u}, "0x5"},
  });
}

// Plain %v uses the shortest digits that read back in the value's own type, so 0.1f prints 0.1 but
// the same float widened to double shows all its digits. Exponent form starts at both ends: 100000
// stays fixed while 1000000 becomes 1e+06, and 0.0001 stays fixed while 0.00001 becomes 1e-05.
// Rounding is done on the exact binary value, so %.2f of 2.675 gives 2.67 and %.0f of 2.5 gives 2.
// Infinities take no zero padding (%010f pads with spaces), and %f of +Inf shows its sign.
TEST(Sprintf, FloatsUseGoShortestAndFixedForms) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Check({
      {"%v", {3.5}, "3.5"},
      {"%v", {1e21}, "1e+21"},
      {"%v", {1e20}, "1e+20"},
      {"%v", {100000.0}, "100000"},
      {"%v", {1000000.0}, "1e+06"},
      {"%v", {123456789.0}, "1.23456789e+08"},
      {"%v", {1e-7}, "1e-07"},
      {"%v", {0.0001}, "0.0001"},
      {"%v", {0.00001}, "1e-05"},
      {"%v", {0.0}, "0"},
      {"%v", {-0.0}, "-0"},
      {"%v", {0.1f}, "0.1"},
      {"%v", {static_cast<double>(0.1f)}, "0.10000000149011612"},
      {"%f", {3.14159}, "3.141590"},
      {"%.2f", {3.14159}, "3.14"},
      {"%.1f", {0.25}, "0.2"},
      {"%.2f", {2.675}, "2.67"},
      {"%.0f", {2.5}, "2"},
      {"%8.3f|", {3.14159}, "   3.142|"},
      {"%-8.3f|", {3.14159}, "3.142   |"},
      {"%08.3f", {-3.14159}, "-003.142"},
      {"%+.1f", {2.0}, "+2.0"},
      {"% .1f", {2.0}, " 2.0"},
      {"%e", {123456.789}, "1.234568e+05"},
      {"%E", {0.000123}, "1.230000E-04"},
      {"%.3g", {123456.0}, "1.23e+05"},
      {"%.3g", {1.0}, "1"},
      {"%g", {0.0}, "0"},
      {"%#g", {1.0}, "1.00000"},
      {"%#g", {123456.0}, "123456."},
      {"%#.0f", {1.0}, "1."},
      {"%#.3g", {1.0}, "1.00"},
      {"%#.4e", {1.0}, "1.0000e+00"},
      {"%x", {1.0}, "0x1p+00"},
      {"%x", {3.0}, "0x1.8p+01"},
      {"%b", {1.0}, "4503599627370496p-52"},
      {"%f", {inf}, "+Inf"},
      {"%v", {-inf}, "-Inf"},
      {"%010f|", {inf}, "      +Inf|"},
      {"%v", {nan}, "NaN"},
      {"%5.1f|", {nan}, "  NaN|"},
      {"%+f", {nan}, "+NaN"},
      {"% f", {nan}, " NaN"},
  });
}

TEST(Sprintf, StringsPadTruncateHexAndQuote) {
  Check({
      {"%s", {"abc"}, "abc"},
      {"%5s|", {"abc"}, "  abc|"},
      {"%-5s|", {"abc"}, "abc  |"},
      {"%.2s", {"abc"}, "ab"},
      {"%.1s", {"日本"}, "日"},
      {"%5s|", {"日本"}, "   日本|"},
      {"%05s", {"ab"}, "000ab"},
      {"%x", {"hi"}, "6869"},
      {"%X", {"\xff"}, "FF"},
      {"% x", {"hi"}, "68 69"},
      {"%#x", {"hi"}, "0x6869"},
      {"%# x", {"hi"}, "0x68 0x69"},
      {"%.1x", {"hi"}, "68"},
      {"%6x|", {""}, "      |"},
      {"%q", {"a\"b"}, "\"a\\\"b\""},
      {"%#q", {"ab"}, "`ab`"},
      {"%#q", {"a`b"}, "\"a`b\""},
      {"%+q", {"日本"}, "\"\\u65e5\\u672c\""},
      {"%7q|", {"x"}, "    \"x\"|"},
      {"%#v", {"x"}, "\"x\""},
      {"%v", {std::string("owned")}, "owned"},
      {"%s", {Point{1, 2}}, "(1,2)"},
  });
}

// nil under %v prints <nil> and ignores the width (%5v gives "<nil>|"), while any other verb gives
// %!verb(<nil>); a default-constructed Arg acts as nil. %T uses Go spellings, so int64_t reports
// int and containers print as []T or map[K]V, and Named replaces the reported name.
TEST(Sprintf, BoolNilAndTypeNames) {
  Check({
      {"%t", {true}, "true"},
      {"%v", {false}, "false"},
      {"%6t|", {true}, "  true|"},
      {"%v", {nullptr}, "<nil>"},
      {"%5v|", {nullptr}, "<nil>|"},
      {"%d", {nullptr}, "%!d(<nil>)"},
      {"%s", {Arg()}, "%!s(<nil>)"},
      {"%T", {nullptr}, "<nil>"},
      {"%T", {5}, "int"},
      {"%T", {int64_t{5}}, "int"},
      {"%T", {uint8_t{5}}, "uint8"},
      {"%T", {"s"}, "string"},
      {"%T", {1.5}, "float64"},
      {"%T", {true}, "bool"},
      {"%T", {std::vector<std::string>{}}, "[]string"},
      {"%T", {std::vector<int>{1}}, "[]int"},
      {"%T", {std::map<std::string, int>{}}, "map[string]int"},
      {"%T", {1s}, "time.Duration"},
      {"%T", {Error("x")}, "*errors.errorString"},
      {"%T", {Arg(1).Named("main.Code")}, "main.Code"},
      {"%8T|", {5}, "     int|"},
  });
}

// A verb that does not fit the value prints %!verb(type=value) with the value in %v form; unknown
// verbs, a multi-byte one included, go the same way. An Error under %d prints &{...} with the verb
// applied to the inner string, and a duration under %t shows its nanosecond count.
TEST(Sprintf, WrongVerbShowsTypeAndValue) {
  Check({
      {"%d", {"x"}, "%!d(string=x)"},
      {"%s", {5}, "%!s(int=5)"},
      {"%d", {true}, "%!d(bool=true)"},
      {"%t", {1}, "%!t(int=1)"},
      {"%d", {1.5}, "%!d(float64=1.5)"},
      {"%z", {1}, "%!z(int=1)"},
      {"%é", {1}, "%!é(int=1)"},
      {"%c", {"x"}, "%!c(string=x)"},
      // The flags stay in force for the value inside the marker, as in Go.
      {"%5d", {"ab"}, "%!d(string=   ab)"},
      {"%t", {1s}, "%!t(time.Duration=1000000000)"},
      {"%d", {Error("boom")}, "&{%!d(string=boom)}"},
      {"%w", {"x"}, "%!w(string=x)"},
      {"%w", {nullptr}, "%!w(<nil>)"},
  });
}

// Worked index example: in "%d %d %d %#[1]o %#o %#o" the [1] resets the position, so the next
// plain verbs take arguments 2 and 3, giving 013 014 015. A negative * width means left alignment,
// and a * value that is not an int or is too large prints %!(BADWIDTH) or %!(BADPREC), after which
// the verb still takes the next value. An index outside 1..n, or one that is not a number, prints
// %!verb(BADINDEX). "%[3]*.[2]*[1]f" takes width 6 and precision 2, giving " 12.00".
TEST(Sprintf, MissingExtraAndMalformedVerbs) {
  Check({
      {"%d", {}, "%!d(MISSING)"},
      {"%d %s", {1}, "1 %!s(MISSING)"},
      {"x", {"y"}, "x%!(EXTRA string=y)"},
      {"%d", {1, "x", 2}, "1%!(EXTRA string=x, int=2)"},
      {"x", {nullptr}, "x%!(EXTRA <nil>)"},
      {"x", {1500ms}, "x%!(EXTRA time.Duration=1.5s)"},
      {"%", {}, "%!(NOVERB)"},
      {"abc%-", {}, "abc%!(NOVERB)"},
      {"%!", {}, "%!!(MISSING)"},
      {"100%%", {}, "100%"},
      {"%5%", {}, "%"},
      {"%d%%", {3}, "3%"},
      {"%*d|", {5, 42}, "   42|"},
      {"%-*d|", {5, 42}, "42   |"},
      {"%*d|", {-5, 42}, "42   |"},
      {"%.*d", {3, 7}, "007"},
      {"%*d", {"x", 42}, "%!(BADWIDTH)42"},
      {"%.*d", {"x", 7}, "%!(BADPREC)7"},
      {"%*d", {10000000, 42}, "%!(BADWIDTH)42"},
      {"%[2]d %[1]d", {1, 2}, "2 1"},
      {"%[2]d", {1, 2}, "2"},
      {"%[3]d", {1, 2}, "%!d(BADINDEX)"},
      {"%[0]d", {1}, "%!d(BADINDEX)"},
      {"%[x]d", {1}, "%!d(BADINDEX)"},
      {"%[1]d %d", {1, 2}, "1 2"},
      {"%d %d %d %#[1]o %#o %#o", {11, 12, 13}, "11 12 13 013 014 015"},
      {"%[2]*[1]d", {12, 2}, "12"},
      {"%[3]*.[2]*[1]f", {12.0, 2, 6}, " 12.00"},
      {"%.[2]d", {7}, "%!d(BADINDEX)"},
  });
}

// The verb and flags apply to each element, not to the whole: %3d of [1 2] pads every number,
// giving "[  1   2]", and %s of an int element puts the wrong-type marker inside the brackets. A
// nil element prints <nil> even under %d. Maps print sorted by key whatever the container: numbers
// by value (-1, 2, 10) and strings bytewise, so "B" comes before "a".
TEST(Sprintf, ListsAndMapsApplyTheVerbToEachElement) {
  // An unordered_map's iteration order is unspecified, so this row shows that the output is sorted
  // rather than left in bucket order.
  std::unordered_map<int, std::string> unordered{{10, "z"}, {-1, "x"}, {2, "y"}};
  Check({
      {"%v", {std::vector<std::string>{"a", "b"}}, "[a b]"},
      {"%s", {std::vector<std::string>{"a", "b"}}, "[a b]"},
      {"%v", {std::vector<std::string>{}}, "[]"},
      {"%s", {std::vector<int>{1}}, "[%!s(int=1)]"},
      {"%d", {std::vector<int>{1, 2}}, "[1 2]"},
      {"%3d", {std::vector<int>{1, 2}}, "[  1   2]"},
      {"%x", {std::vector<int>{10, 11}}, "[a b]"},
      {"%q", {std::vector<std::string>{"a", "b"}}, "[\"a\" \"b\"]"},
      {"%v", {std::vector<std::vector<int>>{{1}, {2, 3}}}, "[[1] [2 3]]"},
      {"%v", {std::vector<Arg>{1, nullptr, "x"}}, "[1 <nil> x]"},
      {"%d", {std::vector<Arg>{nullptr}}, "[<nil>]"},
      {"%v", {std::vector<std::chrono::nanoseconds>{1s, 2ms}}, "[1s 2ms]"},
      {"%v", {std::map<std::string, int>{{"b", 2}, {"a", 1}}}, "map[a:1 b:2]"},
      {"%v", {std::map<int, std::string>{{10, "b"}, {2, "a"}}}, "map[2:a 10:b]"},
      {"%v", {unordered}, "map[-1:x 2:y 10:z]"},
      {"%v",
       {std::unordered_map<std::string, int>{{"b", 1}, {"B", 2}, {"a", 3}}},
       "map[B:2 a:3 b:1]"},
      {"%v", {std::map<std::string, int>{}}, "map[]"},
      {"%d", {std::map<std::string, int>{{"a", 1}}}, "map[%!d(string=a):1]"},
      {"%v", {std::map<std::string, std::vector<int>>{{"k", {1, 2}}}}, "map[k:[1 2]]"},
  });
}

// %v, %s and %q print Go duration text such as 2m0s or -1m30s, but %d prints the raw nanosecond
// count, so 1s gives 1000000000.
TEST(Sprintf, DurationsPrintTheirTextAndNanosecondsForD) {
  Check({
      {"%v", {1500ms}, "1.5s"},
      {"%s", {2min}, "2m0s"},
      {"%d", {1s}, "1000000000"},
      {"%q", {1s}, "\"1s\""},
      {"%6v|", {350ms}, " 350ms|"},
      {"%v", {-90s}, "-1m30s"},
  });
}

// An Error prints its message under the string verbs, with %x hex-encoding it byte by byte;
// outside Errorf, %w just prints the message.
TEST(Sprintf, ErrorsPrintTheirMessage) {
  const Error err("boom");
  Check({
      {"%v", {err}, "boom"},
      {"%s", {err}, "boom"},
      {"%q", {err}, "\"boom\""},
      {"%x", {err}, "626f6f6d"},
      {"%w", {err}, "boom"},
      {"%8v|", {err}, "    boom|"},
      {"failed: %v", {Error("inner")}, "failed: inner"},
  });
}

TEST(Sprintf, OptionalIsItsValueOrNil) {
  // An engaged optional prints its value and an empty one prints <nil>, just as nil does.
  EXPECT_EQ(Sprintf("%v %v", std::optional<int>(3), std::optional<int>()), "3 <nil>");
}

// A format with no % comes back unchanged at any length, from empty up to 5000 bytes.
TEST(Sprintf, FormatWithoutVerbsIsReturnedUnchanged) {
  EXPECT_EQ(Sprintf("plain text"), "plain text");
  EXPECT_EQ(Sprintf(""), "");
  const std::string long_text(5000, 'a');
  EXPECT_EQ(Sprintf(long_text), long_text);
  // With a verb and no value the marker still appears: Debugf("%d") is not Debug("%d").
  EXPECT_EQ(Sprintf("%d"), "%!d(MISSING)");
}

// e gets kind not_exist and err_no 2 only through its cause, and its message splices in the
// cause's text where %w stands.
TEST(Errorf, WrapsTheFirstErrorGivenToW) {
  const Error inner("open a.txt: no such file or directory", ErrorKind::not_exist, 2);
  const Error e = Errorf("failed to read %s: %w", "a.txt", inner);
  EXPECT_EQ(e.message(), "failed to read a.txt: open a.txt: no such file or directory");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), inner.message());
  EXPECT_TRUE(e.Is(ErrorKind::not_exist));
  EXPECT_EQ(e.err_no(), 2);

  // Wrapping twice still reaches the innermost kind.
  const Error outer = Errorf("step: %w", e);
  EXPECT_EQ(outer.message(), "step: failed to read a.txt: open a.txt: no such file or directory");
  EXPECT_TRUE(outer.Is(ErrorKind::not_exist));
}

// As<Status> looks through the %w cause for the payload; it returns a pointer, which the ASSERT_NE
// checks before the dereference.
TEST(Errorf, AsFindsPayloadThroughW) {
  struct Status {
    int code;
  };
  const Error inner = Error::WithPayload("status 503", Status{503});
  const Error e = Errorf("upload: %w", inner);
  ASSERT_NE(e.As<Status>(), nullptr);
  EXPECT_EQ(e.As<Status>()->code, 503);
}

// %v copies only the error's text, so no cause is set and Is fails. A %w given a non-error prints
// the wrong-type marker and sets no cause. With several %w the first error wins, here second, even
// though inner is printed as well.
TEST(Errorf, OnlyWWraps) {
  const Error inner("x", ErrorKind::permission);
  const Error by_v = Errorf("a: %v", inner);
  EXPECT_EQ(by_v.message(), "a: x");
  EXPECT_EQ(by_v.cause(), nullptr);
  EXPECT_FALSE(by_v.Is(ErrorKind::permission));

  const Error not_error = Errorf("a: %w", "text");
  EXPECT_EQ(not_error.message(), "a: %!w(string=text)");
  EXPECT_EQ(not_error.cause(), nullptr);

  EXPECT_EQ(Errorf("a: %w").message(), "a: %!w(MISSING)");

  // With several %w, the first one that is an error becomes the cause.
  const Error second("second", ErrorKind::deadline);
  const Error two = Errorf("%w %w %w", "s", second, inner);
  EXPECT_EQ(two.message(), "%!w(string=s) second x");
  ASSERT_NE(two.cause(), nullptr);
  EXPECT_EQ(two.cause()->message(), "second");
  EXPECT_TRUE(two.Is(ErrorKind::deadline));

  EXPECT_EQ(Errorf("plain").message(), "plain");
}

// The wrapping error reports its own type name, not its cause's.
TEST(Errorf, WrappingErrorHasItsOwnTypeName) {
  const Error e = Errorf("a: %w", Error("b"));
  EXPECT_EQ(Sprintf("%T", e), "*fmt.wrapError");
}

// ToString of an Arg gives what %v would, nil included.
TEST(ToString, IsPercentV) {
  EXPECT_EQ(ToString(Arg(std::vector<int>{1, 2})), "[1 2]");
  EXPECT_EQ(ToString(Arg(2.5)), "2.5");
  EXPECT_EQ(ToString(Arg()), "<nil>");
}

TEST(Quote, EscapesLikeStrconvQuote) {
  struct Q {
    std::string_view in;
    std::string_view want;
  };
  const Q cases[] = {
      {"", "\"\""},
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string_view("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"'", "\"'\""},
      {"日本é", "\"日本é\""},
      {"😀", "\"😀\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD is printable
      {"\xff", "\"\\xff\""},
      {"a\xc3", "\"a\\xc3\""},                           // truncated sequence
      {"\xc0\x80", "\"\\xc0\\x80\""},                    // overlong NUL
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},           // encoded surrogate
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},  // beyond U+10FFFF
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xe2\x80\xa9", "\"\\u2029\""},
      {"\xc2\x85", "\"\\u0085\""},
      {"\xc2\xa0", "\"\\u00a0\""},
      {"\xc2\xad", "\"\\u00ad\""},
      {"\xe2\x80\x8b", "\"\\u200b\""},
      {"\xef\xbb\xbf", "\"\\ufeff\""},
      {"\xee\x80\x80", "\"\\ue000\""},
      {"\xf4\x8f\xbf\xbf", "\"\\U0010ffff\""},
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},
  };
  // The message streams want rather than in, so a failure shows the expected quoting.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace zorv::base
