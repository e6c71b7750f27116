#include "base/scan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "base/infile.h"
#include "support/testing.h"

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

// Reads `text` in blocks of `block` bytes; the lines of the blocks, each checked against the
// limit as a reader must, and the error.
Scanned BlocksAll(const std::string& text, size_t block, size_t max_line) {
  std::istringstream in(text);
  LineBlocks blocks(in, block, max_line);
  LineBlocks::Block b;
  Scanned out;
  std::string joined;
  while (blocks.Next(b)) {
    EXPECT_FALSE(b.text.empty());
    // Every block but the stream's last ends a line.
    if (!blocks.done()) {
      EXPECT_EQ(b.text.back(), '\n');
    }
    joined.append(b.text);
  }
  if (blocks.err()) out.err = blocks.err()->message();
  std::istringstream again(joined);
  LineScanner lines(again, max_line);
  while (auto line = lines.Next()) out.lines.emplace_back(*line);
  if (lines.err()) out.err = lines.err()->message();
  return out;
}

TEST(LineBlocksTest, CutsAtLineEndsAndKeepsTheScannersLimit) {
  const size_t limit = 16;
  const std::string texts[] = {
      "",
      "a",
      "a\nbb\n\nccc",
      "a\r\nb\r\n",
      std::string(15, 'x') + "\n" + std::string(15, 'y'),
      "first\n" + std::string(16, 'x') + "\nlast\n",
      "first\n" + std::string(40, 'x'),
      std::string(16, 'x'),
  };
  for (const auto& text : texts) {
    const Scanned want = ScanAll(text, limit);
    for (size_t block : {1, 2, 5, 16, 17, 64, 4096}) {
      SCOPED_TRACE(text + " in blocks of " + std::to_string(block));
      const Scanned got = BlocksAll(text, block, limit);
      EXPECT_EQ(got.lines, want.lines);
      EXPECT_EQ(got.err, want.err);
    }
  }
}

}  // namespace
}  // namespace zorv::base

namespace zorv::base {
namespace {

// A report that cannot be read must say why, with its path: never a disk fault that did not
// happen.
TEST(ReadErrorTest, ScannersNameThePathAndTheCauseOfAFailedRead) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "r" / "lcov.info");
  const std::string path = dir.str() + "/r/lcov.info";
  const std::string want = "read " + path + ": is a directory";
  {
    InFile in(path);
    ASSERT_TRUE(in.is_open());
    LineScanner lines(in);
    EXPECT_FALSE(lines.Next());
    ASSERT_TRUE(lines.err());
    EXPECT_EQ(lines.err()->message(), want);
    EXPECT_EQ(lines.err()->err_no(), EISDIR);
  }
  {
    InFile in(path);
    LineBlocks blocks(in);
    LineBlocks::Block block;
    EXPECT_FALSE(blocks.Next(block));
    ASSERT_TRUE(blocks.err());
    EXPECT_EQ(blocks.err()->message(), want);
  }
  // A stream that cannot tell keeps the fixed text.
  std::istringstream broken("x\n");
  broken.setstate(std::ios::badbit);
  EXPECT_EQ(ReadError(broken).message(), "read: input/output error");

  InFile missing(dir.str() + "/none.info");
  EXPECT_FALSE(missing.is_open());
  EXPECT_TRUE(missing.fail());
  ASSERT_TRUE(missing.open_error());
  EXPECT_EQ(missing.open_error()->message(),
            "open " + dir.str() + "/none.info: no such file or directory");
}

// The file stream hands every byte over, whether read through its buffer a little at a time or
// straight into the reader's memory a block at a time.
TEST(InFileTest, ReadsEveryByteInSmallAndLargeReads) {
  testing::TempDir dir;
  std::string text;
  for (int i = 0; text.size() < 3 * 1024 * 1024 + 17; ++i)
    text += "line " + std::to_string(i) + "\n";
  text += "last";
  const std::string path = dir.Write("big.info", text).string();
  {
    InFile in(path);
    LineBlocks blocks(in, 1 << 20);
    LineBlocks::Block block;
    std::string got;
    while (blocks.Next(block)) got += block.text;
    EXPECT_FALSE(blocks.err());
    EXPECT_EQ(got, text);
  }
  {
    InFile in(path);
    std::string got;
    for (char c; in.get(c);) got.push_back(c);
    EXPECT_TRUE(in.eof());
    EXPECT_FALSE(in.bad());
    EXPECT_EQ(got, text);
  }
}

