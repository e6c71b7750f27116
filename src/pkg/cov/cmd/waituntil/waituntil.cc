/*
 * Polls the coverage service for one execution until it reports processing complete or the
 * --timeout deadline passes, then gates the latest coverage summary against the threshold flags.
 * The pre-run checks the flags, fills the account and execution from the CI vendor and resolves
 * the service settings; the run then drives a Waiter against one endpoint. On each tick the Waiter
 * asks the status endpoint and falls back to the tree endpoint on a 404, or when a patch threshold
 * needs patch data that the status lacks. A client error ends the wait, and any other failed poll
 * waits for the next tick. When dual write is on and the primary wait fails for a reason other
 * than the gate, the whole wait is repeated against the legacy endpoint.
 */
#include "pkg/cov/cmd/waituntil/waituntil.h"

#include <map>
#include <memory>

#include "base/ctx.h"
#include "base/fmt.h"
#include "base/json_fields.h"
#include "base/parse.h"
#include "base/scope.h"
#include "pkg/cov/cmd/waituntil/waituntil_internal.h"
#include "pkg/cov/env/env.h"
#include "pkg/cov/flag/flag.h"
#include "pkg/korvane/korvane.h"
#include "pkg/log/log.h"
#include "pkg/util/httputil/httputil.h"

