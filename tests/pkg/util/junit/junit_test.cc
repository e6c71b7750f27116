/*
 * Tests the JUnit report reader: the duration parser for time attributes, line-ending
 * normalization, whole reading into nested Suite trees with recomputed Totals, and streaming
 * reading that hands one TestEvent per test case to a callback. The Whole and Stream helpers wrap
 * the same XML text in a StringSource, so most cases run through both readers and compare them.
 * Flatten linearizes whole results for that comparison. Other tests cover Properties, opening
 * files and the .trx suffix, report shapes from common tools, memory use for a huge attribute list
 * measured in a forked child, and SafeGo's handling of an exception that escapes a worker.
 */
#include "pkg/util/junit/junit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/out.h"
#include "base/parse.h"
#include "support/testing.h"

namespace zorv::util::junit {
namespace {

// Root suite name passed to every reading; suites with this name supply the file that later tests
// inherit, as the file-inheritance tests show.
constexpr std::string_view kRoot = "Root Suite";

// Reads the whole document in junit format; the Result holds either the suites or the reader's
// error message, which tests compare verbatim.
base::Result<std::vector<Suite>> Whole(std::string_view xml_text) {
  base::xml::StringSource src(xml_text);
  return IngestReader(src, kRoot, Format::junit);
}

// Keeps both the events delivered before any fault and the final result, so a test can check what
// arrived even when the reading fails.
struct Streamed {
  std::vector<TestEvent> events;
  base::Result<void> result;
};

Streamed Stream(std::string_view xml_text) {
  base::xml::StringSource src(xml_text);
  Streamed s;
  // The callback appends each event and always succeeds, so only the reader itself can end the
  // reading early.
  s.result = IngestStream(src, kRoot, [&](TestEvent e) -> base::Result<void> {
    s.events.push_back(std::move(e));
    return {};
  });
  return s;
}

// Every test of the suites, own tests before nested suites' (the order records are made in).
std::vector<const junit::Test*> Flatten(const std::vector<Suite>& suites) {
  std::vector<const junit::Test*> out;
  for (const Suite& s : suites) {
    for (const junit::Test& t : s.Tests) out.push_back(&t);
    // Depth-first recursion places a nested suite's tests after the enclosing suite's own tests.
    // For example, outer{a, e, inner{b, c, d}} gives a, e, b, c, d.
    for (const junit::Test* t : Flatten(s.Suites)) out.push_back(t);
  }
  return out;
}

// duration returns nanoseconds, and each case truncates them to milliseconds. Commas read as
// thousands separators, so "1,5" is 15 seconds. Go-style units also parse: 2m3s is 123 s. Text
// that cannot be read, has surrounding spaces, or is not finite gives 0. "1e10" gives 0 because
// 1e16 µs fits in int64 but 1e19 ns does not, while "9e9" gives 9e18 ns, which still fits.
TEST(JunitDuration, TimeAttributeTexts) {
  struct Case {
    std::string text;
    int64_t ms;
  };
  const Case cases[] = {
      {"0.5", 500},
      {"1.2345", 1234},
      {"1,234.5", 1234500},
      {"1,5", 15000},
      {"2m3s", 123000},
      {"250ms", 250},
      {"8.2", 8199},  // float seconds times 1e6, truncated: not exact decimal arithmetic
      {"4.1", 4099},
      {"-0.5", -500},
      {"1e3", 1000000},
      {"+2", 2000},
      {"0.", 0},
      {"abc", 0},
      {"", 0},
      {" 1.5", 0},
      {"1.5 ", 0},
      {"NaN", 0},
      {"Inf", 0},
      {"-Infinity", 0},
      {"1e999", 0},
      {"1e300", 0},  // beyond the microseconds a duration can hold
      {"1e10", 0},   // fits in microseconds, not in nanoseconds
      {"9e9", 9000000000000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(duration(c.text)).count(), c.ms)
        << c.text;
  }
  // 1.2345 s becomes 1234500 µs after truncation, then times 1000 gives 1234500000 ns; the
  // millisecond case above truncates this to 1234.
  EXPECT_EQ(duration("1.2345").count(), 1234500000);
}

// Plain decimal times take a short road; they must read exactly as the general parser reads
// them, at every length and place of the point, past the 15 digits the short road takes too.
TEST(JunitDuration, PlainDecimalsReadAsTheGeneralParserReadsThem) {
  // Reference reading: ParseFloat, scale to microseconds, give 0 when the value is not finite or
  // reaches 2^63, truncate to int64 µs, then multiply by 1000 with an overflow check. -1 marks
  // text ParseFloat rejects, so the ASSERT below stops on a case that would compare nothing.
  auto general = [](const std::string& text) -> int64_t {
    auto f = base::ParseFloat(text);
    if (!f) return -1;
    const double us = *f * 1e6;
    if (!std::isfinite(us) || us >= 9223372036854775808.0) return 0;
    int64_t ns = 0;
    if (__builtin_mul_overflow(static_cast<int64_t>(us), int64_t{1000}, &ns)) return 0;
    return ns;
  };
  const std::string digits = "98765432109876543210";
  // Bodies of 1 to 18 digits taken from offsets 0 to 2, with the point at every position including
  // both ends. Each is tried with the point, without it, with a leading zero and with a trailing
  // zero. For example, length 3, offset 1, point 1 gives "8.76", "876", "08.76" and "8.760".
  for (size_t len = 1; len <= 18; ++len) {
    for (size_t offset = 0; offset < 3; ++offset) {
      const std::string body = digits.substr(offset, len);
      for (size_t point = 0; point <= len; ++point) {
        const std::string text = body.substr(0, point) + "." + body.substr(point);
        for (const std::string& t : {text, body, "0" + text, text + "0"}) {
          const int64_t want = general(t);
          ASSERT_GE(want, 0) << t;
          EXPECT_EQ(duration(t).count(), want) << t;
        }
      }
    }
  }
  // Short texts whose doubles fall just below the decimal value (8.2 reads as 8199 ms above), plus
  // forms with no digits on one side of the point.
  for (const char* t : {"0.001", "0.1", "0.3", "8.2", "4.1", "12.345", "0.000", "1.", ".5"}) {
    EXPECT_EQ(duration(t).count(), general(t)) << t;
  }
  // A lone point and a second point both read as unparseable, which gives 0.
  EXPECT_EQ(duration(".").count(), 0);
  EXPECT_EQ(duration("1.2.3").count(), 0);
}

TEST(JunitText, NormalizeTurnsCRLFAndCRIntoLF) {
  // In "\r\r\n" the first CR stands alone and the second pairs with the LF, which gives two LFs.
  EXPECT_EQ(normalizeXMLText("a\r\nb\rc\r\r\nd\n"), "a\nb\nc\n\nd\n");
  EXPECT_EQ(normalizeXMLText(""), "");
}

// A test case with no result child is passed. Its Properties hold every testcase attribute, and
// the suite's totals are built from its tests.
TEST(JunitWhole, SuiteWithOneTestAndTotals) {
  auto suites = Whole(
      "<testsuites><testsuite name=\"a\"><testcase name=\"t\" classname=\"C\" "
      "time=\"0.5\"/></testsuite></testsuites>");
  ASSERT_TRUE(suites) << suites.error().message();
  ASSERT_EQ(suites->size(), 1u);
  const Suite& a = (*suites)[0];
  EXPECT_EQ(a.Name, "a");
  ASSERT_EQ(a.Tests.size(), 1u);
  EXPECT_EQ(a.Tests[0].Name, "t");
  EXPECT_EQ(a.Tests[0].Classname, "C");
  EXPECT_EQ(a.Tests[0].Result.Status, "passed");
  EXPECT_EQ(a.Tests[0].DurationMs, 500);
  EXPECT_EQ(a.Tests[0].Properties, (std::map<std::string, std::string>{
                                       {"classname", "C"}, {"name", "t"}, {"time", "0.5"}}));
  EXPECT_EQ(a.Totals.Tests, 1);
  EXPECT_EQ(a.Totals.Passed, 1);
  EXPECT_EQ(a.Totals.DurationMs, 500);
}

// The outer totals include the inner suite's tests. The times add up to 1 + 2 + 3 = 6 s = 6000 ms,
// because d and e have no time and count as 0.
TEST(JunitWhole, NestedSuitesCountInTheOuterTotals) {
  auto suites = Whole(R"(<testsuite name="outer">
      <testcase name="a" time="1"><failure/></testcase>
      <testsuite name="inner">
        <testcase name="b" time="2"><skipped/></testcase>
        <testcase name="c" time="3"><error/></testcase>
        <testcase name="d"/>
      </testsuite>
      <testcase name="e"/>
    </testsuite>)");
  ASSERT_TRUE(suites) << suites.error().message();
  ASSERT_EQ(suites->size(), 1u);
  const Suite& outer = (*suites)[0];
  ASSERT_EQ(outer.Suites.size(), 1u);
  EXPECT_EQ(outer.Suites[0].Name, "inner");
  EXPECT_EQ(outer.Tests.size(), 2u);
  const Totals& t = outer.Totals;
  EXPECT_EQ(t.Tests, 5);
  EXPECT_EQ(t.Passed, 2);
  EXPECT_EQ(t.Failed, 1);
  EXPECT_EQ(t.Skipped, 1);
  EXPECT_EQ(t.Error, 1);
  EXPECT_EQ(t.DurationMs, 6000);
  EXPECT_EQ(outer.Suites[0].Totals.Tests, 3);

  // Whole reading lists a suite's own tests before its nested suites'; streaming keeps the
  // document order.
  std::vector<std::string> whole, streamed;
  for (const junit::Test* x : Flatten(*suites)) whole.push_back(x->Name);
  // A smaller document is enough for streaming; each event is labelled with the name of the suite
  // that directly holds the test.
  auto s = Stream(R"(<testsuite name="outer"><testcase name="a"/><testsuite name="inner">
      <testcase name="b"/></testsuite><testcase name="e"/></testsuite>)");
  ASSERT_TRUE(s.result);
  for (const TestEvent& e : s.events) streamed.push_back(e.Test.Name + "@" + e.SuiteName);
  EXPECT_EQ(whole, (std::vector<std::string>{"a", "e", "b", "c", "d"}));
  EXPECT_EQ(streamed, (std::vector<std::string>{"a@outer", "b@inner", "e@outer"}));
}

// Aggregate discards the preset 99 and recounts recursively. A default Test counts as passed, and
// the "weird" status counts toward Tests only. So Tests is 3 (two own, one nested), Passed is 2,
// and DurationMs is 7 + 7 = 14. The nested suite gets its own totals too.
TEST(JunitAggregate, ReplacesTotalsFromTheTests) {
  Suite s;
  s.Totals.Tests = 99;
  junit::Test passed, odd;
  passed.DurationMs = 7;
  odd.Result.Status = "weird";
  s.Tests = {passed, odd};
  Suite inner;
  inner.Tests = {passed};
  s.Suites = {inner};
  Aggregate(s);
  EXPECT_EQ(s.Totals.Tests, 3);
  EXPECT_EQ(s.Totals.Passed, 2);
  EXPECT_EQ(s.Totals.DurationMs, 14);
  EXPECT_EQ(s.Suites[0].Totals.Tests, 1);
}

TEST(JunitWhole, StatusFromTheLastResultChild) {
  struct Case {
    std::string children;
    std::string status, message, type, desc;
  };
  // failure and error set Type even when the attribute is absent, so error clears the "A" set
  // before it; skipped leaves Type as it was. Desc is the child's own text with line endings
  // normalized.
  const Case cases[] = {
      {"", "passed", "", "", ""},
      {"<failure message=\"m\" type=\"T\">trace\r\nline</failure>", "failed", "m", "T",
       "trace\nline"},
      {"<error message=\"e\" type=\"E\">x</error>", "error", "e", "E", "x"},
      {"<skipped/>", "skipped", "", "", ""},
      // A later child overwrites; skipped keeps the type that was set before it.
      {"<failure message=\"m\" type=\"T\">f</failure><skipped message=\"s\">why</skipped>",
       "skipped", "s", "T", "why"},
      {"<skipped message=\"s\"/><failure message=\"m\" type=\"T\">f</failure>", "failed", "m", "T",
       "f"},
      {"<failure type=\"A\"/><error message=\"e\"/>", "error", "e", "", ""},
      // Own text and CDATA count; nested elements' text and comments do not.
      {"<failure>a<!-- c --><b>nested</b><![CDATA[<cdata>]]>z</failure>", "failed", "", "",
       "a<cdata>z"},
      {"<unknown>text</unknown>", "passed", "", "", ""},
  };
  for (const Case& c : cases) {
    const std::string doc =
        "<testsuite><testcase name=\"t\">" + c.children + "</testcase></testsuite>";
    auto suites = Whole(doc);
    ASSERT_TRUE(suites) << c.children << ": " << suites.error().message();
    const junit::Test& t = (*suites)[0].Tests.at(0);
    EXPECT_EQ(t.Result.Status, c.status) << c.children;
    EXPECT_EQ(t.Result.Message, c.message) << c.children;
    EXPECT_EQ(t.Result.Type, c.type) << c.children;
    EXPECT_EQ(t.Result.Desc, c.desc) << c.children;
    auto s = Stream(doc);
    ASSERT_TRUE(s.result);
    ASSERT_EQ(s.events.size(), 1u);
    EXPECT_EQ(s.events[0].Test.Result.Status, c.status) << c.children;
    EXPECT_EQ(s.events[0].Test.Result.Desc, c.desc) << c.children;
    // Streamed tests carry no Properties, unlike the whole reading, where they hold the testcase
    // attributes.
    EXPECT_TRUE(s.events[0].Test.Properties.empty());
  }
}

// Suite b has no properties element, so its attributes become its Properties. Suite c has an empty
// properties element, so it gets none. Text inside elements nested in system-out ("no") is
// dropped.
TEST(JunitWhole, SuitePropertiesOutputAndAttributes) {
  auto suites = Whole(R"(<testsuite name="a" tests="1" name="second">
      <properties><property name="k" value="v"/><property name="k2" value="v2"/></properties>
      <system-out>out&#13;
line<inner>no</inner></system-out>
      <system-err><![CDATA[err]]></system-err>
    </testsuite>
    <testsuite name="b" x="1"/>
    <testsuite name="c" x="1"><properties/></testsuite>)");
  ASSERT_TRUE(suites) << suites.error().message();
  ASSERT_EQ(suites->size(), 3u);
  const Suite& a = (*suites)[0];
  EXPECT_EQ(a.Name, "a");  // the first of duplicate attributes
  EXPECT_EQ(a.Properties, (std::map<std::string, std::string>{{"k", "v"}, {"k2", "v2"}}));
  EXPECT_EQ(a.SystemOut, "out\nline");  // "&#13;" and the raw LF after it make one CR LF
  EXPECT_EQ(a.SystemErr, "err");
  EXPECT_EQ((*suites)[1].Properties,
            (std::map<std::string, std::string>{{"name", "b"}, {"x", "1"}}));
  EXPECT_TRUE((*suites)[2].Properties.empty());
}

// FromAttrs keeps one entry per name, sorted, and a later repeat overwrites an earlier one. Find
// gives a false value for a missing name, and at throws std::out_of_range as std::map does. Set
// inserts or replaces, and accepts an empty name.
TEST(JunitProperties, SortedByNameWithTheLastValueOfARepeatedName) {
  base::xml::StringSource src(R"(<r b="2" a="1" b="3" c="" a="4"/>)");
  base::xml::Decoder d(src);
  const base::xml::Token* tok = *d.Next();
  const Properties p = Properties::FromAttrs(tok->attrs);
  EXPECT_EQ(p, (std::map<std::string, std::string>{{"a", "4"}, {"b", "3"}, {"c", ""}}));
  EXPECT_EQ(p.at("b"), "3");
  EXPECT_FALSE(p.Find("d"));
  EXPECT_THROW((void)p.at("d"), std::out_of_range);

  Properties q = std::map<std::string, std::string>{{"x", "1"}, {"z", "3"}};
  q.Set("y", "2");
  q.Set("x", "replaced");
  q.Set("", "empty name");
  EXPECT_EQ(q, (std::map<std::string, std::string>{
                   {"", "empty name"}, {"x", "replaced"}, {"y", "2"}, {"z", "3"}}));
  EXPECT_NE(q, p);
  q.clear();
  EXPECT_TRUE(q.empty());

  // Pairs set after a reading that dropped repeated names, copies, and what a move leaves.
  Properties r = Properties::FromAttrs(tok->attrs);
  r.Set("b", "5");
  r.Set("aa", "6");
  r.Set("0", "7");
  const std::map<std::string, std::string> want{
      {"0", "7"}, {"a", "4"}, {"aa", "6"}, {"b", "5"}, {"c", ""}};
  EXPECT_EQ(r, want);
  const Properties copy = r;
  Properties moved = std::move(r);
  EXPECT_EQ(copy, want);
  EXPECT_EQ(moved, want);
  EXPECT_TRUE(r.empty());  // NOLINT(bugprone-use-after-move): a moved-from one is empty
  r.Set("n", "1");
  EXPECT_EQ(r, (std::map<std::string, std::string>{{"n", "1"}}));
  moved = Properties(std::map<std::string, std::string>{{"m", "2"}});
  EXPECT_EQ(moved.at("m"), "2");
  EXPECT_EQ(moved.size(), 1u);
}

// An element with a million attributes: what reading it whole allocates stays a small multiple
// of its size. Measured in a child, so that only its own allocations count.
TEST(JunitWhole, AnElementWithMillionsOfAttributesStaysNearItsSize) {
  // One million extra attributes whose values repeat every 1000; with the name attribute, the test
  // case should end up with kAttrs + 1 Properties.
  constexpr int kAttrs = 1'000'000;
  std::string xml_text = "<testsuite name=\"s\"><testcase name=\"t\"";
  for (int i = 0; i < kAttrs; ++i) {
    xml_text += " a" + std::to_string(i) + "=\"" + std::to_string(i % 1000) + "\"";
  }
  xml_text += "/></testsuite>";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Forking gives the child its own ru_maxrss, so its growth reflects only this reading and not
  // the rest of the test binary.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rusage before {};
    getrusage(RUSAGE_SELF, &before);
    auto suites = Whole(xml_text);
    struct rusage after {};
    getrusage(RUSAGE_SELF, &after);
    // ru_maxrss is in kilobytes on Linux; the difference is the peak growth during the reading.
    long grown_kb = after.ru_maxrss - before.ru_maxrss;
    // -1 tells the parent that the reading failed or dropped attributes, so the factor below is
    // never computed from a wrong reading.
    if (!suites || suites->at(0).Tests.at(0).Properties.size() != kAttrs + 1) grown_kb = -1;
    (void)!write(fds[1], &grown_kb, sizeof grown_kb);
    // _exit leaves the child without running exit handlers or the test framework's shutdown, which
    // belong to the parent.
    _exit(0);
  }
  close(fds[1]);
  long grown_kb = 0;
  ASSERT_EQ(read(fds[0], &grown_kb, sizeof grown_kb), static_cast<ssize_t>(sizeof grown_kb));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_GE(grown_kb, 0) << "the element was not read whole";
  // Bytes of peak growth divided by document bytes; for example, 10 times the document size gives
  // 10.
  const double factor = static_cast<double>(grown_kb) * 1024 / static_cast<double>(xml_text.size());
  // The decoder's views of the attributes cost most of it. Under the sanitizers, which hold
  // freed blocks back, the factor is near 13; a map per element gave more than 24.
  EXPECT_LT(factor, 16) << grown_kb << " KiB for " << xml_text.size() << " bytes";
}

// The root suite's file passes to tests in later suites. A test's own file wins, and a nested
// suite inherits its enclosing suite's file (u gets c.js).
TEST(JunitReadings, FilesInheritedFromTheRootSuite) {
  const std::string doc = R"(<testsuites>
      <testsuite name="Root Suite" file="spec.js"/>
      <testsuite name="b"><testcase name="t"/><testcase name="own" file="own.js"/></testsuite>
      <testsuite name="c" file="c.js"><testsuite name="inner"><testcase name="u"/></testsuite></testsuite>
      <testsuite name="Root Suite"/>
      <testsuite name="d"><testcase name="v"/></testsuite>
    </testsuites>)";
  auto suites = Whole(doc);
  ASSERT_TRUE(suites) << suites.error().message();
  std::vector<std::string> whole, streamed;
  for (const junit::Test* t : Flatten(*suites)) whole.push_back(t->Name + ":" + t->Filename);
  auto s = Stream(doc);
  ASSERT_TRUE(s.result);
  for (const TestEvent& e : s.events) streamed.push_back(e.Test.Name + ":" + e.Test.Filename);
  // A later root suite without a file clears the inherited file in whole reading and keeps
  // the earlier one in streaming.
  EXPECT_EQ(whole, (std::vector<std::string>{"t:spec.js", "own:own.js", "u:c.js", "v:"}));
  EXPECT_EQ(streamed, (std::vector<std::string>{"t:spec.js", "own:own.js", "u:c.js", "v:spec.js"}));
}

