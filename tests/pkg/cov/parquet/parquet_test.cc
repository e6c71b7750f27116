/*
 * Writes rows through a five-column Parquet Writer and checks the result by reading the file back
 * with two independent readers (hyparquet and DuckDB, through ReadParquetBack), comparing rows,
 * schema, codecs and per-chunk encodings. A row is written by one append call per column index, in
 * any column order, followed by FlushRowGroup or Close; at a flush all five columns must hold the
 * same number of values. Further tests compare the bytes written by single appends, bulk appends
 * and different encoder thread counts. They also check that an encoding exception or a bad output
 * stream surfaces from FlushRowGroup and Close. The last test parses the hybrid RLE/bit-packed
 * stream itself to check where runs are cut and padded.
 */
#include "pkg/cov/parquet/parquet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "pkg/cov/parquet/parquet_internal.h"
#include "support/parquet_readers.h"
#include "support/testing.h"

namespace zorv::cov::parquet {
namespace {

// One expected row; the defaulted == compares all five fields, so a mismatch in any column fails
// the ASSERT_EQ in ExpectReadBack.
struct Row {
  std::string repo;
  std::string path;
  uint32_t line;
  uint32_t type;
  bool diff;
  bool operator==(const Row&) const = default;
};

// The order here fixes the column indices 0 to 4 used by every Append call, and the kinds decide
// the encodings that ExpectReadBack checks: dictionary for both strings, delta for line_number and
// RLE for line_type.
std::vector<ColumnSpec> Columns() {
  return {{"repo_ref", ColumnKind::utf8_dictionary},
          {"file_path", ColumnKind::utf8_dictionary},
          {"line_number", ColumnKind::uint32_delta},
          {"line_type", ColumnKind::uint32_rle},
          {"diff", ColumnKind::boolean}};
}

// Writes `rows`, flushing a row group after every `group` rows (0: only at the end).
std::string WriteFile(const testing::TempDir& dir, const std::vector<Row>& rows, Options options,
                      size_t group = 0) {
  const std::string path = (dir.path() / "out.parquet").string();
  std::ofstream f(path, std::ios::binary);
  Writer w(f, Columns(), options);
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    w.AppendString(0, r.repo);
    w.AppendString(1, r.path);
    w.AppendUint32(2, r.line);
    w.AppendUint32(3, r.type);
    w.AppendBool(4, r.diff);
    // With 5000 rows and group 1000, i + 1 reaches 1000, 2000 and so on up to 5000, giving five
    // flushes; with group 0 the condition never holds.
    if (group && (i + 1) % group == 0) {
      EXPECT_TRUE(w.FlushRowGroup());
    }
  }
  auto closed = w.Close();
  EXPECT_TRUE(closed) << closed.error().message();
  // rows_written is checked after Close, so it counts every flushed row, including those from the
  // final group.
  EXPECT_EQ(w.rows_written(), static_cast<int64_t>(rows.size()));
  return path;
}

// Both readers must see exactly `rows` (DuckDB refuses RLE-encoded INT32, so line_type is read
// by hyparquet alone) and the schema the coverage service expects.
void ExpectReadBack(const std::string& path, const std::vector<Row>& rows) {
  const nlohmann::json doc = testing::ReadParquetBack(path);
  const auto& h = doc["hyparquet"];
  // ASSERT rather than EXPECT, so that a failed read stops before the missing fields below are
  // indexed.
  ASSERT_FALSE(h.contains("error")) << h["error"];
  EXPECT_EQ(h["num_rows"], rows.size());
  const nlohmann::json schema = nlohmann::json::parse(R"([
    {"name":"repo_ref","type":"BYTE_ARRAY","repetition":"REQUIRED","converted":"UTF8","logical":{"type":"STRING"}},
    {"name":"file_path","type":"BYTE_ARRAY","repetition":"REQUIRED","converted":"UTF8","logical":{"type":"STRING"}},
    {"name":"line_number","type":"INT32","repetition":"REQUIRED","converted":"UINT_32","logical":{"type":"INTEGER","bitWidth":32,"isSigned":false}},
    {"name":"line_type","type":"INT32","repetition":"REQUIRED","converted":"UINT_32","logical":{"type":"INTEGER","bitWidth":32,"isSigned":false}},
    {"name":"diff","type":"BOOLEAN","repetition":"REQUIRED","converted":null,"logical":null}])");
  EXPECT_EQ(h["schema"], schema);
  // One entry per row group, each holding one chunk per column; the diff column's encodings are
  // left unchecked.
  for (const auto& group : h["chunks"]) {
    ASSERT_EQ(group.size(), 5u);
    for (const auto& c : group) EXPECT_EQ(c["codec"], "SNAPPY");
    EXPECT_EQ(group[0]["encodings"], nlohmann::json({"PLAIN", "RLE_DICTIONARY"}));
    EXPECT_EQ(group[1]["encodings"], nlohmann::json({"PLAIN", "RLE_DICTIONARY"}));
    EXPECT_EQ(group[2]["encodings"], nlohmann::json({"DELTA_BINARY_PACKED"}));
    EXPECT_EQ(group[3]["encodings"], nlohmann::json({"RLE"}));
  }
  ASSERT_EQ(h["rows"].size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& got = h["rows"][i];
    // Each JSON field converts implicitly to the Row member's type, so a wrong JSON type fails
    // here as an exception rather than as a mismatch.
    const Row r{got[0], got[1], got[2], got[3], got[4]};
    ASSERT_EQ(r, rows[i]) << "hyparquet row " << i;
  }

