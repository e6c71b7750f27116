#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/hash.h"
#include "pkg/cov/env/git_fixture.h"
#include "pkg/cov/format/format.h"
#include "support/parquet_readers.h"
#include "support/scoped_cwd.h"
#include "support/testing.h"

namespace zorv::cov::format {
namespace {

// Diff lines from a table of files and their changed lines.
DiffLines Changed(std::initializer_list<std::pair<std::string, std::vector<uint32_t>>> files) {
  DiffLines d;
  for (const auto& [file, lines] : files) {
    auto& set = d[file];
    for (uint32_t l : lines) set.AddRange(l, 1);
  }
  return d;
}

// A git that knows one diff and a list of tracked files; reports name files under an absolute
// checkout path that the resolver maps back.
Git FakeGit(DiffLines diff, bool diff_fails = false) {
  Git git;
  git.diff_lines = [diff, diff_fails](const std::string& base, const std::string&,
                                      const std::vector<std::string>&) -> base::Result<DiffLines> {
    if (diff_fails || base.empty()) return base::Fail("exit status 128");
    return diff;
  };
  git.tracked_files = []() -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{"src/a.c", "src/b.c", "lib/c.c"};
  };
  git.resolver = [](const std::vector<std::string>& files) {
    return [files](std::string_view path) -> std::string {
      for (const auto& f : files) {
        if (path.ends_with("/" + f)) return f;
      }
      return "";
    };
  };
  return git;
}

struct Written {
  std::vector<std::string> rows;  // "repo|path|line|type|diff" as both readers saw them
  int64_t count = -1;
};

// Writes the report and reads the file back with both readers, which must agree.
Written WriteAndRead(const Git& git, const std::string& format, std::istream& in,
                     const WriteOptions& options) {
  zorv::testing::TempDir dir;
  const std::string path = (dir.path() / "cov.parquet").string();
  {
    std::ofstream out(path, std::ios::binary);
    auto r = WriteWith(git, "acme/app", format, in, out, options);
    EXPECT_TRUE(r) << r.error().message();
  }
  const auto doc = zorv::testing::ReadParquetBack(path);
  Written w;
  const auto& h = doc["hyparquet"];
  const auto& d = doc["duckdb"];
  EXPECT_FALSE(h.contains("error")) << h;
  EXPECT_FALSE(d.contains("error")) << d;
  if (h.contains("error") || d.contains("error")) return w;
  w.count = h["num_rows"];
  EXPECT_EQ(d["rows"].size(), h["rows"].size());
  for (size_t i = 0; i < h["rows"].size(); ++i) {
    const auto& r = h["rows"][i];
    w.rows.push_back(r[0].get<std::string>() + "|" + r[1].get<std::string>() + "|" +
                     std::to_string(r[2].get<int64_t>()) + "|" +
                     std::to_string(r[3].get<int64_t>()) + "|" + (r[4].get<bool>() ? "y" : "n"));
    if (i < d["rows"].size()) {
      const auto& k = d["rows"][i];
      EXPECT_EQ(k[0], r[0]);
      EXPECT_EQ(k[1], r[1]);
      EXPECT_EQ(k[2], r[2]);
      EXPECT_EQ(k[3], r[4]);
    }
  }
  return w;
}

Written WriteAndRead(const Git& git, const std::string& format, const std::string& report,
                     const WriteOptions& options) {
  std::istringstream in(report);
  return WriteAndRead(git, format, in, options);
}

using V = std::vector<std::string>;

const std::string kReport =
    "SF:/ci/work/src/a.c\nDA:1,1\nDA:2,0\nDA:2,0\nend_of_record\n"
    "SF:src/b.c\nDA:5,3\nDA:6,0\nend_of_record\n"
    "SF:gen/d.c\nDA:1,1\nend_of_record\n"
    "SF:lib/c.c\nDA:9,1\nend_of_record\n";

// How a write is handed the report: as a stream, as bytes in memory, or read at offsets.
enum class Road { stream, text, at };
constexpr Road kRoads[] = {Road::stream, Road::text, Road::at};

// Sets the options of `road` for `report`, which must outlive the write; a stream is the
// caller's.
void Feed(WriteOptions& options, Road road, const std::string& report) {
  if (road == Road::text) options.text = report;
  if (road != Road::at) return;
  options.size = report.size();
  options.read_at = [&report](uint64_t offset, char* to, size_t n) -> base::Result<size_t> {
    n = std::min<size_t>(n, report.size() - offset);
    std::memcpy(to, report.data() + offset, n);
    return n;
  };
}

TEST(WriteTest, MarksDiffLinesAndKeepsReportOrder) {
  const DiffLines diff = Changed({{"src/a.c", {2}}, {"src/b.c", {6, 7}}, {"lib/c.c", {9}}});
  EXPECT_EQ(
      WriteAndRead(FakeGit(diff), "lcov", kReport, {.base_rev = "main", .exclude = {"lib/**"}})
          .rows,
      (V{"acme/app|/ci/work/src/a.c|1|2|n", "acme/app|/ci/work/src/a.c|2|0|y",
         "acme/app|/ci/work/src/a.c|2|0|y", "acme/app|src/b.c|5|2|n", "acme/app|src/b.c|6|0|y",
         "acme/app|gen/d.c|1|2|n"}));
}

// A report text that tells when it has been read to its end.
class WatchedReport : public std::stringbuf {
 public:
  explicit WatchedReport(const std::string& text) : std::stringbuf(text, std::ios::in) {}
  bool read_whole() const { return read_whole_; }

