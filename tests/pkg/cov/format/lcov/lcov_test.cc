#include "pkg/cov/format/lcov/lcov.h"

#include <gtest/gtest.h>

#include "../collect.h"

namespace zorv::cov::format::lcov {
namespace {

using testing::Collect;
using V = std::vector<std::string>;

TEST(LcovTest, ReportsAsToolsWriteThem) {
  const testing::ReportCase cases[] = {
      {"geninfo with functions, branches and checksums",
       "TN:unit\nSF:/src/app/main.c\nFN:3,main\nFNDA:1,main\nFNF:1\nFNH:1\n"
       "DA:3,1,Xy3jW0+P4jP8oY1Rg0nVvA\nDA:4,0,2jmj7l5rSw0yVb/vlWAYkK\nBRDA:4,0,0,-\nBRDA:4,0,1,1\n"
       "BRF:2\nBRH:1\nLF:2\nLH:1\nend_of_record\n",
       {"/src/app/main.c:3:2", "/src/app/main.c:4:0"},
       ""},
      {"nyc and c8, CRLF and two files",
       "TN:\r\nSF:src/a.ts\r\nDA:1,5\r\nDA:2,0\r\nend_of_record\r\nSF:src/b.ts\r\nDA:7,2\r\n"
       "end_of_record\r\n",
       {"src/a.ts:1:2", "src/a.ts:2:0", "src/b.ts:7:2"},
       ""},
      {"DA before SF and after end_of_record yield nothing",
       "DA:1,1\nSF:x.c\nDA:2,1\nend_of_record\nDA:3,1\n",
       {"x.c:2:2"},
       ""},
      {"blanks around a line are ignored, but not after SF:",
       "  SF: a.js  \n\t DA:1,1 \n\n",
       {" a.js:1:2"},
       ""},
      {"negative counts miss and line numbers wrap",
       "SF:a\nDA:5,-3\nDA:-1,1\nDA:+7,+1\nDA:4294967297,1\n",
       {"a:5:0", "a:4294967295:2", "a:7:2", "a:1:2"},
       ""},
      {"a duplicate line gives two records", "SF:a\nDA:1,1\nDA:1,0\n", {"a:1:2", "a:1:0"}, ""},
      {"missing comma",
       "SF:a\nDA:1,1\nDA:12\nDA:2,1\n",
       {"a:1:2"},
       "invalid DA format, expected 'line_number,count', got \"12\""},
      {"blank after the colon",
       "SF:a\nDA: 3,1\n",
       {},
       "invalid line number \" 3\": strconv.Atoi: parsing \" 3\": invalid syntax"},
      {"count that is no number",
       "SF:a\nDA:3,x\n",
       {},
       "invalid execution count \"x\": strconv.Atoi: parsing \"x\": invalid syntax"},
      {"empty count",
       "SF:a\nDA:3,\n",
       {},
       "invalid execution count \"\": strconv.Atoi: parsing \"\": invalid syntax"},
      {"a line over 64 KiB",
       "SF:a\nDA:1,1\nTN:" + std::string(70000, 'x') + "\nDA:2,1\n",
       {"a:1:2"},
       "error reading lcov file: bufio.Scanner: token too long"},
  };
  testing::ExpectReports<Format>(cases);
}

TEST(LcovTest, StopsWhenTheConsumerSaysSo) {
  Format parser;
  auto got = Collect(parser, "SF:a\nDA:1,1\nDA:2,1\nDA:x\n", 1);
  EXPECT_EQ(got.records, V{"a:1:2"});
  EXPECT_EQ(got.err, "");  // the bad line after the stop is never read
}

}  // namespace
}  // namespace zorv::cov::format::lcov
