// The client of the test-selection service: construction with its TLS material, the twenty
// operations of the service, and the request machinery they share (JSON bodies, authentication,
// status handling, retries under an exponential back-off).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/backoff.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/http.h"
#include "qvd-client/morvelant/types/types.h"
#include "qvd-client/types/types.h"

namespace zorv::qvd_client::client {

// An error answer of the service: the HTTP status and the message it sent. Carried as the
// payload of a base::Error (find it with err.As<client::Error>()); its text is "%d: %s".
struct Error {
  int Code = 0;
  std::string Message{};

  // "%d: %s" of code and message.
  std::string String() const;
  // A base::Error with that text and this value as payload.
  base::Error ToError() const;
};

// Settings of ForwardWithRetry: how long to keep trying (zero or less: a single attempt) and
// whether answers of 500 or more are retried as well as transport failures.
struct ForwardRetryOptions {
  std::chrono::nanoseconds MaxElapsed{0};
  bool RetryOnServerErrors = false;
};

enum class RerunFailed { no, yes };
enum class TLSVerify { verify, skip };
enum class Version { v1, v2 };
enum class Averages { off, on };

// The operations of the service. Every operation checks its required values before sending
// anything and fails with a plain error naming the first missing one; answers of 300 or more
// fail with an Error (body given) or the status text (empty body).
class Client {
 public:
  virtual ~Client() = default;

