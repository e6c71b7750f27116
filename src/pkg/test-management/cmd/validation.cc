// Where the commands' settings come from (flags, then the environment) and the checks they pass
// before any request.
#include <cctype>

#include "base/fmt.h"
#include "base/url.h"
#include "pkg/test-management/cmd/cmd_internal.h"
#include "pkg/util/korvane/korvane.h"
#include "pkg/util/stepenv/stepenv.h"

namespace zorv::test_management::cmd {
namespace {

namespace cli = base::cli;
using base::Errorf;
using base::Fail;
using base::Result;

// The nearest non-empty persistent flag `name` from `cmd` up, or "".
std::string NearestPersistent(const cli::Command& cmd, std::string_view name) {
  // Walks from `cmd` up through its parents, and the nearest non-empty value wins, so an empty
  // flag on a subcommand does not hide a parent's value. The const_cast is there because
  // PersistentFlags is called through a non-const command.
  for (const cli::Command* c = &cmd; c; c = c->Parent()) {
    const cli::Flag* f = const_cast<cli::Command*>(c)->PersistentFlags().Lookup(name);
    if (f && !f->ValueText().empty()) return f->ValueText();
  }
  return "";
}

// Only the direct road needs an endpoint; the engine road forwards without one.
Result<void> ValidateEndpoint(const cli::Command& cmd) {
  if (DirectRoad() && GetEndpoint(cmd).empty()) {
    return Fail("--endpoint is required (or set KORVANE_QVD_SERVICE_ENDPOINT env var)");
  }
  return {};
}

}  // namespace

// Only empty flags of this command are filled, so a value given on the command line wins. The
// token is stored already decoded from base64. Set failures are ignored and the arguments are not
// looked at.
Result<void> FillFromEnvironment(cli::Command& cmd, const cli::Args&) {
  if (cli::Flag* f = cmd.LookupFlag("endpoint"); f && f->ValueText().empty()) {
    static_cast<void>(f->Set(util::stepenv::QvdServiceEndpoint()));
  }
  if (cli::Flag* f = cmd.LookupFlag("api-key"); f && f->ValueText().empty()) {
    const std::string token = util::stepenv::QvdServiceToken();
    if (!token.empty()) static_cast<void>(f->Set(util::korvane::DecodeFromBase64(token)));
  }
  return {};
}

// Marking needs only the account and repo; org and project are optional because MarkingQuery adds
// them only when set.
Result<void> ValidateMarking(const cli::Command& cmd, const Ids& ids) {
  if (ids.account.empty())
    return Fail("--account-id is required (or set KORVANE_ACCOUNT_ID env var)");
  if (ids.repo.empty()) return Fail("--repo is required (or set CI_REPO_LINK env var)");
  return ValidateEndpoint(cmd);
}

// Every id is required here because PolicyPath puts all four into the query. The first missing one
// in this order is the one reported.
Result<void> ValidatePolicy(const cli::Command& cmd, const Ids& ids) {
  if (ids.account.empty())
    return Fail("--account-id is required (or set KORVANE_ACCOUNT_ID env var)");
  if (ids.org.empty()) return Fail("--org-id is required (or set KORVANE_ORG_ID env var)");
  if (ids.project.empty())
    return Fail("--project-id is required (or set KORVANE_PROJECT_ID env var)");
  if (ids.repo.empty()) return Fail("--repo is required (or set CI_REPO_LINK env var)");
  return ValidateEndpoint(cmd);
}

// For account "acc", repo "r.git" and org "o" with no project, this gives
// "accountId=acc&repo=r.git&orgId=o".
std::string MarkingQuery(const Ids& ids) {
  std::string q = "accountId=" + base::url::QueryEscape(ids.account) +
                  "&repo=" + base::url::QueryEscape(ids.repo);
  if (!ids.org.empty()) q += "&orgId=" + base::url::QueryEscape(ids.org);
  if (!ids.project.empty()) q += "&projectId=" + base::url::QueryEscape(ids.project);
  return q;
}

// The repo link comes first, then the remote URL. ".git" is added once, e.g. "repo" becomes
// "repo.git", and an empty result stays empty.
std::string GetRepoFromEnv() {
  std::string repo = util::stepenv::RepoLink();
  if (repo.empty()) repo = util::stepenv::QuazoRemoteURL();
  if (!repo.empty() && !repo.ends_with(".git")) repo += ".git";
  return repo;
}

// The persistent flags from this command up come first, then the endpoint from the environment.
std::string GetEndpoint(const cli::Command& cmd) {
  std::string endpoint = NearestPersistent(cmd, "endpoint");
  if (!endpoint.empty()) return endpoint;
  return util::stepenv::QvdServiceEndpoint();
}

// A key from the flags is used as given, but the environment's token is base64-decoded first, as
// FillFromEnvironment does.
std::string GetAPIKey(const cli::Command& cmd) {
  std::string key = NearestPersistent(cmd, "api-key");
  if (!key.empty()) return key;
  return util::korvane::DecodeFromBase64(util::stepenv::QvdServiceToken());
}

// An empty value means the flag was not given and passes.
Result<void> ValidateStatus(std::string_view value, std::string_view flag) {
  if (value.empty() || value == "true" || value == "false" || value == "unmark") return {};
  return Fail(Errorf("--%s must be 'true', 'false', or 'unmark'", flag));
}

// Only the key's characters are lowercased, so this matches when the prefix constant is lowercase.
// A key shorter than the prefix is never a PAT.
bool IsPAT(std::string_view key) {
  const std::string_view prefix = qvd_client::client::kPATPrefix;
  if (key.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(key[i])) != prefix[i]) return false;
  }
  return true;
}

// Each id is query-escaped, and the path starts with "/" so that SendPolicy can append it straight
// to the endpoint.
std::string PolicyPath(std::string_view account, std::string_view org, std::string_view project,
                       std::string_view repo) {
  return "/test-management/policies?accountId=" + base::url::QueryEscape(account) +
         "&orgId=" + base::url::QueryEscape(org) + "&projectId=" + base::url::QueryEscape(project) +
         "&repo=" + base::url::QueryEscape(repo);
}

}  // namespace zorv::test_management::cmd
