// The pytest agents: `Python`, used inside a pipeline, which unpacks the agent archive, finds its
// pytest plugin (or installs its wheel) and rewrites tox settings with modifytox.py; and
// `PythonYMR`, the test executor's own agent, which also takes part outside a pipeline.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/error.h"
#include "pkg/agents/agents.h"

namespace zorv::agents {

class Python : public Agent {
 public:
  // Downloads "python/python-agent-v2.zip" ("python/qa/..." with the QA switch) to
  // dir/python/python-agent-v2.zip; logs "could not download python agent: %v" on failure.
  base::Result<void> Download(const base::Context& ctx, const std::string& dir) const override;
  // PYTEST_PLUGINS, PYTHONPATH and KORVANE_STEP_INDEX when the unpacked plugin file is there;
  // nothing when the agent folder or the plugin is missing.
  base::Result<std::map<std::string, std::string>> GetEnvVars(
      const EnvConfig& config) const override;
  // Extracts the archive and returns the modifytox.py step (plugin found) or the wheel install
  // script; fails with "no .whl file found in the folder" when there is neither.
  base::Result<std::string> Setup(const SetupConfig& config) const override;
  std::set<std::string> SupportedLanguages() const override { return {"python"}; }
  std::string Version() const override { return "v2"; }
};

class PythonYMR : public Agent {
 public:
  // Downloads "python-ymr/python-agent-ymr.zip" ("python-ymr/qa/..." with the QA switch) to
  // dir/python-ymr/python-agent-ymr.zip; logs "could not download python agent: %v" on failure.
  base::Result<void> Download(const base::Context& ctx, const std::string& dir) const override;
  // PYTEST_PLUGINS and PYTHONPATH; nothing when the agent folder is missing.
  base::Result<std::map<std::string, std::string>> GetEnvVars(
      const EnvConfig& config) const override;
  // Extracts the archive; never a script.
  base::Result<std::string> Setup(const SetupConfig& config) const override;
  std::set<std::string> SupportedLanguages() const override { return {"python"}; }
  std::string Version() const override { return "v3"; }
};

// The first (sorted) non-directory entry of `dir` whose lower-cased name begins with
// "korvane_qvd_pytest_plugin" and ends with ".py"; none also when `dir` cannot be listed.
std::optional<std::string> findPyPluginFile(const std::string& dir);

// The first (sorted) non-directory entry of `dir` whose lower-cased name ends with ".whl", as a
// path; "no .whl file found in the folder" when there is none.
base::Result<std::string> findWhlFile(const std::string& dir);

}  // namespace zorv::agents
