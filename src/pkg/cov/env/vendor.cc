/*
 * Detects which CI service the process runs under by testing the rows of a fixed vendor table
 * against environment variables. It then answers repository questions such as commit, branches,
 * owner and SCM from the matched row's variables, or from git and the origin remote when those are
 * unset. Info walks Vendors() in table order and returns a copy of the first row whose Env rule
 * matches, else falls back to a short list of generic CI variables. AskingRemoteOnce and
 * AskingGitAhead return copies that share a RemoteAnswer or a GitAhead, so each copy's remote
 * lookup and each git question run once, possibly on threads started before the accessors ask.
 */
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/env.h"
#include "base/fmt.h"
#include "base/parse.h"
#include "base/strings.h"
#include "base/sync.h"
#include "pkg/cov/env/env.h"
#include "pkg/cov/env/git.h"
#include "pkg/cov/env/git_internal.h"

namespace zorv::cov::env {
namespace {

using Kind = Rule::Kind;

// Matches when the one named variable is non-empty.
Rule Name(std::string name) { return Rule{Kind::name, {std::move(name)}, {}, {}}; }
// Match treats a list like any: the first non-empty name in order matches, not all of them
// together.
Rule List(std::vector<std::string> names) { return Rule{Kind::list, std::move(names), {}, {}}; }
Rule Any(std::vector<std::string> names) { return Rule{Kind::any, std::move(names), {}, {}}; }
// Matches only when the variable is set and its value is exactly `value`.
Rule Equals(std::string name, std::string value) {
  return Rule{Kind::equals, {}, {{std::move(name), std::move(value)}}, {}};
}
// Match never matches this kind; only IsPRBuild reads it, as "set, non-empty and not equal to
// `ne`".
Rule EnvNe(std::string name, std::string ne) {
  return Rule{Kind::env, {std::move(name)}, {}, std::move(ne)};
}

// Vars stay empty and Val blank; leaving `pr` out gives a default-constructed Rule.
Vendor Row(std::string name, std::string constant, Rule env, Rule pr = {}) {
  return Vendor{std::move(name), std::move(constant), std::move(env), std::move(pr), "", {}};
}

// The table is program data rather than text decoded at start-up: it cannot fail to load and
// costs nothing until a coverage command asks for it.
std::vector<Vendor> BuildTable() {
  std::vector<Vendor> t;
  // Matches the 37 rows pushed below.
  t.reserve(37);
  // Order matters: Info returns the first row whose Env matches, so an earlier row wins when
  // several services' variables are set at once.
  t.push_back(Row("AppVeyor", "APPVEYOR", Name("APPVEYOR"), Name("APPVEYOR_PULL_REQUEST_NUMBER")));
  t.push_back(Row("Azure Pipelines", "AZURE_PIPELINES", Name("SYSTEM_TEAMFOUNDATIONCOLLECTIONURI"),
                  Name("SYSTEM_PULLREQUEST_PULLREQUESTID")));
  t.push_back(Row("Appcircle", "APPCIRCLE", Name("AC_APPCIRCLE")));
  t.push_back(Row("Bamboo", "BAMBOO", Name("bamboo_planKey")));
  t.push_back(
      Row("Bitbucket Pipelines", "BITBUCKET", Name("BITBUCKET_COMMIT"), Name("BITBUCKET_PR_ID")));
  t.push_back(Row("Bitrise", "BITRISE", Name("BITRISE_IO"), Name("BITRISE_PULL_REQUEST")));
  t.push_back(
      Row("Buddy", "BUDDY", Name("BUDDY_WORKSPACE_ID"), Name("BUDDY_EXECUTION_PULL_REQUEST_ID")));
  t.push_back(
      Row("Buildkite", "BUILDKITE", Name("BUILDKITE"), EnvNe("BUILDKITE_PULL_REQUEST", "false")));
  t.push_back(Row("CircleCI", "CIRCLE", Name("CIRCLECI"), Name("CIRCLE_PULL_REQUEST")));
  t.push_back(Row("Cirrus CI", "CIRRUS", Name("CIRRUS_CI"), Name("CIRRUS_PR")));
  t.push_back(Row("AWS CodeBuild", "CODEBUILD", Name("CODEBUILD_BUILD_ARN")));
  t.push_back(Row("Codefresh", "CODEFRESH", Name("CF_BUILD_ID"),
                  Any({"CF_PULL_REQUEST_NUMBER", "CF_PULL_REQUEST_ID"})));
  t.push_back(Row("Codeship", "CODESHIP", Equals("CI_NAME", "codeship")));

  // The only row that fills vars; every other row's accessors fall through to git or the remote.
  // Its empty BaseURL sends RepoBaseURL to the remote every time.
  Vendor quazo = Row("Quazo", "QUAZO", Name("QUAZO"), Equals("QUAZO_BUILD_EVENT", "pull_request"));
  quazo.vars = Variables{
      .AccountID = "KORVANE_ACCOUNT_ID",
      .OrgID = "KORVANE_ORG_ID",
      .ProjectID = "KORVANE_PROJECT_ID",
      .SCM = "QUAZO_REPO_SCM",
      .BaseURL = "",
      .Owner = "QUAZO_REPO_OWNER",
      .Identifier = "QUAZO_REPO_NAME",
      .Commit = {"QUAZO_COMMIT", "QUAZO_COMMIT_SHA"},
      .DefaultBranch = {"QUAZO_REPO_BRANCH"},
      .Branch = {"QUAZO_SOURCE_BRANCH"},
      .Base = {"QUAZO_TARGET_BRANCH"},
      .CommitBefore = "QUAZO_COMMIT_BEFORE",
      .CommitAfter = "QUAZO_COMMIT_AFTER",
      .Build = "KORVANE_BUILD_ID",
      .Pipeline = "KORVANE_PIPELINE_ID",
      .Execution = "KORVANE_EXECUTION_ID",
  };
  t.push_back(std::move(quazo));

  t.push_back(Row("dsari", "DSARI", Name("DSARI")));
  t.push_back(Row("Expo Application Services", "EAS", Name("EAS_BUILD")));
  t.push_back(Row("GitHub Actions", "GITHUB_ACTIONS", Name("GITHUB_ACTIONS"),
                  Equals("GITHUB_EVENT_NAME", "pull_request")));
  t.push_back(Row("GitLab CI", "GITLAB", Name("GITLAB_CI"), Name("CI_MERGE_REQUEST_ID")));
  t.push_back(Row("GoCD", "GOCD", Name("GO_PIPELINE_LABEL")));
  t.push_back(Row("LayerCI", "LAYERCI", Name("LAYERCI"), Name("LAYERCI_PULL_REQUEST")));
  t.push_back(Row("Hudson", "HUDSON", Name("HUDSON_URL")));
  t.push_back(Row("Jenkins", "JENKINS", List({"JENKINS_URL", "BUILD_ID"}),
                  Any({"ghprbPullId", "CHANGE_ID"})));
  t.push_back(Row("Magnum CI", "MAGNUM", Name("MAGNUM")));
  t.push_back(Row("Netlify CI", "NETLIFY", Name("NETLIFY"), EnvNe("PULL_REQUEST", "false")));
  t.push_back(
      Row("Nevercode", "NEVERCODE", Name("NEVERCODE"), EnvNe("NEVERCODE_PULL_REQUEST", "false")));
  t.push_back(Row("Render", "RENDER", Name("RENDER"), Equals("IS_PULL_REQUEST", "true")));
  t.push_back(Row("Sail CI", "SAIL", Name("SAILCI"), Name("SAIL_PULL_REQUEST_NUMBER")));
  t.push_back(Row("Semaphore", "SEMAPHORE", Name("SEMAPHORE"), Name("PULL_REQUEST_NUMBER")));
  t.push_back(
      Row("Screwdriver", "SCREWDRIVER", Name("SCREWDRIVER"), EnvNe("SD_PULL_REQUEST", "false")));
  t.push_back(Row("Shippable", "SHIPPABLE", Name("SHIPPABLE"), Equals("IS_PULL_REQUEST", "true")));
  t.push_back(Row("Solano CI", "SOLANO", Name("TDDIUM"), Name("TDDIUM_PR_ID")));
  t.push_back(Row("Strider CD", "STRIDER", Name("STRIDER")));
  t.push_back(Row("TaskCluster", "TASKCLUSTER", List({"TASK_ID", "RUN_ID"})));
  t.push_back(Row("TeamCity", "TEAMCITY", Name("TEAMCITY_VERSION")));
  t.push_back(Row("Travis CI", "TRAVIS", Name("TRAVIS"), EnvNe("TRAVIS_PULL_REQUEST", "false")));
  t.push_back(Row("Vercel", "VERCEL", Name("NOW_BUILDER")));
  t.push_back(Row("Visual Studio App Center", "APPCENTER", Name("APPCENTER_BUILD_ID")));
  return t;
}

// Tried in this order, and only after no table row matched.
constexpr std::string_view kGenericVariables[] = {"CI", "CONTINUOUS_INTEGRATION", "BUILD_NUMBER",
                                                  "RUN_ID"};

// An empty name means the vendor has no variable for this field; the environment is not read at
// all.
std::string Value(const std::string& name) { return name.empty() ? "" : base::env::Get(name); }

// The first non-empty value in order. For Commit {"QUAZO_COMMIT", "QUAZO_COMMIT_SHA"}, an empty
// first variable lets the second answer.
std::string FirstSet(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (std::string v = base::env::Get(n); !v.empty()) return v;
  }
  return "";
}

// The variable that makes the rule match, with its value.
std::optional<std::pair<std::string, std::string>> Match(const Rule& rule) {
  switch (rule.kind) {
    case Kind::name:
    case Kind::list:
    case Kind::any:
      // Unset and empty are treated alike.
      for (const auto& n : rule.names) {
        if (std::string v = base::env::Get(n); !v.empty()) return std::pair{n, v};
      }
      return std::nullopt;
    case Kind::equals:
      for (const auto& [n, want] : rule.values) {
        // Lookup separates unset from set, and the comparison is exact and case-sensitive.
        if (auto v = base::env::Lookup(n); v && *v == want) return std::pair{n, *v};
      }
      return std::nullopt;
    // A row whose Env is of these kinds can never be picked by Info.
    case Kind::env:
    case Kind::absent:
      return std::nullopt;
  }
  return std::nullopt;
}

void AskRemote(RemoteAnswer& remote) {
  // An accessor and the cov-remote thread may call this together; the later caller blocks until
  // the first has stored url.
  std::call_once(remote.once, [&remote] { remote.url = internal::GetRemoteURL(); });
}

// The variable's value, else that part of the origin remote.
base::Result<std::string> ValueOrRemote(const std::string& name, RemoteAnswer* remote,
                                        std::string internal::RepoInfo::*part) {
  if (std::string v = Value(name); !v.empty()) return v;
  // Without a shared RemoteAnswer, as on a vendor straight from Info, every call reads the repo
  // info afresh.
  if (!remote) return ZORV_TRY(internal::GetRepoInfo()).*part;
  AskRemote(*remote);
  return ZORV_TRY(internal::RepoInfoOf(*remote->url)).*part;
}

// Runs git with the accessors' limit and trims its output.
base::Result<std::string> GitValue(std::vector<std::string> args) {
  // A git failure or the 3-second limit propagates through ZORV_TRY as the accessor's error.
  std::string out = ZORV_TRY(internal::RunGit(args, std::chrono::seconds(3)));
  // Drops the trailing newline git prints.
  return std::string(base::TrimSpace(out));
}

// One git question, asked by whoever comes first (the thread started ahead, or the accessor);
// a later caller waits for the same answer.
class GitAnswer {
 public:
  explicit GitAnswer(std::vector<std::string> args) : args_(std::move(args)) {}
  // `known` answers first when it can (a joint run that asked the same); else git is asked.
  const base::Result<std::string>& Get() {
    // value_ is filled on every path through the lambda, so the dereference below always finds a
    // value once call_once returns.
    std::call_once(once_, [this] {
      if (known) {
        // An empty optional from `known` falls through to running git.
        if (const std::optional<std::string>& got = known(); got) {
          value_.emplace(*got);
          return;
        }
      }
      value_.emplace(GitValue(args_));
    });
    return *value_;
  }

