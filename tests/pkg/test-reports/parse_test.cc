/*
 * Tests the JUnit report reader and its helpers: pattern expansion and deduplication in getFiles,
 * tilde expansion, conversion of a parsed JUnit test into a TestCase with long texts cut to their
 * last 8000 bytes, and filling blank file names from a class-to-file map. The whole-list reader
 * ParseJUnitReport is set against the streaming ParseJUnitReportCh, which differs in record order
 * and in what a broken file leaves behind. The streaming reader runs a producer, and its last log
 * lines are only certain once the stream has been destroyed.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/out.h"
#include "pkg/log/log.h"
#include "pkg/test-reports/test_reports_internal.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/testing.h"

namespace zorv::test_reports {
namespace {

using testing::TempDir;

// Collects standard output and error at debug level while it lives.
using Capture = testing::LogCapture;

using testing::ScopedEnv;

// Wraps test-case XML in one suite named S inside testsuites.
std::string Report(const std::string& cases) {
  return "<testsuites><testsuite name=\"S\">" + cases + "</testsuite></testsuites>";
}

// Names of the records in order, so order and content are compared in one assertion.
std::vector<std::string> Names(const std::vector<TestCase>& tests) {
  std::vector<std::string> names;
  for (const TestCase& t : tests) names.push_back(t.Name);
  return names;
}

// Pulls records until Next returns empty, which marks the end of the stream.
std::vector<TestCase> Drain(TestCaseStream& s) {
  std::vector<TestCase> out;
  while (auto tc = s.Next()) out.push_back(std::move(*tc));
  return out;
}

TEST(Tail, KeepsTheLastBytes) {
  struct Case {
    std::string in;
    std::string want;
  };
  // 8000 bytes is the kept length: inputs at or under it come back whole, and longer ones lose
  // their head.
  const std::string exact(8000, 'a');
  const Case cases[] = {
      {"", ""},
      {"short", "short"},
      {exact, exact},
      {"xy" + exact, exact},
      {std::string(1000, 'h') + std::string(8000, 't'), std::string(8000, 't')},
  };
  // The size goes into the failure message, since the texts are too long to print usefully.
  for (const Case& c : cases) EXPECT_EQ(Tail(c.in), c.want) << c.in.size();
}

TEST(Tail, SplitCharacterStillEncodesAsValidJson) {
  // "é" is two bytes; a cut one byte into it leaves a stray continuation byte.
  TestCase tc;
  tc.Name = "t";
  // 2 + 7999 = 8001 bytes, so the cut drops exactly the first byte of the two-byte character.
  tc.Result.Message = Tail("\xc3\xa9" + std::string(7999, 'm'));
  ASSERT_EQ(tc.Result.Message.size(), 8000u);
  EXPECT_EQ(tc.Result.Message[0], '\xa9');
  const std::string js = base::json::Marshal(tc);
  // The encoder writes the stray byte as U+FFFD instead of producing invalid JSON, and the result
  // parses.
  EXPECT_NE(js.find("\"message\":\"\\ufffdmmm"), std::string::npos) << js.substr(0, 80);
  EXPECT_TRUE(base::json::Parse(js));
}

TEST(Convert, OutputOnlyForNonPassedAndTextsCut) {
  struct Case {
    std::string status;
    bool keeps_output;
  };
  // 20001 and 9000 bytes: both are over the limit, each with a marker first that the cut must
  // remove.
  const std::string big_out = "O" + std::string(20000, 'o');
  const std::string big_msg = "M" + std::string(8999, 'm');
  for (const Case& c :
       {Case{"passed", false}, Case{"failed", true}, Case{"error", true}, Case{"skipped", true}}) {
    util::junit::Test t;
    t.Name = "n";
    t.Classname = "C";
    t.Filename = "f.java";
    t.DurationMs = 12;
    t.Result.Status = c.status;
    t.Result.Message = big_msg;
    t.Result.Desc = "d";
    t.Result.Type = "T";
    t.SystemOut = big_out;
    t.SystemErr = "err";
    const TestCase tc = convert(t, "Suite");
    EXPECT_EQ(tc.SuiteName, "Suite");
    EXPECT_EQ(tc.Result.Status, c.status);
    // The message keeps its last 8000 bytes, all 'm', whatever the status.
    EXPECT_EQ(tc.Result.Message, std::string(8000, 'm')) << c.status;
    EXPECT_EQ(tc.Result.Desc, "d");
    EXPECT_EQ(tc.Result.Type, "T");
    EXPECT_EQ(tc.DurationMs, 12);
    // Standard output and error are kept, cut to their last 8000 bytes, only for tests that did
    // not pass; passed tests get both empty.
    EXPECT_EQ(tc.SystemOut, c.keeps_output ? std::string(8000, 'o') : "") << c.status;
    EXPECT_EQ(tc.SystemErr, c.keeps_output ? "err" : "") << c.status;
    EXPECT_FALSE(tc.Flaky || tc.Quarantine || tc.Problematic);
    // Taking the texts over gives the very same record.
    util::junit::Test moved = t;
    // A Desc of 8100 bytes whose last 8000 are 'd' checks that the move overload cuts too.
    moved.Result.Desc = std::string(100, 'x') + std::string(8000, 'd');
    const TestCase by_move = convert(std::move(moved), std::string("Suite"));
    TestCase want = tc;
    want.Result.Desc = std::string(8000, 'd');
    // Compared through their JSON so that every encoded field is covered.
    EXPECT_EQ(base::json::Marshal(by_move), base::json::Marshal(want)) << c.status;
  }
}

// The direct road's own encoder must give the bytes of the general one for every record: texts
// that need escaping, broken UTF-8, the extremes of the duration and every flag.
TEST(AppendRecordJSON, SameBytesAsTheGeneralEncoder) {
  // Builds a record with the same text in every string field and the flags in a mixed pattern, so
  // each field meets the awkward bytes.
  auto record = [](std::string text, int64_t ms, bool flags) {
    TestCase tc;
    tc.Name = "n " + text;
    tc.ClassName = text;
    tc.FileName = text + ".java";
    tc.SuiteName = text;
    tc.Result = {"failed", text, "T<" + text, "\t" + text};
    tc.DurationMs = ms;
    tc.SystemOut = text;
    tc.SystemErr = text + "\n";
    tc.Flaky = flags;
    tc.Quarantine = !flags;
    tc.Problematic = flags;
    return tc;
  };
  // An empty record, plus records whose text needs escaping, holds control or NUL bytes or is
  // broken UTF-8, with durations of 0, -1 and both int64 extremes.
  const std::vector<TestCase> cases = {
      TestCase{},
      record("plain", 12, false),
      record("quote \" backslash \\ <a href='x'>&amp;</a>", 0, true),
      record(std::string("ctl \x01\x1f\x7f nul ") + '\0' + " tab\t cr\r", -1, false),
      record("bad utf-8 \xc3 \xff \xa9 ok \xc3\xa9 sep \xe2\x80\xa8\xe2\x80\xa9",
             std::numeric_limits<int64_t>::max(), true),
      record("", std::numeric_limits<int64_t>::min(), false),
  };
  for (const TestCase& tc : cases) {
    std::string got = "[";  // appended after what the body already holds
    AppendRecordJSON(got, tc);
    // AppendRecordJSON must add exactly what Marshal gives, leaving the leading byte alone.
    EXPECT_EQ(got, "[" + base::json::Marshal(tc));
  }
}

TEST(ParseJUnitReport, OwnTestsBeforeNestedSuitesAndNamelessDropped) {
  TempDir dir;
  // Outer holds a, a nameless case, an inner suite with c, then b.
  const std::string f = dir.Write("r.xml",
                                  "<testsuites><testsuite name=\"outer\">"
                                  "<testcase name=\"a\"/><testcase classname=\"NoName\"/>"
                                  "<testsuite name=\"inner\"><testcase name=\"c\"/></testsuite>"
                                  "<testcase name=\"b\"/>"
                                  "</testsuite></testsuites>")
                            .string();
  Capture cap;
  const std::vector<TestCase> tests = ParseJUnitReport({f});
  // The whole-list reader gives a suite's own tests first and its nested suites' tests after, and
  // drops the case with no name.
  ASSERT_EQ(Names(tests), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(tests[0].SuiteName, "outer");
  EXPECT_EQ(tests[1].SuiteName, "outer");
  EXPECT_EQ(tests[2].SuiteName, "inner");
  // The logs give the file list, a per-file count in map form, and the total.
  EXPECT_EQ(cap.out(), "list of files to collect test reports from: [" + f +
                           "]\nNumber of cases parsed in each file: map[" + f +
                           ":3]\nparsed 3 test cases\n");

  // Streaming hands the tests over in document order, each with its innermost suite.
  auto stream = ParseJUnitReportCh({f});
  const std::vector<TestCase> streamed = Drain(*stream);
  ASSERT_EQ(Names(streamed), (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_EQ(streamed[1].SuiteName, "inner");
  EXPECT_EQ(streamed[2].SuiteName, "outer");
}

TEST(ParseJUnitReport, LateSyntaxErrorDropsFileWholeButNotStreaming) {
  TempDir dir;
  // The trailing < makes the file fail only after two complete cases.
  const std::string bad =
      dir.Write("bad.xml", "<testsuite name=\"S\"><testcase name=\"a\"/><testcase name=\"b\"/><")
          .string();
  const std::string good = dir.Write("good.xml", Report("<testcase name=\"g\"/>")).string();
  {
    Capture cap;
    // The whole-list reader drops every record of a file that fails to parse and moves on to the
    // next file.
    EXPECT_EQ(Names(ParseJUnitReport({bad, good})), (std::vector<std::string>{"g"}));
    EXPECT_TRUE(cap.err().starts_with("could not parse file " + bad + ": ")) << cap.err();
    EXPECT_NE(cap.out().find("Number of cases parsed in each file: map[" + good + ":1]\n"),
              std::string::npos)
        << cap.out();
  }
  {
    Capture cap;
    auto stream = ParseJUnitReportCh({bad, good});
    // The stream has already handed over a and b before the error, so they stay.
    EXPECT_EQ(Names(Drain(*stream)), (std::vector<std::string>{"a", "b", "g"}));
    stream.reset();  // the producer has logged its last lines
    EXPECT_TRUE(cap.err().starts_with("could not parse file " + bad + ": ")) << cap.err();
    // The counts log keeps bad's two streamed records and adds them to the total of 3.
    EXPECT_NE(cap.out().find("Number of cases parsed in each file: map[" + bad + ":2 " + good +
                             ":1]\nparsed 3 test cases\n"),
              std::string::npos)
        << cap.out();
  }
}

// A FIFO or a device among the reports is that file's error; the others are read.
TEST(ParseJUnitReport, OnlyRegularFilesAreRead) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "reports" / "sub");
  const std::string fifo = (dir.path() / "reports" / "sub" / "pipe.xml").string();
  // A FIFO under a ** pattern: opening it for reading would wait for a writer, so it has to be
  // refused rather than read.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  dir.Write("reports/good.xml", Report("<testcase name=\"g\"/>"));
  {
    Capture cap;
    // /dev/zero is named directly, and as a device it is refused the same way.
    EXPECT_EQ(Names(ParseJUnitReport({dir.str() + "/reports/**/*.xml", "/dev/zero"})),
              (std::vector<std::string>{"g"}));
    EXPECT_NE(cap.err().find("could not parse file " + fifo + ": open " + fifo +
                             ": not a regular file\n"),
              std::string::npos)
        << cap.err();
    EXPECT_NE(cap.err().find("could not parse file /dev/zero: open /dev/zero: not a regular file"),
              std::string::npos)
        << cap.err();
  }
  Capture cap;
  auto stream = ParseJUnitReportCh({fifo, dir.str() + "/reports/good.xml"});
  // The stream skips the FIFO as well and yields only g.
  EXPECT_EQ(Names(Drain(*stream)), (std::vector<std::string>{"g"}));
}