 protected:
  int_type underflow() override {
    const int_type c = std::stringbuf::underflow();
    if (traits_type::eq_int_type(c, traits_type::eof())) read_whole_ = true;
    return c;
  }

 private:
  std::atomic<bool> read_whole_{false};
};

TEST(WriteTest, RowsReadWhileGitDiffsGetTheirMarksOnceTheDiffIsIn) {
  // git answers only once the whole report was read, so that every row is written before its
  // mark is known.
  const DiffLines diff = Changed({{"src/a.c", {2}}, {"src/b.c", {6, 7}}, {"lib/c.c", {9}}});
  WatchedReport report(kReport);
  Git git = FakeGit(diff);
  git.diff_lines = [&, inner = git.diff_lines](const std::string& base, const std::string& head,
                                               const std::vector<std::string>& hint_dirs) {
    for (int i = 0; i < 1000 && !report.read_whole(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(report.read_whole()) << "the report was not read while git ran";
    return inner(base, head, hint_dirs);
  };
  std::istream in(&report);
  EXPECT_EQ(WriteAndRead(git, "lcov", in, {.base_rev = "main", .exclude = {"lib/**"}}).rows,
            (V{"acme/app|/ci/work/src/a.c|1|2|n", "acme/app|/ci/work/src/a.c|2|0|y",
               "acme/app|/ci/work/src/a.c|2|0|y", "acme/app|src/b.c|5|2|n",
               "acme/app|src/b.c|6|0|y", "acme/app|gen/d.c|1|2|n"}));
}

TEST(WriteTest, PatchKeepsOnlyDiffRowsAndExcludedFilesStayOut) {
  // b.c's first row is dropped between rows that are kept: the kept one keeps its own path.
  const DiffLines diff = Changed({{"src/a.c", {1}}, {"src/b.c", {6}}, {"lib/c.c", {9}}});
  EXPECT_EQ(WriteAndRead(
                FakeGit(diff), "lcov", kReport,
                {.base_rev = "main", .head_rev = "HEAD", .patch = true, .exclude = {"regex:^lib/"}})
                .rows,
            (V{"acme/app|/ci/work/src/a.c|1|2|y", "acme/app|src/b.c|6|0|y"}));
}

TEST(WriteTest, WithoutUsableDiffLines) {
  // No base revision: patch leaves a file with the schema and no rows.
  auto none = WriteAndRead(FakeGit({}), "lcov", kReport, {.patch = true});
  EXPECT_EQ(none.count, 0);
  EXPECT_EQ(none.rows, V{});
  // A failing diff is a warning; the rows are written unmarked.
  auto unmarked = WriteAndRead(FakeGit(Changed({{"src/b.c", {5}}}), true), "lcov",
                               "SF:src/b.c\nDA:5,1\n", {.base_rev = "main"});
  EXPECT_EQ(unmarked.rows, V{"acme/app|src/b.c|5|2|n"});
}

TEST(WriteTest, BatchBoundariesLoseNothing) {
  for (int n : {999, 1000, 1001, 2500}) {
    std::string report = "SF:x.c\n";
    for (int i = 1; i <= n; ++i)
      report += "DA:" + std::to_string(i) + "," + std::to_string(i % 2) + "\n";
    auto w = WriteAndRead(FakeGit({}), "lcov", report, {});
    ASSERT_EQ(w.count, n);
    EXPECT_EQ(w.rows.back(),
              "acme/app|x.c|" + std::to_string(n) + "|" + (n % 2 ? "2" : "0") + "|n");
  }
}

TEST(WriteTest, TheFileOfALargeTraceKeepsItsBytes) {
  // Pages of 64Ki rows while the path dictionary grows through several bit widths, CRLF lines
  // and lines the parser passes over.
  std::string report;
  for (int f = 0; f < 3000; ++f) {
    const std::string eol = f % 11 == 0 ? "\r\n" : "\n";
    report +=
        "TN:t" + eol + "SF:src/m" + std::to_string(f % 13) + "/f" + std::to_string(f) + ".c" + eol;
    if (f % 50 == 0) report += "FN:1,fn" + eol + "BRDA:1,0,0,1" + eol;
    for (int l = 1; l <= f % 97 + 1; ++l) {
      report += "DA:" + std::to_string(l) + "," + std::to_string(l * f % 5) + eol;
    }
    report += "end_of_record" + eol;
  }
  // However many threads the write is given, and whether the report is read from a stream,
  // from memory or at offsets, the bytes are the same.
  for (size_t workers : {0, 1, 2, 5}) {
    for (Road road : kRoads) {
      std::istringstream in(road == Road::stream ? report : "");
      std::ostringstream out;
      WriteOptions options{.workers = workers};
      Feed(options, road, report);
      ASSERT_TRUE(WriteWith(FakeGit({}), "org/repo", "lcov", in, out, options));
      // The digest of the file as the coverage service has always been sent it.
      EXPECT_EQ(base::hash::Sha256Hex(out.str()),
                "5ae2c271e85a2459243cf720f4f9f1ef737c0c9746305ab0da70aad4316de6b0")
          << workers << " workers, road " << static_cast<int>(road);
    }
  }
}

TEST(WriteTest, ErrorsComeBackUnchanged) {
  const struct {
    std::string format, report;
    WriteOptions options;
    std::string error;
  } cases[] = {
      {"LCOV", "", {}, "unsupported format: LCOV"},
      {"lcov",
       "",
       {.exclude = {"regex:("}},
       "invalid regex exclude pattern \"regex:(\": error parsing regexp: missing closing ): `(`"},
      {"lcov",
       "SF:a\nDA:1,1\nDA:2,x\n",
       {},
       "invalid execution count \"x\": strconv.Atoi: parsing \"x\": invalid syntax"},
      {"go",
       "mode: set\nbad\n",
       {},
       "failed to parse go coverage file: line \"bad\" doesn't match expected format: couldn't "
       "find a   before Count"},
      {"jacoco",
       "<report><package name=\"p\"><sourcefile name=\"A.java\"><line nr=\"1\" ci=\"1\"/>",
       {},
       "XML syntax error on line 1: unexpected EOF"},
  };
  for (const auto& c : cases) {
    for (Road road : kRoads) {
      std::istringstream in(road == Road::stream ? c.report : "");
      std::ostringstream out;
      WriteOptions options = c.options;
      Feed(options, road, c.report);
      auto r = WriteWith(FakeGit({}), "acme/app", c.format, in, out, options);
      ASSERT_FALSE(r) << c.format << ", road " << static_cast<int>(road);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(WriteTest, AReportThatCannotBeReadAtAnOffsetFailsTheWrite) {
  const std::string lcov = "SF:a\nDA:1,1\nend_of_record\n";
  const std::string cobertura =
      R"x(<coverage><packages><package><classes><class filename="a.py"><lines>
          <line number="3" hits="1"/></lines></class></classes></package></packages></coverage>)x";
  const struct {
    std::string format, report, error;
  } cases[] = {
      {"lcov", lcov, "error reading lcov file: read report: input/output error"},
      {"cobertura", cobertura, "read report: input/output error"},
  };
  for (const auto& c : cases) {
    std::istringstream in;
    std::ostringstream out;
    WriteOptions options;
    options.size = c.report.size();
    options.read_at = [](uint64_t, char*, size_t) -> base::Result<size_t> {
      return base::Fail("read report: input/output error");
    };
    auto r = WriteWith(FakeGit({}), "acme/app", c.format, in, out, options);
    ASSERT_FALSE(r) << c.format;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(WriteTest, EveryFormatReachesTheFile) {
  const struct {
    std::string format, report;
    V rows;
  } cases[] = {
      {"coveralls",
       R"x({"source_files":[{"name":"ü/a.rb","coverage":[1,null,0]}]})x",
       {"acme/app|ü/a.rb|1|2|n", "acme/app|ü/a.rb|3|0|n"}},
      {"cobertura",
       R"x(<coverage><packages><package><classes><class filename="a.py"><lines>
          <line number="4294967295" hits="1"/><line number="3" hits="1" branch="true"
          condition-coverage="50% (1/2)"/></lines></class></classes></package></packages></coverage>)x",
       {"acme/app|a.py|4294967295|2|n", "acme/app|a.py|3|1|n"}},
      {"clover",
       R"x(<coverage><file path="a.js"><line num="2" count="0"/></file></coverage>)x",
       {"acme/app|a.js|2|0|n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(WriteAndRead(FakeGit({}), c.format, c.report, {}).rows, c.rows);
  }
}

TEST(WriteTest, MarksTheLinesOfARealDiff) {
  env::GitEnv git_env;
  zorv::testing::TempDir repo;
  env::InitRepo(repo);
  repo.Write("src/a.c", "1\n2\n3\n4\n5\n");
  repo.Write("src/b.c", "1\n2\n");
  repo.Write("lib/c.c", "1\n");
  env::Git(repo.path(), {"add", "-A"});
  env::Git(repo.path(), {"commit", "-q", "-m", "base"});
  env::Git(repo.path(), {"branch", "base"});
  repo.Write("src/a.c", "1\nTWO\n3\n4\n5\n6\n");
  repo.Write("lib/c.c", "ONE\n");
  env::Git(repo.path(), {"commit", "-q", "-am", "head"});

  // a.c is named absolutely, as a CI checkout writes it, and found through the tracked files.
  const std::string report =
      "SF:" + (repo.path() / "src/a.c").string() +
      "\nDA:1,1\nDA:2,0\nDA:6,1\nend_of_record\n"
      "SF:src/b.c\nDA:2,1\nend_of_record\nSF:lib/c.c\nDA:1,1\nend_of_record\n";
  const std::string a = (repo.path() / "src/a.c").string();
  zorv::testing::ScopedCwd cwd(repo.path());
  EXPECT_EQ(WriteAndRead(Git::Default(), "lcov", report, {.base_rev = "base"}).rows,
            (V{"acme/app|" + a + "|1|2|n", "acme/app|" + a + "|2|0|y", "acme/app|" + a + "|6|2|y",
               "acme/app|src/b.c|2|2|n", "acme/app|lib/c.c|1|2|y"}));
  EXPECT_EQ(
      WriteAndRead(Git::Default(), "lcov", report,
                   {.base_rev = "base", .head_rev = "HEAD", .patch = true, .exclude = {"lib/*"}})
          .rows,
      (V{"acme/app|" + a + "|2|0|y", "acme/app|" + a + "|6|2|y"}));

  // A base git cannot resolve leaves every row unmarked.
  EXPECT_EQ(WriteAndRead(Git::Default(), "lcov", report, {.base_rev = "no-such-ref"}).rows,
            (V{"acme/app|" + a + "|1|2|n", "acme/app|" + a + "|2|0|n", "acme/app|" + a + "|6|2|n",
               "acme/app|src/b.c|2|2|n", "acme/app|lib/c.c|1|2|n"}));
}

}  // namespace
}  // namespace zorv::cov::format
