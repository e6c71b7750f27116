// The command tree of `test-management` and the run functions of its commands.
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/out.h"
#include "base/url.h"
#include "pkg/log/log.h"
#include "pkg/test-management/cmd/cmd_internal.h"
#include "pkg/util/stepenv/stepenv.h"

namespace zorv::test_management::cmd {
namespace {

namespace cli = base::cli;
namespace http = base::http;
namespace json = base::json;
using base::Errorf;
using base::Fail;
using base::Result;
using base::Sprintf;

// Decodes a whole answer body into `out`.
template <class T>
Result<void> Decode(std::string_view body, T& out) {
  // A parse failure returns early through ZORV_TRY, so Read only ever sees a syntactically valid
  // document; each caller wraps either error in its own "failed to parse" text.
  nlohmann::json parsed = ZORV_TRY(json::Parse(body));
  return json::Read(parsed, out);
}

// --- flags -----------------------------------------------------------------------------------

// The persistent flags of the group.
struct GroupValues {
  // Bound to the group's persistent --endpoint flag; its default is empty, and FillFromEnvironment
  // fills it from KORVANE_QVD_SERVICE_ENDPOINT when the group runs.
  std::string endpoint;
  // Holds the key as given, or the decoded KORVANE_QVD_SERVICE_TOKEN that the pre-run hook sets as
  // the flag's value. It is never the flag's default, so help does not print it.
  std::string api_key;
};

// The environment defaults are read when this runs, which is when the group is built. Help
// therefore shows the current values, and a flag given on the command line overrides them.
void AddIdFlags(cli::Command& c, Ids* ids) {
  c.Flags().String(&ids->account, "account-id", "", util::stepenv::AccountID(),
                   "Korvane Account ID (env: KORVANE_ACCOUNT_ID)");
  c.Flags().String(&ids->org, "org-id", "", util::stepenv::OrgID(),
                   "Korvane Org ID (env: KORVANE_ORG_ID)");
  c.Flags().String(&ids->project, "project-id", "", util::stepenv::ProjectID(),
                   "Korvane Project ID (env: KORVANE_PROJECT_ID)");
  c.Flags().String(&ids->repo, "repo", "", GetRepoFromEnv(), "Repository URL (env: CI_REPO_LINK)");
}

// --- set -------------------------------------------------------------------------------------

struct SetValues {
  // These ids belong to the set command alone; the listing commands and the policy commands each
  // hold their own.
  Ids ids;
  std::string class_name;
  std::string test_name;
  std::string suite_name;
  // Empty means the mark was not given. Otherwise ValidateStatus accepts only "true", "false" or
  // "unmark" before any request goes out.
  std::string flaky;
  std::string quarantine;
};

// The texts of one of the two marks.
struct Mark {
  // Ends in "?" so that MarkingQuery's text can be appended directly.
  std::string_view path;
  std::string_view setting;  // "Setting %s status for %s::%s to %s"
  std::string_view make_failed;
  std::string_view status_failed;
  std::string_view parse_failed;
  std::string_view done;
};

// Each text is a format for log::Infof or Errorf. The %w slots take the underlying error, and the
// status text takes the HTTP status (%d) and the answer body (%s).
constexpr Mark kFlakyMark{"/test-management/flaky?",
                          "Setting flaky status for %s::%s to %s",
                          "failed to make flaky request: %w",
                          "flaky request failed with status %d: %s",
                          "failed to parse flaky response: %w",
                          "Flaky: %s"};
// The marking path ends in "quarantine?", while RunQuarantineGet lists from "quarantined?".
constexpr Mark kQuarantineMark{"/test-management/quarantine?",
                               "Setting quarantine status for %s::%s to %s",
                               "failed to make quarantine request: %w",
                               "quarantine request failed with status %d: %s",
                               "failed to parse quarantine response: %w",
                               "Quarantine: %s"};

Result<void> SendMark(const cli::Command& cmd, const SetValues& v, const Mark& mark,
                      const std::string& value, const std::string& query) {
  // The value "unmark" is sent as "unset", and other values pass through unchanged. For
  // --flaky=unmark the Marking field becomes "unset", while the log line below still reads "to
  // unmark".
  TestMarkingRequest entry{v.class_name, v.test_name, v.suite_name,
                           value == "unmark" ? std::string("unset") : value};
  // The body is a JSON array of exactly one entry. A marshal failure ends this mark before
  // anything is logged or sent.
  auto body = json::TryMarshal(std::vector<TestMarkingRequest>{std::move(entry)});
  if (!body) return Fail(Errorf("failed to marshal request body: %w", body.error()));
  // Logged before the request, so the line appears even when the request then fails.
  log::Infof(mark.setting, v.class_name, v.test_name, value);
  // Send takes the direct HTTP road or the step runner's proxy, as KORVANE_INFRA chooses. The
  // query is built once by RunSet and shared by both marks.
  auto res = Send(cmd, v.ids, "POST", std::string(mark.path) + query, *body);
  if (!res) return Fail(Errorf(mark.make_failed, res.error()));
  // Only 200 counts as success; any other status, 204 included, fails with the answer body in the
  // message.
  if (res->status_code != 200) {
    return Fail(Errorf(mark.status_failed, res->status_code, res->body));
  }
  TestMarkingResponse answer;
  // The answer must decode even on a 200, so a non-JSON body fails the mark.
  if (auto d = Decode(res->body, answer); !d) return Fail(Errorf(mark.parse_failed, d.error()));
  // Only the service's Message is shown; the Updated count is decoded but not printed.
  log::Infof(mark.done, answer.Message);
  return {};
}

// The checks run in this order. A missing account or repository is reported before a missing mark,
// and both statuses are checked before either request goes out.
Result<void> RunSet(cli::Command& cmd, const SetValues& v) {
  ZORV_CHECK(ValidateMarking(cmd, v.ids));
  // A flag given as --flaky= holds an empty string and counts as not given.
  if (v.flaky.empty() && v.quarantine.empty()) {
    return Fail("at least one of --flaky or --quarantine must be specified");
  }
  // An empty value passes ValidateStatus, so in effect only the given marks are checked.
  ZORV_CHECK(ValidateStatus(v.flaky, "flaky"));
  ZORV_CHECK(ValidateStatus(v.quarantine, "quarantine"));
  // Org and project enter the query only when non-empty; account and repo are always present.
  const std::string query = MarkingQuery(v.ids);
  // The flaky mark goes first; a failed quarantine request leaves it in place.
  if (!v.flaky.empty()) ZORV_CHECK(SendMark(cmd, v, kFlakyMark, v.flaky, query));
  // Reached only if the flaky mark, when given, succeeded. An error from either mark ends the run
  // with that mark's error text.
  if (!v.quarantine.empty()) ZORV_CHECK(SendMark(cmd, v, kQuarantineMark, v.quarantine, query));
  return {};
}

// --- flaky get, quarantine get ---------------------------------------------------------------

template <class Response>
Result<void> RunList(cli::Command& cmd, const Ids& ids, std::string_view path,
                     std::string_view fetching, std::string_view found, std::string_view none) {
  // Listing needs the account, the repository and, on the direct road, the endpoint, exactly as
  // the set command does.
  ZORV_CHECK(ValidateMarking(cmd, ids));
  // The repository passes through base::url::Redact only for this log line; the query below
  // carries ids.repo as given.
  log::Infof(fetching, ids.account, base::url::Redact(ids.repo));
  // A GET with an empty body; the ids travel only in the query.
  auto res = Send(cmd, ids, "GET", std::string(path) + MarkingQuery(ids), "");
  if (!res) return Fail(Errorf("failed to make request: %w", res.error()));
  if (res->status_code != 200) {
    return Fail(Errorf("request failed with status %d: %s", res->status_code, res->body));
  }
  Response answer;
  if (auto d = Decode(res->body, answer); !d) {
    return Fail(Errorf("failed to parse response: %w", d.error()));
  }
  // An empty list is a success that prints only the "none" message.
  if (answer.Tests.empty()) {
    log::Infof(none);
    return {};
  }
  // The count goes through the logger, but the entries are written straight to standard output.
  // Verbose mode therefore does not turn them into structured records.
  log::Infof(found, answer.Tests.size());
  for (const auto& t : answer.Tests) {
    // With suite "S", class "C" and test "t" the line reads "  - S::C::t"; with no suite it reads
    // "  - C::t".
    if (!t.SuiteName.empty()) {
      base::out::Write(base::out::Stream::out,
                       Sprintf("  - %s::%s::%s\n", t.SuiteName, t.ClassName, t.TestName));
    } else {
      base::out::Write(base::out::Stream::out, Sprintf("  - %s::%s\n", t.ClassName, t.TestName));
    }
  }
  return {};
}

// The fetching, found and none texts are formats taking two, one and zero arguments, matching the
// calls in RunList.
Result<void> RunFlakyGet(cli::Command& cmd, const Ids& ids) {
  return RunList<FlakyTestsResponse>(cmd, ids, "/test-management/flaky?",
                                     "Fetching flaky tests for account=%s, repo=%s",
                                     "Found %d flaky test(s):", "No flaky tests found");
}

// The listing reads "quarantined?", not the marking path of kQuarantineMark.
Result<void> RunQuarantineGet(cli::Command& cmd, const Ids& ids) {
  return RunList<QuarantinedTestsResponse>(
      cmd, ids, "/test-management/quarantined?",
      "Fetching quarantined tests for account=%s, repo=%s",
      "Found %d quarantined test(s):", "No quarantined tests found");
}

// --- policy set, policy get ------------------------------------------------------------------

Result<std::string> ReadPolicyFile(const std::string& file) {
  // Any name other than "-" is read as a file path.
  if (file != "-") return base::fs::ReadFile(file);
  std::string data;
  // Standard input is read in 64 KiB chunks, each appended, until read returns 0.
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    // End of input returns whatever was gathered, possibly nothing; whether that is acceptable is
    // left to the JSON decode in RunPolicySet.
    if (n == 0) return data;
    if (n < 0) {
      // A read interrupted by a signal is retried instead of failing the command.
      if (errno == EINTR) continue;
      return Fail(base::SysError("read", "/dev/stdin", errno));
    }
    data.append(buf, static_cast<size_t>(n));
  }
}

Result<void> RunPolicySet(cli::Command& cmd, const Ids& ids, const std::string& file) {
  // Validation comes before the file is read, so a missing id fails without consuming a piped
  // standard input.
  ZORV_CHECK(ValidatePolicy(cmd, ids));
  auto data = ReadPolicyFile(file);
  if (!data) return Fail(Errorf("failed to read policy file: %w", data.error()));
  std::vector<Policy> policies;
  // The policies are decoded only to check that the input is JSON of the right shape and to count
  // them. The text sent is the original data.
  if (auto d = Decode(*data, policies); !d) {
    return Fail(Errorf("invalid JSON in policy file: %w", d.error()));
  }
  // A file of eleven policies fails with "maximum 10 policies allowed, got 11"; an empty array
  // passes this check.
  if (policies.size() > 10) {
    return Fail(Errorf("maximum 10 policies allowed, got %d", policies.size()));
  }
  log::Infof("Setting %d policy(ies) for account=%s, org=%s, project=%s, repo=%s", policies.size(),
             ids.account, ids.org, ids.project, base::url::Redact(ids.repo));
  // The file goes out unchanged: the service, not this program, owns the policy format.
  auto res = SendPolicy(cmd, "PUT", PolicyPath(ids.account, ids.org, ids.project, ids.repo), *data);
  // SendPolicy's error already reads "failed to make request: ...", so it is passed on without
  // another wrapper.
  if (!res) return Fail(std::move(res).error());
  if (res->status_code != 200) {
    return Fail(Errorf("request failed with status %d: %s", res->status_code, res->body));
  }
  PolicyOperationResponse answer;
  if (auto d = Decode(res->body, answer); !d) {
    return Fail(Errorf("failed to parse response: %w", d.error()));
  }
  // Only Message is shown; the Count in the answer is not printed.
  log::Infof("Success: %s", answer.Message);
  return {};
}

Result<void> RunPolicyGet(cli::Command& cmd, const Ids& ids) {
  // Listing requires all four ids and the endpoint, the same as setting.
  ZORV_CHECK(ValidatePolicy(cmd, ids));
  log::Infof("Fetching policies for account=%s, org=%s, project=%s, repo=%s", ids.account, ids.org,
             ids.project, base::url::Redact(ids.repo));
  auto res = SendPolicy(cmd, "GET", PolicyPath(ids.account, ids.org, ids.project, ids.repo), "");
  if (!res) return Fail(std::move(res).error());
  if (res->status_code != 200) {
    return Fail(Errorf("request failed with status %d: %s", res->status_code, res->body));
  }
  PoliciesResponse answer;
  if (auto d = Decode(res->body, answer); !d) {
    return Fail(Errorf("failed to parse response: %w", d.error()));
  }
  // Finding no policies is a success that prints only this message.
  if (answer.Policies.empty()) {
    log::Infof("No policies found");
    return {};
  }
  log::Infof("Found %d policy(ies):", answer.Policies.size());
  // FormatPolicies indents by two blanks and ends without a line break, hence the "\n" added on
  // the write below.
  auto text = FormatPolicies(answer.Policies);
  if (!text) return Fail(Errorf("failed to format policies: %w", text.error()));
  base::out::Write(base::out::Stream::out, *text + "\n");
  return {};
}

// The rest of the record, built when a run or help reaches the command.
void BuildTestManagementCommand(cli::Command& group) {
  // Shared with the pre-run hook's lambda, so the flag pointers into it stay valid after this
  // function returns.
  auto group_values = std::make_shared<GroupValues>();
  group.SetLong(
      "Manage test quarantine, flaky status and test management policies on the Korvane test\n"
      "intelligence service.\n"
      "\n"
      "Every flag falls back to an environment variable:\n"
      "  --endpoint     KORVANE_QVD_SERVICE_ENDPOINT\n"
      "  --api-key      KORVANE_QVD_SERVICE_TOKEN (base64 encoded)\n"
      "  --account-id   KORVANE_ACCOUNT_ID\n"
      "  --org-id       KORVANE_ORG_ID\n"
      "  --project-id   KORVANE_PROJECT_ID\n"
      "  --repo         CI_REPO_LINK\n"
      "\n"
      "Examples:\n"
      "  # Configure through the environment\n"
      "  export KORVANE_QVD_SERVICE_ENDPOINT=https://app.korvane.io/qvd\n"
      "  export KORVANE_QVD_SERVICE_TOKEN=<base64 encoded token>\n"
      "  export KORVANE_ACCOUNT_ID=<account id>\n"
      "  export KORVANE_ORG_ID=<org id>\n"
      "  export KORVANE_PROJECT_ID=<project id>\n"
      "  export CI_REPO_LINK=https://github.com/org/repo.git\n"
      "\n"
      "  # Mark a test as flaky\n"
      "  zorv test-management set --class-name com.example.MyTest --test-name testMethod "
      "--flaky=true\n"
      "\n"
      "  # Quarantine a test\n"
      "  zorv test-management set --class-name com.example.MyTest --test-name testMethod "
      "--quarantine=true\n"
      "\n"
      "  # Set both marks at once\n"
      "  zorv test-management set --class-name com.example.MyTest --test-name testMethod "
      "--flaky=true --quarantine=true\n"
      "\n"
      "  # List flaky tests\n"
      "  zorv test-management flaky get\n"
      "\n"
      "  # List quarantined tests\n"
      "  zorv test-management quarantine get");
  // The hook holds the group's flag values, so they live as long as the group.
  group.SetPersistentPreRun(
      [group_values](const base::Context&, cli::Command& cmd, const cli::Args& args) {
        // Fills the flags from the environment before any subcommand runs; per its declaration
        // this hook never fails.
        return FillFromEnvironment(cmd, args);
      });
  // The default is empty rather than the environment value, so the environment value does not show
  // as a default in help.
  group.PersistentFlags().String(&group_values->endpoint, "endpoint", "", "",
                                 "QVD Service endpoint URL (env: KORVANE_QVD_SERVICE_ENDPOINT)");
  group.PersistentFlags().String(
      &group_values->api_key, "api-key", "", "",
      "Korvane API key for authentication (env: KORVANE_QVD_SERVICE_TOKEN, base64 encoded); "
      "prefer the environment variable");

  // set
  auto set_values = std::make_shared<SetValues>();
  // The set command's state lives in set_values, which the run lambda below captures.
  auto set = std::make_unique<cli::Command>("set");
  set->SetShort("Set quarantine or flaky status on a test");
  set->SetLong(
      "Set quarantine or flaky status on a test.\n"
      "\n"
      "Each of --flaky and --quarantine takes one of:\n"
      "  true     mark the test\n"
      "  false    clear the mark\n"
      "  unmark   remove the marking altogether\n"
      "\n"
      "Either mark, or both, can be given in one call.\n"
      "\n"
      "Examples:\n"
      "  # Mark a test as flaky\n"
      "  zorv test-management set --class-name com.example.MyTest --test-name testMethod "
      "--flaky=true\n"
      "\n"
      "  # Quarantine a test of a suite\n"
      "  zorv test-management set --class-name com.example.MyTest --test-name testMethod "
      "--suite-name MySuite --quarantine=true\n"
      "\n"
      "  # Set both marks\n"
      "  zorv test-management set --class-name com.example.MyTest --test-name testMethod "
      "--flaky=false --quarantine=true\n"
      "\n"
      "  # Remove the flaky marking\n"
      "  zorv test-management set --class-name com.example.MyTest --test-name testMethod "
      "--flaky=unmark");
  // These are the set command's own Ids, separate from those of the listings and the policy
  // commands.
  AddIdFlags(*set, &set_values->ids);
  // Class and test name are marked required; suite and the two marks are not.
  set->Flags()
      .String(&set_values->class_name, "class-name", "", "", "Test class name (required)")
      .MarkRequired();
  set->Flags()
      .String(&set_values->test_name, "test-name", "", "", "Test method name (required)")
      .MarkRequired();
  // When empty, the suite is left out of the request body, as TestMarkingRequest writes it.
  set->Flags().String(&set_values->suite_name, "suite-name", "", "", "Test suite name (optional)");
  set->Flags().String(&set_values->flaky, "flaky", "", "",
                      "Flaky status: 'true', 'false', or 'unmark'");
  set->Flags().String(&set_values->quarantine, "quarantine", "", "",
                      "Quarantine status: 'true', 'false', or 'unmark'");
  // The lambda holds set_values, keeping the flag targets alive for as long as the command exists.
  set->SetRun([set_values](const base::Context&, cli::Command& cmd,
                           const cli::Args&) -> Result<void> { return RunSet(cmd, *set_values); });

  // quarantine get
  auto quarantine_ids = std::make_shared<Ids>();
  // This group has no run function of its own; only its get subcommand does anything.
  auto quarantine = std::make_unique<cli::Command>("quarantine [command]");
  quarantine->SetShort("Get quarantined tests");
  quarantine->SetLong(
      "Get quarantine status on tests. To set quarantine status, use 'zorv test-management set "
      "--quarantine=true/false'.");
  auto quarantine_get = std::make_unique<cli::Command>("get");
  quarantine_get->SetShort("Get all quarantined tests");
  quarantine_get->SetLong(
      "List all quarantined tests for a given account and repository.\n"
      "\n"
      "Example:\n"
      "  zorv test-management quarantine get --account-id <account id> --repo "
      "https://github.com/org/repo.git");
  // The quarantine listing binds its id flags to its own quarantine_ids.
  AddIdFlags(*quarantine_get, quarantine_ids.get());
  quarantine_get->SetRun(
      [quarantine_ids](const base::Context&, cli::Command& cmd, const cli::Args&) -> Result<void> {
        return RunQuarantineGet(cmd, *quarantine_ids);
      });
  quarantine->AddCommand(std::move(quarantine_get));

  // flaky get
  auto flaky_ids = std::make_shared<Ids>();
  auto flaky = std::make_unique<cli::Command>("flaky [command]");
  flaky->SetShort("Get flaky tests");
  flaky->SetLong(
      "Get flaky status on tests. To set flaky status, use 'zorv test-management set "
      "--flaky=true/false'.");
  auto flaky_get = std::make_unique<cli::Command>("get");
  flaky_get->SetShort("Get all flaky tests");
  flaky_get->SetLong(
      "List all flaky tests for a given account and repository.\n"
      "\n"
      "Example:\n"
      "  zorv test-management flaky get --account-id <account id> --repo "
      "https://github.com/org/repo.git");
  // The flaky listing has its own ids, independent of the quarantine listing's.
  AddIdFlags(*flaky_get, flaky_ids.get());
  flaky_get->SetRun(
      [flaky_ids](const base::Context&, cli::Command& cmd, const cli::Args&) -> Result<void> {
        return RunFlakyGet(cmd, *flaky_ids);
      });
  flaky->AddCommand(std::move(flaky_get));

  // policy set, policy get: one set of ids for both
  auto policy_ids = std::make_shared<Ids>();
  // Holds the --file value: a path, or "-" for standard input.
  auto policy_file = std::make_shared<std::string>();
  auto policy = std::make_unique<cli::Command>("policy [command]");
  policy->SetShort("Manage test quillance policies");
  policy->SetLong(
      "Set or get test quillance policies for a repository. Policies define automated rules for "
      "test management.");
  auto policy_set = std::make_unique<cli::Command>("set");
  policy_set->SetShort("Set policies for a repository");
  policy_set->SetLong(
      "Set or update the test management policies of a repository. The policies given replace\n"
      "all existing ones.\n"
      "\n"
      "Policies are a JSON array of objects, each with:\n"
      "  \"rule\"     array of conditions that trigger the policy\n"
      "  \"action\"   array of actions to execute when the conditions are met\n"
      "  \"values\"   optional array of value arrays that fill the \"?\" placeholders in rule\n"
      "             conditions\n"
      "\n"
      "At most 10 policies are allowed per repository.\n"
      "\n"
      "Examples:\n"
      "  # From a file\n"
      "  zorv test-management policy set --file policies.json\n"
      "\n"
      "  # From standard input\n"
      "  cat policies.json | zorv test-management policy set --file=-");
  // The policy set and policy get commands bind their id flags to the same policy_ids. Only one
  // command runs per invocation, so the shared struct never holds two commands' values at once.
  AddIdFlags(*policy_set, policy_ids.get());
  policy_set->Flags()
      .String(policy_file.get(), "file", "", "",
              "JSON file containing policies (use '-' for stdin)")
      .MarkRequired();
  // Captures both the shared ids and the file name, so the pointers given to the flags stay valid.
  policy_set->SetRun([policy_ids, policy_file](const base::Context&, cli::Command& cmd,
                                               const cli::Args&) -> Result<void> {
    return RunPolicySet(cmd, *policy_ids, *policy_file);
  });
  auto policy_get = std::make_unique<cli::Command>("get");
  policy_get->SetShort("Get policies for a repository");
  policy_get->SetLong(
      "List all test management policies for a given account, org, project and repository.\n"
      "\n"
      "Example:\n"
      "  zorv test-management policy get --account-id <account id> --org-id <org id> "
      "--project-id <project id> --repo https://github.com/org/repo.git");
  // The same target as policy set, as the comment above the policy block describes.
  AddIdFlags(*policy_get, policy_ids.get());
  policy_get->SetRun(
      [policy_ids](const base::Context&, cli::Command& cmd, const cli::Args&) -> Result<void> {
        return RunPolicyGet(cmd, *policy_ids);
      });
  policy->AddCommand(std::move(policy_set));
  policy->AddCommand(std::move(policy_get));

  // The subcommands are registered in this order: set, quarantine, flaky, policy.
  group.AddCommand(std::move(set));
  group.AddCommand(std::move(quarantine));
  group.AddCommand(std::move(flaky));
  group.AddCommand(std::move(policy));
}

}  // namespace

// The builder function is passed to NewDeferredCommand rather than called here; as its comment
// says, it runs when a run or help reaches the group, and the environment reads in AddIdFlags
// happen then.
std::unique_ptr<cli::Command> NewTestManagementCommand() {
  return cli::NewDeferredCommand(
      "test-management [command]",
      "Korvane Test Management - Manage test quarantine and flaky status",
      BuildTestManagementCommand);
}

}  // namespace zorv::test_management::cmd