  const auto& d = doc["duckdb"];
  ASSERT_FALSE(d.contains("error")) << d["error"];
  EXPECT_EQ(d["types"], nlohmann::json::parse(R"([["repo_ref","VARCHAR"],["file_path","VARCHAR"],
    ["line_number","UINTEGER"],["line_type","UINTEGER"],["diff","BOOLEAN"]])"));
  for (const auto& c : d["compression"]) EXPECT_EQ(c[1], "SNAPPY");
  ASSERT_EQ(d["rows"].size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    // DuckDB rows have only four fields because line_type is not read, so got[3] is diff, and the
    // expected type is copied in to let the whole Row compare.
    const auto& got = d["rows"][i];
    // getRowsJson gives unsigned integers as numbers.
    const Row r{got[0], got[1], got[2], rows[i].type, got[3]};
    ASSERT_EQ(r, rows[i]) << "duckdb row " << i;
  }
}

// Builds n rows from their index; reserve avoids regrowth for the large cases.
std::vector<Row> Generate(size_t n, const std::function<Row(size_t)>& make) {
  std::vector<Row> rows;
  rows.reserve(n);
  for (size_t i = 0; i < n; ++i) rows.push_back(make(i));
  return rows;
}

// A named table case; group is passed to WriteFile, where 0 means no flush before Close.
struct Case {
  std::string name;
  std::vector<Row> rows;
  Options options;
  size_t group = 0;
};