TEST(ParseJUnitReport, NoFilesLogsAndStreamClosesAtOnce) {
  TempDir dir;
  Capture cap;
  EXPECT_TRUE(ParseJUnitReport({dir.str() + "/*.xml"}).empty());
  auto stream = ParseJUnitReportCh({dir.str() + "/*.xml"});
  // The stream ends at once; each reader logs the no-match line to stderr once.
  EXPECT_FALSE(stream->Next());
  // Destroying the stream waits for the producer, so its count lines are in the capture before
  // they are checked.
  stream.reset();
  EXPECT_EQ(cap.err(),
            "could not find any files matching the provided report path\n"
            "could not find any files matching the provided report path\n");
  EXPECT_NE(cap.out().find("Number of cases parsed in each file: map[]\nparsed 0 test cases\n"),
            std::string::npos);
}

TEST(ParseJUnitReport, RootSuiteNameFromTheEnvironment) {
  // Without the variable the root suite is Root Suite, and an empty value counts as unset.
  EXPECT_EQ(getRootSuiteName(), "Root Suite");
  ScopedEnv env("KORVANE_JUNIT_ROOT_SUITE_NAME", "Mine");
  EXPECT_EQ(getRootSuiteName(), "Mine");
  ScopedEnv empty("KORVANE_JUNIT_ROOT_SUITE_NAME", "");
  EXPECT_EQ(getRootSuiteName(), "Root Suite");
}