// A regular file maps whole; anything else is left to be read as a stream, and its reads go on
// as before.
TEST(InFileTest, MapsRegularFilesOnly) {
  testing::TempDir dir;
  const std::string text = "SF:a\nDA:1,1\nend_of_record";
  {
    InFile in(dir.Write("lcov.info", text).string());
    const auto mapped = in.Map();
    ASSERT_TRUE(mapped);
    EXPECT_EQ(*mapped, text);
    EXPECT_EQ(in.Map()->data(), mapped->data());  // mapped once
    std::string got;
    for (char c; in.get(c);) got.push_back(c);
    EXPECT_EQ(got, text);
    in.close();
    EXPECT_FALSE(in.Map());
  }
  {
    InFile empty(dir.Write("empty.info", "").string());
    const auto mapped = empty.Map();
    ASSERT_TRUE(mapped);
    EXPECT_TRUE(mapped->empty());
  }
  std::filesystem::create_directories(dir.path() / "d");
  for (const std::string& path :
       {dir.str() + "/d", std::string("/dev/null"), dir.str() + "/none"}) {
    InFile in(path);
    EXPECT_FALSE(in.Map()) << path;
  }
}

// A mapped file cut while it is read ends no one with SIGBUS: the pages past the cut read as
// zeros, and the mapping's error says what happened, as much while it is mapped as once it is
// closed. Another file mapped meanwhile, and not cut, reads whole and has no error.
TEST(InFileTest, AMappedFileCutWhileReadIsAReadError) {
  testing::TempDir dir;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const std::string text(8 * page, 'x');
  const std::string path = dir.Write("lcov.info", text).string();
  const std::string other_path = dir.Write("other.info", text).string();
  InFile in(path);
  InFile other(other_path);
  const auto mapped = in.Map();
  const auto other_mapped = other.Map();
  ASSERT_TRUE(mapped && other_mapped);
  EXPECT_FALSE(in.MapError());

  // Cut in the middle of a page, from another thread while the first pages are read.
  std::thread cut([&] { std::filesystem::resize_file(path, 2 * page + 100); });
  size_t xs = 0;
  for (size_t i = 0; i < page; ++i) xs += (*mapped)[i] == 'x';
  cut.join();
  size_t zeros = 0;
  for (size_t i = page; i < mapped->size(); ++i) {
    const char c = (*mapped)[i];
    xs += c == 'x';
    zeros += c == '\0';
  }
  EXPECT_EQ(xs + zeros, text.size());
  EXPECT_GE(xs, 2 * page + 100);
  EXPECT_GE(zeros, 5 * page);
  ASSERT_TRUE(in.MapError());
  EXPECT_EQ(in.MapError()->message(), "read " + path + ": file shrank while it was read");
  in.close();
  ASSERT_TRUE(in.MapError());

  EXPECT_EQ(*other_mapped, text);
  EXPECT_FALSE(other.MapError());
}

// Reads at offsets leave the stream where it was, come up short only at the end, and are for
// regular files alone.
TEST(InFileTest, ReadsRegularFilesAtOffsets) {
  testing::TempDir dir;
  const std::string text = "SF:a\nDA:1,1\nend_of_record\n";
  InFile in(dir.Write("lcov.info", text).string());
  EXPECT_EQ(in.RegularSize(), text.size());
  char buf[64];
  const struct {
    uint64_t offset;
    size_t n;
    std::string want;
  } reads[] = {{5, 6, "DA:1,1"},
               {0, 2, "SF"},
               {20, 64, text.substr(20)},
               {text.size(), 4, ""},
               {text.size() + 10, 4, ""}};
  for (const auto& r : reads) {
    auto got = in.ReadAt(r.offset, buf, r.n);
    ASSERT_TRUE(got) << r.offset;
    EXPECT_EQ(std::string(buf, *got), r.want) << r.offset;
  }
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "SF:a");  // the stream's own reads start where they were
  in.close();
  EXPECT_FALSE(in.RegularSize());
  auto closed = in.ReadAt(0, buf, 4);
  ASSERT_FALSE(closed);
  EXPECT_NE(closed.error().message().find("lcov.info"), std::string::npos);
  for (const std::string& path : {dir.str(), std::string("/dev/null"), dir.str() + "/none"}) {
    EXPECT_FALSE(InFile(path).RegularSize()) << path;
  }
}

}  // namespace
}  // namespace zorv::base