  // GET /vcs/commitinfo: the last successful commit of a branch.
  virtual base::Result<types::CommitInfoResp> CommitInfo(const base::Context& ctx,
                                                         std::string_view step_id,
                                                         std::string_view branch) const = 0;
  // GET of `url` itself (not under the endpoint); the answer whatever its status.
  virtual base::Result<base::http::Response> DownloadAgent(const base::Context& ctx,
                                                           std::string_view url) const = 0;
  // GET /agents/link: where to download the agents of a language.
  virtual base::Result<std::vector<types::DownloadLink>> DownloadLink(
      const base::Context& ctx, std::string_view language, std::string_view os,
      std::string_view arch, std::string_view framework, std::string_view version,
      std::string_view buildenv) const = 0;
  // One request to endpoint + path; the answer whatever its status.
  virtual base::Result<base::http::Response> Forward(const base::Context& ctx,
                                                     std::string_view method, std::string_view path,
                                                     std::string_view body) const = 0;
  // Forward under the back-off; when 5xx answers outlast it, the last one is returned with an
  // empty body and no error.
  virtual base::Result<base::http::Response> ForwardWithRetry(
      const base::Context& ctx, std::string_view method, std::string_view path,
      std::string_view body, const ForwardRetryOptions& options) const = 0;
  // GET /test-management/quarantined.
  virtual base::Result<types::MarkedTestsResponse> GetQuarantinedTests(
      const base::Context& ctx) const = 0;
  // POST /v2/select: the tests that may be skipped. Checksum problems fail with Error{400}.
  virtual base::Result<types::SkipTestResponse> GetSkipTests(
      const base::Context& ctx, const morvelant::types::SkipTestsRequest& request) const = 0;
  // POST /v2/stage-batch: the tests of one stage of a dynamic split.
  virtual base::Result<morvelant::types::StageBatchResponse> GetStageBatch(
      const base::Context& ctx, const morvelant::types::StageBatchRequest& request) const = 0;
  // GET /reports/test_cases (or /reports/test_cases_v2): a page of test records.
  virtual base::Result<types::TestCases> GetTestCases(const base::Context& ctx,
                                                      const types::TestCasesRequest& request,
                                                      Version version) const = 0;
  // POST /tests/timedata: timings of earlier runs.
  virtual base::Result<types::GetTestTimesResp> GetTestTimes(const base::Context& ctx,
                                                             std::string_view step_id,
                                                             const types::GetTestTimesReq& request,
                                                             int64_t build_start_time,
                                                             Averages averages) const = 0;
  // GET /healthz; any success other than 200 fails with the answer's status line.
  virtual base::Result<void> Healthz(const base::Context& ctx) const = 0;
  // POST /ml/tests/select.
  virtual base::Result<types::SelectTestsResp> MLSelectTests(
      const base::Context& ctx, std::string_view step_id, std::string_view ml_key,
      std::string_view source, std::string_view target,
      const types::MLSelectTestsRequest& request) const = 0;
  // POST /v2/select-and-split.
  virtual base::Result<morvelant::types::SelectAndSplitResponse> SelectAndSplit(
      const base::Context& ctx, const morvelant::types::SelectAndSplitRequest& request) const = 0;
  // POST /tests/select.
  virtual base::Result<types::SelectTestsResp> SelectTests(
      const base::Context& ctx, std::string_view step_id, std::string_view source,
      std::string_view target, const types::SelectTestsReq& request, RerunFailed rerun) const = 0;
  // GET /reports/summary.
  virtual base::Result<types::SummaryResponse> Summary(
      const base::Context& ctx, const types::SummaryRequest& request) const = 0;
  // POST /tests/uploadcg with the call graph as one base64 JSON text.
  virtual base::Result<void> UploadCg(const base::Context& ctx, std::string_view step_id,
                                      std::string_view source, std::string_view target,
                                      int64_t time_ms, std::string_view cg,
                                      RerunFailed rerun) const = 0;
  // POST /tests/uploadcg for a run with failed tests.
  virtual base::Result<void> UploadCgFailedTest(const base::Context& ctx, std::string_view step_id,
                                                std::string_view source, std::string_view target,
                                                int64_t time_ms, std::string_view cg) const = 0;
  // POST /v2/uploadcg. An answer of 400 or more (5xx once the back-off is spent) fails with an
  // Error carrying the status and the body.
  virtual base::Result<void> UploadCgV2(const base::Context& ctx,
                                        const morvelant::types::UploadCgRequest& request,
                                        std::string_view step_id, int64_t time_ms,
                                        std::string_view source, std::string_view target) const = 0;
  // POST /reports/write: the test records of a step (an empty list is sent as null).
  virtual base::Result<void> Write(const base::Context& ctx, std::string_view step_id,
                                   std::string_view report,
                                   const std::vector<types::TestCase>& tests) const = 0;
  // POST /savings: the time a feature saved.
  virtual base::Result<void> WriteSavings(const base::Context& ctx, std::string_view step_id,
                                          const types::SavingsFeature& feature,
                                          const types::QuillanceExecutionState& state,
                                          int64_t time_ms,
                                          const types::SavingsRequest& request) const = 0;
};

// How retries wait. Tests replace it so that schedules run without real sleeps.
class RetryClock {
 public:
  virtual ~RetryClock() = default;
  virtual std::chrono::steady_clock::time_point Now() const = 0;
  // Blocks for `d`; not cut short when a context ends.
  virtual void Sleep(std::chrono::nanoseconds d) const = 0;
  // A uniform random number in [0, 1) for the jitter.
  virtual double Random() const = 0;
};

// The client of the service. Read-only after construction; copies share the HTTP client and
// may be used from several threads.
class HTTPClient : public Client {
 public:
  // The HTTP client to send with; null means the package's default client (proxies from the
  // environment, system roots, no redirects, no overall time limit).
  std::shared_ptr<const base::http::Client> Client;
  // Base URL without a trailing "/"; paths are appended as text.
  std::string Endpoint;
  std::string Token;
  std::string AccountID;
  std::string OrgID;
  std::string ProjectID;
  std::string PipelineID;
  std::string BuildID;
  std::string StageID;
  std::string Repo;
  // Commit SHA; also the X-Request-ID of the operations that send one.
  std::string Sha;
  std::string CommitLink;
  bool SkipVerify = false;
  std::string ParentUniqueID;
  // How retries wait; null means the real clock and sleeps.
  std::shared_ptr<const RetryClock> Clock;

