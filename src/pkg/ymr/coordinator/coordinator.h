// The coordinator that the language agents inside the test processes talk to: a small HTTP
// server on the loopback interface with three endpoints (collected tests, the next batch, the
// results), the records those endpoints carry, and the interface through which the run modes
// drive a coordinator. `LocalTestCoordinator` decides from the store of earlier local runs which
// tests to run and hands them out in small batches.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/time.h"
#include "pkg/ymr/hashing/hashing.h"
#include "pkg/ymr/hashing/ignore.h"
#include "pkg/ymr/report/report.h"
#include "pkg/ymr/storage/storage.h"

namespace zorv::ymr::coordinator {

// --- wire records ----------------------------------------------------------------------------
//
// A request body is read as its first JSON value alone; keys match without regard to case,
// unknown keys are ignored, a missing key or a null leaves the field empty. Anything that is
// not an object of the record's shape is refused.

struct CollectedTest {
  bool prevent_skipping = false;

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
  bool operator==(const CollectedTest&) const = default;
};

// The body of "/tests/collected".
struct TestsCollectedRequest {
  std::string runner_id;
  std::map<std::string, CollectedTest> tests;

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

// The body of "/tests/new-batch".
struct TestsBatchRequest {
  std::string runner_id;

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

// The answer of "/tests/new-batch": `test_ids` is left out when empty, `terminate` when false.
struct TestsBatchResponse {
  std::vector<std::string> test_ids;
  bool terminate = false;

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

// One test's outcome as an agent reports it.
struct TestResult {
  std::string status;
  int64_t duration_ns = 0;

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
  bool operator==(const TestResult&) const = default;
};

struct CoverageData {
  std::map<std::string, storage::FileCoverage> files;

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

// The body of "/tests/results".
struct TestsResultsRequest {
  std::string runner_id;
  std::map<std::string, TestResult> tests;
  std::vector<std::string> ignore_patterns;
  CoverageData coverage;

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

// Reads a request body into a record: the first JSON value of `body` (what follows it is not
// read). Fails on an empty body, invalid JSON, or a value of another shape.
template <class T>
base::Result<T> DecodeRequest(std::string_view body);

// --- the interface ---------------------------------------------------------------------------

// Where a coordinator puts the errors of its server (a failed listen, serving that ended). The
// run modes make it unbounded, so the server never waits on it.
using ErrorQueue = base::sync::Channel<base::Error>;

class TestCoordinator {
 public:
  virtual ~TestCoordinator() = default;

  // Starts listening on the loopback interface on a free port and serving, and returns at once.
  // A failed listen goes to `errors`; the port then stays 0. `ctx` bounds only the listen.
  virtual void Run(const base::Context& ctx, ErrorQueue& errors) = 0;
  // The port listened on; 0 before Run or after a failed listen.
  virtual int GetPort() const = 0;
  // Blocks until the coordinator has seen the runner, the runner was cancelled, or the server
  // no longer runs.
  virtual void WaitUntilAgentConnected(std::string_view runner_id) = 0;
  // The runner's test process has ended: wakes every waiter.
  virtual void CancelRunner(std::string_view runner_id) = 0;
  // The end-of-run work, once every test process has ended; `ctx` bounds what it waits for.
  virtual void Finish(const base::Context& ctx) = 0;
};

namespace internal {

// What both coordinators share: the router, the checks every endpoint makes before the
// coordinator's state is touched, the server's life and the lock with its condition variable.
// A coordinator supplies the three handlers; they run on the connection's own thread.
class ServedCoordinator : public TestCoordinator {
 public:
  ~ServedCoordinator() override;

  void Run(const base::Context& ctx, ErrorQueue& errors) override;
  int GetPort() const override;

  // Stops serving: waiters wake as for a server that stopped, open connections close, and every
  // connection's thread is joined. The coordinator's destructor does the same.
  void Stop();

 protected:
  using Response = base::http_server::Response;

  ServedCoordinator() = default;

  virtual Response HandleTestsCollected(const base::Context& ctx, TestsCollectedRequest req) = 0;
  virtual Response HandleTestsBatch(const base::Context& ctx, TestsBatchRequest req) = 0;
  virtual Response HandleTestsResults(const base::Context& ctx, TestsResultsRequest req) = 0;

  // Whether the server runs; read under `mu_`.
  bool running() const { return running_; }

