/*
 * Sets up the unified agent kept in "<agents folder>/dotnet/v2". Download fetches the linux/amd64
 * archive, and Setup extracts it. GetEnvVars writes a per-split JSON config file, then returns
 * loader variables for the .NET profiler and, behind feature flags, for Node, Java and pytest.
 * Each variable comes in a glibc form, an Alpine form and the form for this machine, chosen by the
 * os-release file. All three methods do nothing when the folder is missing.
 */
#include "pkg/agents/unified.h"

#include "base/env.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "pkg/agents/lang_common.h"
#include "pkg/agents/zipx.h"
#include "pkg/log/log.h"

namespace zorv::agents {
namespace {

namespace fs = base::fs;
using base::Result;
using base::Sprintf;

// The three values are filled as JSON strings, quotes included.
constexpr std::string_view kDotNetConfigFormat =
    "{\n"
    "\t\t\"logging\":{\n"
    "\t\t\t\"level\": \"information\",\n"
    "\t\t\t\"console\": \"false\",\n"
    "\t\t\t\"file\": %s\n"
    "\t\t},\n"
    "\t\t\"outdir\": %s,\n"
    "\t\t\"filterFile\": %s\n"
    "\t}";

// Has slashes on both sides because it is pasted between the agents folder and the flavour
// directory.
constexpr std::string_view kUnifiedSub = "/dotnet/v2/";

std::string UnifiedFolder(const std::string& agents_folder) {
  return fs::Join({agents_folder, "dotnet", "v2"});
}

// AppendString produces a quoted, escaped JSON string, so each %s of the config format receives a
// complete JSON value.
std::string JSONString(std::string_view v) {
  std::string out;
  base::json::AppendString(out, v);
  return out;
}

struct Flavoured {
  std::string glibc, alpine, machine;
};

// Formatted, not joined, as the agents have always been given these paths.
Flavoured Paths(const std::string& agents_folder, std::string_view name, bool alpine) {
  // For agents folder "/t" and "net-agent.so", glibc is "/t/dotnet/v2/linux/net-agent.so" and
  // alpine is "/t/dotnet/v2/alpine/net-agent.so".
  Flavoured p;
  p.glibc = Sprintf("%s%slinux/%s", agents_folder, kUnifiedSub, name);
  p.alpine = Sprintf("%s%salpine/%s", agents_folder, kUnifiedSub, name);
  p.machine = alpine ? p.alpine : p.glibc;
  return p;
}

Result<std::string> createDotNetConfigFile(const EnvConfig& config) {
  // One file per split index inside ConfigTmpDir, for example
  // ".../qvd/v2/dotnet/config/config_3.json" for split 3.
  const std::string folder = Sprintf("%s/qvd/v2/dotnet/config", config.ConfigTmpDir);
  const std::string file = fs::Join({folder, Sprintf("config_%d.json", config.SplitIdx)});
  // The log file entry is "<OutDir>/log".
  const std::string content =
      Sprintf(kDotNetConfigFormat, JSONString(fs::Join({config.OutDir, "log"})),
              JSONString(config.OutDir), JSONString(config.SkipFilePath));
  if (auto r = lang::WriteConfigFile(folder, file, content); !r) {
    log::Errorf("could not create dotnet agent config file in path %s", file);
    return base::Fail(r.error());
  }
  return file;
}

}  // namespace

// An unreadable or missing file counts as not Alpine; the match is a case-insensitive substring.
bool IsAlpine(const std::string& os_release) {
  auto text = fs::ReadFile(os_release);
  return text && base::LowerAscii(*text).find("alpine") != std::string::npos;
}

Result<void> Unified::Download(const base::Context& ctx, const std::string& dir) const {
  const std::string_view top = lang::QAEnabled() ? "dotnet/qa" : "dotnet";
  auto r = DownloadAgentFile(ctx, {top, "linux", "amd64", "dotnet-agent.zip"},
                             fs::Join({dir, "dotnet", "v2", "dotnet-agent.zip"}));
  if (!r) log::Errorf("could not download .net agent: %v", r.error());
  return r;
}

Result<std::string> Unified::Setup(const SetupConfig& config) const {
  const std::string folder = UnifiedFolder(config.TmpDir);
  if (!fs::Exists(folder)) {
    log::Infof("unified agent not found at %s, skipping", folder);
    return std::string();
  }
  if (auto r = unzip(folder); !r) {
    log::Errorf("could not unzip the .net agent");
    return base::Fail(r.error());
  }
  return std::string();
}

Result<std::map<std::string, std::string>> Unified::GetEnvVars(const EnvConfig& config) const {
  std::map<std::string, std::string> vars;
  // A missing agent folder returns no variables and writes no config file.
  if (!fs::Exists(UnifiedFolder(config.TmpDir))) return vars;
  // The config file is written before any language check, so it exists even when no branch below
  // adds variables.
  const std::string config_file = ZORV_TRY(createDotNetConfigFile(config));
  const std::string& lang = config.Language;
  const std::string& dir = config.TmpDir;
  const bool alpine = IsAlpine(os_release_);

  // An empty language enables every branch whose flag is on. "dotnet" needs no flag, and
  // "javascript" still needs its flag.
  if (lang.empty() || lang == "dotnet") {
    const auto p = Paths(dir, "net-agent.so", alpine);
    vars["CORECLR_PROFILER_PATH_LINUX"] = p.glibc;
    vars["CORECLR_PROFILER_PATH_ALPINE"] = p.alpine;
    vars["CORECLR_PROFILER_PATH"] = p.machine;
    vars["CORECLR_PROFILER"] = std::string(kDotNetProfilerGUID);
    vars["CORECLR_ENABLE_PROFILING"] = "1";
    vars["QVD_DOTNET_CONFIG"] = config_file;
  }
  if ((lang.empty() || lang == "javascript") &&
      base::env::Get("CI_ENABLE_RUNTESTV2_JS_FF") == "true") {
    const auto p = Paths(dir, "qvd-agent.cjs", alpine);
    vars["NODE_OPTIONS_LINUX"] = Sprintf("-r %s", p.glibc);
    vars["NODE_OPTIONS_ALPINE"] = Sprintf("-r %s", p.alpine);
    vars["NODE_OPTIONS"] = Sprintf("-r %s", p.machine);
  }
  // Java and Python variables are added only when no language is set.
  if (lang.empty() && base::env::Get("CI_ENABLE_RUNTESTV2_JAVA_V2_FF") == "true") {
    const auto p = Paths(dir, "java-agent-trampoline.jar", alpine);
    vars["JAVA_TOOL_OPTIONS_LINUX"] = Sprintf("-javaagent:%s", p.glibc);
    vars["JAVA_TOOL_OPTIONS_ALPINE"] = Sprintf("-javaagent:%s", p.alpine);
    vars["JAVA_TOOL_OPTIONS"] = Sprintf("-javaagent:%s", p.machine);
  }
  if (lang.empty() && base::env::Get("CI_ENABLE_RUNTESTV2_PYTHON_V2_FF") == "true") {
    const auto p = Paths(dir, "korvane_qvd_plugin", alpine);
    vars["PYTEST_PLUGINS"] = "korvane_qvd_plugin";
    // The Python path is the plugin's parent directory, for example "/t/dotnet/v2/linux" for
    // "/t/dotnet/v2/linux/korvane_qvd_plugin".
    vars["PYTHONPATH_LINUX"] = fs::Dir(p.glibc);
    vars["PYTHONPATH_ALPINE"] = fs::Dir(p.alpine);
    vars["PYTHONPATH"] = fs::Dir(p.machine);
  }
  return vars;
}

}  // namespace zorv::agents
