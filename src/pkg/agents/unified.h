// The unified agent: one archive serving .NET (a CLR profiler) and JavaScript (a Node.js preload
// module) and, behind the platform's feature flags, the second-generation Java agent and pytest
// plugin. Every path is given for glibc-based Linux, for Alpine Linux, and for this machine.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>

#include "base/error.h"
#include "pkg/agents/agents.h"

namespace zorv::agents {

// The class identifier the unified agent's CLR profiler registers.
inline constexpr std::string_view kDotNetProfilerGUID = "{5F3C2A1E-8B7D-4E6A-9C2B-1D0E3F4A5B6C}";

class Unified : public Agent {
 public:
  // `os_release` is the file that tells Alpine Linux from a glibc system.
  explicit Unified(std::string os_release = kOsReleasePath) : os_release_(std::move(os_release)) {}

  // Downloads "dotnet/linux/amd64/dotnet-agent.zip" ("dotnet/qa/..." with the QA switch) to
  // dir/dotnet/v2/dotnet-agent.zip; logs "could not download .net agent: %v" on failure.
  base::Result<void> Download(const base::Context& ctx, const std::string& dir) const override;
  // Writes the process's .NET configuration config_<SplitIdx>.json and returns the variables of
  // the language and the feature flags. Nothing, silently, when the agent folder is missing.
  base::Result<std::map<std::string, std::string>> GetEnvVars(
      const EnvConfig& config) const override;
  // Extracts the archive in place; never a script.
  base::Result<std::string> Setup(const SetupConfig& config) const override;
  std::set<std::string> SupportedLanguages() const override { return {"dotnet", "javascript"}; }
  std::string Version() const override { return "v2"; }

 private:
  std::string os_release_;
};

// Whether this machine is Alpine Linux: the os-release file is readable and, lower-cased,
// contains "alpine".
bool IsAlpine(const std::string& os_release = kOsReleasePath);

}  // namespace zorv::agents
