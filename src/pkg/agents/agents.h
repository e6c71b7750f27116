// The common frame of the language agents that instrument test processes: the Agent interface
// and its registry, which agents take part for a language, the agents' data directory and its
// per-step folder, downloading and setting up every agent, and the environment of one test
// process.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "pkg/agents/boundaries.h"

namespace zorv::agents {

// What Setup needs to produce an agent's set-up script.
struct SetupConfig {
  std::string TmpDir;     // the agents' folder (the per-step folder, or the data directory)
  std::string Workspace;  // the directory the set-up commands run in
  bool IsPwsh = false;    // produce PowerShell commands instead of sh commands
};

// What GetEnvVars needs to produce the variables of one test process.
struct EnvConfig {
  std::string TmpDir;               // the agents' folder
  std::string OutDir;               // "%s/qvd/v2/callgraph/cg/" of TmpDir; ends in a slash
  int SplitIdx = 0;                 // index of the test process (0 for a single process)
  std::string ConfigTmpDir;         // TmpDir joined with "parallel_pid_<pid>"
  std::string Language;             // the user's language, empty for all
  int TotalThreads = 0;             // number of test processes run side by side
  std::string SkipFilePath;         // empty when there is no skip list
  std::string FailedTestsFilePath;  // empty when there is no failed-test list
};

// A language agent. Agents hold no state; every operation works on the directories given.
class Agent {
 public:
  virtual ~Agent() = default;
  // Downloads the agent's files into `dir` (the agents' folder). Logs its own failure line.
  virtual base::Result<void> Download(const base::Context& ctx, const std::string& dir) const = 0;
  // The variables the test process needs; later agents in the list replace earlier values.
  virtual base::Result<std::map<std::string, std::string>> GetEnvVars(
      const EnvConfig& config) const = 0;
  // The agent's part of the set-up script ("" when there is nothing to run). Scripts are
  // joined with nothing between them, so each carries its own leading line break or separator.
  // Values put into the script go through base::ShellQuote.
  virtual base::Result<std::string> Setup(const SetupConfig& config) const = 0;
  // The language names the agent serves (compared exactly).
  virtual std::set<std::string> SupportedLanguages() const = 0;
  // "v2" agents take part only inside a pipeline.
  virtual std::string Version() const = 0;
};

// The four places of the agent list, in the order agents are visited.
enum class AgentPlace { java = 0, python = 1, ruby = 2, unified = 3 };

// Makes the agent of one place anew on every use of the list, or returns null when the place
// has no agent at the moment (the Python place picks its flavour from ENABLE_YMR_AGENT). The
// boundaries are those of the call that builds the list.
using AgentFactory = std::function<std::unique_ptr<Agent>(const Boundaries& bounds)>;

// Puts the agent of `place` into the list, replacing an earlier one. The built-in agents are
// registered by RegisterBuiltinAgents before the list is first built.
void SetAgentFactory(AgentPlace place, AgentFactory factory);

// Registers the program's language agents (agent_list.cc); called once, lazily.
void RegisterBuiltinAgents();

// The current agent list, built anew, in place order; places without an agent are left out.
// bounds.agents, when set, builds the whole list instead.
std::vector<std::unique_ptr<Agent>> getAllAgents(const Boundaries& bounds = {});

// Whether `agent` takes part: the language is empty or one of its languages, and it is not a
// "v2" agent outside a pipeline (KORVANE_PIPELINE_ID empty).
bool IsApplicable(const Agent& agent, std::string_view language);

// The data directory: KORVANE_QVD_DATA_DIR, else $HOME/.zorv/qvd-agents, else
// ${TMPDIR:-/tmp}/.zorv/qvd-agents.
std::string GetDataDir();

// The host part of the default download base URL; the path "/korvane-qvd/" is fixed.
inline constexpr std::string_view kDefaultBaseURL = "https://storage.korvane.io/korvane-qvd/";

// KORVANE_QVD_BASE_URL when it is non-empty and parses as a URL, else kDefaultBaseURL.
std::string GetBaseURL();

// The download URL of an agent file: GetBaseURL with `relative` joined to its path (cleaned;
// scheme, host, query and fragment kept).
std::string AgentURL(std::initializer_list<std::string_view> relative);

// Downloads the agent file at `relative` (under GetBaseURL) into `dest`. Only https is used,
// and plain http only for a loopback host; anything else fails before a request is sent.
base::Result<void> DownloadAgentFile(const base::Context& ctx,
                                     std::initializer_list<std::string_view> relative,
                                     const std::string& dest);

// Nil for an empty or supported language; else "unsupported language: %q. Supported
// languages: ..." with every agent's languages sorted and joined by ", ".
base::Result<void> ValidateLanguage(std::string_view language, const Boundaries& bounds = {});

// The per-step agents' folder in `data_dir`, "s<build>_<stage>_<pipeline>_<step>_<node>",
// not created. Fails naming the first missing step variable, or a value that is "/"-bearing,
// "." or "..", which could lead out of the data directory.
base::Result<std::string> getKorvaneSubFolderPath(const std::string& data_dir);

// As getKorvaneSubFolderPath, and creates the folder with its parents.
base::Result<std::string> CreateAndGetKorvaneSubFolder(const std::string& data_dir);

// The agents' folder: the per-step folder (created) or, on any failure, `data_dir` itself.
std::string AgentsFolder(const std::string& data_dir);

// Downloads every applicable agent into the agents' folder; stops at the first failure with
// "failed to download agents: %v".
base::Result<void> DownloadAll(const base::Context& ctx, const std::string& data_dir,
                               std::string_view language, const Boundaries& bounds = {});

// Collects the applicable agents' set-up scripts and runs them in one `sh -c` (or `pwsh -c`
// when YMR_PWSH is "true") in `workspace` through bounds.run_script; nothing runs for an empty
// script.
base::Result<void> SetupAll(const base::Context& ctx, const std::string& data_dir,
                            const std::string& workspace, std::string_view language,
                            const Boundaries& bounds = {});

// The environment of one test process, as "%s=%s" texts (no particular order) and as a map.
struct QvdEnvironment {
  std::vector<std::string> list;
  std::map<std::string, std::string> vars;
};

// Builds the environment of test process `split_idx` of `total`: the output directory, the
// skip and failed-test lists inside a pipeline, the configuration folder, and each applicable
// agent's variables (later agents win).
base::Result<QvdEnvironment> CreateQvdEnvironment(const base::Context& ctx,
                                                  const std::string& data_dir, int split_idx,
                                                  std::string_view language, int total,
                                                  const Boundaries& bounds = {});

// Removes this process's configuration folder from the agents' folder; errors are ignored.
void CleanUpProcessFolder(const std::string& data_dir);

}  // namespace zorv::agents