TEST(TestCaseStream, DestroyingStopsAProducerBlockedOnAFullQueue) {
  TempDir dir;
  std::string cases;
  // Enough cases to fill the stream's queue, so the producer ends up blocked on it.
  for (int i = 0; i < 3000; ++i) cases += "<testcase name=\"t" + std::to_string(i) + "\"/>";
  const std::string f = dir.Write("many.xml", Report(cases)).string();
  Capture cap;
  auto stream = ParseJUnitReportCh({f});
  // Take one record so the producer has surely started, then drop the stream while it still waits.
  ASSERT_TRUE(stream->Next());
  stream.reset();  // would hang here if the producer could not be woken
  SUCCEED();
}

TEST(GetFiles, PatternsResolveAndDeduplicate) {
  TempDir dir;
  const std::string d = dir.str();
  dir.Write("top.xml", "");
  dir.Write("a/one.xml", "");
  dir.Write("a/b/two.xml", "");
  dir.Write("a/b/two.trx", "");
  dir.Write("a/b/skip.txt", "");
  TempDir elsewhere;
  elsewhere.Write("hidden.xml", "");
  // A linked directory under a: its hidden.xml must not appear, so ** does not follow directory
  // symlinks.
  std::filesystem::create_directory_symlink(elsewhere.path(), dir.path() / "a" / "linked");

  struct Case {
    std::vector<std::string> patterns;
    std::vector<std::string> want;  // relative to the directory; sorted before comparing
  };
  // The cases cover **, brace alternatives, overlapping patterns, a repeated path, and patterns
  // that match nothing.
  const Case cases[] = {
      {{d + "/**/*.xml"}, {"a/b/two.xml", "a/one.xml", "top.xml"}},
      {{d + "/a/**/*.{xml,trx}"}, {"a/b/two.trx", "a/b/two.xml", "a/one.xml"}},
      {{d + "/a/*.xml", d + "/a/**/*.xml"}, {"a/b/two.xml", "a/one.xml"}},
      {{d + "/top.xml", d + "/top.xml"}, {"top.xml"}},
      {{d + "/missing.xml"}, {}},
      {{d + "/nothing/*.xml"}, {}},
  };
  for (const Case& c : cases) {
    Capture cap;
    std::vector<std::string> got = getFiles(c.patterns);
    std::vector<std::string> want;
    for (const std::string& w : c.want) want.push_back(d + "/" + w);
    // Sorted because only the set of files is checked here; order is checked just below.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << c.patterns[0];
  }
  // Duplicates keep the place of their first occurrence.
  EXPECT_EQ(getFiles({d + "/top.xml", d + "/**/*.xml"}).front(), d + "/top.xml");
  Capture cap;
  // A plain path that does not exist is an error from the resolver; it is logged and gives no
  // files.
  EXPECT_TRUE(getFiles({d + "/missing.xml"}).empty());
  EXPECT_TRUE(
      cap.err().starts_with("errored while trying to resolve path regex " + d + "/missing.xml: "))
      << cap.err();
}

