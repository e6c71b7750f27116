// The coverage writer's driver for cov_bench.sh, and the probes of what an upload's parts cost:
//   cov_write report <format> <report> <out.parquet>   Write on one report (no diff, no network)
//   cov_write encode <rows> <paths> <out.parquet>      the Parquet writer alone on generated rows
//   cov_write count <report>                           the report's lines counted on every
//                                                      core: reading its bytes once
//   cov_write count-mapped <report>                    the same over the report mapped
//   cov_write parse <report>                           the LCOV parse alone, as the upload
//                                                      reads the report
//   cov_write columns <report> <out.parquet>           the report parsed into columns (not
//                                                      timed), then encoded as an upload does
// Prints the rows written (or the error) and the seconds the work took.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/infile.h"
#include "base/sync.h"
#include "pkg/cov/format/format.h"
#include "pkg/cov/format/lcov/lcov.h"
#include "pkg/cov/parquet/parquet.h"

namespace {

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int Report(const char* format, const char* report, const char* out_path) {
  std::ifstream in(report, std::ios::binary);
  std::ofstream out(out_path, std::ios::binary);
  const auto start = std::chrono::steady_clock::now();
  auto r = zorv::cov::format::Write("org/repo", format, in, out);
  out.close();
  if (!r) {
    std::fprintf(stderr, "error: %s\n", r.error().message().c_str());
    return 1;
  }
  std::printf("wrote %s in %.3f s\n", out_path, Since(start));
  return 0;
}

// The same rows as bench/duckdb_copy.mjs: each path holds a run of consecutive lines, as a
// report lists them.
int Encode(long rows, long paths, const char* out_path) {
  using zorv::cov::parquet::ColumnKind;
  std::ofstream out(out_path, std::ios::binary);
  const auto start = std::chrono::steady_clock::now();
  zorv::cov::parquet::Writer w(out, {{"repo_ref", ColumnKind::utf8_dictionary},
                                     {"file_path", ColumnKind::utf8_dictionary},
                                     {"line_number", ColumnKind::uint32_delta},
                                     {"line_type", ColumnKind::uint32_rle},
                                     {"diff", ColumnKind::boolean}});
  const long per_path = rows / paths;
  std::string path;
  long current = -1;
  for (long i = 0; i < rows; ++i) {
    const long p = i / per_path;
    if (p != current) {
      current = p;
      path = "src/module" + std::to_string(p % 97) + "/file" + std::to_string(p) + ".go";
    }
    w.AppendString(0, "org/repo");
    w.AppendString(1, path);
    w.AppendUint32(2, static_cast<uint32_t>(i % per_path + 1));
    w.AppendUint32(3, static_cast<uint32_t>((i / 7) % 3));
    w.AppendBool(4, i % 11 == 0);
  }
  auto r = w.Close();
  out.close();
  if (!r) {
    std::fprintf(stderr, "error: %s\n", r.error().message().c_str());
    return 1;
  }
  std::printf("encoded %ld rows in %.3f s\n", rows, Since(start));
  return 0;
}

// The report mapped as an upload maps it; exits on failure.
std::string_view MapReport(zorv::base::InFile& in, const char* report) {
  auto text = in.is_open() ? in.Map() : std::nullopt;
  if (!text) {
    std::fprintf(stderr, "error: cannot map %s\n", report);
    std::exit(1);
  }
  return *text;
}

// Counts the report's lines on every core, each counting a share of the bytes: mapped, or read
// a MiB at a time into memory that the next read reuses.
int Count(const char* report, bool mapped) {
  const auto start = std::chrono::steady_clock::now();
  zorv::base::InFile in(report);
  const auto size = in.RegularSize();
  if (!size) return 1;
  const std::string_view text = mapped ? MapReport(in, report) : std::string_view();
  const size_t cores = zorv::base::sync::Cores();
  const size_t share = *size / cores + 1;
  std::atomic<long> lines{0};
  auto counted = zorv::base::sync::ForEachIndex(
      cores, cores,
      [&](size_t i) {
        const size_t from = std::min<size_t>(*size, i * share);
        const size_t to = std::min<size_t>(*size, from + share);
        long n = 0;
        if (mapped) {
          n = std::count(text.data() + from, text.data() + to, '\n');
        } else {
          std::vector<char> buf(1 << 20);
          for (size_t at = from; at < to;) {
            auto got = in.ReadAt(at, buf.data(), std::min(buf.size(), to - at));
            if (!got || *got == 0) return;
            n += std::count(buf.data(), buf.data() + *got, '\n');
            at += *got;
          }
        }
        lines += n;
      },
      "count");
  if (!counted) return 1;
  std::printf("counted %ld lines on %zu threads in %.3f s\n", lines.load(), cores, Since(start));
  return 0;
}

// The parse as the upload runs it: its blocks read at offsets by the threads that parse them.
int Parse(const char* report) {
  const auto start = std::chrono::steady_clock::now();
  zorv::base::InFile in(report);
  const auto size = in.RegularSize();
  if (!size) return 1;
  zorv::cov::format::lcov::Format parser;
  long records = 0;
  auto parsed = parser.ParseRunsAt(
      [&in](uint64_t offset, char* to, size_t n) { return in.ReadAt(offset, to, n); }, *size,
      [&](std::string_view, std::span<const uint32_t> lines, std::span<const uint8_t>) {
        records += static_cast<long>(lines.size());
        return true;
      });
  if (!parsed || parser.Err()) return 1;
  std::printf("parsed %ld records in %.3f s\n", records, Since(start));
  return 0;
}

int Columns(const char* report, const char* out_path) {
  zorv::base::InFile in(report);
  const std::string_view text = MapReport(in, report);
  struct Run {
    std::string path;
    size_t begin, end;
  };
  std::vector<Run> runs;
  std::vector<uint32_t> lines;
  std::vector<uint8_t> types;
  zorv::cov::format::lcov::Format parser;
  auto parsed = parser.ParseRunsText(
      text, [&](std::string_view path, std::span<const uint32_t> l, std::span<const uint8_t> t) {
        runs.push_back({std::string(path), lines.size(), lines.size() + l.size()});
        lines.insert(lines.end(), l.begin(), l.end());
        types.insert(types.end(), t.begin(), t.end());
        return true;
      });
  if (!parsed || parser.Err()) return 1;

  using zorv::cov::parquet::ColumnKind;
  std::ofstream out(out_path, std::ios::binary);
  const auto start = std::chrono::steady_clock::now();
  zorv::cov::parquet::Options options;
  // The upload's share of the cores for its encoders, so that this floor is the upload's.
  options.encoders = std::clamp<size_t>(zorv::base::sync::Cores() / 3, 1, 4);
  zorv::cov::parquet::Writer w(out,
                               {{"repo_ref", ColumnKind::utf8_dictionary},
                                {"file_path", ColumnKind::utf8_dictionary},
                                {"line_number", ColumnKind::uint32_delta},
                                {"line_type", ColumnKind::uint32_rle},
                                {"diff", ColumnKind::boolean}},
                               options);
  const std::span<const uint32_t> all_lines(lines);
  const std::span<const uint8_t> all_types(types);
  for (const Run& r : runs) {
    const size_t n = r.end - r.begin;
    w.AppendStrings(0, "org/repo", n);
    w.AppendStrings(1, r.path, n);
    w.AppendUint32s(2, all_lines.subspan(r.begin, n));
    w.AppendUint32s(3, all_types.subspan(r.begin, n));
    w.AppendRepeated(4, 0, n);
  }
  auto closed = w.Close();
  out.close();
  if (!closed) return 1;
  std::printf("encoded %zu rows in %.3f s\n", lines.size(), Since(start));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "report" && argc == 5) return Report(argv[2], argv[3], argv[4]);
  if (mode == "encode" && argc == 5) return Encode(std::atol(argv[2]), std::atol(argv[3]), argv[4]);
  if (mode == "count" && argc == 3) return Count(argv[2], false);
  if (mode == "count-mapped" && argc == 3) return Count(argv[2], true);
  if (mode == "parse" && argc == 3) return Parse(argv[2]);
  if (mode == "columns" && argc == 4) return Columns(argv[2], argv[3]);
  std::fprintf(stderr,
               "usage: cov_write report <format> <report> <out> | encode <rows> <paths> <out> | "
               "count[-mapped] <report> | parse <report> | columns <report> <out>\n");
  return 2;
}
