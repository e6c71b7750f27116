// The JSON writer against nlohmann::json's dump() on a list of test records like the ones the
// report upload sends: a dozen text, integer, boolean and float fields, some texts with "<" or
// non-ASCII. Run: json_bench [--benchmark_filter=...]
//
// Read the pairs right: BM_ZorvMarshal beside BM_NlohmannDump compares the encoders alone (the
// writer is about 1.8x faster than dump() of a document built beforehand); beside
// BM_NlohmannBuildAndDump it compares writing records with each library, document building
// included, where the gap is 5-6x.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json.h"

namespace {

namespace json = zorv::base::json;

struct Result {
  std::string status, message, type, desc;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Field("status", status);
    w.Field("message", message);
    w.Field("type", type);
    w.Field("desc", desc);
    w.EndObject();
  }
};

struct TestCase {
  std::string name, class_name, file_name, suite_name;
  Result result;
  long long duration_ms = 0;
  std::string system_out, system_err;
  double time = 0;
  bool flaky = false, quarantine = false, problematic = false;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Field("name", name);
    w.Field("class_name", class_name);
    w.Field("file_name", file_name);
    w.Field("suite_name", suite_name);
    w.Key("result");
    result.WriteJSON(w);
    w.Field("duration_ms", duration_ms);
    w.Field("stdout", system_out);
    w.Field("stderr", system_err);
    w.Field("time", time);
    w.Field("flaky", flaky);
    w.Field("quarantine", quarantine);
    w.Field("problematic", problematic);
    w.EndObject();
  }
};

std::vector<TestCase> MakeRecords(size_t n) {
  std::vector<TestCase> v;
  v.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const std::string k = std::to_string(i);
    TestCase t;
    t.name = "testShouldHandle" + k + (i % 7 == 0 ? "<Generic>" : "");
    t.class_name = "io.korvane.service.module" + std::to_string(i % 50) + ".HandlerTest";
    t.file_name =
        "src/test/java/io/korvane/service/module" + std::to_string(i % 50) + "/HandlerTest.java";
    t.suite_name = i % 5 == 0 ? "Suite über alles " + k : "Suite " + k;
    const bool failed = i % 10 == 0;
    t.result = {
        failed ? "failed" : "passed", failed ? "expected <1> but was <2> & more" : "",
        failed ? "AssertionError" : "",
        failed ? "java.lang.AssertionError: expected:<1> but was:<2>\n\tat Handler.java:42" : ""};
    t.duration_ms = static_cast<long long>(i * 37 % 5000);
    t.system_out = i % 3 == 0 ? "started test " + k + "\nfinished — ok\n" : "";
    t.system_err = i % 11 == 0 ? "WARN deprecated call in test " + k : "";
    t.time = static_cast<double>(i % 1000) / 7.0;
    t.flaky = i % 13 == 0;
    t.quarantine = i % 17 == 0;
    t.problematic = false;
    v.push_back(std::move(t));
  }
  return v;
}

nlohmann::json ToDom(const std::vector<TestCase>& records) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto& t : records) {
    a.push_back({{"name", t.name},
                 {"class_name", t.class_name},
                 {"file_name", t.file_name},
                 {"suite_name", t.suite_name},
                 {"result",
                  {{"status", t.result.status},
                   {"message", t.result.message},
                   {"type", t.result.type},
                   {"desc", t.result.desc}}},
                 {"duration_ms", t.duration_ms},
                 {"stdout", t.system_out},
                 {"stderr", t.system_err},
                 {"time", t.time},
                 {"flaky", t.flaky},
                 {"quarantine", t.quarantine},
                 {"problematic", t.problematic}});
  }
  return a;
}

const std::vector<TestCase>& Records() {
  static const std::vector<TestCase> records = MakeRecords(100000);
  return records;
}

void BM_ZorvMarshal(benchmark::State& state) {
  const auto& records = Records();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = json::Marshal(records);
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_ZorvMarshal)->Unit(benchmark::kMillisecond);

// dump() alone, on a document built beforehand: the lower bound for nlohmann.
void BM_NlohmannDump(benchmark::State& state) {
  const nlohmann::json dom = ToDom(Records());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = dom.dump();
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

// Building the document from the records and dumping it: what writing with nlohmann costs.
void BM_NlohmannBuildAndDump(benchmark::State& state) {
  const auto& records = Records();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = ToDom(records).dump();
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_NlohmannBuildAndDump)->Unit(benchmark::kMillisecond);

// The indented form, as the verbose log writes attribute maps.
void BM_ZorvMarshalIndent(benchmark::State& state) {
  const auto& records = Records();
  for (auto _ : state) {
    std::string s = json::MarshalIndent(records, "", "  ");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_ZorvMarshalIndent)->Unit(benchmark::kMillisecond);

void BM_NlohmannDumpIndent(benchmark::State& state) {
  const nlohmann::json dom = ToDom(Records());
  for (auto _ : state) {
    std::string s = dom.dump(2);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_NlohmannDumpIndent)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Outputs of tens of megabytes would otherwise be fresh mmap()s each iteration, and on a
  // virtual machine the page faults then outweigh the encoding on both sides. Keeping freed
  // memory in the heap lets every iteration reuse warm pages, so the encoders are compared.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
