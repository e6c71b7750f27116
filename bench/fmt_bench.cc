// The formatting on the logging path, next to the C library's snprintf doing the nearest job.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/parse.h"

namespace {

using namespace std::chrono_literals;
using zorv::base::Sprintf;

const std::string kPath = "/harness/workspace/target/surefire-reports/TEST-com.example.AppTest.xml";

// Formats a log line with a string, an integer and a float; DoNotOptimize keeps each result alive
// so the formatting is not dropped.
void BM_SprintfLogLine(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(Sprintf("Uploading %s (%d records) took %.2f s", kPath, 1234, 1.5));
  }
}
BENCHMARK(BM_SprintfLogLine);

void BM_SnprintfLogLine(benchmark::State& state) {
  char buf[256];
  for (auto _ : state) {
    const int n = std::snprintf(buf, sizeof buf, "Uploading %s (%d records) took %.2f s",
                                kPath.c_str(), 1234, 1.5);
    // Copies the written bytes into a std::string, so both sides end with the same kind of result
    // that Sprintf returns.
    benchmark::DoNotOptimize(std::string(buf, static_cast<size_t>(n)));
  }
}
BENCHMARK(BM_SnprintfLogLine);

// A format with no substitutions shows the fixed cost of a call.
void BM_SprintfNoVerbs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Sprintf("Collecting test results"));
}
BENCHMARK(BM_SprintfNoVerbs);

void BM_SprintfDurationAndQuote(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(Sprintf("waited %v for %q", 2min + 250ms, kPath));
  }
}
BENCHMARK(BM_SprintfDurationAndQuote);

void BM_SprintfList(benchmark::State& state) {
  const std::vector<std::string> files{"a.xml", "b.xml", "c.xml", "d.xml"};
  for (auto _ : state) benchmark::DoNotOptimize(Sprintf("files: %v", files));
}
BENCHMARK(BM_SprintfList);

void BM_FormatFloatShortest(benchmark::State& state) {
  // 0.1 + 0.2 is 0.30000000000000004 as a double, so its shortest round-trip form needs all 17
  // significant digits, the same text that "%.17g" below prints.
  for (auto _ : state) benchmark::DoNotOptimize(zorv::base::FormatFloat(0.1 + 0.2, 'g', -1));
}
BENCHMARK(BM_FormatFloatShortest);

void BM_SnprintfFloat17(benchmark::State& state) {
  char buf[64];
  for (auto _ : state) {
    const int n = std::snprintf(buf, sizeof buf, "%.17g", 0.1 + 0.2);
    benchmark::DoNotOptimize(std::string(buf, static_cast<size_t>(n)));
  }
}
BENCHMARK(BM_SnprintfFloat17);

}  // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