// Whole reading keeps only test cases directly inside a suite, wherever that suite sits. Streaming
// reports every test case: orphan has an empty suite name and its own file, grouped belongs to the
// nearest suite, and wrapped has no file because w has none.
TEST(JunitReadings, TestCasesOutsideSuitesOrBelowOtherElements) {
  const std::string doc = R"(<testsuites>
      <testcase name="orphan" file="o.js"/>
      <testsuite name="s" file="s.js"><group><testcase name="grouped"/></group><testcase name="direct"/></testsuite>
      <wrapper><testsuite name="w"><testcase name="wrapped"/></testsuite></wrapper>
    </testsuites>)";
  auto suites = Whole(doc);
  ASSERT_TRUE(suites) << suites.error().message();
  std::vector<std::string> whole, streamed;
  for (const junit::Test* t : Flatten(*suites)) whole.push_back(t->Name);
  auto s = Stream(doc);
  ASSERT_TRUE(s.result);
  for (const TestEvent& e : s.events) {
    streamed.push_back(e.Test.Name + "@" + e.SuiteName + ":" + e.Test.Filename);
  }
  EXPECT_EQ(whole, (std::vector<std::string>{"direct", "wrapped"}));
  EXPECT_EQ(streamed, (std::vector<std::string>{"orphan@:o.js", "grouped@s:s.js", "direct@s:s.js",
                                                "wrapped@w:"}));
}

