// Reads one JUnit report the way the upload does, whole or streaming, and prints what it found
// and how long it took: the zorv side of bench/junit_bench.sh.
#include <chrono>
#include <string>
#include <string_view>

#include "base/fmt.h"
#include "base/out.h"
#include "pkg/util/junit/junit.h"

namespace junit = zorv::util::junit;
namespace base = zorv::base;

namespace {

// Adds one test to the totals. Only the exact status "failed" counts as a failure, and bytes grows
// by the failure description plus the captured output, e.g. 10 and 30 bytes add 40.
void Count(const junit::Test& t, int64_t& tests, int64_t& failed, int64_t& bytes) {
  ++tests;
  if (t.Result.Status == "failed") ++failed;
  bytes += static_cast<int64_t>(t.Result.Desc.size() + t.SystemOut.size());
}

// Depth first: a suite's own tests come before its nested suites, so tests at every level are
// counted once.
void CountSuites(const std::vector<junit::Suite>& suites, int64_t& tests, int64_t& failed,
                 int64_t& bytes) {
  for (const junit::Suite& s : suites) {
    for (const junit::Test& t : s.Tests) Count(t, tests, failed, bytes);
    CountSuites(s.Suites, tests, failed, bytes);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 ||
      (std::string_view(argv[1]) != "stream" && std::string_view(argv[1]) != "whole")) {
    base::out::Err("usage: junit_read stream|whole <report.xml>");
    return 2;
  }
  const std::string mode = argv[1], path = argv[2];
  int64_t tests = 0, failed = 0, bytes = 0;
  // The clock starts before ingesting, so the time covers reading and parsing the file.
  const auto start = std::chrono::steady_clock::now();
  // A default result means success; whole mode changes it only when ingesting fails.
  base::Result<void> result;
  if (mode == "stream") {
    // Streaming counts each test as its event arrives; returning success lets ingesting go on.
    result =
        junit::IngestFileStream(path, "Root Suite", [&](junit::TestEvent e) -> base::Result<void> {
          Count(e.Test, tests, failed, bytes);
          return {};
        });
  } else {
    auto suites = junit::IngestFile(path, "Root Suite");
    if (suites) {
      CountSuites(*suites, tests, failed, bytes);
    } else {
      result = base::Fail(std::move(suites).error());
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result) {
    base::out::Err("error: " + result.error().message());
    return 1;
  }
  // On success prints one line: the mode, the test and failure counts, the text bytes and the
  // seconds to three places.
  base::out::Out(base::Sprintf("%s tests=%d failed=%d text_bytes=%d seconds=%.3f", mode, tests,
                               failed, bytes, seconds));
  return 0;
}
