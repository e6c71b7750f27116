#include "pkg/root.h"

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/parse.h"
#include "pkg/agents/cmd.h"
#include "pkg/annotations/annotations.h"
#include "pkg/artifact/artifact.h"
#include "pkg/cov/cmd/cmd.h"
#include "pkg/errors/cmd.h"
#include "pkg/log/log.h"
#include "pkg/test-management/cmd/cmd.h"
#include "pkg/test-reports/cmd/cmd.h"
#include "pkg/ymr/cmd/cmd.h"
#include "version/version.h"

namespace zorv::pkg {
namespace {

namespace cli = base::cli;

int LevelFor(std::string_view text) {
  if (text == "debug") return log::kLevelDebug;
  if (text == "info") return log::kLevelInfo;
  if (text == "warn") return log::kLevelWarn;
  if (text == "error") return log::kLevelError;
  return log::kLevelInfo;  // "warning", "trace", "" and the like are not errors
}

// Installs console logging before any command runs, at the --log-level text (lower-cased and
// stored back). ZORV_VERBOSE is read whenever the verbose value is false, also when
// --verbose=false was given.
base::Result<void> SetUpLogging(std::string& log_level) {
  for (char& c : log_level) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  log::Setup(LevelFor(log_level));
  bool* verbose = log::VerboseSwitch();
  if (!*verbose) {
    if (auto v = base::ParseBool(base::env::Get("ZORV_VERBOSE")); v) *verbose = *v;
  }
  return {};
}

// The top-level commands, in the order they are registered (help lists them by name):
// annotate, errors, artifact, agents, ymr, test-reports, cov, test-management. Each package
// adds its builder here as it lands.
std::vector<std::unique_ptr<cli::Command>> TopLevelCommands() {
  std::vector<std::unique_ptr<cli::Command>> commands;
  commands.push_back(annotations::NewAnnotateCommand());
  commands.push_back(errors::NewErrorsCommand());
  commands.push_back(artifact::NewArtifactCommand());
  commands.push_back(agents::NewAgentsCommand());
  commands.push_back(ymr::cmd::NewYmrCommand());
  commands.push_back(test_reports::cmd::NewTestReportsCommand());
  commands.push_back(cov::cmd::NewCovCommand());
  commands.push_back(test_management::cmd::NewTestManagementCommand());
  return commands;
}

}  // namespace

std::unique_ptr<cli::Command> NewRootCommand() {
  auto root = std::make_unique<cli::Command>("zorv (args...)");
  root->SetShort("zorv is the Korvane CLI to interact with Korvane CI.");
  root->SetVersion(version::Version.empty() ? "dev" : std::string(version::Version));
  auto log_level = std::make_shared<std::string>();
  root->SetPersistentPreRun([log_level](const base::Context&, cli::Command&, const cli::Args&) {
    return SetUpLogging(*log_level);
  });
  for (auto& cmd : TopLevelCommands()) root->AddCommand(std::move(cmd));
  root->PersistentFlags().Bool(log::VerboseSwitch(), "verbose", "", false, "Enable verbose output");
  root->PersistentFlags().String(log_level.get(), "log-level", "", "info", "Set log level");
  return root;
}

int Execute(int argc, char** argv) {
  cli::Args args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // The tree is left to the process's end rather than taken apart piece by piece. Held from a
  // static, so that it is no leak.
  static cli::Command* const root = NewRootCommand().release();
  return root->Execute(args);
}

}  // namespace zorv::pkg