// A test case's attributes are found in one pass: the first of a repeated name counts, an
// empty first one too, and names that only look alike (a prefix, another length) do not.
TEST(JunitReadings, TheFirstOfARepeatedCaseAttributeCounts) {
  struct Case {
    std::string attrs;
    std::string want;  // name|classname|file|ms
  };
  // An empty first name or file still wins over the repeat, and an empty file then falls back to
  // the suite's s.js. Prefixed names match by their local part. Near-miss names are ignored. A
  // single-quoted value may hold a double quote.
  const Case cases[] = {
      {R"(name="a" name="b" classname="c" classname="d" file="f" file="g" time="1" time="2")",
       "a|c|f|1000"},
      {R"(name="" name="b" file="" file="g")", "||s.js|0"},
      {R"(p:name="a" x:time="3" names="n" nam="m" classnames="z" filename="q" times="7")",
       "a||s.js|3000"},
      {R"(time="0.5" classname="k" name='q"uote')", "q\"uote|k|s.js|500"},
  };
  for (const Case& c : cases) {
    const std::string doc = "<testsuites><testsuite name=\"s\" file=\"s.js\"><testcase " + c.attrs +
                            "/></testsuite></testsuites>";
    auto suites = Whole(doc);
    ASSERT_TRUE(suites) << c.attrs << ": " << suites.error().message();
    auto s = Stream(doc);
    ASSERT_TRUE(s.result) << c.attrs;
    ASSERT_EQ(s.events.size(), 1u) << c.attrs;
    const junit::Test* streamed = &s.events[0].Test;
    for (const junit::Test* t : {Flatten(*suites).at(0), streamed}) {
      EXPECT_EQ(
          t->Name + "|" + t->Classname + "|" + t->Filename + "|" + std::to_string(t->DurationMs),
          c.want)
          << c.attrs;
    }
  }
}

// Both readers must succeed or fail together, with identical messages. Plain text and an empty
// document read as no suites. Illegal characters fail whether they are raw or referenced, and so
// do unknown entities, other declared encodings and truncated input.
TEST(JunitReadings, XmlFeaturesOfReportFiles) {
  struct Case {
    std::string name;
    std::string file;
    std::string error;  // empty: read; else the error text
  };
  const Case cases[] = {
      {"declaration and BOM", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?><testsuite/>",
       ""},
      {"doctype",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE testsuite SYSTEM \"junit.dtd\">\n<testsuite/>", ""},
      {"undeclared prefix", "<j:testsuite><j:testcase j:name=\"t\"/></j:testsuite>", ""},
      {"plain text", "hello", ""},
      {"empty", "", ""},
      {"ESC in system-out", "<testsuite><system-out>\x1b[31mred</system-out></testsuite>",
       "XML syntax error on line 1: illegal character code U+001B"},
      {"referenced ESC", "<testsuite><testcase><failure>&#27;</failure></testcase></testsuite>",
       "XML syntax error on line 1: illegal character code U+001B"},
      {"unknown entity", "<testsuite>\n<testcase><failure>&nbsp;</failure></testcase></testsuite>",
       "XML syntax error on line 2: invalid character entity &nbsp;"},
      {"other encoding", "<?xml version=\"1.0\" encoding=\"windows-1252\"?><testsuite/>",
       "xml: encoding \"windows-1252\" declared but Decoder.CharsetReader is nil"},
      {"truncated", "<testsuite><testcase name=\"a\"/>\n<testcase",
       "XML syntax error on line 2: expected attribute name in element"},
      {"truncated inside text", "<testsuite><testcase name=\"a\"/><testcase><system-out>x",
       "XML syntax error on line 1: element <system-out> closed by </fake-root>"},
      {"not XML", "a < b", "XML syntax error on line 1: expected element name after <"},
  };
  for (const Case& c : cases) {
    auto suites = Whole(c.file);
    auto s = Stream(c.file);
    if (c.error.empty()) {
      EXPECT_TRUE(suites) << c.name << ": " << suites.error().message();
      EXPECT_TRUE(s.result) << c.name << ": " << s.result.error().message();
    } else {
      ASSERT_FALSE(suites) << c.name;
      EXPECT_EQ(suites.error().message(), c.error) << c.name;
      ASSERT_FALSE(s.result) << c.name;
      EXPECT_EQ(s.result.error().message(), c.error) << c.name;
    }
  }
  // An undeclared prefix does not fail the reading; elements and attributes match by their local
  // names.
  auto prefixed = Whole("<j:testsuite><j:testcase j:name=\"t\"/></j:testsuite>");
  ASSERT_TRUE(prefixed);
  EXPECT_EQ((*prefixed)[0].Tests.at(0).Name, "t");
  EXPECT_TRUE(Whole("hello")->empty());
}

TEST(JunitStream, EventsBeforeAFaultStayDelivered) {
  // The unknown entity in the last element fails the reading only after both test cases were
  // delivered. The whole reading of the same shape returns only the error.
  auto s = Stream("<testsuite name=\"s\"><testcase name=\"a\"/><testcase name=\"b\"/><bad &x;/>");
  EXPECT_FALSE(s.result);
  ASSERT_EQ(s.events.size(), 2u);
  EXPECT_EQ(s.events[1].Test.Name, "b");
  EXPECT_FALSE(Whole("<testsuite name=\"s\"><testcase name=\"a\"/><bad &x;/>"));
}

TEST(JunitStream, CallbackErrorEndsTheReading) {
  base::xml::StringSource src(
      "<testsuite><testcase name=\"1\"/><testcase name=\"2\"/><testcase name=\"3\"/></testsuite>");
  int calls = 0;
  // The callback fails on its second call; the reading stops there, so the third case is never
  // delivered and the callback's message comes back unchanged.
  auto r = IngestStream(src, kRoot, [&](TestEvent) -> base::Result<void> {
    if (++calls == 2) return base::Fail("stop here");
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stop here");
  EXPECT_EQ(calls, 2);
}

TEST(JunitFiles, OpenErrorsAndTheTrxSuffix) {
  testing::TempDir dir;
  // A missing file gives "open <path>: ..." from the whole reader, and a not_exist error kind from
  // the streaming reader.
  auto missing = IngestFile(dir.str() + "/none.xml", kRoot);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + dir.str() + "/none.xml: no such file or directory");
  auto missingStream = IngestFileStream(dir.str() + "/none.xml", kRoot,
                                        [](TestEvent) { return base::Result<void>(); });
  ASSERT_FALSE(missingStream);
  EXPECT_TRUE(missingStream.error().Is(base::ErrorKind::not_exist));

  const std::string trx =
      R"(<TestRun><Results><UnitTestResult testId="1" testName="T" outcome="Passed"/></Results></TestRun>)";
  // Only a lower-case ".trx" is a TRX report; ".TRX" is read as JUnit and has no suites.
  auto lower = IngestFile(dir.Write("r.trx", trx).string(), kRoot);
  auto upper = IngestFile(dir.Write("r.TRX", trx).string(), kRoot);
  ASSERT_TRUE(lower);
  ASSERT_TRUE(upper);
  ASSERT_EQ(lower->size(), 1u);
  // The TRX reading produces a single suite with this name.
  EXPECT_EQ((*lower)[0].Name, "MSTestSuite");
  EXPECT_TRUE(upper->empty());

  std::vector<std::string> events;
  // Streaming from a file delivers the same events as streaming from text.
  auto r = IngestFileStream(
      dir.Write("s.xml", "<testsuite name=\"x\"><testcase name=\"t\"/></testsuite>").string(),
      kRoot, [&](TestEvent e) -> base::Result<void> {
        events.push_back(e.SuiteName + "/" + e.Test.Name);
        return {};
      });
  ASSERT_TRUE(r);
  EXPECT_EQ(events, (std::vector<std::string>{"x/t"}));
}

// Report shapes as common tools write them.
TEST(JunitRealWorld, Pytest) {
  auto suites = Whole(
      R"(<?xml version="1.0" encoding="utf-8"?><testsuites><testsuite name="pytest" errors="0" failures="1" skipped="1" tests="3" time="0.052" timestamp="2024-05-01T10:00:00.123456" hostname="runner"><testcase classname="tests.test_math" name="test_add" time="0.001" /><testcase classname="tests.test_math" name="test_div" time="0.002"><failure message="ZeroDivisionError: division by zero">def test_div():
&gt;       1 / 0
E       ZeroDivisionError: division by zero

tests/test_math.py:7: ZeroDivisionError</failure></testcase><testcase classname="tests.test_math" name="test_skip" time="0.000"><skipped type="pytest.skip" message="not ready">tests/test_math.py:10: not ready</skipped></testcase></testsuite></testsuites>)");
  ASSERT_TRUE(suites) << suites.error().message();
  ASSERT_EQ(suites->size(), 1u);
  const Suite& s = (*suites)[0];
  EXPECT_EQ(s.Name, "pytest");
  EXPECT_EQ(s.Totals.Tests, 3);
  EXPECT_EQ(s.Totals.Failed, 1);
  EXPECT_EQ(s.Totals.Skipped, 1);
  EXPECT_EQ(s.Tests[1].Result.Message, "ZeroDivisionError: division by zero");
  // The &gt; entity is decoded, and the stack text keeps its line breaks.
  EXPECT_TRUE(s.Tests[1].Result.Desc.starts_with("def test_div():\n>       1 / 0\n"));
  EXPECT_EQ(s.Tests[2].Result.Type, "");  // skipped sets no type
  EXPECT_EQ(s.Tests[2].Result.Message, "not ready");
}

TEST(JunitRealWorld, GoogleTest) {
  // time="0." reads as 0 ms. The character references in the failure's message attribute stay
  // newlines. Desc comes from the CDATA and keeps its trailing newline. Extra attributes such as
  // line land in the test's Properties.
  auto suites = Whole(R"(<?xml version="1.0" encoding="UTF-8"?>
<testsuites tests="2" failures="1" disabled="0" errors="0" time="0.003" timestamp="2024-05-01T10:00:00.000" name="AllTests">
  <testsuite name="MathTest" tests="2" failures="1" disabled="0" skipped="0" errors="0" time="0.003" timestamp="2024-05-01T10:00:00.000">
    <testcase name="Adds" file="/src/math_test.cc" line="5" status="run" result="completed" time="0." timestamp="2024-05-01T10:00:00.000" classname="MathTest" />
    <testcase name="Divides" file="/src/math_test.cc" line="9" status="run" result="completed" time="0.001" timestamp="2024-05-01T10:00:00.001" classname="MathTest">
      <failure message="/src/math_test.cc:10&#x0A;Expected equality of these values:&#x0A;  1&#x0A;  2" type=""><![CDATA[/src/math_test.cc:10
Expected equality of these values:
  1
  2
]]></failure>
    </testcase>
  </testsuite>
</testsuites>)");
  ASSERT_TRUE(suites) << suites.error().message();
  ASSERT_EQ(suites->size(), 1u);
  const Suite& s = (*suites)[0];
  ASSERT_EQ(s.Tests.size(), 2u);
  EXPECT_EQ(s.Tests[0].Filename, "/src/math_test.cc");
  EXPECT_EQ(s.Tests[0].DurationMs, 0);
  EXPECT_EQ(s.Tests[1].Result.Status, "failed");
  EXPECT_EQ(s.Tests[1].Result.Message,
            "/src/math_test.cc:10\nExpected equality of these values:\n  1\n  2");
  EXPECT_EQ(s.Tests[1].Result.Desc,
            "/src/math_test.cc:10\nExpected equality of these values:\n  1\n  2\n");
  EXPECT_EQ(s.Tests[1].Properties.at("line"), "9");
}

TEST(JunitRealWorld, Jest) {
  const std::string doc = R"(<?xml version="1.0" encoding="UTF-8"?>
<testsuites name="jest tests" tests="2" failures="1" errors="0" time="1.234">
  <testsuite name="Root Suite" file="src/sum.test.js" tests="0"/>
  <testsuite name="sum" errors="0" failures="1" skipped="0" timestamp="2024-05-01T10:00:00" time="0.5" tests="2">
    <testcase classname="sum adds numbers" name="sum adds numbers" time="0.002">
    </testcase>
    <testcase classname="sum fails" name="sum fails" time="0.003">
      <failure>Error: expect(received).toBe(expected) // Object.is equality

Expected: 4
Received: 3
    at Object.&lt;anonymous&gt; (/app/sum.test.js:8:17)</failure>
    </testcase>
  </testsuite>
</testsuites>)";
  // The Root Suite element is itself a suite, which gives two suites. The sum suite's tests take
  // the root's file in both readers.
  auto suites = Whole(doc);
  ASSERT_TRUE(suites) << suites.error().message();
  ASSERT_EQ(suites->size(), 2u);
  const Suite& s = (*suites)[1];
  EXPECT_EQ(s.Tests[0].Filename, "src/sum.test.js");
  EXPECT_EQ(s.Tests[0].DurationMs, 2);
  EXPECT_EQ(s.Tests[1].Result.Status, "failed");
  EXPECT_NE(s.Tests[1].Result.Desc.find("at Object.<anonymous> (/app/sum.test.js:8:17)"),
            std::string::npos);
  auto streamed = Stream(doc);
  ASSERT_TRUE(streamed.result);
  ASSERT_EQ(streamed.events.size(), 2u);
  EXPECT_EQ(streamed.events[1].Test.Filename, "src/sum.test.js");
  EXPECT_EQ(streamed.events[1].SuiteName, "sum");
}

TEST(JunitRealWorld, MavenSurefireWithCRLF) {
  // The file's own tests keep the surefire attributes and namespace declarations, so the reader
  // has to skip what it does not use.
  std::string doc = R"(<?xml version="1.0" encoding="UTF-8"?>
<testsuite xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:noNamespaceSchemaLocation="https://maven.apache.org/surefire/maven-surefire-plugin/xsd/surefire-test-report-3.0.xsd" version="3.0" name="com.example.AppTest" time="0.042" tests="2" errors="1" skipped="0" failures="0">
  <properties>
    <property name="java.version" value="17.0.2"/>
    <property name="os.name" value="Linux"/>
  </properties>
  <testcase name="works" classname="com.example.AppTest" time="0.001"/>
  <testcase name="breaks" classname="com.example.AppTest" time="1,234.5">
    <error message="boom" type="java.lang.IllegalStateException">java.lang.IllegalStateException: boom
	at com.example.AppTest.breaks(AppTest.java:12)
</error>
    <system-out><![CDATA[log line 1
log line 2
]]></system-out>
  </testcase>
</testsuite>)";
  // Turns every LF into CR LF, so Desc and SystemOut must come back with plain LFs.
  std::string crlf;
  for (char c : doc) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  auto suites = Whole(crlf);
  ASSERT_TRUE(suites) << suites.error().message();
  const Suite& s = (*suites)[0];
  EXPECT_EQ(s.Name, "com.example.AppTest");
  EXPECT_EQ(s.Properties,
            (std::map<std::string, std::string>{{"java.version", "17.0.2"}, {"os.name", "Linux"}}));
  const junit::Test& breaks = s.Tests.at(1);
  EXPECT_EQ(breaks.DurationMs, 1234500);
  EXPECT_EQ(breaks.Result.Status, "error");
  EXPECT_EQ(breaks.Result.Type, "java.lang.IllegalStateException");
  EXPECT_EQ(
      breaks.Result.Desc,
      "java.lang.IllegalStateException: boom\n\tat com.example.AppTest.breaks(AppTest.java:12)\n");
  EXPECT_EQ(breaks.SystemOut, "log line 1\nlog line 2\n");
  EXPECT_EQ(s.Totals.Error, 1);
  // 0.001 s plus "1,234.5" s is 1 + 1234500 = 1234501 ms.
  EXPECT_EQ(s.Totals.DurationMs, 1234501);
}