  // Empty unless AskingGitAhead sets it, and it must be set before the first Get because the
  // lambda reads it only once.
  std::function<const std::optional<std::string>&()> known{};

 private:
  const std::vector<std::string> args_;
  std::once_flag once_;
  std::optional<base::Result<std::string>> value_;
};

const std::vector<std::string> kCommitArgs = {"rev-parse", "HEAD"};
// Prints the full ref, for example "refs/remotes/origin/main"; DefaultBranch strips the prefix.
const std::vector<std::string> kDefaultBranchArgs = {"symbolic-ref", "refs/remotes/origin/HEAD"};
const std::vector<std::string> kBranchArgs = {"rev-parse", "--abbrev-ref", "HEAD"};

}  // namespace

struct GitAhead {
  // Worker threads hold references to these members, so they must outlive those threads.
  GitAnswer commit{kCommitArgs}, default_branch{kDefaultBranchArgs}, branch{kBranchArgs};
  std::vector<base::sync::Thread> threads;  // last: joined before the answers go
};

std::string Rule::String() const {
  switch (kind) {
    case Kind::absent:
      return "<nil>";
    case Kind::name:
      return names.empty() ? "" : names[0];
    case Kind::list:
      return base::Sprintf("%v", names);
    case Kind::equals: {
      // Copying into a std::map prints the pairs sorted by variable name.
      std::map<std::string, std::string> m(values.begin(), values.end());
      return base::Sprintf("%v", m);
    }
    case Kind::env: {
      std::map<std::string, std::string> m = {{"env", names.empty() ? "" : names[0]}};
      if (ne) m["ne"] = *ne;
      return base::Sprintf("%v", m);
    }
    case Kind::any:
      return base::Sprintf("map[any:%v]", names);
  }
  return "";
}

