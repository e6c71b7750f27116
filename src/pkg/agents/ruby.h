// The Ruby agent: instruments RSpec runs. Its set-up script adds the JUnit formatter and the
// agent gem to the project's bundle; its environment step writes the project's ".rspec-local"
// so that RSpec loads the agent and writes a JUnit report.
#pragma once

#include <map>
#include <set>
#include <string>

#include "base/error.h"
#include "pkg/agents/agents.h"

namespace zorv::agents {

class Ruby : public Agent {
 public:
  // Downloads "ruby/ruby-agent.zip" ("ruby/qa/..." with the QA switch) to
  // dir/ruby/ruby-agent.zip; logs "could not download ruby agent: %v" on failure.
  base::Result<void> Download(const base::Context& ctx, const std::string& dir) const override;
  // Appends the require line (and, when no RSpec file names the formatter yet, the formatter
  // line) to ".rspec-local" in the working directory. Never any variables.
  base::Result<std::map<std::string, std::string>> GetEnvVars(
      const EnvConfig& config) const override;
  // Extracts the archive and returns the bundle script ("" when the agent folder is missing).
  base::Result<std::string> Setup(const SetupConfig& config) const override;
  std::set<std::string> SupportedLanguages() const override { return {"ruby"}; }
  std::string Version() const override { return "v2"; }
};

// Appends the require line for `agent_path` to ".rspec-local" and, unless `junit_off`, the
// formatter line naming "rspec_<index>.xml" when neither ".rspec" nor ".rspec-local" mentions
// RspecJunitFormatter. Concurrent callers are serialised, so the formatter line is added once.
base::Result<void> writeRspecFile(const std::string& agent_path, int index, bool junit_off);

// Whether some line of `file` contains `text`; a missing file contains nothing. Lines longer
// than 64 KiB are a read error.
base::Result<bool> checkFileForString(const std::string& file, std::string_view text);

}  // namespace zorv::agents