  base::Result<types::CommitInfoResp> CommitInfo(const base::Context& ctx, std::string_view step_id,
                                                 std::string_view branch) const override;
  base::Result<base::http::Response> DownloadAgent(const base::Context& ctx,
                                                   std::string_view url) const override;
  base::Result<std::vector<types::DownloadLink>> DownloadLink(
      const base::Context& ctx, std::string_view language, std::string_view os,
      std::string_view arch, std::string_view framework, std::string_view version,
      std::string_view buildenv) const override;
  base::Result<base::http::Response> Forward(const base::Context& ctx, std::string_view method,
                                             std::string_view path,
                                             std::string_view body) const override;
  base::Result<base::http::Response> ForwardWithRetry(
      const base::Context& ctx, std::string_view method, std::string_view path,
      std::string_view body, const ForwardRetryOptions& options) const override;
  base::Result<types::MarkedTestsResponse> GetQuarantinedTests(
      const base::Context& ctx) const override;
  base::Result<types::SkipTestResponse> GetSkipTests(
      const base::Context& ctx, const morvelant::types::SkipTestsRequest& request) const override;
  base::Result<morvelant::types::StageBatchResponse> GetStageBatch(
      const base::Context& ctx, const morvelant::types::StageBatchRequest& request) const override;
  base::Result<types::TestCases> GetTestCases(const base::Context& ctx,
                                              const types::TestCasesRequest& request,
                                              Version version) const override;
  base::Result<types::GetTestTimesResp> GetTestTimes(const base::Context& ctx,
                                                     std::string_view step_id,
                                                     const types::GetTestTimesReq& request,
                                                     int64_t build_start_time,
                                                     Averages averages) const override;
  base::Result<void> Healthz(const base::Context& ctx) const override;
  base::Result<types::SelectTestsResp> MLSelectTests(
      const base::Context& ctx, std::string_view step_id, std::string_view ml_key,
      std::string_view source, std::string_view target,
      const types::MLSelectTestsRequest& request) const override;
  base::Result<morvelant::types::SelectAndSplitResponse> SelectAndSplit(
      const base::Context& ctx,
      const morvelant::types::SelectAndSplitRequest& request) const override;
  base::Result<types::SelectTestsResp> SelectTests(const base::Context& ctx,
                                                   std::string_view step_id,
                                                   std::string_view source, std::string_view target,
                                                   const types::SelectTestsReq& request,
                                                   RerunFailed rerun) const override;
  base::Result<types::SummaryResponse> Summary(const base::Context& ctx,
                                               const types::SummaryRequest& request) const override;
  base::Result<void> UploadCg(const base::Context& ctx, std::string_view step_id,
                              std::string_view source, std::string_view target, int64_t time_ms,
                              std::string_view cg, RerunFailed rerun) const override;
  base::Result<void> UploadCgFailedTest(const base::Context& ctx, std::string_view step_id,
                                        std::string_view source, std::string_view target,
                                        int64_t time_ms, std::string_view cg) const override;
  base::Result<void> UploadCgV2(const base::Context& ctx,
                                const morvelant::types::UploadCgRequest& request,
                                std::string_view step_id, int64_t time_ms, std::string_view source,
                                std::string_view target) const override;
  base::Result<void> Write(const base::Context& ctx, std::string_view step_id,
                           std::string_view report,
                           const std::vector<types::TestCase>& tests) const override;
  // Write with the records already encoded as the body (a JSON array and a line feed, or
  // "null\n"), given as blocks that are sent one after another as it is, never copied.
  base::Result<void> WriteEncoded(const base::Context& ctx, std::string_view step_id,
                                  std::string_view report, std::vector<std::string> body) const;
  base::Result<void> WriteSavings(const base::Context& ctx, std::string_view step_id,
                                  const types::SavingsFeature& feature,
                                  const types::QuillanceExecutionState& state, int64_t time_ms,
                                  const types::SavingsRequest& request) const override;

  // Completes a summary query as Summary and GetTestCases do: empty org, project, pipeline and
  // build ids take the client's, an empty report type becomes "junit", and AllStages empties
  // the stage and step ids.
  void SetBasicArguments(types::SummaryRequest& request) const;
};

// The lower-cased prefix that marks a personal access token, sent in x-api-key.
inline constexpr std::string_view kPATPrefix = "pat.";

// Where NewHTTPClient looks for the client certificate files; tests point it elsewhere.
struct ClientCertFiles {
  std::string cert = "/etc/mtls/client.crt";
  std::string key = "/etc/mtls/client.key";
};

// Builds a client. Never fails: problems with certificates are printed on standard output and
// skipped. The client gets an HTTP client of its own only when skip-verify is set, a
// certificates directory is given (even a missing or empty one) or a client certificate was
// loaded (from the base64 pair, else from `files`).
HTTPClient NewHTTPClient(std::string_view endpoint, std::string_view token,
                         std::string_view account_id, std::string_view org_id,
                         std::string_view project_id, std::string_view pipeline_id,
                         std::string_view build_id, std::string_view stage_id,
                         std::string_view repo, std::string_view sha, std::string_view commit_link,
                         TLSVerify verify, std::string_view certs_dir, std::string_view base64_cert,
                         std::string_view base64_key, std::string_view parent_unique_id,
                         const ClientCertFiles& files = {});

}  // namespace zorv::qvd_client::client