const std::vector<Vendor>& Vendors() {
  // A function-local static is initialized once, even when first calls race.
  static const std::vector<Vendor> table = BuildTable();
  return table;
}

base::Result<Vendor> Info() {
  for (const Vendor& row : Vendors()) {
    if (auto m = Match(row.Env)) {
      // The copy carries no remote or ahead state; callers add it through the Asking* methods.
      Vendor v = row;
      // Env narrows to the variable that matched. With the Jenkins row and only BUILD_ID set, Env
      // becomes Name("BUILD_ID") and Val that variable's value.
      v.Env = Name(m->first);
      v.Val = m->second;
      return v;
    }
  }
  for (std::string_view name : kGenericVariables) {
    if (std::string value = base::env::Get(name); !value.empty()) {
      // No PR rule and no vars, so every accessor on this vendor goes to git or the remote.
      Vendor v = Row("Common Var", "COMMON", Name(std::string(name)));
      v.Val = std::move(value);
      return v;
    }
  }
  return base::Fail("no CI vendor found");
}

bool Vendor::IsPRBuild() const {
  switch (PR.kind) {
    case Kind::absent:
      return false;
    case Kind::env: {
      // With ne "false": a value "false" gives false, "42" gives true, and unset or empty gives
      // false.
      const std::string v = PR.names.empty() ? "" : base::env::Get(PR.names[0]);
      if (v.empty()) return false;
      // Without ne, any non-empty value counts as a PR build.
      return !PR.ne || v != *PR.ne;
    }
    case Kind::name:
    case Kind::list:
    case Kind::any:
    case Kind::equals:
      // For an any rule, either variable being non-empty makes it a PR build.
      return Match(PR).has_value();
  }
  return false;
}