TEST(ParquetWriterTest, EveryReaderSeesTheRowsWritten) {
  const std::vector<Case> cases = {
      {"no rows", {}, {}},
      {"one row", {{"acme/app", "src/a.c", 1, 2, true}}, {}},
      // Runs of 3, 13, 5, 21 and 1: RLE runs start after bit-packed groups that are not yet
      // full, which is where a padded group in mid-stream would shift every later value.
      {"runs not multiples of 8",
       Generate(43,
                [](size_t i) {
                  // The bounds give types 0 for i 0..2, 2 for 3..15, 1 for 16..20, 0 for 21..41
                  // and 2 for 42, which are runs of 3, 13, 5, 21 and 1.
                  const uint32_t t = i < 3 ? 0 : i < 16 ? 2 : i < 21 ? 1 : i < 42 ? 0 : 2;
                  return Row{"o/r", "f.go", static_cast<uint32_t>(i + 1), t, i % 3 == 0};
                }),
       {}},
      {"largest unsigned values",
       {{"o/r", "a", 4294967295u, 2, false},
        {"o/r", "a", 2147483648u, 0, true},
        {"o/r", "a", 2147483647u, 1, false},
        {"o/r", "a", 0, 0, false}},
       {}},
      // Deltas that climb, fall back, jump across the signed boundary and wrap, over several
      // blocks of 128 with a last block that fills only part of its miniblocks.
      {"line numbers in every direction",
       Generate(300,
                [](size_t i) {
                  static const uint32_t jumps[] = {0u, 4294967295u, 2147483648u, 2147483647u, 1u};
                  // For i % 50 below 5 the line is one of the extremes, then 25 rows climb with i,
                  // then 20 rows fall by 37 each; at i = 280 the size_t value 10000 - 10360 wraps,
                  // and the cast gives 4294966936.
                  const uint32_t line = i % 50 < 5    ? jumps[i % 5]
                                        : i % 50 < 30 ? static_cast<uint32_t>(i)
                                                      : static_cast<uint32_t>(10000 - 37 * i);
                  return Row{"o/r", "f", line, 2, false};
                }),
       {}},
      {"a page of 129 rows: one full block",
       Generate(258,
                [](size_t i) {
                  return Row{"o/r", "f", static_cast<uint32_t>(i % 129 + 1), 0, false};
                }),
       {.page_rows = 129}},
      {"non-ASCII paths and empty texts",
       {{"", "src/ünïcødé/файл.ts", 7, 1, false},
        {"", "日本語/パス.py", 8, 2, true},
        {"o/r", "", 9, 0, false}},
       {}},
      {"a 700-entry dictionary",
       Generate(2100,
                [](size_t i) {
                  // 700 distinct paths, each used three times, so the path dictionary holds 700
                  // entries.
                  return Row{"o/r", "pkg/file" + std::to_string(i % 700) + ".go",
                             static_cast<uint32_t>(i), static_cast<uint32_t>(i % 3), i % 7 == 0};
                }),
       {}},
      {"many pages and row groups",
       Generate(5000,
                [](size_t i) {
                  // The repo changes once at row 2500 and the path every 300 rows, while pages of
                  // 333 rows and flushes every 1000 rows cut through both.
                  return Row{i < 2500 ? "a/b" : "c/d", "f" + std::to_string(i / 300),
                             static_cast<uint32_t>(i), static_cast<uint32_t>((i / 5) % 3),
                             (i / 9) % 2 == 0};
                }),
       {.page_rows = 333},
       1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    ExpectReadBack(WriteFile(dir, c.rows, c.options, c.group), c.rows);
  }
}

TEST(ParquetWriterTest, HundredThousandRows) {
  const auto rows = Generate(100000, [](size_t i) {
    // Mostly long runs with an odd break now and then, as real reports look.
    const uint32_t t = (i % 97 == 0) ? 1 : ((i / 41) % 4 == 0 ? 0 : 2);
    return Row{"org/repo", "src/module" + std::to_string(i / 250) + "/file.cc",
               static_cast<uint32_t>(i % 250 + 1), t, (i / 13) % 5 == 0};
  });
  testing::TempDir dir;
  ExpectReadBack(WriteFile(dir, rows, {}), rows);
}

// The file of `rows` appended in runs of one path through the bulk calls.
std::string WriteInRuns(const std::vector<Row>& rows, Options options) {
  std::ostringstream out;
  Writer w(out, Columns(), options);
  for (size_t i = 0; i < rows.size();) {
    size_t j = i;
    std::vector<uint32_t> lines, types;
    // A run lasts while both repo and path equal those of the run's first row, so one bulk call
    // covers it for each string column.
    while (j < rows.size() && rows[j].path == rows[i].path && rows[j].repo == rows[i].repo) {
      lines.push_back(rows[j].line);
      types.push_back(rows[j].type);
      ++j;
    }
    // The types go in as bytes, so that column 3 is filled through the uint8 overload of
    // AppendUint32s.
    const std::vector<uint8_t> narrow(types.begin(), types.end());
    w.AppendStrings(0, rows[i].repo, j - i);
    w.AppendStrings(1, rows[i].path, j - i);
    w.AppendUint32s(2, lines);
    w.AppendUint32s(3, narrow);
    // The diff column has no bulk call here and takes one value per row.
    for (size_t k = i; k < j; ++k) w.AppendBool(4, rows[k].diff);
    w.AppendStrings(1, "never written", 0);  // no rows, no dictionary entry
    i = j;
  }
  EXPECT_TRUE(w.Close());
  return out.str();
}

TEST(ParquetWriterTest, BulkAppendsAndEncoderThreadsWriteTheSameBytes) {
  // Many small pages while the dictionary grows past several bit widths.
  const auto rows = Generate(30000, [](size_t i) {
    const size_t file = i / 37;
    return Row{i < 15000 ? "org/a" : "org/b", "src/f" + std::to_string(file % 700) + ".c",
               static_cast<uint32_t>(i % 37 + 1), static_cast<uint32_t>((i / 5) % 3), i % 7 == 0};
  });
  testing::TempDir dir;
  Options options;
  options.page_rows = 999;
  // The reference bytes come from single appends with default encoders; every variant below must
  // reproduce them exactly.
  std::ifstream f(WriteFile(dir, rows, options), std::ios::binary);
  const std::string want((std::istreambuf_iterator<char>(f)), {});
  for (size_t encoders : {0, 1, 3}) {
    options.encoders = encoders;
    EXPECT_EQ(WriteInRuns(rows, options), want) << encoders << " encoders";
  }
  options.encoders = 2;
  // WriteFile overwrites the same out.parquet, which is safe because want has already been read
  // from it in full.
  const std::string threaded = WriteFile(dir, rows, options);
  std::ifstream g(threaded, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(g)), {}), want);
}

