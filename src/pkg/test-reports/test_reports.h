// Test records from JUnit and TRX reports: report globs resolved to files, files read whole or
// streamed into test records, missing file names filled from the call graph's class map, and
// the upload of the records to the test-selection service, directly or through the proxy.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/sync.h"
#include "pkg/util/grpc/client/options.h"
#include "qvd-client/types/types.h"

namespace zorv::qvd_client::client {
class HTTPClient;
}  // namespace zorv::qvd_client::client

namespace zorv::test_reports {

using qvd_client::types::TestCase;

// Class name to source file, as the call-graph files give it.
using ClassToFileMap = std::map<std::string, std::string>;

// --- records from reports ------------------------------------------------------------------

// The records of streaming conversion: a producer thread reads the reports into a queue of
// 1000 records. Closing the queue (the producer is done) lets the consumer drain it;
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

// The same for a decision that must rest on every report of this run: reports whose status
// last changed (st_ctime: written, copied or moved into place) before `since` are left out, and the
// first report that cannot be read whole fails the call
// ("could not parse file %s: %w"), as does a file whose time cannot be read.
base::Result<std::vector<TestCase>> ParseTestCasesWhole(
    const std::string& working_dir, std::vector<std::string>& paths,
    std::chrono::system_clock::time_point since);

// The records of every report file that the patterns match, each file read whole; a file that
// fails to parse contributes nothing.
std::vector<TestCase> ParseJUnitReport(const std::vector<std::string>& paths);

// Resolves the patterns and starts the producer; returns at once. A file that fails midway
// keeps the records read before the fault.
std::unique_ptr<TestCaseStream> ParseJUnitReportCh(const std::vector<std::string>& paths);

// --- upload ----------------------------------------------------------------------------------

// Where test records go on the direct road. The records arrive encoded, as the reports are read
// (EncodedTestCases::body), so that the whole list never has to be held as records.
class JUnitReportWriter {
 public:
  virtual ~JUnitReportWriter() = default;
  // Sends the records of one step under the report type ("junit"): `body` is the JSON list of
  // the records in blocks that make it one after another.
  virtual base::Result<void> Write(const base::Context& ctx, std::string_view step_id,
                                   std::string_view report, std::vector<std::string> body) = 0;
};

// The service client as a JUnitReportWriter: the client's POST /reports/write.
class ClientReportWriter : public JUnitReportWriter {
 public:
  // Holds a reference; `client` must outlive the writer.
  explicit ClientReportWriter(const qvd_client::client::HTTPClient& client) : client_(client) {}
  base::Result<void> Write(const base::Context& ctx, std::string_view step_id,
                           std::string_view report, std::vector<std::string> body) override;

 private:
  const qvd_client::client::HTTPClient& client_;
};

// Where the proxy road connects; the default is the step runner's proxy.
struct ProxyOptions {
  util::grpc::client::Options client{};
};

// Uploads the records of the reports with the class map from QVD_OUTPUT_PATH.
base::Result<void> ParseAndUploadJUnitReport(const base::Context& ctx,
                                             const std::vector<std::string>& paths,
                                             JUnitReportWriter& writer,
                                             const ProxyOptions& proxy = {});

// Builds the class map from `callgraph_dir` (a failure only warns), then takes the direct road
// when KORVANE_INFRA is exactly "VM", else the proxy road. `writer` serves the direct road only.
base::Result<void> ParseAndUploadJUnitReportWithCallgraphDir(const base::Context& ctx,
                                                             const std::vector<std::string>& paths,
                                                             JUnitReportWriter& writer,
                                                             const std::string& callgraph_dir,
                                                             const ProxyOptions& proxy = {});

}  // namespace zorv::test_reports
