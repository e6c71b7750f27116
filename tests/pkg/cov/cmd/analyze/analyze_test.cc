/*
 * Checks the analyze command's text report and its coverage parsing. PadRight must pad by visible
 * width. DisplayStats output is pinned byte for byte, both plain and coloured. ParseCoverageFile
 * must turn an lcov report into per-file stats whose patch counts come from diff lines, matched
 * through a tracked-file tree. Stats and Make build FileStats and Summary values, calling
 * Recompute only after every counter is set so the derived percentages match the counts. Each
 * parser case runs once from a stream and once from memory, so the two overloads must agree.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "pkg/cov/cmd/analyze/analyze_internal.h"

namespace zorv::cov::cmd::analyze::internal {
namespace {

// The text without colour escapes, as a terminal shows it.
std::string Visible(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An ESC byte starts a colour sequence that ends at its 'm'. Jumping i to that 'm' lets the
    // loop's increment step past it, so the whole sequence is dropped: "\x1b[32m12\x1b[0m" gives
    // "12".
    if (s[i] == '\x1b') {
      i = s.find('m', i);
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// Patch counters default to zero. A file with no patch lines is left out of the patch-only table,
// as a/untouched.go shows below.
FileStats Stats(std::string path, int64_t hits, int64_t partials, int64_t misses, int64_t phits = 0,
                int64_t ppartials = 0, int64_t pmisses = 0) {
  FileStats f;
  f.FilePath = std::move(path);
  f.Hits = hits;
  f.Partials = partials;
  f.Misses = misses;
  f.PatchHits = phits;
  f.PatchPartials = ppartials;
  f.PatchMisses = pmisses;
  f.Recompute();
  return f;
}

// Totals are plain sums of the per-file counters, so each expected summary can be checked by
// adding up the rows.
Summary Make(std::vector<FileStats> files, std::vector<file::CoverageFile> processed,
             bool has_diff) {
  Summary s;
  for (const auto& f : files) {
    s.totals.Hits += f.Hits;
    s.totals.Partials += f.Partials;
    s.totals.Misses += f.Misses;
    s.totals.PatchHits += f.PatchHits;
    s.totals.PatchPartials += f.PatchPartials;
    s.totals.PatchMisses += f.PatchMisses;
  }
  // Partials count as not covered. In the first table 7 hits, 1 partial and 2 misses give 7/10 =
  // 70.00%, and p43's 3 hits with 1 partial give 75.00%.
  s.totals.Recompute();
  s.files = std::move(files);
  s.processed = std::move(processed);
  s.has_diff = has_diff;
  return s;
}

// Only visible bytes count toward the width: "\x1b[32m12\x1b[0m" at width 4 gains two spaces
// because just "12" shows. A cell already at or past the width comes back unchanged and is never
// cut.
TEST(PadRight, CountsVisibleBytesOnly) {
  const struct {
    std::string cell;
    size_t width;
    std::string want;
  } cases[] = {
      {"ab", 5, "ab   "},
      {"\x1b[32m12\x1b[0m", 4, "\x1b[32m12\x1b[0m  "},
      {"\x1b[1;36mab\x1b[0m", 3, "\x1b[1;36mab\x1b[0m "},
      {"abcde", 5, "abcde"},
      {"abcdefg", 5, "abcdefg"},
      // An escape with no closing letter is ordinary text.
      {"\x1b[12", 6, "\x1b[12  "},
      {"", 2, "  "},
  };
  for (const auto& c : cases) EXPECT_EQ(PadRight(c.cell, c.width), c.want) << c.cell;
}

// The fields are the report path, its language and its format, and they print on the File,
// Language and Format lines.
const file::CoverageFile kLcov{"coverage/lcov.info", "JavaScript/TypeScript", "lcov"};
const file::CoverageFile kGo{"cover.out", "Golang", "go"};

// With one processed report and no diff, the header names that report directly, and the table has
// four number columns under a 90-dash rule.
TEST(DisplayStats, PlainTableWithOneReport) {
  // A 43-byte path prints whole, a 44-byte one as "..." and its last 40 bytes.
  const std::string p43 = "src/" + std::string(35, 'a') + "/b.c";
  // p44.substr(4) is its last 40 bytes. With "..." the cell is 43 bytes wide, like p43, so the
  // hits column lines up.
  const std::string p44 = "src/" + std::string(36, 'a') + "/b.c";
  ASSERT_EQ(p43.size(), 43u);
  // Rows keep the order given. only/misses.go, with no hits, still prints a row at 0.00%.
  const auto s = Make({Stats("only/misses.go", 0, 0, 2), Stats(p43, 3, 1, 0), Stats(p44, 4, 0, 0)},
                      {kLcov}, false);
  const std::string rule(90, '-');
  EXPECT_EQ(DisplayStats(s, false),
            "\nCoverage Report Summary\n" + std::string(80, '=') +
                "\n"
                "File:     coverage/lcov.info\n"
                "Format:   lcov\n"
                "Language: JavaScript/TypeScript\n"
                "\n"
                "Overall Coverage:\n"
                "  Hits:      7\n"
                "  Partials:  1\n"
                "  Misses:    2\n"
                "  Coverage:  70.00%\n"
                "\n"
                "Coverage by File:\n" +
                rule + "\n" +
                "File                                          Hits     Partials   Misses   "
                "Coverage  \n" +
                rule + "\n" +
                "only/misses.go                                0        0          2        0.00%  "
                "   \n" +
                p43 + "   3        1          0        75.00%    \n" + "..." + p44.substr(4) +
                "   4        0          0        100.00%   \n" + rule + "\n\n");
}

// Totals trace as 11 hits, 2 partials and 8 misses, giving 11/21 = 52.38%. Patch totals are 9, 1
// and 8, giving 9/18 = 50.00%. In this table percentages have no decimals.
TEST(DisplayStats, PatchTableRoundsHalfToEven) {
  // 62.5 prints "62" and 37.5 prints "38", as C's printf rounds the exact binary value.
  const auto s =
      Make({Stats("a/three-of-eight.go", 3, 0, 5, 3, 0, 5),
            Stats("a/five-of-eight.go", 5, 0, 3, 5, 0, 3), Stats("a/untouched.go", 1, 0, 0),
            Stats("a/very/long/path/to/some/deep/file_name.go", 2, 2, 0, 1, 1, 0)},
           {kLcov, kGo}, true);
  const std::string rule(110, '-');
  EXPECT_EQ(DisplayStats(s, false),
            "\nCoverage Report Summary\n" + std::string(80, '=') +
                "\n"
                "Processed Files: 2\n"
                "  1. coverage/lcov.info (lcov - JavaScript/TypeScript)\n"
                "  2. cover.out (go - Golang)\n"
                "\n"
                "Overall Coverage:\n"
                "  Hits:      11\n"
                "  Partials:  2\n"
                "  Misses:    8\n"
                "  Coverage:  52.38%\n"
                "\n"
                "Patch Coverage:\n"
                "  Hits:      9\n"
                "  Partials:  1\n"
                "  Misses:    8\n"
                "  Coverage:  50.00%\n"
                "\n"
                "Coverage by File (patch files only):\n" +
                rule + "\n" +
                "File                                Hits    Partials   Misses   Cov%     PHits   "
                "PPartials   PMisses   PCov%   \n" +
                rule + "\n" +
                "a/three-of-eight.go                 3       0          5        38%      3       "
                "0           5         38%     \n"
                "a/five-of-eight.go                  5       0          3        62%      5       "
                "0           3         62%     \n"
                "...path/to/some/deep/file_name.go   2       2          0        50%      1       "
                "1           0         50%     \n" +
                rule + "\n\n");
}

// A diff that touches no reported file still prints the patch block, with zero counts, N/A in
// place of a percentage, and a note instead of the table.
TEST(DisplayStats, DiffThatTouchesNoReportedFile) {
  const auto s = Make({Stats("a.go", 1, 0, 1)}, {kGo}, true);
  const std::string text = DisplayStats(s, false);
  EXPECT_NE(text.find("Patch Coverage:\n  Hits:      0\n  Partials:  0\n  Misses:    0\n"
                      "  Coverage:  N/A (no new lines in diff)\n\n"
                      "Coverage by File (patch files only):\n"
                      "  No changed files with coverable lines found in diff\n\n"),
            std::string::npos)
      << text;
  // Nothing processed: the count shows 0 and no table follows.
  EXPECT_EQ(DisplayStats(Make({}, {}, false), false),
            "\nCoverage Report Summary\n" + std::string(80, '=') +
                "\nProcessed Files: 0\n\nOverall Coverage:\n  Hits:      0\n  Partials:  0\n"
                "  Misses:    0\n  Coverage:  0.00%\n\n\n");
}

// In both layouts the coloured text must equal the plain text once escapes are removed, so colour
// never moves a column. The thresholds show 49% as red, 50% and 75% as yellow, and 80% and above
// as green.
TEST(DisplayStats, ColoursByThresholdAndColumnsStayAligned) {
  for (bool diff : {false, true}) {
    const auto s = Make({Stats("red.go", 49, 0, 51, 1, 0, 1), Stats("yellow.go", 3, 1, 0, 1, 0, 0),
                         Stats("green.go", 4, 0, 0, 4, 0, 0)},
                        {kGo}, diff);
    const std::string coloured = DisplayStats(s, true);
    EXPECT_EQ(Visible(coloured), DisplayStats(s, false));
    EXPECT_NE(coloured.find("\x1b[1;36mCoverage Report Summary\x1b[0m\n"), std::string::npos);
    EXPECT_NE(coloured.find("File:     \x1b[36mcover.out\x1b[0m\n"), std::string::npos);
    // The count lines are coloured by kind and not by value: hits green, partials yellow, misses
    // red. Totals are 49+3+4 = 56 hits and 51 misses.
    EXPECT_NE(coloured.find("  Hits:      \x1b[32m56\x1b[0m\n"), std::string::npos);
    EXPECT_NE(coloured.find("  Partials:  \x1b[33m1\x1b[0m\n"), std::string::npos);
    EXPECT_NE(coloured.find("  Misses:    \x1b[31m51\x1b[0m\n"), std::string::npos);
    if (!diff) {
      EXPECT_NE(coloured.find("\x1b[31m49.00%\x1b[0m"), std::string::npos);
      EXPECT_NE(coloured.find("\x1b[33m75.00%\x1b[0m"), std::string::npos);
      EXPECT_NE(coloured.find("\x1b[32m100.00%\x1b[0m"), std::string::npos);
      EXPECT_NE(coloured.find("\x1b[1mCoverage by File:\x1b[0m\n"), std::string::npos);
    } else {
      // 6 of 7 patch lines: 85.71%, green; 80 exactly would be green too.
      EXPECT_NE(coloured.find("  Coverage:  \x1b[32m85.71%\x1b[0m\n"), std::string::npos);
      // This is the patch cell of red.go, 1 hit of 2 = 50%, which is yellow.
      EXPECT_NE(coloured.find("\x1b[33m50%\x1b[0m"), std::string::npos);
    }
  }
}

TEST(ParseCoverageFile, CountsRecordsAndThePatchThroughTheTrie) {
  env::DiffLines diff;
  diff["src/a.c"].AddRange(2, 2);  // lines 2 and 3
  diff["src/b.c"].AddRange(1, 1);
  const env::Tree tree({"src/a.c", "src/b.c", "lib/a.c"});
  const std::string report =
      "SF:/ci/checkout/src/a.c\nDA:1,1\nDA:2,0\nDA:3,4\nDA:3,4\nend_of_record\n"
      "SF:a.c\nDA:2,1\nend_of_record\n"
      "SF:src/b.c\nDA:1,0\nDA:2,1\nend_of_record\n";
  // Covers all four pairings of tree or no tree with stream or memory input, and every pairing
  // must give the same answer.
  for (const auto& [with_tree, in_memory] :
       {std::pair{true, false}, {false, false}, {true, true}, {false, true}}) {
    SCOPED_TRACE(in_memory ? "in memory" : "from a stream");
    std::istringstream in(report);
    const DiffContext context{&diff, with_tree ? &tree : nullptr};
    auto got = in_memory ? ParseCoverageFile(std::string_view(report), "lcov", {}, context)
                         : ParseCoverageFile(in, "lcov", {}, context);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 3u);
    // Keyed by the report's own path; a duplicate line counts twice.
    const FileStats& a = got->at("/ci/checkout/src/a.c");
    EXPECT_EQ(a.FilePath, "/ci/checkout/src/a.c");
    // For a.c, DA 1 is a hit, 2 a miss, and 3 counts as a hit twice, so the counts are 3, 0 and 1,
    // which is 75%.
    EXPECT_EQ((std::vector<int64_t>{a.Hits, a.Partials, a.Misses}),
              (std::vector<int64_t>{3, 0, 1}));
    EXPECT_DOUBLE_EQ(a.Percentage, 75);
    const std::vector<int64_t> patch = {a.PatchHits, a.PatchPartials, a.PatchMisses};
    EXPECT_EQ(patch, with_tree ? (std::vector<int64_t>{2, 0, 1}) : (std::vector<int64_t>{0, 0, 0}));
    // "a.c" stands for two tracked files, so the trie names neither.
    EXPECT_EQ(got->at("a.c").PatchHits, 0);
    const FileStats& b = got->at("src/b.c");
    EXPECT_EQ((std::vector<int64_t>{b.PatchHits, b.PatchMisses}), (std::vector<int64_t>{0, 1}));
    EXPECT_DOUBLE_EQ(b.PatchPercentage, 0);
  }
}

// Each failure gives an error and no stats. The message text is checked exactly, including the
// nested parse error.
TEST(ParseCoverageFile, ParserErrorsDropTheReport) {
  const struct {
    std::string format, report, error;
  } cases[] = {
      {"lcov", "SF:a\nDA:1,1\nDA:x,1\n",
       "invalid line number \"x\": strconv.Atoi: parsing \"x\": invalid syntax"},
      {"Go", "", "unsupported format: Go"},
      {"coveralls", "{", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    // The stream and in-memory overloads must fail with the same text.
    for (bool in_memory : {false, true}) {
      std::istringstream in(c.report);
      auto got = in_memory ? ParseCoverageFile(std::string_view(c.report), c.format, {}, {})
                           : ParseCoverageFile(in, c.format, {}, {});
      ASSERT_FALSE(got) << c.format << (in_memory ? " in memory" : "");
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace zorv::cov::cmd::analyze::internal
