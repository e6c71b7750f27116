// The quarantine check of the pipeline mode: a failed test command may still pass the step, but
// only on positive evidence that every test that failed is quarantined. Anything that goes wrong
// on the way counts as "not all quarantined", so the command's own status stands.
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/url.h"
#include "pkg/log/log.h"
#include "pkg/test-reports/test_reports.h"
#include "pkg/util/grpc/client/client.h"
#include "pkg/util/korvane/korvane.h"
#include "pkg/util/stepenv/stepenv.h"
#include "pkg/ymr/cmd/cmd_internal.h"

namespace zorv::ymr::cmd::internal {
namespace {

namespace stepenv = util::stepenv;
using qvd_client::types::MarkedTest;
using qvd_client::types::TestCase;

// Both sides of the match build their keys here, so a failure matches a quarantined test only when
// class and test name are both exactly equal; class "A" and test "b" give "A::b".
std::string Key(std::string_view class_name, std::string_view name) {
  return base::Sprintf("%s::%s", class_name, name);
}

// Only "failed" and "error" count; a skipped or passed test never enters the failed list, so it
// never needs to be quarantined.
bool IsFailure(const TestCase& test) {
  return test.Result.Status == "failed" || test.Result.Status == "error";
}

std::string QuarantinedPath() {
  // Each value is query-escaped, so a value holding "&" or "=" cannot split or add parameters to
  // the path.
  const auto q = [](const std::string& value) { return base::url::QueryEscape(value); };
  return "/test-management/quarantined?accountId=" + q(stepenv::AccountID()) +
         "&orgId=" + q(stepenv::OrgID()) + "&projectId=" + q(stepenv::ProjectID()) +
         "&repo=" + q(stepenv::RepoLink());
}

}  // namespace

// Sends a GET for `path` through the proxy client and returns the status and body as they came; a
// non-200 status is no error here, the caller judges it. The connection is closed whether or not
// the forward succeeded.
base::Result<ForwardAnswer> ForwardViaEngine(const base::Context& ctx, std::string_view path) {
  auto client = util::grpc::client::NewQvdProxyClient();
  if (!client)
    return base::Fail(base::Errorf("failed to create QVD proxy client: %w", client.error()));
  cienginepb::ForwardRequest request;
  request.set_method("GET");
  request.set_path(std::string(path));
  auto answer = (*client)->Client().Forward(ctx, request);
  static_cast<void>((*client)->CloseConn());  // closing a gRPC channel cannot fail
  if (!answer) {
    return base::Fail(
        base::Errorf("failed to forward GetQuarantinedTests via engine: %w", answer.error()));
  }
  return ForwardAnswer{static_cast<int>(answer->status_code()), answer->body()};
}

// Fails on a failed forward, any status other than 200, a body that is not JSON, or JSON of
// another shape; each failure makes the caller keep the command's own status.
base::Result<std::vector<MarkedTest>> getQuarantinedTestsViaEngine(const base::Context& ctx,
                                                                   const QuarantineRoads& roads) {
  auto answer = roads.forward(ctx, QuarantinedPath());
  if (!answer) return base::Fail(answer.error());
  if (answer->status_code != 200) {
    return base::Fail(base::Errorf("GetQuarantinedTests returned status %d: %s",
                                   answer->status_code, answer->body));
  }
  auto parsed = base::json::Parse(answer->body);
  qvd_client::types::MarkedTestsResponse response;
  if (parsed) {
    // A shape error is folded into `parsed`, so one branch below reports parse and read failures
    // with the same message.
    if (auto read = response.ReadJSON(*parsed); !read) parsed = base::Fail(read.error());
  }
  if (!parsed) {
    return base::Fail(
        base::Errorf("failed to parse GetQuarantinedTests response: %w", parsed.error()));
  }
  // A response without a Tests list gives an empty vector, which shouldOverrideExitCode treats as
  // nothing quarantined.
  return std::move(response.Tests).value_or(std::vector<MarkedTest>{});
}

bool areAllFailedTestsQuarantined(const std::vector<TestCase>& failed,
                                  const std::vector<MarkedTest>& quarantined) {
  log::Debugf("Quarantined tests from QVD service (%d):", quarantined.size());
  for (const auto& q : quarantined) log::Debugf("  - %s::%s", q.ClassName, q.TestName);
  log::Debugf("Failed tests from report (%d):", failed.size());
  for (const auto& f : failed) log::Debugf("  - %s::%s", f.ClassName, f.Name);

  std::set<std::string, std::less<>> keys;
  for (const auto& q : quarantined) keys.insert(Key(q.ClassName, q.TestName));
  // Counts failed entries, not distinct tests: two failures of the same quarantined test count
  // twice, and each still matches its own entry in `failed`.
  size_t counted = 0;
  for (const auto& f : failed) {
    if (keys.contains(Key(f.ClassName, f.Name))) {
      log::Debugf("Quarantined test failed: %s::%s", f.ClassName, f.Name);
      ++counted;
    } else {
      log::Debugf("Non-quarantined test failed: %s::%s", f.ClassName, f.Name);
    }
  }
  // True only when every failure's key is in the set; failed {A::x, A::y} against quarantined
  // {A::x} gives 1 of 2, so false.
  if (counted == failed.size()) {
    log::Infof("All %d failed test(s) are quarantined", failed.size());
    return true;
  }
  log::Infof("%d of %d failed test(s) are quarantined", counted, failed.size());
  return false;
}

bool shouldOverrideExitCode(const base::Context& ctx, const std::vector<std::string>& globs,
                            std::chrono::system_clock::time_point command_start,
                            const QuarantineRoads& roads) {
  // The working directory is the base that ParseTestCasesWhole takes along with the globs.
  auto wd = base::fs::Getwd();
  if (!wd) {
    log::Warnf("Failed to get current working directory for quarantine check: %v", wd.error());
    return false;
  }
  std::vector<std::string> paths = globs;
  // A report cut short, or one left by an earlier run, tells nothing about this run's failures.
  auto tests = test_reports::ParseTestCasesWhole(*wd, paths, command_start);
  if (!tests) {
    log::Warnf("Failed to parse test reports for quarantine check: %v", tests.error());
    return false;
  }
  // With no test cases there is no evidence at all, so the command's status stands.
  if (tests->empty()) {
    log::Debugf("No test cases found in reports, skipping quarantine check");
    return false;
  }
  std::vector<TestCase> failed;
  for (auto& t : *tests) {
    // The tests are moved out because `tests` is not read again after this loop.
    if (IsFailure(t)) failed.push_back(std::move(t));
  }
  if (failed.empty()) {
    log::Debugf("No failed tests found in reports, skipping quarantine check");
    return false;
  }
  log::Infof("Found %d failed test(s), checking quarantine status...", failed.size());

  base::Result<std::vector<MarkedTest>> quarantined;
  // The direct road asks the service itself; any other road goes through the engine by way of
  // `roads.forward`.
  if (stepenv::ServiceRoad() == stepenv::Road::direct) {
    log::Infof("Fetching quarantined tests via QVD service");
    auto response = util::korvane::NewQvdClient().GetQuarantinedTests(ctx);
    if (response) {
      quarantined = std::move(response->Tests).value_or(std::vector<MarkedTest>{});
    } else {
      quarantined = base::Fail(response.error());
    }
  } else {
    log::Infof("Fetching quarantined tests via engine");
    quarantined = getQuarantinedTestsViaEngine(ctx, roads);
  }
  if (!quarantined) {
    log::Warnf("Failed to fetch quarantined tests from QVD service: %v", quarantined.error());
    return false;
  }
  // `failed` is not empty here, so an empty quarantine list can match none of its entries;
  // returning early gives the same false without the matching.
  if (quarantined->empty()) {
    log::Debugf("No quarantined tests found");
    return false;
  }
  log::Infof("Fetched %d quarantined test(s) from QVD service", quarantined->size());
  // Only this call can return true, and only after every earlier step has succeeded.
  return areAllFailedTestsQuarantined(failed, *quarantined);
}

}  // namespace zorv::ymr::cmd::internal