TEST(GetFiles, TildeUsesHomeAndRefusesOtherUsers) {
  TempDir home;
  home.Write("reports/r.xml", "");
  ScopedEnv env("HOME", home.str());
  // A leading ~ is replaced by HOME before the pattern is matched.
  EXPECT_EQ(getFiles({"~/reports/*.xml"}),
            (std::vector<std::string>{home.str() + "/reports/r.xml"}));
  EXPECT_EQ(*expandTilde("~"), home.str());
  // Only a leading ~ expands, and an empty path comes back as it is.
  EXPECT_EQ(*expandTilde("x/~"), "x/~");
  EXPECT_EQ(*expandTilde(""), "");

  Capture cap;
  // The ~user form is refused with a logged error instead of being looked up.
  EXPECT_TRUE(getFiles({"~root/r.xml"}).empty());
  EXPECT_EQ(cap.err(),
            "errored while trying to expand path ~root/r.xml: cannot expand user-specific home "
            "dir\n");
  // HOME unset, not just empty, makes expandTilde fail.
  ScopedEnv no_home("HOME", std::nullopt);
  auto e = expandTilde("~/x");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "failed to fetch home directory: $HOME is not defined");
}

TEST(ParseTestCases, RelativePathsJoinedToTheWorkingDirectoryInPlace) {
  TempDir dir;
  dir.Write("w/reports/r.xml", Report("<testcase name=\"x\"/>"));
  const std::string w = dir.str() + "/w";
  // Relative patterns, one with . and .., are joined to w and cleaned; empty, absolute and ~ paths
  // are left as they are.
  std::vector<std::string> paths = {
      "reports/*.xml", "./reports/../reports/r.xml", "", "/abs/x.xml", "~/x.xml", w + "/r.xml"};
  Capture cap;
  auto tests = ParseTestCases(w, paths);
  ASSERT_TRUE(tests);
  // ParseTestCases rewrites the caller's vector, which is why paths is not const.
  EXPECT_EQ(paths, (std::vector<std::string>{w + "/reports/*.xml", w + "/reports/r.xml", "",
                                             "/abs/x.xml", "~/x.xml", w + "/r.xml"}));
  EXPECT_EQ(Names(*tests), (std::vector<std::string>{"x"}));  // the file is matched once
  // The empty path is skipped, with its index logged.
  EXPECT_NE(cap.err().find("Empty path found at index 2, skipping\n"), std::string::npos);
}

