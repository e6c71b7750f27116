// The coordinator of the pipeline mode: serves the agents' protocol to the one test process of
// the step and hands every decision to the test-selection service, directly over HTTP when
// KORVANE_INFRA is "VM" and through the step runner's gRPC proxy otherwise. At the end of the
// run it uploads the JUnit reports, the call graph and the run's savings record.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/http.h"
#include "pkg/util/grpc/client/client.h"
#include "pkg/ymr/coordinator/coordinator.h"
#include "pkg/ymr/hashing/hashing.h"
#include "pkg/ymr/hashing/ignore.h"

namespace zorv::ymr::coordinator {

// Boundaries a test may replace (no global setters).
struct ServiceOptions {
  // Ignore files are loaded from here; ".korvane_qvd_env" is written here.
  std::string root = ".";
  // The step runner's proxy, for forwarded requests and the savings record.
  util::grpc::client::Options proxy{};
  // The longest a forwarded request may wait for the proxy's answer.
  std::chrono::milliseconds forward_timeout = std::chrono::minutes(10);
};

class QVDCoordinator : public internal::ServedCoordinator {
 public:
  bool DoCollection = false;             // forward collected tests (only with CollectOnly)
  bool CollectOnly = false;              // every batch request gets {"terminate":true}
  std::vector<std::string> ReportPaths;  // JUnit globs uploaded by Finish; empty: none

  ~QVDCoordinator() override;

  // Blocks until collected tests were accepted or the server no longer runs; the runner id
  // plays no part (there is one test process).
  void WaitUntilAgentConnected(std::string_view runner_id) override;
  // Wakes every waiter; nothing else depends on it here.
  void CancelRunner(std::string_view runner_id) override;
  void Finish() override;                 // Finish(base::Context::Background())
  void Finish(const base::Context& ctx);  // JUnit upload, then the call graph with the FF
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

  // Fixed once made.
  hashing::IgnoreParser base_ignore_;
  std::vector<std::string> command_args_;
  std::optional<hashing::SymbolHashMap> all_symbol_hashes_;
  std::string qvd_data_dir_;
  std::string skip_file_path_;
  ServiceOptions options_;
  std::string account_id_, org_id_, project_id_, build_id_, stage_id_, execution_id_, pipeline_id_,
      step_id_;
  std::string qvd_svc_url_;
  std::string qvd_svc_token_base64_;

  // Read and changed under mu_.
  bool agent_connected_ = false;
  bool optimized_ = false;
  bool selection_observed_ = false;
};

// Makes the service coordinator of `command_args`. `hashes` is absent when hashing was skipped;
// `data_dir` is where the agents write their output; `skip_file_path` the agents' skip file
// (may be empty). Fails with "required environment variables not set: %v" or
// "failed to load ignore files: %v".
base::Result<std::unique_ptr<QVDCoordinator>> NewQVDCoordinator(
    std::vector<std::string> command_args, std::optional<hashing::SymbolHashMap> hashes,
    std::string data_dir, std::string skip_file_path, ServiceOptions options = {});

}  // namespace zorv::ymr::coordinator
