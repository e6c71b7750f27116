// Shared set-up of the agents tests: a clean step environment, a working directory of the
// test's own, captured console output and a small recording agent.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/out.h"
#include "pkg/agents/agents.h"
#include "pkg/log/log.h"
#include "support/capture.h"
#include "support/scoped_env.h"
#include "support/testing.h"

namespace zorv::agents::testing {

using zorv::testing::ScopedEnv;

using zorv::testing::CapturedOutput;

// Every variable the agents code reads, cleared so that the machine's own settings do not leak
// into a case.
inline const std::vector<std::string> kStepVariables = {"KORVANE_STEP_ID",
                                                        "KORVANE_PIPELINE_ID",
                                                        "KORVANE_BUILD_ID",
                                                        "KORVANE_STAGE_ID",
                                                        "KORVANE_NODE_INDEX",
                                                        "KORVANE_QVD_DATA_DIR",
                                                        "KORVANE_QVD_BASE_URL",
                                                        "YMR_PWSH",
                                                        "CI_QVD_V2_ENHANCED_FF",
                                                        "KORVANE_QVD_DYNAMIC_SPLIT_MODE",
                                                        "KORVANE_QVD_PARALLELISM_MAX_STAGES",
                                                        "KORVANE_QVD_MAX_PARALLEL",
                                                        "KORVANE_QVD_DEFAULT_TEST_DURATION_MS",
                                                        "KORVANE_INFRA",
                                                        "KORVANE_ACCOUNT_ID",
                                                        "KORVANE_ORG_ID",
                                                        "KORVANE_PROJECT_ID",
                                                        "CI_REPO_LINK",
                                                        "KORVANE_QVD_SERVICE_ENDPOINT",
                                                        "KORVANE_QVD_SERVICE_TOKEN",
                                                        "KORVANE_STAGE_INDEX",
                                                        "KORVANE_STAGE_TOTAL",
                                                        "KORVANE_QVD_TEST_GLOBS",
                                                        "ENABLE_YMR_AGENT",
                                                        "http_proxy",
                                                        "HTTP_PROXY",
                                                        "https_proxy",
                                                        "HTTPS_PROXY"};

// A test in a fresh working directory with the step variables cleared.
class AgentsTest : public ::testing::Test {
 protected:
  // Each step variable is cleared through env so the machine's values never reach a case, then the
  // process moves into the case's own directory; PWD is set to match, so code reading PWD sees the
  // same directory as the current path.
  void SetUp() override {
    for (const auto& v : kStepVariables) env.Unset(v);
    // Saved before the change so TearDown can return the process to where it started.
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(work.path());
    env.Set("PWD", work.str());
  }
  void TearDown() override {
    // TearDown runs before the fixture's members are destroyed, so the directory is restored while
    // work still exists; the log reset undoes any log::Setup a case made.
    std::filesystem::current_path(old_cwd_);
    log::ResetForTesting();
  }
  // Sets the five step variables that name the per-step folder.
  void SetStepVariables() {
    env.Set("KORVANE_STEP_ID", "step");
    env.Set("KORVANE_PIPELINE_ID", "pipe");
    env.Set("KORVANE_BUILD_ID", "7");
    env.Set("KORVANE_STAGE_ID", "stage");
    env.Set("KORVANE_NODE_INDEX", "0");
  }

  // Cases change environment variables only through this member, never directly.
  ScopedEnv env;
  // A fresh directory per case; the tests pass it as the data directory and SetUp makes it the
  // working directory.
  zorv::testing::TempDir work;

 private:
  std::filesystem::path old_cwd_;
};

// What the recording agents saw, shared by all of them in one test.
struct Journal {
  // Only Download records an argument, e.g. "java.Download:/w"; GetEnvVars and Setup record just
  // the name and push their configs below.
  std::vector<std::string> calls;  // "<name>.<operation>:<argument>"
  // One EnvConfig per GetEnvVars call, in call order, so a case can check what the code under test
  // passed in.
  std::vector<EnvConfig> env_configs;
  std::vector<SetupConfig> setup_configs;
};

// A configurable agent that records its calls.
class RecordingAgent : public Agent {
 public:
  // Keeps a raw pointer to the Journal, which must outlive this agent and every copy of it,
  // including the copies Use's factory makes.
  RecordingAgent(std::string name, std::set<std::string> languages, std::string version,
                 Journal* journal)
      : name_(std::move(name)),
        languages_(std::move(languages)),
        version_(std::move(version)),
        journal_(journal) {}

  // Returned by Setup unchanged; SetupAll concatenates scripts as they are, so the tests start
  // each script with a newline to keep it on its own line.
  std::string script;
  // Returned by GetEnvVars; when two applicable agents give the same key, the later agent's value
  // is the one in the built environment.
  std::map<std::string, std::string> vars;
  // When set, Download fails with this message after journaling the call and before fetching
  // anything.
  std::optional<std::string> fail_download;
  // Downloads this file (relative to the base URL) into "<dir>/<name>/<file name>".
  std::optional<std::string> download_path;

  // The call is journaled first, so a failing download still appears in calls; with neither
  // fail_download nor download_path set, Download succeeds without touching the network.
  base::Result<void> Download(const base::Context& ctx, const std::string& dir) const override {
    journal_->calls.push_back(name_ + ".Download:" + dir);
    if (fail_download) return base::Fail(*fail_download);
    if (download_path) {
      // For dir "/w", name "ruby" and path "ruby/ruby-agent.zip" the file lands at
      // "/w/ruby/ruby-agent.zip"; the URL is the path joined onto the base URL.
      return DownloadAgentFile(
          ctx, {*download_path},
          dir + "/" + name_ + "/" + std::filesystem::path(*download_path).filename().string());
    }
    return {};
  }
  base::Result<std::map<std::string, std::string>> GetEnvVars(
      const EnvConfig& config) const override {
    journal_->calls.push_back(name_ + ".GetEnvVars");
    journal_->env_configs.push_back(config);
    return vars;
  }
  base::Result<std::string> Setup(const SetupConfig& config) const override {
    journal_->calls.push_back(name_ + ".Setup");
    journal_->setup_configs.push_back(config);
    return script;
  }
  // The set that IsApplicable and ValidateLanguage match against; the tests show the match is
  // case-sensitive.
  std::set<std::string> SupportedLanguages() const override { return languages_; }
  // Per the applicability test, "v2" agents apply only inside a pipeline while "v3" agents apply
  // anywhere.
  std::string Version() const override { return version_; }

 private:
  std::string name_;
  std::set<std::string> languages_;
  std::string version_;
  // Not owned.
  Journal* journal_;
};

}  // namespace zorv::agents::testing