base::Result<std::string> Vendor::AccountID() const {
  // The only accessor that fails on a blank value; a vendor without vars.AccountID always fails
  // here.
  std::string v = Value(vars.AccountID);
  if (v.empty()) return base::Fail("no account ID found");
  return v;
}

std::string Vendor::OrgID() const { return Value(vars.OrgID); }
std::string Vendor::ProjectID() const { return Value(vars.ProjectID); }

base::Result<std::string> Vendor::SCM() const {
  // The pointer-to-member picks which field of the remote's RepoInfo answers when the variable is
  // blank.
  return ValueOrRemote(vars.SCM, remote.get(), &internal::RepoInfo::Provider);
}
base::Result<std::string> Vendor::Owner() const {
  return ValueOrRemote(vars.Owner, remote.get(), &internal::RepoInfo::Owner);
}
base::Result<std::string> Vendor::Identifier() const {
  return ValueOrRemote(vars.Identifier, remote.get(), &internal::RepoInfo::Name);
}
base::Result<std::string> Vendor::RepoBaseURL() const {
  return ValueOrRemote(vars.BaseURL, remote.get(), &internal::RepoInfo::BaseURL);
}

// Looks at variables first, then the shared ahead answer, else runs git anew on every call.
base::Result<std::string> Vendor::Commit() const {
  if (std::string v = FirstSet(vars.Commit); !v.empty()) return v;
  if (ahead) return ahead->commit.Get();
  return GitValue(kCommitArgs);
}

base::Result<std::string> Vendor::DefaultBranch() const {
  if (std::string v = FirstSet(vars.DefaultBranch); !v.empty()) return v;
  // A git error returns before the prefix is stripped.
  std::string ref = ZORV_TRY(ahead ? ahead->default_branch.Get() : GitValue(kDefaultBranchArgs));
  constexpr std::string_view kPrefix = "refs/remotes/origin/";
  // "refs/remotes/origin/main" becomes "main"; a ref without the prefix comes back unchanged.
  if (ref.starts_with(kPrefix)) ref.erase(0, kPrefix.size());
  return ref;
}

