// Test records from JUnit and TRX reports: report globs resolved to files, files read whole or
// streamed into test records, missing file names filled from the call graph's class map, and
// the upload of the records to the test-selection service, directly or through the proxy.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/sync.h"
#include "pkg/util/grpc/client/client.h"
#include "pkg/util/junit/junit.h"
#include "qvd-client/client/client.h"
#include "qvd-client/types/types.h"

namespace zorv::test_reports {

using qvd_client::types::TestCase;

// Class name to source file, as the call-graph files give it.
using ClassToFileMap = std::map<std::string, std::string>;

// The longest tail of a message, description or output that a record keeps, in bytes.
inline constexpr size_t kMaxTextBytes = 8000;
// How many records the streaming producer may run ahead of the consumer.
inline constexpr size_t kQueueCapacity = 1000;
// How many records one proxy request carries.
inline constexpr size_t kBatchSize = 100;

// --- records from reports ------------------------------------------------------------------

// The records of streaming conversion: a producer thread reads the reports into a queue of
// kQueueCapacity records. Closing the queue (the producer is done) lets the consumer drain it;
// cancelling it (the consumer gave up) wakes a producer waiting on a full queue. Destroying the
// stream cancels the producer and joins it.
class TestCaseStream {
 public:
  explicit TestCaseStream(std::vector<std::string> files);
  ~TestCaseStream();
  TestCaseStream(const TestCaseStream&) = delete;
  TestCaseStream& operator=(const TestCaseStream&) = delete;

  // The next record, waiting for the producer; nullopt when every file has been read.
  std::optional<TestCase> Next();
  // Stops the producer at its next record; Next returns nullopt from then on.
  void Cancel();

 private:
  void Produce(const std::vector<std::string>& files);

  base::sync::Channel<TestCase> queue_;
  base::sync::Thread producer_;
};

// The records of the reports that `paths` name, each relative path first joined to
// `working_dir` (cleaned) in place in `paths`. Never fails; problems are logged.
base::Result<std::vector<TestCase>> ParseTestCases(const std::string& working_dir,
                                                   std::vector<std::string>& paths);

// Records encoded straight into a request body as they are read, with what the logs of the
// whole list tell about them.
struct EncodedTestCases {
  std::string body;  // a JSON array of the records and a line feed; empty without records
  int64_t count = 0;
  int64_t file_name_present = 0;
  std::vector<std::string> samples;  // the first records, as logTestFileNameStats shows them
};

// ParseTestCases and enrichTestCasesWithClassMap in one pass, with the same records in the same
// order and the same logs, but never holding the list: each record is encoded into the body as
// it is read, and a file that fails is rolled back out of it. Never fails.
base::Result<EncodedTestCases> EncodeTestCases(const std::string& working_dir,
                                               std::vector<std::string>& paths,
                                               const ClassToFileMap* map);

// The records of every report file that the patterns match, each file read whole; a file that
// fails to parse contributes nothing.
std::vector<TestCase> ParseJUnitReport(const std::vector<std::string>& paths);

// Resolves the patterns and starts the producer; returns at once. A file that fails midway
// keeps the records read before the fault.
std::unique_ptr<TestCaseStream> ParseJUnitReportCh(const std::vector<std::string>& paths);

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

// Fills blank file names from `map` by the trimmed class name, then logs the counts.
void enrichTestCasesWithClassMap(std::vector<TestCase>& tests, const ClassToFileMap* map);

// The same for one record (none when null), without logging.
void enrichTestCaseWithClassMap(TestCase* tc, const ClassToFileMap* map);

// Two debug lines: counts of present and blank file names, and samples of the first records.
void logTestFileNameStats(std::string_view label, const std::vector<TestCase>& tests);
void logTestFileNameStats(std::string_view label, const EncodedTestCases& tests);

// --- upload ----------------------------------------------------------------------------------

// Where test records go on the direct road.
class JUnitReportWriter {
 public:
  virtual ~JUnitReportWriter() = default;
  // Sends the records of one step under the report type ("junit").
  virtual base::Result<void> Write(const base::Context& ctx, std::string_view step_id,
                                   std::string_view report, const std::vector<TestCase>& tests) = 0;
  // The same with the records already encoded (EncodedTestCases::body). This default decodes
  // them for Write; a writer that sends the body as it is overrides it.
  virtual base::Result<void> WriteEncoded(const base::Context& ctx, std::string_view step_id,
                                          std::string_view report, std::string body);
};

// The service client as a JUnitReportWriter: Write is the client's POST /reports/write.
class ClientReportWriter : public JUnitReportWriter {
 public:
  // Holds a reference; `client` must outlive the writer.
  explicit ClientReportWriter(const qvd_client::client::HTTPClient& client) : client_(client) {}
  base::Result<void> Write(const base::Context& ctx, std::string_view step_id,
                           std::string_view report, const std::vector<TestCase>& tests) override;
  base::Result<void> WriteEncoded(const base::Context& ctx, std::string_view step_id,
                                  std::string_view report, std::string body) override;

 private:
  const qvd_client::client::HTTPClient& client_;
};

// Where the proxy road connects; the default is the step runner's proxy.
struct ProxyOptions {
  util::grpc::client::Options client{};
};

// Uploads the records of the reports with the class map from QVD_OUTPUT_PATH.
base::Result<void> ParseAndUploadJUnitReport(const std::vector<std::string>& paths,
                                             JUnitReportWriter& writer,
                                             const ProxyOptions& proxy = {});

// Builds the class map from `callgraph_dir` (a failure only warns), then takes the direct road
// when KORVANE_INFRA is exactly "VM", else the proxy road. `writer` serves the direct road only.
base::Result<void> ParseAndUploadJUnitReportWithCallgraphDir(const std::vector<std::string>& paths,
                                                             JUnitReportWriter& writer,
                                                             const std::string& callgraph_dir,
                                                             const ProxyOptions& proxy = {});

// The direct road: all records of all patterns (de-duplicated files) in one request, encoded
// as they are read (EncodeTestCases) and handed over with WriteEncoded. No records is success
// without a request.
base::Result<void> ParseAndUploadJUnitReportDirect(std::vector<std::string> paths,
                                                   JUnitReportWriter& writer,
                                                   const ClassToFileMap* map);

// The proxy road: one WriteTests stream per pattern over one connection; the first failing
// pattern ends the upload. Needs KORVANE_STEP_ID and CI_REPO_LINK when there are paths.
base::Result<void> ParseAndUploadJUnitReportSVH(const std::vector<std::string>& paths,
                                                const ClassToFileMap* map,
                                                const ProxyOptions& proxy = {});

// One stream for one pattern: batches of kBatchSize JSON records, the commit link on the final
// flush only. A failed send is logged and ends the stream; the closing answer's error is
// returned.
base::Result<void> uploadOneReportPathSVH(util::grpc::client::QvdProxyClient& client,
                                          const std::string& path, const ClassToFileMap* map,
                                          const std::string& step_id, const std::string& repo,
                                          const std::string& sha, const std::string& commit_link);

// Sends all records in one Write; needs KORVANE_STEP_ID.
base::Result<void> UploadJUnitReportDirect(const std::vector<TestCase>& tests,
                                           JUnitReportWriter& writer);

}  // namespace zorv::test_reports
