#include "pkg/cov/format/lcov/lcov.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <sstream>
#include <stdexcept>

#include "../collect.h"

namespace zorv::cov::format::lcov {
namespace {

using testing::Collect;
using testing::Collected;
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

// How the runs are taken: from a stream, from the trace's bytes in memory, or read at offsets.
enum class Road { stream, text, at };

constexpr Road kRoads[] = {Road::stream, Road::text, Road::at};

// The runs of ParseRuns (or ParseRunsText) flattened into the form of Collect.
Collected CollectRuns(Format& parser, const std::string& text, Road road = Road::stream) {
  std::istringstream in(text);
  Collected out;
  auto yield = [&](std::string_view path, std::span<const uint32_t> lines,
                   std::span<const uint8_t> types) {
    EXPECT_FALSE(lines.empty());
    EXPECT_EQ(lines.size(), types.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      out.records.push_back(base::Sprintf("%s:%d:%d", path, lines[i], types[i]));
    }
    return true;
  };
  // A copy of exactly the text's bytes, so that a read past its end is the sanitizer's to see.
  const std::unique_ptr<char[]> bytes(new char[text.size()]);
  std::memcpy(bytes.get(), text.data(), text.size());
  const ReadAt read = [&](uint64_t offset, char* to, size_t n) -> base::Result<size_t> {
    EXPECT_LE(offset, text.size());
    n = std::min<size_t>(n, text.size() - offset);
    std::memcpy(to, bytes.get() + offset, n);
    return n;
  };
  auto done = road == Road::stream ? parser.ParseRuns(in, yield)
              : road == Road::text ? parser.ParseRunsText({bytes.get(), text.size()}, yield)
                                   : parser.ParseRunsAt(read, text.size(), yield);
  if (!done) out.parse_error = done.error().message();
  if (auto e = parser.Err()) out.err = e->message();
  return out;
}

TEST(LcovTest, BlocksOnManyThreadsGiveTheSequencesRecords) {
  std::string many;  // records that cross every cut, with DA lines left without a path
  for (int f = 0; f < 40; ++f) {
    many += "TN:\nSF:src/f" + std::to_string(f) + ".c\n";
    for (int l = 1; l <= f % 7 * 5; ++l)
      many += "DA:" + std::to_string(l) + "," + (l % 3 ? "1" : "0") + "\n";
    many += f % 5 == 0 ? "end_of_record\nDA:9,9\n" : "end_of_record\n";
  }
  const std::string texts[] = {
      "",
      many,
      many + "SF:z\nDA:1,1\nDA:x\n" + many,
      // After end_of_record a malformed DA line is passed over like any DA line without a path.
      "SF:a\nDA:1,1\nend_of_record\nDA:2\nDA:1,x\nSF:b\nDA:3,1\nDA:2\nDA:4,1\n",
      "SF:a\nDA:1,1\nDA:2\nend_of_record\nDA:3\n",
      "SF:a\r\nDA:1,5\r\n  DA:2,0  "
      "\r\nDA:3,+1\nDA:-4,1\nDA:5,1,abc\nDA:6,1\r\r\nSF:\nDA:7,1\nDA:8,1",
      "SF:a\nDA:1,1\nDA:2,1\nDA:0012345678901234567890,1\n",
      "SF:a\nDA:1,1\n" + std::string(70000, 'x') + "\nDA:2,1\n",
      "SF:a\nDA:1,1\nDA:2," + std::string(70000, '1') + "\n",
  };
  for (const auto& text : texts) {
    Format sequential;
    const Collected want = Collect(sequential, text);
    for (size_t block : {1, 3, 8, 64, 1 << 20}) {
      for (size_t workers : {1, 3}) {
        for (Road road : kRoads) {
          SCOPED_TRACE(text.substr(0, 60) + "... in blocks of " + std::to_string(block) + " on " +
                       std::to_string(workers) + (road == Road::text ? " in memory" : "") +
                       (road == Road::at ? " read at offsets" : ""));
          Format parser(internal::Tuning{block, workers});
          const Collected got = CollectRuns(parser, text, road);
          EXPECT_EQ(got.parse_error, "");
          EXPECT_EQ(got.records, want.records);
          EXPECT_EQ(got.err, want.err);
        }
      }
    }
  }
}

TEST(LcovTest, LinesReadWholeAgreeWithTheSequence) {
  // Each form with enough of the trace after it to be read from one wide load, and at the very
  // end of the trace, where the bytes are read one by one.
  const std::string forms[] = {
      "DA:1,0",         "DA:7,00000",      "DA:7,0001",       "DA:12345678,1",
      "DA:123456789,1", "DA:4294967297,3", "DA:1,2,3",        "DA:1,,2",
      "DA:,1",          "DA:1,",           "DA:12345",        "DA:1a,2",
      "DA:1,2a",        "DA:1,2\r",        "DA:1,-1",         "DA:1,123456789012",
      "DA:99,1 ",       "DA:1\xb9,1",      "DA:1,\xb0",       "DA:0,0",
      "DA:/1,1",        "DA:1,:",          "DA:1,1,abcdefgh", "DA:10000000,99999999",
  };
  for (const std::string& form : forms) {
    for (const std::string& text : {"SF:a\n" + form + "\nDA:2,1\nDA:3,0\n", "SF:a\n" + form}) {
      SCOPED_TRACE(text);
      Format sequential;
      const Collected want = Collect(sequential, text);
      for (Road road : kRoads) {
        Format parser(internal::Tuning{1 << 20, 1});
        const Collected got = CollectRuns(parser, text, road);
        EXPECT_EQ(got.records, want.records);
        EXPECT_EQ(got.err, want.err);
      }
    }
  }
}

TEST(LcovTest, ABlockWhoseParseThrowsFailsTheParseWhereverItRan) {
  std::string text;
  for (int f = 0; f < 30; ++f) {
    text += "SF:src/f" + std::to_string(f) + ".c\nDA:1,1\nDA:2,0\nend_of_record\n";
  }
  // Each block that holds the tenth file throws; the rest parse as usual.
  auto parse = [](std::string_view block, const std::optional<std::string>& path,
                  internal::Block& out) {
    if (block.find("SF:src/f9.c") != std::string_view::npos) {
      throw std::runtime_error("no room for the block");
    }
    internal::ParseBlock(block, path, out);
  };
  for (size_t block : {16, 64, 1 << 20}) {
    for (size_t workers : {1, 4}) {
      for (Road road : kRoads) {
        SCOPED_TRACE(std::to_string(block) + " bytes on " + std::to_string(workers));
        Format parser(internal::Tuning{block, workers, parse});
        const Collected got = CollectRuns(parser, text, road);
        EXPECT_EQ(got.parse_error, "lcov-parse: no room for the block");
        // No record of the failed block or after it was handed out.
        for (const auto& r : got.records) EXPECT_FALSE(r.starts_with("src/f9.c")) << r;
      }
    }
  }
}

TEST(LcovTest, AFailedReadAtAnOffsetEndsTheTraceAtItsBlock) {
  std::string text;
  for (int f = 0; f < 50; ++f) text += "SF:f" + std::to_string(f) + "\nDA:1,1\nend_of_record\n";
  // Reads from the thirtieth file on fail: the first block that reads there is lost, with every
  // block after it, and the trace ends there with the read's error.
  const size_t bad = text.find("SF:f30");
  const ReadAt read = [&](uint64_t offset, char* to, size_t n) -> base::Result<size_t> {
    if (offset >= bad) return base::Fail("read report: input/output error");
    n = std::min<size_t>(n, text.size() - offset);
    std::memcpy(to, text.data() + offset, n);
    return n;
  };
  constexpr size_t kBlock = 64;
  for (size_t workers : {1, 4}) {
    Format parser(internal::Tuning{kBlock, workers});
    std::vector<std::string> paths;
    auto done = parser.ParseRunsAt(read, text.size(), [&](std::string_view path, auto, auto) {
      paths.emplace_back(path);
      return true;
    });
    ASSERT_TRUE(done);
    ASSERT_TRUE(parser.Err());
    EXPECT_EQ(parser.Err()->message(), "error reading lcov file: read report: input/output error");
    // The files before the lost block, in order; a block holds two or three of them.
    ASSERT_GE(paths.size(), 26u) << workers << " workers";
    ASSERT_LE(paths.size(), 30u) << workers << " workers";
    for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(paths[i], "f" + std::to_string(i));
  }
}

TEST(LcovTest, StopsWhenTheConsumerSaysSo) {
  Format parser;
  auto got = Collect(parser, "SF:a\nDA:1,1\nDA:2,1\nDA:x\n", 1);
  EXPECT_EQ(got.records, V{"a:1:2"});
  EXPECT_EQ(got.err, "");  // the bad line after the stop is never read
}

}  // namespace
}  // namespace zorv::cov::format::lcov