base::Result<std::string> Vendor::Branch() const {
  if (std::string v = FirstSet(vars.Branch); !v.empty()) return v;
  if (ahead) return ahead->branch.Get();
  return GitValue(kBranchArgs);
}

// Never asks git; returns "" rather than failing when no variable is set.
base::Result<std::string> Vendor::Base() const { return FirstSet(vars.Base); }

std::string Vendor::CommitBefore() const { return Value(vars.CommitBefore); }
std::string Vendor::CommitAfter() const { return Value(vars.CommitAfter); }

bool Vendor::IsValidCommitBefore() const {
  const std::string v = CommitBefore();
  // False for "" and for all-zero values such as "0000000", because find_first_not_of then returns
  // npos.
  return v.find_first_not_of('0') != std::string::npos;
}

int64_t Vendor::Build() const {
  // An unset, empty-named, non-numeric or out-of-range value gives 0; "-5" gives -5.
  auto n = base::ParseInt(Value(vars.Build), 10, 64);  // Atoi's grammar: decimal, with a sign
  return n ? *n : 0;
}

std::string Vendor::Pipeline() const { return Value(vars.Pipeline); }
std::string Vendor::Execution() const { return Value(vars.Execution); }

Vendor Vendor::AskingRemoteOnce() const {
  Vendor v = *this;
  // A fresh RemoteAnswer: copies made from v share one remote lookup, while *this keeps its own.
  v.remote = std::make_shared<RemoteAnswer>();
  return v;
}

Vendor Vendor::AskingGitAhead(const GitWants& wants,
                              std::shared_ptr<RevParseAhead> rev_parse) const {
  Vendor v = AskingRemoteOnce();
  auto answers = std::make_shared<GitAhead>();
  if (rev_parse) {
    // Capturing the shared_ptr keeps rev_parse alive for as long as the GitAnswer may call it.
    answers->commit.known = [rev_parse]() -> const std::optional<std::string>& {
      return rev_parse->Commit();
    };
    answers->branch.known = [rev_parse]() -> const std::optional<std::string>& {
      return rev_parse->Branch();
    };
  }
  // Each question that an accessor would put to git; a thread that cannot start leaves its
  // question to the accessor.
  auto start = [&answers](const char* name, std::function<void()> body) {
    if (auto t = base::sync::Thread::Start(name, std::move(body))) {
      answers->threads.push_back(std::move(*t));
    }
  };
  // True when the vendor has no variable for the field or its value is blank.
  auto unset = [](const std::string& name) { return Value(name).empty(); };
  // Every vendor Info returns leaves BaseURL empty, so for them the remote thread is always
  // started.
  if (unset(vars.BaseURL) || (wants.scm && unset(vars.SCM)) || (wants.owner && unset(vars.Owner)) ||
      (wants.identifier && unset(vars.Identifier))) {
    // Holds the RemoteAnswer by shared_ptr so it outlives this call.
    start("cov-remote", [remote = v.remote] { AskRemote(*remote); });
  }
  // The threads below capture this reference; v.ahead keeps the GitAhead alive, and its threads
  // are joined before its answers are destroyed.
  GitAhead& a = *answers;
  if (rev_parse) {
    // One run answers the commit and the branch, and for later the top level and whether the
    // base exists; a base it could not tell is asked alone at once.
    start("cov-rev-parse", [rev_parse] {
      // The result is discarded; the call only primes rev_parse's answer before the head is asked.
      if (!rev_parse->base().empty()) (void)rev_parse->RefExists(rev_parse->base());
      rev_parse->AskHead();
    });
  }
  if (wants.commit && FirstSet(vars.Commit).empty()) {
    start("cov-commit", [&a] { (void)a.commit.Get(); });
  }
  // Unlike commit and branch, this does not depend on `wants`.
  if (FirstSet(vars.DefaultBranch).empty()) {
    start("cov-default", [&a] { (void)a.default_branch.Get(); });
  }
  if (wants.branch && FirstSet(vars.Branch).empty()) {
    start("cov-branch", [&a] { (void)a.branch.Get(); });
  }
  // If no thread started, each accessor's first Get runs git itself.
  v.ahead = std::move(answers);
  return v;
}

std::string Vendor::String() const {
  return base::Sprintf("Name:  %s\nConst: %s\nEnv:   %v\nVal:   %v", Name, Constant, Env.String(),
                       Val);
}

}  // namespace zorv::cov::env
