// The service coordinator: the agents' requests forwarded to the test-selection service.
#include "pkg/ymr/coordinator/service.h"

#include <chrono>
#include <utility>

#include "base/b64.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/http_server.h"
#include "base/infile.h"
#include "base/json_fields.h"
#include "base/scan.h"
#include "base/strings.h"
#include "base/url.h"
#include "pkg/agents/callgraph/upload.h"
#include "pkg/agents/checksums.h"
#include "pkg/agents/dynamic_split.h"
#include "pkg/log/log.h"
#include "pkg/test-reports/test_reports.h"
#include "pkg/util/grpc/client/client.h"
#include "pkg/util/httputil/httputil.h"
#include "pkg/util/korvane/korvane.h"
#include "pkg/util/stepenv/stepenv.h"
#include "qvd-client/types/types.h"

namespace zorv::ymr::coordinator {

namespace json = base::json;
namespace stepenv = util::stepenv;
namespace proxy = util::grpc::client;
using base::Errorf;
using base::Fail;
using base::Result;
using base::Sprintf;

namespace {

// The service's paths for the three agent endpoints; before a send, buildQVDServicePath or
// buildQVDServiceURL adds the step's identifying query to each.
constexpr std::string_view kCollectedPath = "/v3/tests/collected";
constexpr std::string_view kNewBatchPath = "/v3/tests/new-batch";
constexpr std::string_view kResultsPath = "/v3/tests/results";
// Passed as the feature name to the HTTP WriteSavings call in UploadQVDSavings.
constexpr std::string_view kFeatureName = "test_quillance";

// The new-batch post carries nothing of the agent's request, so the service gets this empty
// object; it has static storage, so WholeBody's span over it stays valid for the whole send.
constexpr std::string_view kEmptyObject = "{}";

// A body given whole, as the one piece forwardToQVDService sends; `body` must outlive the send.
std::span<const std::string_view> WholeBody(const std::string_view& body) {
  // The span points at the caller's string_view object itself, not only at its characters, so that
  // view variable must stay alive until forwardToQVDService returns.
  return std::span(&body, 1);
}

// Large bodies are only turned into log text when that text is shown.
bool DebugShown() { return log::Level() <= log::kLevelDebug; }

// The answer for a service status other than 200.
base::http_server::Response ServiceError(const base::http::Response& answer) {
  // The service's own status goes back to the agent unchanged, with the service's body inside the
  // message.
  return internal::ErrorAnswer(answer.status_code,
                               Sprintf("QVD service returned error: %s", answer.body));
}

// A forward that got no HTTP answer at all (transport, token or proxy failure) reaches the agent
// as a 500.
base::http_server::Response ForwardFailed(const base::Error& err) {
  return internal::ErrorAnswer(500, Sprintf("Failed to forward to QVD service: %v", err));
}

}  // namespace

// --- records ---------------------------------------------------------------------------------

namespace {

// The hashes of a collected-tests request are borrowed; absent ones are written as null.
struct BorrowedHashes {
  // With no hashes the coordinator writes "hashes":null rather than an empty object; a present map
  // is written through the pointer, so the request never copies it.
  static void Write(json::Writer& w, const hashing::SymbolHashMap* hashes) {
    if (hashes) {
      json::Write(w, *hashes);
    } else {
      w.Null();
    }
  }
};

using json::Member;
using json::Omit;

// prevent_skipping is left out of each test's object when Omit::empty judges it empty.
constexpr json::Fields kQVDTestMetadataFields{
    "coordinator.QVDTestMetadata",
    Member("prevent_skipping", &QVDTestMetadata::prevent_skipping, Omit::empty)};

// Write-only record: hashes is a borrowed pointer, written by BorrowedHashes.
constexpr json::Fields kQVDTestsCollectedRequestFields{
    "coordinator.QVDTestsCollectedRequest",
    Member("command_args", &QVDTestsCollectedRequest::command_args),
    Member("tests", &QVDTestsCollectedRequest::tests),
    Member<BorrowedHashes>("hashes", &QVDTestsCollectedRequest::hashes)};

// Read from the service's collected answer; HandleTestsCollected compares its two counts to set
// optimized_.
constexpr json::Fields kQVDTestsCollectedResponseFields{
    QVDTestsCollectedResponse::kGoTypeName,
    Member("tests_selected", &QVDTestsCollectedResponse::tests_selected),
    Member("total_tests", &QVDTestsCollectedResponse::total_tests)};

// Read from the service's new-batch answer; both fields pass unchanged to the agent through
// ToTestsBatchResponse.
constexpr json::Fields kQVDNewBatchResponseFields{
    QVDNewBatchResponse::kGoTypeName, Member("test_ids", &QVDNewBatchResponse::test_ids),
    Member("terminate", &QVDNewBatchResponse::terminate)};

}  // namespace

// Each record gets only the direction it is used in: the two sent to the service are written, the
// two answers are read.
ZORV_JSON_WRITE_FIELDS(QVDTestMetadata, kQVDTestMetadataFields)
ZORV_JSON_WRITE_FIELDS(QVDTestsCollectedRequest, kQVDTestsCollectedRequestFields)
ZORV_JSON_READ_FIELDS(QVDTestsCollectedResponse, kQVDTestsCollectedResponseFields)
ZORV_JSON_READ_FIELDS(QVDNewBatchResponse, kQVDNewBatchResponseFields)

TestsBatchResponse QVDNewBatchResponse::ToTestsBatchResponse() const {
  // Copies the ids; HandleTestsBatch has already refused an empty list without terminate before
  // calling this.
  return TestsBatchResponse{.test_ids = test_ids, .terminate = terminate};
}

// Builds the results body as three views: head holds the opening brace, command_args, tests and
// the "hashes" key; then the hashes text; then the closing brace. The views point into head and
// into *hashes_json, so both must outlive the send.
std::array<std::string_view, 3> QVDTestResultsRequest::MarshalPieces(std::string& head) const {
  // The caller's buffer may be reused, so it is emptied and each body starts fresh.
  head.clear();
  json::Writer w(head);
  w.BeginObject();
  w.Key("command_args");
  json::Write(w, command_args);
  w.Key("tests");
  json::Write(w, tests);
  // The hashes are spliced in as written: re-reading a large map per request is what the
  // cached text saves.
  head += ",\"hashes\":";
  // With no cached text an empty object keeps the joined body valid JSON.
  const std::string_view hashes = hashes_json ? std::string_view(*hashes_json) : "{}";
  return {head, hashes, "}"};
}

// --- construction ----------------------------------------------------------------------------

QVDCoordinator::QVDCoordinator(std::vector<std::string> command_args,
                               std::optional<hashing::SymbolHashMap> hashes, std::string data_dir,
                               std::string skip_file_path, ServiceOptions options)
    : command_args_(std::move(command_args)),
      all_symbol_hashes_(std::move(hashes)),
      qvd_data_dir_(std::move(data_dir)),
      skip_file_path_(std::move(skip_file_path)),
      options_(std::move(options)) {}

QVDCoordinator::~QVDCoordinator() {
  // The handlers read this object's fields: they must end before the fields do.
  Stop();
}

// Builds the coordinator, then fills its identifying fields from the environment. Every missing
// name is collected before failing, so one error lists them all; for example, with the org and
// stage variables unset, both names appear.
Result<std::unique_ptr<QVDCoordinator>> NewQVDCoordinator(
    std::vector<std::string> command_args, std::optional<hashing::SymbolHashMap> hashes,
    std::string data_dir, std::string skip_file_path, ServiceOptions options) {
  std::unique_ptr<QVDCoordinator> c(
      new QVDCoordinator(std::move(command_args), std::move(hashes), std::move(data_dir),
                         std::move(skip_file_path), std::move(options)));
  std::vector<std::string> missing;
  // A variable that is set but empty counts as missing, the same as one that is unset.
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
  // Only on the direct road must the endpoint and token come from the environment; on any other
  // road they are taken as stepenv gives them and are never added to missing.
  if (stepenv::ServiceRoad() == stepenv::Road::direct) {
    require(stepenv::kQvdServiceEndpoint, c->qvd_svc_url_);
    require(stepenv::kQvdServiceToken, c->qvd_svc_token_base64_);
  } else {
    c->qvd_svc_url_ = stepenv::QvdServiceEndpoint();
    c->qvd_svc_token_base64_ = stepenv::QvdServiceToken();
  }
  // Checked after all requires, so the error names every absent variable.
  if (!missing.empty()) {
    return Fail(Errorf("required environment variables not set: %v", missing));
  }
  // The ignore files under the root are loaded once here; FilteredHashesJSON clones this parser
  // for each pattern set, so per-request patterns never accumulate in it.
  if (auto r = c->base_ignore_.LoadIgnoreFiles(c->options_.root); !r) {
    return Fail(Errorf("failed to load ignore files: %w", r.error()));
  }
  return c;
}

// --- the handlers ----------------------------------------------------------------------------

QVDCoordinator::Response QVDCoordinator::HandleTestsCollected(const base::Context& ctx,
                                                              TestsCollectedRequest req) {
  // Collected tests are judged one request at a time, the request to the service included;
  // under a lock of their own, so that a service that never answers holds up neither the
  // savings record nor the server's stop, which need mu_.
  std::lock_guard serial(collected_mu_);
  // With collection on, the selection comes from the service's answer; otherwise it comes from
  // whether the skip file has entries.
  if (options_.do_collection) {
    QVDTestsCollectedRequest forward;
    forward.command_args = command_args_;
    // The body is marshalled before this handler returns, so the pointer into the coordinator's
    // map outlives its one use.
    forward.hashes = all_symbol_hashes_ ? &*all_symbol_hashes_ : nullptr;
    for (const auto& [id, test] : req.tests) {
      // Only prevent_skipping is sent for each test; the rest of the agent's test record stays
      // here.
      forward.tests.emplace(id, QVDTestMetadata{.prevent_skipping = test.prevent_skipping});
    }
    const std::string body = json::Marshal(forward);
    const std::string_view whole = body;
    // whole lives until the call returns, as WholeBody needs.
    auto answer = forwardToQVDService(ctx, "POST", kCollectedPath, WholeBody(whole));
    if (!answer) {
      log::Errorf("Error posting collected tests: %v", answer.error());
      return ForwardFailed(answer.error());
    }
    if (answer->status_code != 200) {
      log::Errorf("QVD service returned error: %v", answer->body);
      return ServiceError(*answer);
    }
    // A body that cannot be decoded is only logged: the agent still gets 200, and
    // selection_observed_ stays false, so UploadQVDSavings may later consult the skip file.
    if (auto selection = DecodeRequest<QVDTestsCollectedResponse>(answer->body); !selection) {
      log::Errorf("Failed to decode QVD service response: %v", selection.error());
    } else {
      std::lock_guard lock(mu_);
      selection_observed_ = true;
      // Optimized only when the service skipped something: 40 selected of 100 gives true, 100 of
      // 100 gives false.
      optimized_ = selection->tests_selected < selection->total_tests;
      log::Infof("QVD selection: %d selected out of %d total tests (optimized=%v)",
                 selection->tests_selected, selection->total_tests, optimized_);
      // Into the overlay, not setenv: the other handlers' threads read the environment.
      base::env::Set(stepenv::kTestsSelected, Sprintf("%d", selection->tests_selected));
      // Runs while mu_ is held, so file writes from concurrent collected requests do not
      // interleave.
      WriteQvdEnvFile(selection->tests_selected);
    }
  } else {
    // Read before mu_ is taken. A read error is treated like an empty file: the run is logged as
    // FULL_RUN and optimized_ is left as it was.
    auto entries = hasSkipFileEntries();
    std::lock_guard lock(mu_);
    selection_observed_ = true;
    if (!entries || !*entries) {
      log::Infof("No QVD selection (DoCollection=false): %d tests as FULL_RUN", req.tests.size());
    } else {
      optimized_ = true;
      log::Infof("QVD selection via skip file: %d reported by agent", req.tests.size());
    }
  }
  // Reached only when the service answered 200 or collection is off; a failed forward or a service
  // error returns earlier, so agent_connected_ stays unset and waiters are not woken.
  std::lock_guard lock(mu_);
  agent_connected_ = true;
  runners_changed_.notify_all();
  return internal::EmptyAnswer();
}

QVDCoordinator::Response QVDCoordinator::HandleTestsBatch(const base::Context& ctx,
                                                          TestsBatchRequest) {
  // A collect-only run stops every agent at once, with no tests, and the service is never asked.
  if (options_.collect_only) {
    return internal::BatchAnswer(TestsBatchResponse{.test_ids = {}, .terminate = true});
  }
  auto answer = forwardToQVDService(ctx, "POST", kNewBatchPath, WholeBody(kEmptyObject));
  if (!answer) return ForwardFailed(answer.error());
  if (answer->status_code != 200) return ServiceError(*answer);
  auto batch = DecodeRequest<QVDNewBatchResponse>(answer->body);
  if (!batch) {
    return internal::ErrorAnswer(
        500, Sprintf("Failed to decode QVD service response: %v", batch.error()));
  }
  // An empty list is accepted only with terminate set: {test_ids: [], terminate: false} answers
  // 500.
  if (batch->test_ids.empty() && !batch->terminate) {
    return internal::ErrorAnswer(500,
                                 "Invalid QVD response, no tests but terminate was set to false");
  }
  return internal::BatchAnswer(batch->ToTestsBatchResponse());
}

QVDCoordinator::Response QVDCoordinator::HandleTestsResults(const base::Context& ctx,
                                                            TestsResultsRequest req) {
  // The agent's tests are moved, not copied. The hashes are the shared text cached for this
  // request's ignore patterns, so agents with the same patterns share one string.
  const QVDTestResultsRequest forward{.command_args = command_args_,
                                      .tests = std::move(req.tests),
                                      .hashes_json = FilteredHashesJSON(req.ignore_patterns)};
  log::Debugf("Reporting test results to QVD service (%d test(s))...", forward.tests.size());
  // 64 agents may post at once, each with the whole map: each request holds only its own
  // part, and the shared hashes go out as they are cached.
  std::string head;
  // head is local and lives through the call, and forward holds the shared text, so every piece
  // stays valid while it is sent.
  auto answer = forwardToQVDService(ctx, "POST", kResultsPath, forward.MarshalPieces(head));
  if (!answer) return ForwardFailed(answer.error());
  if (answer->status_code != 200) return ServiceError(*answer);
  return internal::EmptyAnswer();
}

// Cache keyed by the exact pattern list, under filtered_mu_. A miss clones the base rules, adds
// the patterns, filters and marshals. When kFilteredKept entries are held, the oldest inserted one
// is dropped, because a hit does not move its key. Callers still holding a dropped string keep it
// alive through their shared_ptr.
std::shared_ptr<const std::string> QVDCoordinator::FilteredHashesJSON(
    const std::vector<std::string>& patterns) {
  // Held across the build, so a second request with the same patterns waits and then finds the
  // entry instead of building it again.
  std::lock_guard lock(filtered_mu_);
  if (auto it = filtered_hashes_.find(patterns); it != filtered_hashes_.end()) return it->second;
  hashing::IgnoreParser rules = base_ignore_.Clone();
  rules.LoadIgnoreFromStrings(patterns);
  const hashing::SymbolHashMap* all = all_symbol_hashes_ ? &*all_symbol_hashes_ : nullptr;
  auto made = std::make_shared<const std::string>(json::Marshal(rules.FilterHashes(all)));
  // Drops the first-inserted entry: with kFilteredKept entries the map never grows past that
  // count.
  if (filtered_order_.size() == kFilteredKept) {
    filtered_hashes_.erase(filtered_order_.front());
    filtered_order_.pop_front();
  }
  // The key is absent here, since the find under the same lock missed.
  filtered_hashes_.emplace(patterns, made);
  filtered_order_.push_back(patterns);
  return made;
}

void QVDCoordinator::WriteQvdEnvFile(int64_t tests_selected) const {
  // Later steps source this file: it holds one export of an integer and nothing else.
  const std::string path = base::fs::Join({options_.root, agents::kQvdEnvFile});
  // "%d" of an integer writes only an optional sign and digits, so sourcing the file runs nothing
  // but the export.
  const std::string line = Sprintf("export KORVANE_QVD_TESTS_SELECTED=%d\n", tests_selected);
  if (auto written = base::fs::WriteFileAtomic(path, line, 0644); !written) {
    // A failed write is only logged; the collected request still answers 200.
    log::Debugf("Failed to write QVD environment file: %v", written.error());
    return;
  }
  log::Infof("QVD environment variables written to %s", agents::kQvdEnvFile);
}

// True at the first line that is not blank after trimming and is not the non-code-chain marker. An
// empty path gives false, and an unopenable file gives an error. A file holding only blank lines
// and the marker gives false.
Result<bool> QVDCoordinator::hasSkipFileEntries() const {
  if (skip_file_path_.empty()) return false;
  base::InFile in(skip_file_path_);
  if (!in.is_open()) return Fail(*in.open_error());
  base::LineScanner lines(in);
  while (auto line = lines.Next()) {
    const std::string_view name = base::TrimSpace(*line);
    if (!name.empty() && name != agents::KORVANE_QVD_NON_CODE_CHAIN_PATH) return true;
  }
  // A scanner error surfaces only when no entry was found before it.
  if (lines.err()) return Fail(*lines.err());
  return false;
}

// --- forwarding ------------------------------------------------------------------------------

std::string QVDCoordinator::buildQVDServiceParams() const {
  // The eight identifiers go out in this fixed order, each value escaped; an empty value still
  // gives "name=".
  const std::pair<std::string_view, const std::string*> params[] = {
      {"accountId", &account_id_}, {"buildId", &build_id_},       {"executionId", &execution_id_},
      {"orgId", &org_id_},         {"pipelineId", &pipeline_id_}, {"projectId", &project_id_},
      {"stageId", &stage_id_},     {"stepId", &step_id_},
  };
  std::string query;
  for (const auto& [name, value] : params) {
    if (!query.empty()) query += '&';
    query += name;
    query += '=';
    query += base::url::QueryEscape(*value);
  }
  return query;
}

// For the proxy: the bare service path with the query appended and no host, for example
// /v3/tests/results?accountId=…
std::string QVDCoordinator::buildQVDServicePath(std::string_view path) const {
  return Sprintf("%s?%s", path, buildQVDServiceParams());
}

// For the direct road: the given path is appended to the endpoint's own path, and any query the
// endpoint had is replaced. An endpoint path of /api gives /api/v3/tests/results.
Result<std::string> QVDCoordinator::buildQVDServiceURL(std::string_view path) const {
  if (qvd_svc_url_.empty()) return Fail("QVD service endpoint not configured");
  auto url = base::url::Parse(qvd_svc_url_);
  if (!url) return Fail(Errorf("invalid QVD service URL: %w", url.error()));
  url->path += path;
  url->raw_query = buildQVDServiceParams();
  return url->String();
}

Result<base::http::Response> QVDCoordinator::forwardToQVDService(
    const base::Context& ctx, std::string_view method, std::string_view path,
    std::span<const std::string_view> body) {
  // The proxy road never builds a full URL, so it needs neither the endpoint nor the token.
  if (stepenv::ServiceRoad() == stepenv::Road::proxy) {
    return forwardViaSorvelHub(ctx, method, buildQVDServicePath(path), body);
  }
  // The pieces are copied into one buffer only when debug lines will be shown.
  if (DebugShown()) {
    std::vector<uint8_t> bytes;
    for (std::string_view piece : body) bytes.insert(bytes.end(), piece.begin(), piece.end());
    log::Debugf("Forwarding request via HTTP: %+v to URL: %s", bytes, path);
  }
  const std::string url = ZORV_TRY(buildQVDServiceURL(path));
  // Decoded on each forward; text that is not base64 fails the forward, and the handler answers
  // 500.
  auto token = base::DecodeStdBase64(qvd_svc_token_base64_);
  if (!token) return Fail("invalid KORVANE_QVD_SERVICE_TOKEN, should be base64 encoded");
  // The token goes also when empty: the service tells a missing token from a wrong one.
  const std::map<std::string, std::string> headers = {{"Content-Type", "application/json"},
                                                      {"X-Korvane-Token", *token}};
  // The pieces go to RequestDurable as they are, with the retry behaviour of options_.durable.
  auto answer = util::httputil::RequestDurable(ctx, method, url, body, headers, options_.durable);
  if (!answer) {
    log::Errorf("Failed to make request: %v %v", url, answer.error());
    return Fail(Errorf("failed to make request to QVD service: %w", answer.error()));
  }
  return answer;
}

Result<base::http::Response> QVDCoordinator::forwardViaSorvelHub(
    const base::Context& ctx, std::string_view method, std::string_view path,
    std::span<const std::string_view> body) {
  // A new client is made for every forward and closed after it; the result of closing is ignored.
  auto client = proxy::NewQvdProxyClient(options_.proxy);
  if (!client) return Fail(Errorf("failed to create QVD proxy client: %w", client.error()));
  cienginepb::ForwardRequest request;
  request.set_method(std::string(method));
  request.set_path(std::string(path));
  // The message needs its body as one string: the pieces are joined straight into it, once.
  std::string& joined = *request.mutable_body();
  size_t size = 0;
  for (std::string_view piece : body) size += piece.size();
  joined.reserve(size);
  for (std::string_view piece : body) joined += piece;
  if (DebugShown()) {
    log::Debugf("Forwarding request via SVH: %+v to URL: %s",
                Sprintf("{Method:%s Path:%s Body:%s}", method, path, request.body()), path);
  }
  // A proxy that never answers must not hold the handler for ever; the deadline's error is
  // a failed forward like any other.
  auto [call_ctx, cancel] = base::Context::WithTimeout(ctx, options_.forward_timeout);
  auto answer = (*client)->Client().Forward(call_ctx, request);
  cancel();
  (void)(*client)->CloseConn();
  if (!answer) return Fail(Errorf("failed to forward request via SVH: %w", answer.error()));
  log::Debugf("Successfully forwarded request via SVH, response: %s", answer->body());

  base::http::Response out;
  int status = answer->status_code();
  // No HTTP answer carries such a status; it is the proxy's failure to reach the service.
  if (status < 100 || status > 999) status = 502;
  out.status_code = status;
  // The status line is built from the number and its standard text, for example "502 Bad Gateway".
  out.status = Sprintf("%d %s", status, base::http::StatusText(status));
  out.body = answer->body();
  return out;
}

// --- the run's end ---------------------------------------------------------------------------

void QVDCoordinator::WaitUntilAgentConnected(std::string_view) {
  // Returns once an agent's collected request has succeeded or the server stops; Stop sets
  // running_ false and notifies this condition. The argument is ignored.
  std::unique_lock lock(mu_);
  runners_changed_.wait(lock, [&] { return agent_connected_ || !running(); });
}

// Only wakes the waiters; their condition is checked again, so they keep waiting unless an agent
// connected or the server stopped.
void QVDCoordinator::CancelRunner(std::string_view) {
  std::lock_guard lock(mu_);
  runners_changed_.notify_all();
}

// Two independent uploads, each logging its failure without stopping the other: JUnit reports only
// when report paths are given, and the callgraph only with a pipeline ID and EnhancedFF exactly
// "true".
void QVDCoordinator::Finish(const base::Context& ctx) {
  if (!options_.report_paths.empty()) {
    log::Infof("Parsing and uploading JUnit reports from: %v", options_.report_paths);
    const qvd_client::client::HTTPClient client = util::korvane::NewQvdClient();
    test_reports::ClientReportWriter writer(client);
    if (auto r = test_reports::ParseAndUploadJUnitReportWithCallgraphDir(
            ctx, options_.report_paths, writer, qvd_data_dir_,
            test_reports::ProxyOptions{options_.proxy});
        !r) {
      log::Errorf("Failed to parse and upload JUnit reports: %v", r.error());
    } else {
      log::Infof("Successfully uploaded JUnit reports");
    }
  }
  if (!stepenv::PipelineID().empty() && stepenv::EnhancedFF() == "true") {
    const qvd_client::client::HTTPClient client = util::korvane::NewQvdClient();
    agents::Boundaries bounds;
    // The checksum directory goes into the bounds, while qvd_data_dir_ is passed as the upload's
    // data directory.
    bounds.qvd_data_dir = options_.checksum_dir;
    bounds.proxy = options_.proxy;
    if (auto r = agents::callgraph::UploadCallgraph(ctx, client, qvd_data_dir_, {}, 0, bounds);
        !r) {
      log::Errorf("Failed to upload callgraph: %v", r.error());
    } else {
      log::Infof("Successfully uploaded callgraph");
    }
  }
}

// Settles the run's state under mu_ and then uploads without the lock. When no selection was seen,
// a skip file with entries marks the run optimized now. Every failure is only logged.
void QVDCoordinator::UploadQVDSavings(const base::Context& ctx, int64_t cmd_time_ms) {
  bool optimized = false;
  {
    std::lock_guard lock(mu_);
    // A read error is logged and leaves the state as it was, so the run is reported as FULL_RUN
    // unless already optimized.
    if (!selection_observed_ && !skip_file_path_.empty()) {
      auto entries = hasSkipFileEntries();
      if (!entries) {
        log::Warnf("QVD savings: failed to read skip file %q: %v", skip_file_path_,
                   entries.error());
      } else if (*entries) {
        optimized_ = true;
        selection_observed_ = true;
        log::Infof("QVD savings: skip file selection detected");
      }
    }
    optimized = optimized_;
  }
  const std::string state = optimized ? "OPTIMIZED" : "FULL_RUN";
  log::Infof("QVD savings: state=%s, cmdTimeTakenMs=%d", state, cmd_time_ms);
  // The clock starts after the state is settled, so the logged seconds time only the upload.
  const auto start = std::chrono::steady_clock::now();
  auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };

  // Direct road: the HTTP client writes the savings with an empty extra request; any other road
  // goes through the gRPC proxy.
  if (stepenv::ServiceRoad() == stepenv::Road::direct) {
    log::Infof("QVD savings: uploading via HTTP (VM mode)");
    const qvd_client::client::HTTPClient client = util::korvane::NewQvdClient();
    if (auto r = client.WriteSavings(ctx, step_id_, std::string(kFeatureName), state, cmd_time_ms,
                                     qvd_client::types::SavingsRequest{});
        !r) {
      log::Errorf("QVD savings: HTTP WriteSavings failed: %v", r.error());
      return;
    }
    log::Infof("QVD savings: HTTP WriteSavings succeeded in %.2fs", seconds());
    return;
  }

  log::Infof("QVD savings: uploading via gRPC (K8s mode)");
  auto client = proxy::NewQvdProxyClient(options_.proxy);
  if (!client) {
    log::Errorf("QVD savings: gRPC client creation failed: %v", client.error());
    return;
  }
  cienginepb::WriteSavingsRequest request;
  request.set_step_id(step_id_);
  request.set_cmd_time_taken_ms(cmd_time_ms);
  request.set_qvd_optimization_state(state);
  // The proxy connection is closed whether or not the call succeeded.
  auto answer = (*client)->Client().WriteSavings(ctx, request);
  (void)(*client)->CloseConn();
  if (!answer) {
    log::Errorf("QVD savings: gRPC WriteSavings failed: %v", answer.error());
    return;
  }
  log::Infof("QVD savings: gRPC WriteSavings succeeded in %.2fs, response: %s", seconds(),
             answer->savings_msg());
}

}  // namespace zorv::ymr::coordinator
