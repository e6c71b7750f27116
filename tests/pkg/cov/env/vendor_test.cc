/*
 * Tests how Info() picks a CI vendor from environment variables, checking the table returned by
 * Vendors() and then a generic CI rule, and returning either the first vendor that matches or an
 * error. Each test creates a CleanEnv, which unsets every variable that any vendor rule or context
 * list names. It then sets only the variables the case needs, so the host's own environment cannot
 * change which vendor wins. Later tests check pull-request detection, the context accessors of a
 * vendor that names them, strict parsing of the commit-before and build values, and the empty
 * answers given by a vendor with no context variables.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "pkg/cov/env/env.h"
#include "support/scoped_env.h"

namespace zorv::cov::env {
namespace {

// Unsets every variable the vendor table and the generic CI rule look at, and the context
// variables, so that the machine running the tests cannot leak into them.
class CleanEnv : public testing::ScopedEnv {
 public:
  // The names go into a set so that a variable named by several vendors is unset only once. The
  // four generic names are listed by hand because Vendors() does not hold the generic rule.
  CleanEnv() {
    std::set<std::string> names = {"CI", "CONTINUOUS_INTEGRATION", "BUILD_NUMBER", "RUN_ID"};
    for (const Vendor& v : Vendors()) {
      // Both the detection rule and the pull-request rule add their names. A rule holds plain
      // names as well as name–value pairs, and only the name of each pair is kept.
      for (const Rule* r : {&v.Env, &v.PR}) {
        names.insert(r->names.begin(), r->names.end());
        for (const auto& [n, value] : r->values) names.insert(n);
      }
      // These fields are lists because a vendor may try several variables in order, as
      // QUAZO_COMMIT and then QUAZO_COMMIT_SHA show below.
      for (const auto* list :
           {&v.vars.Commit, &v.vars.DefaultBranch, &v.vars.Branch, &v.vars.Base}) {
        names.insert(list->begin(), list->end());
      }
      // Each of these fields names a single variable. An empty string means the vendor names none,
      // so it is skipped rather than unsetting a variable with an empty name.
      for (const auto* n :
           {&v.vars.AccountID, &v.vars.OrgID, &v.vars.ProjectID, &v.vars.SCM, &v.vars.Owner,
            &v.vars.Identifier, &v.vars.CommitBefore, &v.vars.CommitAfter, &v.vars.Build,
            &v.vars.Pipeline, &v.vars.Execution}) {
        if (!n->empty()) names.insert(*n);
      }
    }
    for (const auto& n : names) Unset(n);
  }
};

// Several rows map to one vendor, so seen counts distinct names. It must equal the table size plus
// one for the generic rule, which fails if any vendor has no row here.
TEST(Info, EachVendorIsFoundByItsOwnVariable) {
  struct Case {
    const char* variable;
    const char* value;
    const char* name;
    const char* constant;
  } cases[] = {
      {"APPVEYOR", "True", "AppVeyor", "APPVEYOR"},
      {"SYSTEM_TEAMFOUNDATIONCOLLECTIONURI", "https://dev", "Azure Pipelines", "AZURE_PIPELINES"},
      {"AC_APPCIRCLE", "1", "Appcircle", "APPCIRCLE"},
      {"bamboo_planKey", "PK", "Bamboo", "BAMBOO"},
      {"BITBUCKET_COMMIT", "abc", "Bitbucket Pipelines", "BITBUCKET"},
      {"BITRISE_IO", "true", "Bitrise", "BITRISE"},
      {"BUDDY_WORKSPACE_ID", "7", "Buddy", "BUDDY"},
      {"BUILDKITE", "true", "Buildkite", "BUILDKITE"},
      {"CIRCLECI", "true", "CircleCI", "CIRCLE"},
      {"CIRRUS_CI", "true", "Cirrus CI", "CIRRUS"},
      {"CODEBUILD_BUILD_ARN", "arn", "AWS CodeBuild", "CODEBUILD"},
      {"CF_BUILD_ID", "9", "Codefresh", "CODEFRESH"},
      {"CI_NAME", "codeship", "Codeship", "CODESHIP"},
      {"QUAZO", "true", "Quazo", "QUAZO"},
      {"DSARI", "1", "dsari", "DSARI"},
      {"EAS_BUILD", "true", "Expo Application Services", "EAS"},
      {"GITHUB_ACTIONS", "true", "GitHub Actions", "GITHUB_ACTIONS"},
      {"GITLAB_CI", "true", "GitLab CI", "GITLAB"},
      {"GO_PIPELINE_LABEL", "12", "GoCD", "GOCD"},
      {"LAYERCI", "true", "LayerCI", "LAYERCI"},
      {"HUDSON_URL", "http://h", "Hudson", "HUDSON"},
      {"JENKINS_URL", "http://j", "Jenkins", "JENKINS"},
      {"BUILD_ID", "41", "Jenkins", "JENKINS"},
      {"MAGNUM", "true", "Magnum CI", "MAGNUM"},
      {"NETLIFY", "true", "Netlify CI", "NETLIFY"},
      {"NEVERCODE", "true", "Nevercode", "NEVERCODE"},
      {"RENDER", "true", "Render", "RENDER"},
      {"SAILCI", "true", "Sail CI", "SAIL"},
      {"SEMAPHORE", "true", "Semaphore", "SEMAPHORE"},
      {"SCREWDRIVER", "true", "Screwdriver", "SCREWDRIVER"},
      {"SHIPPABLE", "true", "Shippable", "SHIPPABLE"},
      {"TDDIUM", "true", "Solano CI", "SOLANO"},
      {"STRIDER", "true", "Strider CD", "STRIDER"},
      {"TASK_ID", "t1", "TaskCluster", "TASKCLUSTER"},
      {"RUN_ID", "r1", "TaskCluster", "TASKCLUSTER"},
      {"TEAMCITY_VERSION", "2023", "TeamCity", "TEAMCITY"},
      {"TRAVIS", "true", "Travis CI", "TRAVIS"},
      {"NOW_BUILDER", "1", "Vercel", "VERCEL"},
      {"APPCENTER_BUILD_ID", "5", "Visual Studio App Center", "APPCENTER"},
      {"CI", "true", "Common Var", "COMMON"},
      {"CONTINUOUS_INTEGRATION", "yes", "Common Var", "COMMON"},
      {"BUILD_NUMBER", "3", "Common Var", "COMMON"},
  };
  std::set<std::string> seen;
  for (const auto& c : cases) {
    // A fresh CleanEnv for each case keeps the variable set by the previous case from matching.
    CleanEnv env;
    env.Set(c.variable, c.value);
    auto v = Info();
    ASSERT_TRUE(v) << c.variable;
    EXPECT_EQ(v->Name, c.name) << c.variable;
    EXPECT_EQ(v->Constant, c.constant) << c.variable;
    // Env.String() names the variable that actually matched, not the first one in the rule: with
    // only BUILD_ID set, the vendor is Jenkins but BUILD_ID is reported.
    EXPECT_EQ(v->Env.String(), c.variable) << c.variable;
    EXPECT_EQ(v->Val, c.value) << c.variable;
    EXPECT_TRUE(v->IsCI());
    seen.insert(c.name);
  }
  EXPECT_EQ(seen.size(), Vendors().size() + 1);  // every row, and the generic rule
}

// When several vendors match, the earlier table row wins, and the generic rule comes last. CI_NAME
// matches only with a specific value, so "other" alone finds nothing, and with CI also set it
// falls through to the generic rule.
TEST(Info, OrderAndValuesDecideBetweenVendors) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> vars;
    const char* want;  // "" when no vendor is found
  } cases[] = {
      {{{"QUAZO", "true"}, {"GITHUB_ACTIONS", "true"}}, "Quazo"},
      {{{"HUDSON_URL", "http://h"}, {"JENKINS_URL", "http://j"}}, "Hudson"},
      {{{"RUN_ID", "1"}, {"CI", "true"}}, "TaskCluster"},
      {{{"CI_NAME", "other"}}, ""},
      {{{"CI_NAME", "other"}, {"CI", "1"}}, "Common Var"},
      {{{"GITHUB_ACTIONS", ""}, {"CI", ""}}, ""},  // empty values never match
      {{}, ""},
  };
  for (const auto& c : cases) {
    CleanEnv env;
    for (const auto& [n, v] : c.vars) env.Set(n, v);
    auto v = Info();
    if (*c.want == '\0') {
      // The message after ASSERT_FALSE is evaluated only when the assertion fails, that is when v
      // holds a vendor, so dereferencing v there is valid.
      ASSERT_FALSE(v) << v->Name;
      EXPECT_EQ(v.error().message(), "no CI vendor found");
    } else {
      ASSERT_TRUE(v);
      EXPECT_EQ(v->Name, c.want);
    }
  }
}

// Each vendor is chosen by setting its detection variable to "1". The rules differ by kind: a
// value that must be non-empty and not "false", any non-empty value, one exact value, or either of
// two variables. A vendor with no pull-request rule reports false even when a similar variable is
// set.
TEST(Vendor, PullRequestRulesOfEachKind) {
  struct Case {
    const char* vendor_variable;
    std::vector<std::pair<const char*, const char*>> vars;
    bool want;
  } cases[] = {
      {"BUILDKITE", {}, false},
      {"BUILDKITE", {{"BUILDKITE_PULL_REQUEST", "false"}}, false},
      {"BUILDKITE", {{"BUILDKITE_PULL_REQUEST", "12"}}, true},
      {"BUILDKITE", {{"BUILDKITE_PULL_REQUEST", ""}}, false},
      {"APPVEYOR", {{"APPVEYOR_PULL_REQUEST_NUMBER", "3"}}, true},
      {"APPVEYOR", {{"APPVEYOR_PULL_REQUEST_NUMBER", ""}}, false},
      {"GITHUB_ACTIONS", {{"GITHUB_EVENT_NAME", "pull_request"}}, true},
      {"GITHUB_ACTIONS", {{"GITHUB_EVENT_NAME", "push"}}, false},
      {"JENKINS_URL", {{"CHANGE_ID", "8"}}, true},
      {"JENKINS_URL", {{"ghprbPullId", "8"}}, true},
      {"JENKINS_URL", {}, false},
      {"CF_BUILD_ID", {{"CF_PULL_REQUEST_ID", "1"}}, true},
      {"TEAMCITY_VERSION", {{"PULL_REQUEST", "1"}}, false},  // no rule
  };
  for (const auto& c : cases) {
    CleanEnv env;
    env.Set(c.vendor_variable, "1");
    for (const auto& [n, v] : c.vars) env.Set(n, v);
    auto v = Info();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->IsPRBuild(), c.want) << v->Name;
    // IsPRBuild and IsPR are expected to agree in every case.
    EXPECT_EQ(v->IsPR(), c.want) << v->Name;
  }
}

TEST(Vendor, QuazoReadsItsContextVariables) {
  CleanEnv env;
  env.Set("QUAZO", "true");
  env.Set("QUAZO_COMMIT", "c1");
  env.Set("QUAZO_COMMIT_SHA", "c2");
  env.Set("QUAZO_REPO_BRANCH", "main");
  env.Set("QUAZO_SOURCE_BRANCH", "feature");
  env.Set("QUAZO_TARGET_BRANCH", "develop");
  env.Set("QUAZO_REPO_SCM", "github");
  env.Set("QUAZO_REPO_OWNER", "acme");
  env.Set("QUAZO_REPO_NAME", "rocket");
  env.Set("KORVANE_ACCOUNT_ID", "acc");
  env.Set("KORVANE_ORG_ID", "org");
  env.Set("KORVANE_PROJECT_ID", "proj");
  env.Set("KORVANE_BUILD_ID", "42");
  env.Set("KORVANE_PIPELINE_ID", "pipe");
  env.Set("KORVANE_EXECUTION_ID", "exec");
  env.Set("QUAZO_COMMIT_BEFORE", "0000000");
  env.Set("QUAZO_COMMIT_AFTER", "c1");
  auto v = Info();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Commit().value(), "c1");
  // Commit() reads the environment on every call rather than when Info() ran, so once the first
  // list entry is empty the second one, "c2", is returned.
  env.Set("QUAZO_COMMIT", "");
  EXPECT_EQ(v->Commit().value(), "c2");
  EXPECT_EQ(v->DefaultBranch().value(), "main");
  EXPECT_EQ(v->Branch().value(), "feature");
  EXPECT_EQ(v->Base().value(), "develop");
  EXPECT_EQ(v->SCM().value(), "github");
  EXPECT_EQ(v->Owner().value(), "acme");
  EXPECT_EQ(v->Identifier().value(), "rocket");
  EXPECT_EQ(v->AccountID().value(), "acc");
  EXPECT_EQ(v->OrgID(), "org");
  EXPECT_EQ(v->ProjectID(), "proj");
  EXPECT_EQ(v->Build(), 42);
  EXPECT_EQ(v->Pipeline(), "pipe");
  EXPECT_EQ(v->Execution(), "exec");
  EXPECT_EQ(v->CommitAfter(), "c1");
  // An all-zero commit-before counts as invalid, as the next test spells out.
  EXPECT_FALSE(v->IsValidCommitBefore());
  // String() prints four labelled lines, padded so that the values line up.
  EXPECT_EQ(v->String(), "Name:  Quazo\nConst: QUAZO\nEnv:   QUAZO\nVal:   true");
}

// The same value goes to both parsers. Commit-before is invalid only when it is empty or all
// zeros, so "00a0" is valid. Build accepts only a whole signed decimal number, so "12x", "0x10"
// and " 5" all give 0.
TEST(Vendor, CommitBeforeAndBuildReadStrictly) {
  struct Case {
    const char* value;
    bool valid_before;
    int64_t build;
  } cases[] = {
      {"", false, 0},     {"0000000000", false, 0}, {"0", false, 0},  {"00a0", true, 0},
      {"123", true, 123}, {"+7", true, 7},          {"-3", true, -3}, {"12x", true, 0},
      {"0x10", true, 0},  {" 5", true, 0},
  };
  for (const auto& c : cases) {
    CleanEnv env;
    env.Set("QUAZO", "true");
    env.Set("QUAZO_COMMIT_BEFORE", c.value);
    env.Set("KORVANE_BUILD_ID", c.value);
    auto v = Info();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->IsValidCommitBefore(), c.valid_before) << c.value;
    EXPECT_EQ(v->Build(), c.build) << c.value;
  }
}

// The generic rule names no context variables, so the KORVANE values set here are ignored.
// AccountID fails with an error, while Build gives 0 and Base and OrgID give empty strings.
TEST(Vendor, OtherVendorsNameNoContextVariables) {
  CleanEnv env;
  env.Set("CI", "true");
  env.Set("KORVANE_ACCOUNT_ID", "acc");
  env.Set("KORVANE_BUILD_ID", "42");
  auto v = Info();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->String(), "Name:  Common Var\nConst: COMMON\nEnv:   CI\nVal:   true");
  auto account = v->AccountID();
  ASSERT_FALSE(account);
  EXPECT_EQ(account.error().message(), "no account ID found");
  EXPECT_EQ(v->Build(), 0);
  EXPECT_EQ(v->Base().value(), "");
  EXPECT_EQ(v->OrgID(), "");
}

}  // namespace
}  // namespace zorv::cov::env