  std::mutex mu_;
  // Woken when collected tests are accepted, a runner is cancelled, and the server stops.
  std::condition_variable runners_changed_;

 private:
  Response Route(const base::Context& ctx, const base::http_server::Request& request);

  std::unique_ptr<base::http_server::Server> server_;
  std::atomic<int> port_ = 0;
  bool running_ = false;
};

// The answers of the protocol. Error answers are plain text: the message and a newline.
base::http_server::Response ErrorAnswer(int status, std::string_view message);
// 200 with an empty body.
base::http_server::Response EmptyAnswer();
// 200 with the batch as compact JSON and a newline, or 500 when it cannot be written.
base::http_server::Response BatchAnswer(const TestsBatchResponse& batch);
// No answer at all: the connection is closed.
base::http_server::Response DropConnection();

}  // namespace internal

// --- the local coordinator -------------------------------------------------------------------

// How a local coordinator runs, and the boundaries a test may replace.
struct LocalOptions {
  // The largest number of tests in one batch.
  int batch_size = 2;
  // Finish makes no HTML report.
  bool no_report = false;
  // The directory whose ignore files are loaded (".korvane/*.qvd-ignore").
  std::string root = ".";
  // How Finish writes and opens the HTML report.
  report::ReportOptions report{};
  // The clock of the run's start and end.
  std::function<base::TimePoint()> now{};
};

class LocalTestCoordinator : public internal::ServedCoordinator {
 public:
  ~LocalTestCoordinator() override;

  void WaitUntilAgentConnected(std::string_view runner_id) override;
  void CancelRunner(std::string_view runner_id) override;
  // The HTML report of the run unless `no_report`; a failure is a warning on standard error.
  void Finish(const base::Context& ctx) override;

  // Every test's outcome in this run so far, skipped tests included ("skipped").
  std::map<std::string, storage::TestResult> TestResults();
  // The coverage of the whole run so far, skipped batches included.
  storage::CoverageResult Coverage();

 protected:
  Response HandleTestsCollected(const base::Context& ctx, TestsCollectedRequest req) override;
  Response HandleTestsBatch(const base::Context& ctx, TestsBatchRequest req) override;
  Response HandleTestsResults(const base::Context& ctx, TestsResultsRequest req) override;

 private:
  friend base::Result<std::unique_ptr<LocalTestCoordinator>> NewLocalTestCoordinator(
      storage::Storage& storage, std::vector<std::string> command_args,
      hashing::SymbolHashMap hashes, LocalOptions options);
  LocalTestCoordinator(storage::Storage& storage, std::vector<std::string> command_args,
                       hashing::SymbolHashMap hashes, LocalOptions options);

  // Whether the runner names the one whose collected tests count.
  static bool IsCollectingRunner(std::string_view runner_id);

  // Everything below is read and changed under mu_.
  std::set<std::string, std::less<>> seen_runners_;
  std::set<std::string, std::less<>> cancelled_runners_;
  // The tests to run, without the skipped ones; `queue_` holds their ids in the order they were
  // collected, and every id before `cursor_` was handed out.
  std::unordered_map<std::string, CollectedTest> collected_tests_;
  std::vector<std::string_view> queue_;
  size_t cursor_ = 0;
  bool tests_were_collected_ = false;
  storage::CoverageResult total_coverage_;
  std::map<std::string, storage::TestResult> all_test_results_;

  // Fixed once made.
  hashing::IgnoreParser base_ignore_;
  storage::Storage& storage_;
  std::vector<std::string> command_args_;
  hashing::SymbolHashMap all_symbol_hashes_;
  std::vector<storage::TestBatchResult> skippable_batches_;
  std::vector<storage::TestBatchWithMatchInfo> non_matching_batches_;
  LocalOptions options_;
  base::TimePoint start_time_;
};

// Makes the local coordinator of `command_args`: loads the ignore files of the options' root
// ("failed to load ignore files: %v") and looks up the stored batches of the command against
// `hashes` ("could not find existing test results: %v"). `storage` must outlive it.
base::Result<std::unique_ptr<LocalTestCoordinator>> NewLocalTestCoordinator(
    storage::Storage& storage, std::vector<std::string> command_args, hashing::SymbolHashMap hashes,
    LocalOptions options = {});

}  // namespace zorv::ymr::coordinator
