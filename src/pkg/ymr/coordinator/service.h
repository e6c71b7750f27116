// The coordinator of the pipeline mode: serves the agents' protocol to the one test process of
// the step and hands every decision to the test-selection service, directly over HTTP when
// KORVANE_INFRA is "VM" and through the step runner's gRPC proxy otherwise. At the end of the
// run it uploads the JUnit reports, the call graph and the run's savings record.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "pkg/agents/boundaries.h"
#include "pkg/util/grpc/client/options.h"
#include "pkg/util/httputil/httputil.h"
#include "pkg/ymr/coordinator/coordinator.h"
#include "pkg/ymr/hashing/hashing.h"
#include "pkg/ymr/hashing/ignore.h"

namespace zorv::ymr::coordinator {

// --- records sent to and read from the test-selection service --------------------------------

// `prevent_skipping` is left out when false.
struct QVDTestMetadata {
  bool prevent_skipping = false;

  void WriteJSON(base::json::Writer& w) const;
};

// The body of "/v3/tests/collected". `hashes` (not owned) is written as null when absent.
struct QVDTestsCollectedRequest {
  std::vector<std::string> command_args;
  std::map<std::string, QVDTestMetadata> tests;
  const hashing::SymbolHashMap* hashes = nullptr;

  void WriteJSON(base::json::Writer& w) const;
};

// The service's answer to collected tests; both counts must be JSON integers.
struct QVDTestsCollectedResponse {
  static constexpr std::string_view kGoTypeName = "coordinator.QVDTestsCollectedResponse";
  int64_t tests_selected = 0;
  int64_t total_tests = 0;

  base::Result<void> ReadJSON(const nlohmann::json& j);
};

// The service's next batch: `test_ids` left out when empty, `terminate` when false.
struct QVDNewBatchResponse {
  static constexpr std::string_view kGoTypeName = "coordinator.QVDNewBatchResponse";
  std::vector<std::string> test_ids;
  bool terminate = false;

  base::Result<void> ReadJSON(const nlohmann::json& j);
  TestsBatchResponse ToTestsBatchResponse() const;
};

// A test's outcome goes to the service as the agent sent it.
using QVDTestResult = TestResult;

// The body of "/v3/tests/results". The filtered hashes arrive already written as one compact
// JSON object: the same map serves every results request with the same ignore patterns.
struct QVDTestResultsRequest {
  std::vector<std::string> command_args;
  std::map<std::string, QVDTestResult> tests;
  std::shared_ptr<const std::string> hashes_json;  // null writes "{}"

  // The compact JSON of the record (command_args, tests, hashes) in three pieces for the wire:
  // the record up to the hashes (made here, held in `head`), the shared hashes text and the
  // closing brace. The views borrow from `head` and from this record, so the hashes are never
  // copied per request.
  std::array<std::string_view, 3> MarshalPieces(std::string& head) const;
};

// How a service coordinator runs, and the boundaries a test may replace (no global setters).
struct ServiceOptions {
  // Forward collected tests to the service (set only together with collect_only).
  bool do_collection = false;
  // Every batch request gets {"terminate":true}: the test command runs no tests.
  bool collect_only = false;
  // The JUnit globs Finish uploads; empty: none.
  std::vector<std::string> report_paths{};
  // Ignore files are loaded from here; ".korvane_qvd_env" is written here.
  std::string root = ".";
  // The step runner's proxy, for forwarded requests and the savings record.
  util::grpc::client::Options proxy{};
  // The longest a forwarded request may wait for the proxy's answer.
  std::chrono::milliseconds forward_timeout = std::chrono::minutes(10);
  // How the direct road retries.
  util::httputil::DurableOptions durable{};
  // Where the call-graph upload through the proxy leaves the checksum file for the proxy.
  std::string checksum_dir = agents::kQvdDataDir;
};

class QVDCoordinator : public internal::ServedCoordinator {
 public:
  ~QVDCoordinator() override;

  // Blocks until collected tests were accepted or the server no longer runs; the runner id
  // plays no part (there is one test process).
  void WaitUntilAgentConnected(std::string_view runner_id) override;
  // Wakes every waiter; nothing else depends on it here.
  void CancelRunner(std::string_view runner_id) override;
  // The JUnit upload, then the call graph when enabled; failures are only logged.
  void Finish(const base::Context& ctx) override;
  // Records whether the run was optimised and how long the command took; failures are logged.
  void UploadQVDSavings(const base::Context& ctx, int64_t cmd_time_ms);

