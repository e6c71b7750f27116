/*
 * Keeps the table of agent factories and drives the agents through their download, setup and
 * environment steps. Factories sit in a fixed four-slot array indexed by AgentPlace and are filled
 * once by RegisterBuiltinAgents, unless the caller's Boundaries supply their own agent list.
 * DownloadAll, SetupAll and CreateQvdEnvironment each first check the language against every
 * agent's languages. They then resolve a per-step folder under the data directory and ask each
 * applicable agent, in slot order, for its part. That folder's name comes from five step
 * environment variables, and a per-process config folder below it is removed by
 * CleanUpProcessFolder.
 */
#include "pkg/agents/agents.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/env.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/ip.h"
#include "base/proc.h"
#include "base/url.h"
#include "base/urljoin.h"
#include "pkg/agents/dynamic_split.h"
#include "pkg/agents/test_lists.h"
#include "pkg/log/log.h"
#include "pkg/util/httputil/httputil.h"
#include "pkg/util/korvane/korvane.h"
#include "pkg/util/stepenv/stepenv.h"

namespace zorv::agents {
namespace {

namespace fs = base::fs;
using base::Errorf;
using base::Result;
using base::Sprintf;

// The mutex guards `factories`: SetAgentFactory writes one slot while getAllAgents copies the
// whole array.
struct Registry {
  std::mutex mu;
  // Indexed by the AgentPlace value cast to size_t; a slot left empty is skipped when agents are
  // built.
  std::array<AgentFactory, 4> factories;
};

// A function-local static is built on first use, so registration from other translation units
// never sees it unconstructed.
Registry& TheRegistry() {
  static Registry r;
  return r;
}

// Runs RegisterBuiltinAgents once even under concurrent callers; it sets every place it lists, so
// a SetAgentFactory made before the first getAllAgents is overwritten for those places.
void EnsureBuiltins() {
  static std::once_flag once;
  std::call_once(once, RegisterBuiltinAgents);
}

// Runs `program -c script` in `dir` with the child's output and errors going to this process's
// streams; a nonzero exit becomes the failure.
Result<void> RunScript(const base::Context& ctx, const std::string& program,
                       const std::string& script, const std::string& dir) {
  base::proc::Options opts;
  opts.argv = {program, "-c", script};
  opts.dir = dir;
  opts.out = base::proc::Stream::inherit;
  opts.err = base::proc::Stream::inherit;
  auto done = ZORV_TRY(base::proc::Run(ctx, opts));
  if (auto err = done.ExitError()) return base::Fail(*err);
  return {};
}

// A step value is refused when it could move the folder out of the data directory.
bool UnsafeName(const std::string& v) {
  // For example "a/b", "." and ".." are refused, while "42" or "a.b" pass.
  return v.find('/') != std::string::npos || v == "." || v == "..";
}

std::string ConfigFolder(const std::string& agents_folder) {
  // With pid 1234 this gives `<folder>/parallel_pid_1234`, so parallel processes sharing one step
  // folder keep separate config.
  return fs::Join({agents_folder, Sprintf("parallel_pid_%d", static_cast<int64_t>(getpid()))});
}

}  // namespace

void SetAgentFactory(AgentPlace place, AgentFactory factory) {
  auto& r = TheRegistry();
  std::lock_guard lock(r.mu);
  r.factories[static_cast<size_t>(place)] = std::move(factory);
}

std::vector<std::unique_ptr<Agent>> getAllAgents(const Boundaries& bounds) {
  // A supplied agent list bypasses the registry entirely, and the builtins are then never
  // registered.
  if (bounds.agents) return bounds.agents();
  EnsureBuiltins();
  auto& r = TheRegistry();
  std::array<AgentFactory, 4> factories;
  {
    std::lock_guard lock(r.mu);
    // The copy is taken under the lock so the factories run without holding it; a factory may call
    // SetAgentFactory without deadlocking.
    factories = r.factories;
  }
  std::vector<std::unique_ptr<Agent>> agents;
  for (const auto& make : factories) {
    if (!make) continue;
    // A factory that returns nullptr contributes no agent.
    if (auto a = make(bounds)) agents.push_back(std::move(a));
  }
  return agents;
}

bool IsApplicable(const Agent& agent, std::string_view language) {
  if (!language.empty()) {
    auto langs = agent.SupportedLanguages();
    if (!langs.contains(std::string(language))) return false;
  }
  // An empty language matches every agent; a "v2" agent applies only inside a pipeline, that is
  // when a pipeline ID is set.
  return agent.Version() != "v2" || !util::stepenv::PipelineID().empty();
}

std::string GetDataDir() {
  // Order: the step's QVD data directory, then `$HOME/.zorv/qvd-agents`, then the same path under
  // $TMPDIR or /tmp.
  if (auto v = util::stepenv::QvdDataDir(); !v.empty()) return v;
  // Only $HOME counts as the home directory, as on the platform's other tools.
  if (auto home = base::env::Get("HOME"); !home.empty())
    return fs::Join({home, ".zorv", "qvd-agents"});
  std::string tmp = base::env::Get("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  return fs::Join({tmp, ".zorv", "qvd-agents"});
}

std::string GetBaseURL() {
  // The override is used only when it parses as a URL reference; otherwise the built-in default
  // applies.
  if (auto v = base::env::Get("KORVANE_QVD_BASE_URL"); !v.empty() && base::url::ParseReference(v)) {
    return v;
  }
  return std::string(kDefaultBaseURL);
}

std::string AgentURL(std::initializer_list<std::string_view> relative) {
  auto base_url = base::url::ParseReference(GetBaseURL());
  if (!base_url) base_url = base::url::ParseReference(kDefaultBaseURL);
  return base::url::JoinPath(*base_url, std::vector<std::string_view>(relative)).String();
}

Result<void> DownloadAgentFile(const base::Context& ctx,
                               std::initializer_list<std::string_view> relative,
                               const std::string& dest) {
  const std::string target = AgentURL(relative);
  auto u = base::url::ParseReference(target);
  const bool allowed =
      u && (u->scheme == "https" || (u->scheme == "http" && base::ip::IsLoopbackHost(u->host)));
  if (!allowed) {
    return base::Fail(Errorf("refusing to download %s: agents are downloaded over https only",
                             base::url::Redact(target)));
  }
  return util::httputil::DownloadFile(ctx, dest, target);
}

Result<void> ValidateLanguage(std::string_view language, const Boundaries& bounds) {
  if (language.empty()) return {};
  // Returns as soon as one agent supports the language; otherwise `all` is a set, so the message
  // lists every language once, in sorted order.
  std::set<std::string> all;
  for (const auto& agent : getAllAgents(bounds)) {
    auto langs = agent->SupportedLanguages();
    if (langs.contains(std::string(language))) return {};
    all.insert(langs.begin(), langs.end());
  }
  std::string joined;
  for (const auto& l : all) {
    if (!joined.empty()) joined += ", ";
    joined += l;
  }
  return base::Fail(Errorf("unsupported language: %q. Supported languages: %s", language, joined));
}

Result<std::string> getKorvaneSubFolderPath(const std::string& data_dir) {
  namespace stepenv = util::stepenv;
  // `names` and `values` are parallel; the first variable that is empty or unsafe fails the whole
  // lookup.
  const std::string_view names[] = {stepenv::kStepID, stepenv::kPipelineID, stepenv::kBuildID,
                                    stepenv::kStageID, stepenv::kNodeIndex};
  std::string values[] = {stepenv::StepID(), stepenv::PipelineID(), stepenv::BuildID(),
                          stepenv::StageID(), stepenv::NodeIndex()};
  for (int i = 0; i < 5; ++i) {
    if (values[i].empty()) {
      return base::Fail(Sprintf("%s environment variable is not set", names[i]));
    }
    if (UnsafeName(values[i])) {
      return base::Fail(
          Errorf("%s environment variable holds an unsafe folder name: %q", names[i], values[i]));
    }
  }
  // With build 7, stage 2, pipeline p, step s and node 0 the folder is `s7_2_p_s_0`, ordered
  // build, stage, pipeline, step, node.
  const auto& [step, pipeline, build, stage, node] = values;
  return fs::Join({data_dir, Sprintf("s%s_%s_%s_%s_%s", build, stage, pipeline, step, node)});
}

Result<std::string> CreateAndGetKorvaneSubFolder(const std::string& data_dir) {
  auto path = ZORV_TRY(getKorvaneSubFolderPath(data_dir));
  ZORV_CHECK(fs::MkdirAll(path, 0777));
  return path;
}

std::string AgentsFolder(const std::string& data_dir) {
  auto folder = CreateAndGetKorvaneSubFolder(data_dir);
  // Any failure, a missing variable or a mkdir error, falls back to the data directory itself, so
  // runs outside a pipeline still get a folder.
  return folder ? *folder : data_dir;
}

Result<void> DownloadAll(const base::Context& ctx, const std::string& data_dir,
                         std::string_view language, const Boundaries& bounds) {
  ZORV_CHECK(ValidateLanguage(language, bounds));
  const std::string folder = AgentsFolder(data_dir);
  for (const auto& agent : getAllAgents(bounds)) {
    if (!IsApplicable(*agent, language)) continue;
    // Stops at the first failing agent; files already downloaded by earlier agents stay.
    if (auto r = agent->Download(ctx, folder); !r) {
      return base::Fail(Errorf("failed to download agents: %v", r.error()));
    }
  }
  log::Infof("Successfully downloaded all agents");
  return {};
}

Result<void> SetupAll(const base::Context& ctx, const std::string& data_dir,
                      const std::string& workspace, std::string_view language,
                      const Boundaries& bounds) {
  ZORV_CHECK(ValidateLanguage(language, bounds));
  const std::string folder = AgentsFolder(data_dir);
  SetupConfig config{folder, workspace, base::env::Get("YMR_PWSH") == "true"};
  std::string script;
  for (const auto& agent : getAllAgents(bounds)) {
    if (!IsApplicable(*agent, language)) continue;
    // Scripts are concatenated in slot order; an agent's Setup error returns before anything runs.
    script += ZORV_TRY(agent->Setup(config));
  }
  if (script.empty()) return {};
  log::Debugf("Executing setup commands: %s", script);
  // A runner in the Boundaries replaces process execution; the default captures `ctx` by reference
  // and is used only within this call.
  const ScriptRunner runner =
      bounds.run_script ? bounds.run_script
                        : ScriptRunner([&ctx](const std::string& program, const std::string& text,
                                              const std::string& dir) {
                            return RunScript(ctx, program, text, dir);
                          });
  // The shell is pwsh when YMR_PWSH is "true", otherwise sh, and the script runs in the workspace.
  if (auto r = runner(config.IsPwsh ? "pwsh" : "sh", script, workspace); !r) {
    return base::Fail(Errorf("failed to execute setup commands: %v", r.error()));
  }
  return {};
}

Result<QvdEnvironment> CreateQvdEnvironment(const base::Context& ctx, const std::string& data_dir,
                                            int split_idx, std::string_view language, int total,
                                            const Boundaries& bounds) {
  ZORV_CHECK(ValidateLanguage(language, bounds));
  auto wd = fs::Getwd();
  if (!wd) return base::Fail(Errorf("failed to get current working directory: %w", wd.error()));
  const std::string folder = AgentsFolder(data_dir);
  // Formatted, not joined: the agents expect the trailing slash.
  const std::string out_dir = Sprintf("%s/qvd/v2/callgraph/cg/", folder);
  if (auto r = fs::MkdirAll(out_dir, 0777); !r) {
    log::Errorf("could not create nested Output directory %s", out_dir);
    return base::Fail(r.error());
  }
  const std::string config_dir = ConfigFolder(folder);
  (void)fs::MkdirAll(config_dir, 0777);  // agents report their own write failures later

  const std::string step_id = util::stepenv::StepID();
  auto client = util::korvane::NewQvdClient();
  const bool in_pipeline = !util::stepenv::PipelineID().empty();
  std::string skip_path, failed_path;
  // Skip lists exist only inside a pipeline; dynamic split mode takes precedence over EnhancedFF,
  // and with neither the two paths stay empty.
  if (in_pipeline) {
    if (IsDynamicSplitExecutionMode(bounds)) {
      log::Debugf("Dynamic split execution mode: fetching stage batch from QVD-Service");
      auto paths = FetchStageBatch(ctx, *wd, folder, client, bounds);
      if (!paths) return base::Fail(Errorf("failed to fetch stage batch: %w", paths.error()));
      skip_path = paths->skip_file;
      failed_path = paths->failed_tests_file;
    } else if (util::stepenv::EnhancedFF() == "true") {
      auto paths = ZORV_TRY(CreateSkipLists(ctx, step_id, *wd, folder, client, bounds));
      skip_path = paths.skip_file;
      failed_path = paths.failed_tests_file;
    }
  }

  EnvConfig config;
  config.TmpDir = folder;
  config.OutDir = out_dir;
  config.SplitIdx = split_idx;
  config.ConfigTmpDir = config_dir;
  config.Language = std::string(language);
  config.TotalThreads = total;
  config.SkipFilePath = skip_path;
  config.FailedTestsFilePath = failed_path;

  QvdEnvironment env;
  env.vars["QVD_OUTPUT_PATH"] = out_dir;
  env.vars["QVD"] = "1";
  env.vars["QVD_V2"] = "1";
  if (in_pipeline) {
    env.vars["QVD_SKIP_FILE_PATH"] = skip_path;
    env.vars["QVD_FAILED_TESTS_FILE_PATH"] = failed_path;
  }
  for (const auto& agent : getAllAgents(bounds)) {
    if (!IsApplicable(*agent, language)) continue;
    auto vars = ZORV_TRY(agent->GetEnvVars(config));
    // A later agent overwrites an earlier agent's variable of the same name, and also the base QVD
    // variables set above.
    for (auto& [k, v] : vars) env.vars[k] = std::move(v);
  }
  // `list` holds KEY=VALUE strings in the iteration order of `vars`.
  for (const auto& [k, v] : env.vars) env.list.push_back(Sprintf("%s=%s", k, v));
  return env;
}

void CleanUpProcessFolder(const std::string& data_dir) {
  // Recomputes the step folder without creating it and falls back to the data directory as
  // AgentsFolder does, so it targets the config folder this process made.
  auto sub = getKorvaneSubFolderPath(data_dir);
  const std::string dir = ConfigFolder(sub ? *sub : data_dir);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);  // a folder that cannot go is left for the next run
}

}  // namespace zorv::agents