namespace zorv::cov::cmd::waituntil {
namespace internal {

namespace json = base::json;

using json::Member;

namespace {

// Each table pairs a JSON key with the member it fills, and the ZORV_JSON_READ_FIELDS lines after
// the tables define each type's ReadJSON from its table.
constexpr json::Fields kPatchSummaryFields{"waituntil.PatchSummary",
                                           Member("lines", &PatchSummary::lines),
                                           Member("hits", &PatchSummary::hits),
                                           Member("misses", &PatchSummary::misses),
                                           Member("partials", &PatchSummary::partials),
                                           Member("coverage", &PatchSummary::coverage)};

constexpr json::Fields kSummaryFields{"waituntil.Summary",
                                      Member("files", &Summary::files),
                                      Member("lines", &Summary::lines),
                                      Member("hits", &Summary::hits),
                                      Member("misses", &Summary::misses),
                                      Member("partials", &Summary::partials),
                                      Member("coverage", &Summary::coverage),
                                      Member("report_count", &Summary::report_count),
                                      Member("patch", &Summary::patch)};

constexpr json::Fields kStatusResponseFields{"waituntil.StatusResponse",
                                             Member("execution_id", &StatusResponse::execution_id),
                                             Member("pipeline_id", &StatusResponse::pipeline_id),
                                             Member("build_id", &StatusResponse::build_id),
                                             Member("state", &StatusResponse::state),
                                             Member("report_count", &StatusResponse::report_count),
                                             Member("summary", &StatusResponse::summary)};

constexpr json::Fields kTreeItemFields{"waituntil.TreeItem",
                                       Member("path", &TreeItem::path),
                                       Member("type", &TreeItem::type),
                                       Member("commit_id", &TreeItem::commit_id),
                                       Member("files", &TreeItem::files),
                                       Member("lines", &TreeItem::lines),
                                       Member("hits", &TreeItem::hits),
                                       Member("misses", &TreeItem::misses),
                                       Member("partials", &TreeItem::partials),
                                       Member("coverage", &TreeItem::coverage)};

constexpr json::Fields kTreeResponseFields{"waituntil.TreeResponse",
                                           Member("items", &TreeResponse::items),
                                           Member("summary", &TreeResponse::summary)};

}  // namespace

ZORV_JSON_READ_FIELDS(PatchSummary, kPatchSummaryFields)
ZORV_JSON_READ_FIELDS(Summary, kSummaryFields)
ZORV_JSON_READ_FIELDS(StatusResponse, kStatusResponseFields)
ZORV_JSON_READ_FIELDS(TreeItem, kTreeItemFields)
ZORV_JSON_READ_FIELDS(TreeResponse, kTreeResponseFields)

base::Error NewHTTPError(int status, std::string body) {
  // The message keeps the body so the log shows what the service said. The payload lets
  // GetCoverage and Run find the status with As and tell a 404 or a 4xx apart from other failures.
  std::string text = base::Sprintf("HTTP %d: %s", status, body);
  return base::Error::WithPayload(std::move(text), HTTPError{status, std::move(body)});
}

// A gate failure is recognised only by the text "quality gate failed" in the message, which
// EvaluateThresholds writes. RunCommand retries on the legacy endpoint only for a 2.
int ClassifyFailure(const base::Result<void>& result) {
  if (result) return 0;
  if (result.error().message().find("quality gate failed") != std::string::npos) return 1;
  return 2;
}

// A threshold of 0 is off. All missed thresholds are collected before returning, so each one is
// logged. For example, coverage 70.00 with --gt 70 fails as "is not > 70.00%", while --gte 70
// passes.
base::Result<void> EvaluateThresholds(const Settings& s, const std::optional<Summary>& summary) {
  if (!summary) return base::Fail("no coverage data available");
  const double coverage = summary->coverage;
  std::vector<std::string> failures;
  if (s.gt > 0 && !(coverage > s.gt)) {
    failures.push_back(base::Sprintf("coverage %.2f%% is not > %.2f%%", coverage, s.gt));
  }
  if (s.gte > 0 && coverage < s.gte) {
    failures.push_back(base::Sprintf("coverage %.2f%% is not >= %.2f%%", coverage, s.gte));
  }
  // Patch thresholds apply only when the summary carries patch data. Without it they are logged as
  // skipped and never fail the gate.
  const std::optional<PatchSummary>& patch = summary->patch;
  if (patch) {
    if (s.patch_gt > 0 && !(patch->coverage > s.patch_gt)) {
      failures.push_back(
          base::Sprintf("patch coverage %.2f%% is not > %.2f%%", patch->coverage, s.patch_gt));
    }
    if (s.patch_gte > 0 && patch->coverage < s.patch_gte) {
      failures.push_back(
          base::Sprintf("patch coverage %.2f%% is not >= %.2f%%", patch->coverage, s.patch_gte));
    }
  } else if (s.patch_gt > 0 || s.patch_gte > 0) {
    log::Infof("No patch coverage data available, skipping patch threshold check");
  }

  log::Infof("Coverage: %.2f%%", coverage);
  log::Infof("Lines: %d/%d covered", summary->hits, summary->lines);
  if (patch) {
    log::Infof("Patch Coverage: %.2f%%", patch->coverage);
    log::Infof("Patch Lines: %d/%d covered", patch->hits, patch->lines);
  }
  if (failures.empty()) {
    log::Infof("Quality Gate PASSED");
    return {};
  }
  log::Errorf("Quality Gate FAILED:");
  for (const std::string& failure : failures) log::Errorf("  - %s", failure);
  // The count goes into the message after the prefix that ClassifyFailure matches. For example,
  // two missed thresholds give "quality gate failed: 2 threshold(s) not met".
  return base::Fail(base::Errorf("quality gate failed: %d threshold(s) not met", failures.size()));
}

}  // namespace internal

namespace {

using internal::Settings;
using internal::Summary;

// Summary stays empty while no data has arrived. Complete is true only when the status endpoint
// says so, and never after a 404 from the status endpoint sends the poll to the tree endpoint.
struct Poll {
  std::optional<Summary> summary;
  bool complete = false;
};

// One wait against one side of the service.
class Waiter {
 public:
  // Only a reference to the Settings is kept, so they must outlive the Waiter, as they do in
  // RunCommand.
  Waiter(const Settings& s, std::string endpoint, std::string key)
      : s_(s), endpoint_(std::move(endpoint)), key_(std::move(key)) {}