 protected:
  Response HandleTestsCollected(const base::Context& ctx, TestsCollectedRequest req) override;
  Response HandleTestsBatch(const base::Context& ctx, TestsBatchRequest req) override;
  Response HandleTestsResults(const base::Context& ctx, TestsResultsRequest req) override;

 private:
  friend base::Result<std::unique_ptr<QVDCoordinator>> NewQVDCoordinator(
      std::vector<std::string> command_args, std::optional<hashing::SymbolHashMap> hashes,
      std::string data_dir, std::string skip_file_path, ServiceOptions options);
  QVDCoordinator(std::vector<std::string> command_args,
                 std::optional<hashing::SymbolHashMap> hashes, std::string data_dir,
                 std::string skip_file_path, ServiceOptions options);

  // Whether the skip file names a test (a non-blank line that is not the non-code sentinel).
  // No path: false. An unreadable file, or a line of 64 KiB or more, is an error.
  base::Result<bool> hasSkipFileEntries() const;
  // Sends the body (already JSON, in pieces sent one after another; none for no body) to the
  // service path on the road KORVANE_INFRA names now. Only a request that got no answer fails;
  // every answer, whatever its status, is returned.
  base::Result<base::http::Response> forwardToQVDService(const base::Context& ctx,
                                                         std::string_view method,
                                                         std::string_view path,
                                                         std::span<const std::string_view> body);
  // The proxy road, where the body is joined once into the forwarded request. A status the
  // HTTP rules do not allow (0, or outside 100-999) reads as 502.
  base::Result<base::http::Response> forwardViaSorvelHub(const base::Context& ctx,
                                                         std::string_view method,
                                                         std::string_view path,
                                                         std::span<const std::string_view> body);
  // The eight step ids as a query, sorted by name and escaped.
  std::string buildQVDServiceParams() const;
  // `path` and the query, for the proxy.
  std::string buildQVDServicePath(std::string_view path) const;
  // The service's base URL with `path` appended to its path and the query in place of its own.
  base::Result<std::string> buildQVDServiceURL(std::string_view path) const;
  // The hashes without what the base rules and `patterns` ignore, as compact JSON; made once
  // per distinct pattern list.
  std::shared_ptr<const std::string> FilteredHashesJSON(const std::vector<std::string>& patterns);
  // Writes ".korvane_qvd_env" for later steps; a failure is only logged.
  void WriteQvdEnvFile(int64_t tests_selected) const;

  // Fixed once made.
  hashing::IgnoreParser base_ignore_;
  std::vector<std::string> command_args_;
  std::optional<hashing::SymbolHashMap> all_symbol_hashes_;
  std::string qvd_data_dir_;
  std::string skip_file_path_;
  ServiceOptions options_;
  std::string account_id_;
  std::string org_id_;
  std::string project_id_;
  std::string build_id_;
  std::string stage_id_;
  std::string execution_id_;
  std::string pipeline_id_;
  std::string step_id_;
  std::string qvd_svc_url_;
  std::string qvd_svc_token_base64_;

  // Held by one collected-tests request from start to end.
  std::mutex collected_mu_;
  // Read and changed under mu_.
  bool agent_connected_ = false;
  bool optimized_ = false;
  bool selection_observed_ = false;

  // The filtered hashes by ignore-pattern list, under their own lock so that making one never
  // holds up the other handlers. An agent sends the same list with every batch; the few most
  // recent lists are kept, so that one that varies its lists cannot fill the memory.
  static constexpr size_t kFilteredKept = 8;
  std::mutex filtered_mu_;
  std::map<std::vector<std::string>, std::shared_ptr<const std::string>> filtered_hashes_;
  std::deque<std::vector<std::string>> filtered_order_;  // oldest first
};

// Makes the service coordinator of `command_args`. `hashes` is absent when hashing was skipped;
// `data_dir` is where the agents write their output; `skip_file_path` the agents' skip file
// (may be empty). Fails with "required environment variables not set: %v" or
// "failed to load ignore files: %v".
base::Result<std::unique_ptr<QVDCoordinator>> NewQVDCoordinator(
    std::vector<std::string> command_args, std::optional<hashing::SymbolHashMap> hashes,
    std::string data_dir, std::string skip_file_path, ServiceOptions options = {});

}  // namespace zorv::ymr::coordinator
