// Test report files (JUnit XML, and TRX of the Microsoft test tools) read into one model of
// suites and tests: whole, with nested suites, properties and output, or streaming, one event
// per test case in constant memory. Also SafeGo, the starter of guarded background threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "base/xml.h"
#include "pkg/util/junit/properties.h"
#include "qvd-client/types/types.h"

namespace zorv::util::junit {

// Counts over a suite and all its nested suites.
struct Totals {
  int64_t Tests = 0;
  int64_t Passed = 0;
  int64_t Skipped = 0;
  int64_t Failed = 0;
  int64_t Error = 0;
  int64_t DurationMs = 0;
};

// One test case. A new Test is "passed"; the readers set only "failed", "error" or "skipped".
struct Test {
  std::string Name;
  std::string Classname;
  std::string Filename;  // its own "file", else the file inherited from the suites
  int64_t DurationMs = 0;
  qvd_client::types::Result Result{.Status = "passed"};
  junit::Properties Properties;  // the element's attributes (whole reading)
  std::string SystemOut;
  std::string SystemErr;
};

// One test suite.
struct Suite {
  std::string Name;
  std::string Package;
  junit::Properties Properties;  // attributes, or the "properties" child
  std::vector<Test> Tests;
  std::vector<Suite> Suites;
  std::string SystemOut;
  std::string SystemErr;
  junit::Totals Totals;
};

// What the streaming reader hands over per test case: the innermost enclosing suite's name
// ("" outside any suite) and the test.
struct TestEvent {
  std::string SuiteName;
  junit::Test Test;
};

// Called once per test case, in document order; an error ends the reading and is returned.
using EventFunc = std::function<base::Result<void>(TestEvent)>;

enum class Format { junit, trx };

// Reads the report at `path` whole: TRX when the path ends in ".trx" (case-sensitive), else
// JUnit. An open error is returned unchanged; a malformed file gives the error and no suites.
base::Result<std::vector<Suite>> IngestFile(const std::string& path,
                                            std::string_view root_suite_name);

// Reads a report whole from `reader`, as JUnit or as TRX.
base::Result<std::vector<Suite>> IngestReader(base::xml::Source& reader,
                                              std::string_view root_suite_name, Format format);

// Streams the report at `path` into `fn`: JUnit test case by test case; a TRX file is read
// whole and then handed over test by test.
base::Result<void> IngestFileStream(const std::string& path, std::string_view root_suite_name,
                                    const EventFunc& fn);

// Called with each test of a reading that decodes every test case into the same Test: the
// test is valid during the call only, and a callee that copies its texts out (rather than
// taking them) leaves them their room, so that reading the next one allocates nothing.
using TestFunc = std::function<base::Result<void>(std::string_view suite_name, Test& test)>;

// The tests of the whole reading (IngestFile), handed to `fn` as they are read and in the same
// order: a suite's own tests first, then those of its nested suites, which are held until their
// outermost suite ends. Nothing else is kept, so memory stays flat for the usual report whose
// suites hold only test cases. An error ends the reading and is returned as the whole reading
// returns it; what `fn` has received by then is the caller's to drop.
base::Result<void> IngestFileInOrder(const std::string& path, std::string_view root_suite_name,
                                     const TestFunc& fn);

// The streaming JUnit reader: keeps only the stack of open suites and the current test case.
// Events already delivered stay delivered when a later part of the input is malformed.
base::Result<void> IngestStream(base::xml::Source& reader, std::string_view root_suite_name,
                                const EventFunc& fn);

// Recomputes `suite.Totals` (and those of its nested suites) from the tests.
void Aggregate(Suite& suite);

// Runs `fn` on a new thread named `name` and returns at once with the thread, which joins when
// destroyed. An exception escaping `fn` is logged ("Goroutine panic recovered: ...") and ends
// only that thread. Fails when no thread can be started.
[[nodiscard]] base::Result<base::sync::Thread> SafeGo(std::string name, std::function<void()> fn);

// The "time" attribute as a duration: "," removed, then float seconds (truncated to whole
// microseconds), else a duration text ("2m3s"), else 0. NaN, infinities and values outside the
// range of a duration give 0.
std::chrono::nanoseconds duration(std::string_view text);

// "\r\n" and then any remaining "\r" turned into "\n".
std::string normalizeXMLText(std::string_view text);

}  // namespace zorv::util::junit