// Captures standard error for the duration of a test.
class StderrCapture {
 public:
  // Sends base::out's output for STDOUT_FILENO into the pipe's write end until Take or destruction
  // restores it.
  StderrCapture() {
    EXPECT_EQ(::pipe(fds_), 0);
    base::out::RedirectForTesting(STDOUT_FILENO, fds_[1]);
  }
  ~StderrCapture() { base::out::RedirectForTesting(STDOUT_FILENO, STDERR_FILENO); }
  // Restores the output before closing the write end; once it is closed, read reaches end of file
  // instead of blocking.
  std::string Take() {
    base::out::RedirectForTesting(STDOUT_FILENO, STDERR_FILENO);
    ::close(fds_[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fds_[0]);
    return out;
  }

 private:
  int fds_[2];
};

// Each SafeGo handle is truthy once started, and leaving its scope joins the thread. The first
// worker's exception must be logged with the worker's name and message, and a second worker must
// still run afterwards.
TEST(JunitSafeGo, AnEscapingExceptionIsLoggedAndTheProcessGoesOn) {
  StderrCapture capture;
  std::atomic<bool> after{false};
  {
    auto t = SafeGo("worker", [] { throw std::runtime_error("boom"); });
    ASSERT_TRUE(t);
  }  // joined here
  {
    auto t = SafeGo("second", [&] { after = true; });
    ASSERT_TRUE(t);
  }
  const std::string err = capture.Take();
  // rfind at position 0 returning 0 means the captured text starts with this prefix.
  EXPECT_EQ(err.rfind("Goroutine panic recovered: goroutine=worker, panic=boom, stack=", 0), 0u)
      << err;
  EXPECT_TRUE(after);
}

}  // namespace
}  // namespace zorv::util::junit
