#include "base/scan.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace zorv::base {
namespace {

struct Scanned {
  std::vector<std::string> lines;
  std::string err;
};

Scanned ScanAll(const std::string& text, size_t max_line = LineScanner::kMaxLine) {
  std::istringstream in(text);
  LineScanner s(in, max_line);
  Scanned out;
  while (auto line = s.Next()) out.lines.emplace_back(*line);
  if (s.err()) out.err = s.err()->message();
  return out;
}

TEST(LineScannerTest, SplitsAsTheOriginalScannerDoes) {
  const struct {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\r\n", {"a\r"}},
      {"\n", {""}},
      {"x\ry\n", {"x\ry"}},
  };
  for (const auto& c : cases) {
    Scanned got = ScanAll(c.text);
    EXPECT_EQ(got.lines, c.lines) << c.text;
    EXPECT_EQ(got.err, "");
  }
}

TEST(LineScannerTest, LineLimitStopsTheScan) {
  const size_t limit = LineScanner::kMaxLine;
  // A line and its "\n" must fit in the limit; a last line without "\n" must be shorter.
  EXPECT_EQ(ScanAll(std::string(limit - 1, 'x') + "\nok\n").lines.size(), 2u);
  EXPECT_EQ(ScanAll(std::string(limit - 1, 'x')).lines.size(), 1u);
  Scanned too_long = ScanAll("first\n" + std::string(limit, 'x') + "\nlast\n");
  EXPECT_EQ(too_long.lines, std::vector<std::string>{"first"});
  EXPECT_EQ(too_long.err, "bufio.Scanner: token too long");
  EXPECT_EQ(ScanAll(std::string(limit, 'x')).err, "bufio.Scanner: token too long");
}

TEST(LineScannerTest, LinesAcrossChunkBoundaries) {
  // Lines of every length around the 1 MiB read size come out whole.
  std::string text;
  std::vector<std::string> want;
  for (size_t i = 0; text.size() < (3u << 20); ++i) {
    want.push_back(std::string(i % 5000, static_cast<char>('a' + i % 26)));
    text += want.back() + "\n";
  }
  EXPECT_EQ(ScanAll(text).lines, want);
}

}  // namespace
}  // namespace zorv::base
