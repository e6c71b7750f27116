// The pieces of the test-record readers and uploads that only the package and its tests call:
// the limits, file resolution, conversion of one test, the class-map enrichment and its logs,
// the records encoded straight into a request body, and the two roads of the upload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pkg/test-reports/test_reports.h"
#include "pkg/util/grpc/client/client.h"
#include "pkg/util/junit/junit.h"

namespace zorv::test_reports {

// The longest tail of a message, description or output that a record keeps, in bytes.
inline constexpr size_t kMaxTextBytes = 8000;
// How many records the streaming producer may run ahead of the consumer.
inline constexpr size_t kQueueCapacity = 1000;
// The blocks the direct road's request body is built in: large enough that the records
// rarely cross one and that nearly all of a block is backed by huge pages (base::mem), small
// enough that the room left in the last costs little: pages never written cost nothing.
inline constexpr size_t kBodyBlock = size_t{32} << 20;
// How many records one proxy request carries.
inline constexpr size_t kBatchSize = 100;

// --- records from reports ------------------------------------------------------------------

// Records encoded straight into a request body as they are read, with what the logs of the
// whole list tell about them.
struct EncodedTestCases {
  // A JSON array of the records and a line feed, in blocks to be sent one after another;
  // empty without records.
  std::vector<std::string> body;
  int64_t count = 0;
  int64_t file_name_present = 0;
  std::vector<std::string> samples;  // the first records, as logTestFileNameStats shows them
};

// ParseTestCases and enrichTestCasesWithClassMap in one pass, with the same records in the same
// order and the same logs, but never holding the list: each record is encoded into the body as
// it is read, and a file that fails is rolled back out of it. Never fails.
// The body grows in blocks of `block_bytes` (tests make them small to cross their edges).
base::Result<EncodedTestCases> EncodeTestCases(const std::string& working_dir,
                                               std::vector<std::string>& paths,
                                               const ClassToFileMap* map,
                                               size_t block_bytes = kBodyBlock);

// A record whose texts live elsewhere: what the direct road's body is encoded from.
struct RecordView {
  std::string_view name, class_name, file_name, suite_name;
  std::string_view status, message, type, desc;
  int64_t duration_ms = 0;
  std::string_view system_out, system_err;
  bool flaky = false, quarantine = false, problematic = false;
};
RecordView ViewOf(const TestCase& tc);

// Appends the record as one JSON object, the same bytes as base::json::Write of the TestCase
// it views, without the writer's bookkeeping: the direct road encodes hundreds of thousands.
void AppendRecordJSON(std::string& out, const RecordView& r);
inline void AppendRecordJSON(std::string& out, const TestCase& tc) {
  AppendRecordJSON(out, ViewOf(tc));
}

// The files the patterns match, in pattern order, duplicates removed (the first kept). Paths
// that cannot be expanded or matched are logged and skipped.
std::vector<std::string> getFiles(const std::vector<std::string>& patterns);

// "~" and "~/..." from $HOME; "~user..." fails with "cannot expand user-specific home dir".
base::Result<std::string> expandTilde(const std::string& path);

// KORVANE_JUNIT_ROOT_SUITE_NAME when set and non-empty, else "Root Suite".
std::string getRootSuiteName();

// The last kMaxTextBytes bytes of `text` (the whole text when it is not longer). The cut counts
// bytes, so it may split a character.
std::string Tail(std::string_view text);

// One test of the suite named `suite_name` as a record (texts cut, output dropped for passed).
TestCase convert(const util::junit::Test& test, const std::string& suite_name);
// The same, taking the texts over instead of copying them.
TestCase convert(util::junit::Test&& test, std::string suite_name);

// Fills blank file names from `map` by the trimmed class name, then logs the counts.
void enrichTestCasesWithClassMap(std::vector<TestCase>& tests, const ClassToFileMap* map);

// The same for one record (none when null), without logging.
void enrichTestCaseWithClassMap(TestCase* tc, const ClassToFileMap* map);

// Two debug lines: counts of present and blank file names, and samples of the first records.
void logTestFileNameStats(std::string_view label, const std::vector<TestCase>& tests);
void logTestFileNameStats(std::string_view label, const EncodedTestCases& tests);

// --- upload ----------------------------------------------------------------------------------

// The direct road: all records of all patterns (de-duplicated files) in one request, encoded
// as they are read (EncodeTestCases) and handed over with Write. No records is success
// without a request.
base::Result<void> ParseAndUploadJUnitReportDirect(const base::Context& ctx,
                                                   std::vector<std::string> paths,
                                                   JUnitReportWriter& writer,
                                                   const ClassToFileMap* map);

// The proxy road: one WriteTests stream per pattern over one connection; the first failing
// pattern ends the upload. Needs KORVANE_STEP_ID and CI_REPO_LINK when there are paths.
base::Result<void> ParseAndUploadJUnitReportSVH(const base::Context& ctx,
                                                const std::vector<std::string>& paths,
                                                const ClassToFileMap* map,
                                                const ProxyOptions& proxy = {});

// One stream for one pattern: batches of kBatchSize JSON records, the commit link on the final
// flush only. A failed send is logged and ends the stream; the closing answer's error is
// returned.
base::Result<void> uploadOneReportPathSVH(const base::Context& ctx,
                                          util::grpc::client::QvdProxyClient& client,
                                          const std::string& path, const ClassToFileMap* map,
                                          const std::string& step_id, const std::string& repo,
                                          const std::string& sha, const std::string& commit_link);

}  // namespace zorv::test_reports
