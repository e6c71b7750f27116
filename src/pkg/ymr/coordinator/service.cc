// The service coordinator: the agents' requests forwarded to the test-selection service.
#include "pkg/ymr/coordinator/service.h"

#include <utility>

#include "base/fmt.h"
#include "pkg/util/stepenv/stepenv.h"

namespace zorv::ymr::coordinator {

using base::Errorf;
using base::Result;
namespace stepenv = util::stepenv;

QVDCoordinator::QVDCoordinator(std::vector<std::string> command_args,
                               std::optional<hashing::SymbolHashMap> hashes, std::string data_dir,
                               std::string skip_file_path, ServiceOptions options)
    : command_args_(std::move(command_args)),
      all_symbol_hashes_(std::move(hashes)),
      qvd_data_dir_(std::move(data_dir)),
      skip_file_path_(std::move(skip_file_path)),
      options_(std::move(options)) {}

QVDCoordinator::~QVDCoordinator() { Stop(); }

Result<std::unique_ptr<QVDCoordinator>> NewQVDCoordinator(
    std::vector<std::string> command_args, std::optional<hashing::SymbolHashMap> hashes,
    std::string data_dir, std::string skip_file_path, ServiceOptions options) {
  std::unique_ptr<QVDCoordinator> c(new QVDCoordinator(std::move(command_args), std::move(hashes),
                                                       std::move(data_dir),
                                                       std::move(skip_file_path), options));
  std::vector<std::string> missing;
  auto require = [&](std::string_view name, std::string& field) {
    field = base::env::Get(name);
    if (field.empty()) missing.emplace_back(name);
  };
  require(stepenv::kAccountID, c->account_id_);
  require(stepenv::kOrgID, c->org_id_);
  require(stepenv::kProjectID, c->project_id_);
  require(stepenv::kBuildID, c->build_id_);
  require(stepenv::kStageID, c->stage_id_);
  require(stepenv::kExecutionID, c->execution_id_);
  require(stepenv::kPipelineID, c->pipeline_id_);
  require(stepenv::kStepID, c->step_id_);
  if (stepenv::ServiceRoad() == stepenv::Road::direct) {
    require(stepenv::kQvdServiceEndpoint, c->qvd_svc_url_);
    require(stepenv::kQvdServiceToken, c->qvd_svc_token_base64_);
  } else {
    c->qvd_svc_url_ = stepenv::QvdServiceEndpoint();
    c->qvd_svc_token_base64_ = stepenv::QvdServiceToken();
  }
  if (!missing.empty()) {
    return base::Fail(Errorf("required environment variables not set: %v", missing));
  }
  if (auto r = c->base_ignore_.LoadIgnoreFiles(c->options_.root); !r) {
    return base::Fail(Errorf("failed to load ignore files: %v", r.error()));
  }
  return c;
}

QVDCoordinator::Response QVDCoordinator::HandleTestsCollected(const base::Context&,
                                                              TestsCollectedRequest) {
  return internal::ErrorAnswer(500, "Internal server error");
}

QVDCoordinator::Response QVDCoordinator::HandleTestsBatch(const base::Context&, TestsBatchRequest) {
  return internal::ErrorAnswer(500, "Internal server error");
}

QVDCoordinator::Response QVDCoordinator::HandleTestsResults(const base::Context&,
                                                            TestsResultsRequest) {
  return internal::ErrorAnswer(500, "Internal server error");
}

void QVDCoordinator::WaitUntilAgentConnected(std::string_view) {
  std::unique_lock lock(mu_);
  runners_changed_.wait(lock, [&] { return agent_connected_ || !running(); });
}

void QVDCoordinator::CancelRunner(std::string_view) {
  std::lock_guard lock(mu_);
  runners_changed_.notify_all();
}

void QVDCoordinator::Finish() { Finish(base::Context::Background()); }

void QVDCoordinator::Finish(const base::Context&) {}

void QVDCoordinator::UploadQVDSavings(const base::Context&, int64_t) {}

}  // namespace zorv::ymr::coordinator