TEST(ParquetWriterTest, RepeatedValuesWriteTheBytesOfSingleAppends) {
  // Runs of every length around the groups of eight that the hybrid encoding packs, page cuts
  // inside runs, and single values after repeats in the same page.
  std::vector<size_t> runs;
  // Each n adds runs of n, 1, 2, n, 9, 7 and n + 8 values, so the 20 values of n give 140 runs.
  for (size_t n = 1; n <= 20; ++n) runs.insert(runs.end(), {n, 1, 2, n, 9, 7, n + 8});
  // value is called with the run index, so consecutive runs cycle through 0, 1 and 2 and never
  // merge with their neighbours.
  const auto value = [](size_t run) { return static_cast<uint32_t>(run % 3); };
  const auto write = [&](Options options, bool bulk) {
    std::ostringstream out;
    Writer w(out, Columns(), options);
    size_t line = 0;
    for (size_t r = 0; r < runs.size(); ++r) {
      const std::string path = "src/f" + std::to_string(r % 40) + ".c";
      // In bulk mode the runs with r % 11 == 5 still use single appends, which puts both paths
      // into the same pages.
      const bool singles = !bulk || r % 11 == 5;
      // line_number is appended singly in both modes, so only columns 0, 1, 3 and 4 differ in how
      // they are filled.
      for (size_t k = 0; k < runs[r]; ++k) w.AppendUint32(2, static_cast<uint32_t>(++line));
      if (singles) {
        for (size_t k = 0; k < runs[r]; ++k) {
          w.AppendString(0, "org/repo");
          w.AppendString(1, path);
          w.AppendUint32(3, value(r));
          w.AppendBool(4, r % 4 == 0);
        }
      } else {
        w.AppendStrings(0, "org/repo", runs[r]);
        w.AppendStrings(1, path, runs[r]);
        w.AppendRepeated(3, value(r), runs[r]);
        w.AppendRepeated(4, r % 4 == 0, runs[r]);
      }
    }
    EXPECT_TRUE(w.Close());
    return out.str();
  };
  for (size_t page_rows : {5, 64, 1000}) {
    for (size_t encoders : {0, 2}) {
      SCOPED_TRACE(std::to_string(page_rows) + " rows a page on " + std::to_string(encoders));
      Options options;
      options.page_rows = page_rows;
      options.encoders = encoders;
      const std::string bulk = write(options, true), singles = write(options, false);
      // The first differing byte is found only for the failure message.
      const auto differ = std::mismatch(bulk.begin(), bulk.end(), singles.begin(), singles.end());
      EXPECT_TRUE(bulk == singles) << "the files differ from byte " << differ.first - bulk.begin();
    }
  }
}

