// The coverage writer's driver for cov_bench.sh:
//   cov_write report <format> <report> <out.parquet>   Write on one report (no diff, no network)
//   cov_write encode <rows> <paths> <out.parquet>      the Parquet writer alone on generated rows
// Prints the rows written (or the error) and the seconds the work took.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "pkg/cov/format/format.h"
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

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "report" && argc == 5) return Report(argv[2], argv[3], argv[4]);
  if (mode == "encode" && argc == 5) return Encode(std::atol(argv[2]), std::atol(argv[3]), argv[4]);
  std::fprintf(stderr,
               "usage: cov_write report <format> <report> <out> | encode <rows> <paths> <out>\n");
  return 2;
}
