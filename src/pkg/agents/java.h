// The Java agent: instruments JVM test processes (java, scala, kotlin) with the agent jar,
// handed to the JVM through JAVA_TOOL_OPTIONS and to Bazel through the user's ".bazelrc".
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "base/error.h"
#include "pkg/agents/agents.h"

namespace zorv::agents {

class Java : public Agent {
 public:
  // `home_dir` finds the home of ".bazelrc"; empty means $HOME.
  explicit Java(HomeDirFunc home_dir = {}) : home_dir_(std::move(home_dir)) {}

  // Downloads "java/java-agent.jar" ("java/qa/..." with the QA switch) to
  // dir/java/v2/java-agent.jar; logs "could not download java agent: %v" on failure.
  base::Result<void> Download(const base::Context& ctx, const std::string& dir) const override;
  // Writes the process's configuration file config_<SplitIdx>.ini, appends the Bazel line to
  // ".bazelrc" (failures there are only logged) and returns JAVA_TOOL_OPTIONS. No variables
  // when the jar is missing; a configuration file that cannot be written is an error.
  base::Result<std::map<std::string, std::string>> GetEnvVars(
      const EnvConfig& config) const override;
  // Nothing to run; only reports a missing jar.
  base::Result<std::string> Setup(const SetupConfig& config) const override;
  std::set<std::string> SupportedLanguages() const override { return {"java", "scala", "kotlin"}; }
  std::string Version() const override { return "v2"; }

 private:
  HomeDirFunc home_dir_;
};

// Appends `test --jvmopt="<options>"` to ".bazelrc" in the user's home: a new file gets the bare
// line, an existing one (even empty) a line break and the line, in one write. Concurrent callers
// are serialised, so the result equals running them one after another. No home directory is
// logged and is not an error. `home_dir` finds the home; empty means $HOME.
base::Result<void> writetoBazelrcFile(const std::string& options, const HomeDirFunc& home_dir = {});

}  // namespace zorv::agents