TEST(ParquetWriterTest, UnevenColumnsFailTheFlush) {
  std::ostringstream out;
  Writer w(out, Columns());
  // Only column 0 holds a value, so the counts differ at the flush.
  w.AppendString(0, "x");
  auto r = w.FlushRowGroup();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "parquet: columns hold different numbers of values");
}

TEST(ParquetWriterTest, FailingOutputIsReported) {
  std::ostringstream out;
  // The stream fails before anything is written, and Close must report it.
  out.setstate(std::ios::badbit);
  Writer w(out, Columns());
  EXPECT_FALSE(w.Close());
}

TEST(ParquetWriterTest, APageWhoseEncodingThrowsFailsTheFlushAndClose) {
  for (size_t encoders : {0, 3}) {
    SCOPED_TRACE(std::to_string(encoders) + " encoder threads");
    std::atomic<int> pages{0};
    Options options;
    options.page_rows = 10;
    options.encoders = encoders;
    // The fifth page of the row group cannot be encoded.
    options.before_encode = [&pages] {
      // The counter is atomic because before_encode may run on encoder threads; the fifth call
      // throws, whichever thread makes it.
      if (++pages == 5) throw std::runtime_error("out of page memory");
    };
    std::ostringstream out;
    Writer w(out, Columns(), options);
    for (uint32_t i = 0; i < 100; ++i) {
      w.AppendString(0, "r");
      w.AppendString(1, "p");
      w.AppendUint32(2, i);
      w.AppendUint32(3, 1);
      w.AppendBool(4, false);
    }
    auto flushed = w.FlushRowGroup();
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error().message(), "parquet-encode: out of page memory");
    // A failed flush counts none of its rows as written, and Close then returns the same error
    // again.
    EXPECT_EQ(w.rows_written(), 0);
    auto closed = w.Close();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), "parquet-encode: out of page memory");
  }
}

// Walks a hybrid stream and returns the value count of each run, bit-packed runs negative.
std::vector<int> Runs(const std::string& s, int width) {
  std::vector<int> runs;
  size_t p = 0;
  while (p < s.size()) {
    uint64_t h = 0;
    for (int shift = 0;; shift += 7) {
      const auto b = static_cast<uint8_t>(s[p++]);
      h |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
    }
    // For example, header 0x03 is one bit-packed group, pushed as -8, and with width 2 it skips 2
    // bytes.
    if (h & 1) {
      runs.push_back(-static_cast<int>((h >> 1) * 8));
      p += (h >> 1) * width;
    } else {
      runs.push_back(static_cast<int>(h >> 1));
      p += (width + 7) / 8;
    }
  }
  return runs;
}

TEST(ParquetHybridTest, OnlyTheLastBitPackedRunIsPadded) {
  // 5 mixed values, then 12 repeats: the first 3 repeats complete the group of 8, the other 9
  // become an RLE run; then 2 single values end the stream in a padded group.
  std::vector<uint32_t> v = {0, 1, 2, 1, 0};
  v.insert(v.end(), 12, 2);
  v.push_back(1);
  v.push_back(0);
  std::string out;
  internal::EncodeHybrid(v, 2, out);
  EXPECT_EQ(Runs(out, 2), (std::vector<int>{-8, 9, -8}));

  // A run too short to leave 8 repeats after completing the group stays bit-packed.
  std::vector<uint32_t> w = {1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  out.clear();
  internal::EncodeHybrid(w, 2, out);
  EXPECT_EQ(Runs(out, 2), (std::vector<int>{-16}));

  // Long bit-packed stretches are cut into runs of whole groups.
  std::vector<uint32_t> alt(1010);
  // At width 1, 1010 values fill 126 groups with 2 left over; the full groups are cut into runs of
  // 63 groups (504 values), whose header 127 fits one byte, and the 2 remaining values fill a
  // padded final group.
  for (size_t i = 0; i < alt.size(); ++i) alt[i] = i % 2;
  out.clear();
  internal::EncodeHybrid(alt, 1, out);
  EXPECT_EQ(Runs(out, 1), (std::vector<int>{-504, -504, -8}));
}

}  // namespace
}  // namespace zorv::cov::parquet