TEST(Enrichment, FillsBlankFileNamesByTrimmedClass) {
  // The map value has a leading space that must survive; lookups trim the class name, not the
  // value.
  const ClassToFileMap map = {{"com.x.A", " src/A.java"}};
  auto make = [](std::string name, std::string klass, std::string file) {
    TestCase tc;
    tc.Name = std::move(name);
    tc.ClassName = std::move(klass);
    tc.FileName = std::move(file);
    return tc;
  };
  // a has a blank file name and a padded class, b already has a file, c has no class, and d and e
  // have an unmatched one.
  std::vector<TestCase> tests = {make("a", "  com.x.A\t", " "), make("b", "com.x.A", "keep.java"),
                                 make("c", "", ""), make("d", "Other", ""), make("e", "Other", "")};
  Capture cap;
  enrichTestCasesWithClassMap(tests, &map);
  EXPECT_EQ(tests[0].FileName, " src/A.java");  // the map's value, untrimmed
  EXPECT_EQ(tests[1].FileName, "keep.java");
  EXPECT_EQ(tests[2].FileName, "");
  EXPECT_EQ(tests[3].FileName, "");
  // Counts after enrichment: 1 filled, 3 still blank (c, d, e), 1 without a class, and 2
  // unmatched, listed with duplicates; then every record's name, class and file, quoted and
  // escaped.
  EXPECT_EQ(cap.out(),
            "JUnit report file_name enrichment completed: class_to_file_entries=1 enriched=1 "
            "missing_file_name_after=3 missing_class_name=1 unmatched_class_name=2\n"
            "JUnit report file_name enrichment unmatched class samples: [Other Other]\n"
            "JUnit report file_name enrichment output: total_tests=5 file_name_present=2 "
            "missing_file_name=3\n"
            "JUnit report file_name enrichment output file_name samples: [name=\"a\" "
            "class_name=\"  com.x.A\\t\" file_name=\" src/A.java\" name=\"b\" "
            "class_name=\"com.x.A\" file_name=\"keep.java\" name=\"c\" class_name=\"\" "
            "file_name=\"\" name=\"d\" class_name=\"Other\" file_name=\"\" name=\"e\" "
            "class_name=\"Other\" file_name=\"\"]\n");

  TestCase one = make("z", " com.x.A ", "");
  enrichTestCaseWithClassMap(&one, &map);
  EXPECT_EQ(one.FileName, " src/A.java");
  enrichTestCaseWithClassMap(nullptr, &map);  // absent record: nothing happens
}

TEST(Enrichment, SkipLines) {
  std::vector<TestCase> tests(1);
  tests[0].FileName = "has.java";
  Capture cap;
  // A null map and an empty one both log the same skip line.
  enrichTestCasesWithClassMap(tests, nullptr);
  const ClassToFileMap empty;
  enrichTestCasesWithClassMap(tests, &empty);
  const ClassToFileMap map = {{"A", "a"}};
  // With a map but no blank file names, enrichment is skipped for a different reason.
  enrichTestCasesWithClassMap(tests, &map);
  EXPECT_EQ(cap.out(),
            "JUnit report file_name enrichment skipped: empty class-to-file map\n"
            "JUnit report file_name enrichment skipped: empty class-to-file map\n"
            "JUnit report file_name enrichment skipped: all tests already have file_name\n");
}

}  // namespace
}  // namespace zorv::test_reports