  // One wait under `parent`, with a deadline of --timeout from now.
  base::Result<void> Run(const base::Context& parent);

 private:
  template <class Record>
  base::Result<Record> Fetch(const base::Context& ctx, std::string_view path_format,
                             std::string_view log_format);
  base::Result<internal::StatusResponse> GetCoverageStatus(const base::Context& ctx) {
    return Fetch<internal::StatusResponse>(ctx, "/coverage/api/v1/accounts/%s/executions/%s/status",
                                           "Fetching coverage status from: %s");
  }
  // Only the tree's summary is used here, and its items are dropped.
  base::Result<std::optional<Summary>> GetCoverageTree(const base::Context& ctx) {
    auto tree = ZORV_TRY(
        Fetch<internal::TreeResponse>(ctx, "/coverage/api/v1/accounts/%s/executions/%s/tree/",
                                      "Fetching coverage tree from: %s"));
    return std::move(tree.summary);
  }
  base::Result<Poll> GetCoverage(const base::Context& ctx);

  const Settings& s_;
  const std::string endpoint_;
  const std::string key_;
};

template <class Record>
base::Result<Record> Waiter::Fetch(const base::Context& ctx, std::string_view path_format,
                                   std::string_view log_format) {
  // The path format takes the account and then the execution. The account is also sent as both the
  // routingId and the accountId query parameters.
  auto url = korvane::GetURL(endpoint_, base::Sprintf(path_format, s_.account, s_.execution),
                             {{"routingId", s_.account}, {"accountId", s_.account}});
  if (!url) return base::Fail(base::Errorf("failed to build URL: %w", url.error()));
  log::Debugf(log_format, *url);
  // The same key goes under both headers.
  auto answer = util::httputil::RequestDurable(ctx, "GET", *url, std::nullopt,
                                               {{"X-Api-Key", key_}, {"X-Korvane-Token", key_}});
  // A transport failure carries no HTTPError, so Run treats it as retryable.
  if (!answer) return base::Fail(base::Errorf("request failed: %w", answer.error()));
  if (answer->status_code != 200) {
    // Any status other than 200 is reported here with its status and body as an HTTPError payload.
    return base::Fail(internal::NewHTTPError(answer->status_code, std::move(answer->body)));
  }
  Record record;
  auto decoded = [&]() -> base::Result<void> {
    // Parsing and reading share one lambda, so a failure in either gets the same "failed to decode
    // response" prefix.
    const nlohmann::json parsed = ZORV_TRY(base::json::ParseFirst(answer->body));
    return base::json::Read(parsed, record);
  }();
  if (!decoded) return base::Fail(base::Errorf("failed to decode response: %w", decoded.error()));
  return record;
}

// Chooses the endpoint for one poll. The status endpoint decides completeness, and the tree
// endpoint supplies only a summary.
base::Result<Poll> Waiter::GetCoverage(const base::Context& ctx) {
  auto status = GetCoverageStatus(ctx);
  if (!status) {
    const auto* http = status.error().As<internal::HTTPError>();
    if (!http || !http->IsNotFound()) {
      return base::Fail(base::Errorf("status endpoint failed: %w", status.error()));
    }
    log::Debugf("Status endpoint not available, falling back to tree endpoint");
    auto tree = GetCoverageTree(ctx);
    if (!tree) return base::Fail(base::Errorf("tree endpoint failed: %w", tree.error()));
    return Poll{std::move(*tree), false};
  }
  // Only the exact state "complete" ends the wait; any other state keeps polling.
  const bool complete = status->state == "complete";
  const bool patch_threshold = s_.patch_gt > 0 || s_.patch_gte > 0;
  // The tree fallback keeps the status's completeness. When the status has no summary at all,
  // there is no fallback and the poll reports no data.
  if (patch_threshold && status->summary && !status->summary->patch) {
    log::Debugf("Status endpoint returned no patch data, falling back to tree endpoint");
    auto tree = GetCoverageTree(ctx);
    if (!tree) return base::Fail(base::Errorf("tree endpoint failed: %w", tree.error()));
    return Poll{std::move(*tree), complete};
  }
  return Poll{std::move(status->summary), complete};
}

base::Result<void> Waiter::Run(const base::Context& parent) {
  using Clock = base::Context::Clock;
  const Clock::time_point start = Clock::now();
  // The deadline counts from this Run's start. The Defer cancels the context on every return.
  auto [ctx, cancel] = base::Context::WithDeadline(parent, start + s_.timeout);
  base::Defer cancelled([&cancel] { cancel(); });
  log::Infof("Waiting for coverage reports at %s (timeout: %s)...", endpoint_,
             base::FormatDuration(s_.timeout));

  std::optional<Summary> last;
  // Ticks fall on start + k * interval; a poll that overruns ticks drops them, as a ticker does.
  Clock::time_point next_tick = start + s_.interval;
  for (;;) {
    // A failed sleep or a done context means either the deadline has passed or the parent was
    // cancelled.
    if (auto waited = ctx.Sleep(next_tick - Clock::now()); !waited || ctx.Done()) {
      // Only the deadline is judged; a run that was cancelled ends with that.
      if (auto err = ctx.Err(); err && err->Is(base::ErrorKind::cancelled)) return base::Fail(*err);
      // At the deadline the newest summary seen is still gated, even though processing never
      // reported complete.
      if (last) return internal::EvaluateThresholds(s_, last);
      return base::Fail(base::Errorf("timeout: no coverage data received within %s",
                                     base::FormatDuration(s_.timeout)));
    }
    // Advancing from the old tick rather than from now keeps the polls on the interval grid. With
    // a 10s interval, a wake at 23s moves the next tick to 30s, not 33s.
    const Clock::time_point now = Clock::now();
    while (next_tick <= now) next_tick += s_.interval;

    // Passing ctx bounds each request by the wait's deadline.
    auto poll = GetCoverage(ctx);
    if (!poll) {
      const auto* http = poll.error().As<internal::HTTPError>();
      // A 4xx ends the wait at once. This includes a 404 from the tree fallback, since the status
      // endpoint's 404 never reaches here.
      if (http && http->IsClientError()) return base::Fail(poll.error());
      log::Warnf("Failed to get coverage: %v, retrying...", poll.error());
      continue;
    }
    if (poll->summary) {
      log::Debugf("Coverage: %.2f%% (%d reports)", poll->summary->coverage,
                  poll->summary->report_count);
      // The newest summary replaces the old one. A poll without data leaves the last one in place.
      last = std::move(poll->summary);
    } else {
      log::Debugf("Waiting for coverage data...");
    }
    if (poll->complete) {
      log::Infof("Coverage processing complete.");
      // A completed run that never produced a summary fails outright instead of being gated.
      if (!last) return base::Fail("state is complete but no coverage data available");
      return internal::EvaluateThresholds(s_, last);
    }
  }
}

// Refuses a run in which EvaluateThresholds would check nothing, then fills in the account and
// execution that were not given as flags.
base::Result<void> CheckFlags(Settings& s) {
  if (s.gt == 0 && s.gte == 0 && s.patch_gt == 0 && s.patch_gte == 0) {
    return base::Fail(
        "at least one threshold flag must be specified (--gt, --gte, --patch-gt, --patch-gte)");
  }
  // A ticker cannot run with such a period: refuse it before the first request.
  if (s.interval <= std::chrono::nanoseconds::zero()) {
    return base::Fail(base::Errorf("invalid --interval %s: it must be greater than 0",
                                   base::FormatDuration(s.interval)));
  }
  log::Debugf("Checking CI vendor info...");
  base::Defer checked([] { log::Debugf("CI vendor info checked."); });
  // The vendor lookup runs even when both --account and --execution were given, and its failure
  // ends the check.
  auto vendor = env::Info();
  if (!vendor) return base::Fail(base::Errorf("failed to get CI vendor info: %v", vendor.error()));
  log::Debugf("CI vendor found: %s", vendor->Name);
  if (s.account.empty()) {
    auto account = vendor->AccountID();
    if (!account) return base::Fail(base::Errorf("failed to get account ID: %w", account.error()));
    s.account = std::move(*account);
  }
  // The execution comes from the vendor only when the flag left it empty. Still empty after that,
  // it is an error.
  if (s.execution.empty()) s.execution = vendor->Execution();
  if (s.execution.empty()) return base::Fail("failed to get execution ID");
  return {};
}

// A pass, or a failed gate, is final. Only another kind of failure with dual write on runs a
// second Waiter, and that Waiter gets its own full --timeout, so the whole wait can take twice the
// timeout.
base::Result<void> RunCommand(const base::Context& ctx, const Settings& s,
                              const flag::Settings& service) {
  auto result = Waiter(s, service.endpoint, service.api_key).Run(ctx);
  if (internal::ClassifyFailure(result) != 2 || !service.dual_write) return result;
  log::Warnf("Primary wait-until failed (%v), falling back to legacy endpoint", result.error());
  return Waiter(s, service.legacy_endpoint, service.legacy_api_key).Run(ctx);
}

}  // namespace

// The settings and the service live in shared pointers held by both closures. The pre-run fills
// them before the run reads them.
std::unique_ptr<base::cli::Command> NewWaitUntilCommand(std::shared_ptr<const flag::Flags> flags) {
  auto s = std::make_shared<Settings>();
  auto service = std::make_shared<flag::Settings>();
  auto cmd = std::make_unique<base::cli::Command>("wait-until");
  cmd->SetShort("Wait for coverage processing and evaluate quality gate thresholds");
  cmd->SetLong(
      "Polls the Korvane coverage API until all reports are processed,\n"
      "then evaluates the coverage against specified thresholds.\n"
      "\n"
      "At least one threshold flag must be specified (--gt, --gte, --patch-gt, or --patch-gte).\n"
      "\n"
      "Examples:\n"
      "  zorv cov wait-until --gt 70\n"
      "  zorv cov wait-until --gte 80 --timeout 10m\n"
      "  zorv cov wait-until --gt 70 --interval 5s\n"
      "  zorv cov wait-until --patch-gt 80\n"
      "  zorv cov wait-until --gt 70 --patch-gte 80");
  cmd->SetUsage(base::cli::Usage::silenced);
  auto& f = cmd->Flags();
  f.Float(&s->gt, "gt", "", 0, "Coverage must be > this %");
  f.Float(&s->gte, "gte", "", 0, "Coverage must be >= this %");
  f.Float(&s->patch_gt, "patch-gt", "", 0, "Patch coverage must be > this %");
  f.Float(&s->patch_gte, "patch-gte", "", 0, "Patch coverage must be >= this %");
  f.Duration(&s->timeout, "timeout", "", std::chrono::minutes(5), "Maximum wait time");
  f.Duration(&s->interval, "interval", "", std::chrono::seconds(10), "Polling interval");
  f.String(&s->account, "account", "", "", "Account identifier");
  f.String(&s->execution, "execution", "", "", "Execution ID");
  cmd->SetPreRun([s, flags, service](const base::Context&, base::cli::Command&,
                                     const base::cli::Args&) -> base::Result<void> {
    // A failed check returns before the service flags are resolved.
    ZORV_CHECK(CheckFlags(*s));
    *service = flag::Resolve(*flags);
    return {};
  });
  cmd->SetRun([s, service](const base::Context& ctx, base::cli::Command&, const base::cli::Args&) {
    return RunCommand(ctx, *s, *service);
  });
  return cmd;
}

}  // namespace zorv::cov::cmd::waituntil
