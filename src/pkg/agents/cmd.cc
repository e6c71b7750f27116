/*
 * Builds the `agents` command group lazily. NewAgentsCommand hands the CLI a deferred command, and
 * BuildAgentsCommand fills in its long text and its `download` and `setup` sub-commands only when
 * a run or help reaches it. Each sub-command owns its own Flags record through a shared_ptr. The
 * parser writes the flag values into that record, and the run lambda reads the same record later.
 * Download passes the values straight to DownloadAll; setup also needs the current working
 * directory and passes it to SetupAll.
 */
#include "pkg/agents/cmd.h"

#include <memory>
#include <string>

#include "base/fmt.h"
#include "base/fs.h"
#include "pkg/agents/agents.h"
#include "pkg/log/log.h"

namespace zorv::agents {
namespace {

namespace cli = base::cli;
using base::Errorf;
using base::Result;

// The flag values of one command.
struct Flags {
  std::string data_dir;
  std::string language;
};

// Returns DownloadAll's result unchanged, without adding a prefix to the error.
Result<void> runDownload(const base::Context& ctx, const Flags& f) {
  log::Debugf("Downloading agents to: %s", f.data_dir);
  return DownloadAll(ctx, f.data_dir, f.language);
}

Result<void> runSetup(const base::Context& ctx, const Flags& f) {
  log::Debugf("Setting up agents in: %s", f.data_dir);
  auto wd = base::fs::Getwd();
  // A failed Getwd stops the setup before any agent is touched.
  if (!wd) return base::Fail(Errorf("failed to get current working directory: %v", wd.error()));
  if (auto r = SetupAll(ctx, f.data_dir, *wd, f.language); !r) {
    return base::Fail(Errorf("failed to setup agents: %v", r.error()));
  }
  log::Infof("Successfully setup all agents");
  return {};
}

// The rest of the record, built when a run or help reaches the command.
void BuildAgentsCommand(cli::Command& group) {
  // Read once, when the deferred command is built, and used as the --qvd-data-dir default of both
  // sub-commands.
  const std::string default_dir = GetDataDir();

  group.SetLong("Download and setup test quillance agents for various languages");

  auto download = std::make_unique<cli::Command>("download");
  download->SetShort("Download test quillance agents");
  download->SetLong("Download all test quillance agents to the specified data directory");
  // The lambda holds a copy of the shared_ptr, so the record outlives this function and the raw
  // field pointers given to Flags().String below stay valid.
  auto download_flags = std::make_shared<Flags>();
  download->SetRun([download_flags](const base::Context& ctx, cli::Command&, const cli::Args&) {
    return runDownload(ctx, *download_flags);
  });
  download->Flags().String(&download_flags->data_dir, "qvd-data-dir", "", default_dir,
                           "Directory for test quillance data");
  // An empty language is passed on unchanged to DownloadAll.
  download->Flags().String(&download_flags->language, "language", "", "",
                           "Language to download agents for");

  auto setup = std::make_unique<cli::Command>("setup");
  setup->SetShort("Setup test quillance agents");
  setup->SetLong("Setup and configure test quillance agents in the specified data directory");
  auto setup_flags = std::make_shared<Flags>();
  setup->SetRun([setup_flags](const base::Context& ctx, cli::Command&, const cli::Args&) {
    return runSetup(ctx, *setup_flags);
  });
  setup->Flags().String(&setup_flags->data_dir, "qvd-data-dir", "", default_dir,
                        "Directory for test quillance data");
  setup->Flags().String(&setup_flags->language, "language", "", "", "Language to setup agents for");

  // AddCommand takes ownership; each sub-command must be fully configured before it is moved here.
  group.AddCommand(std::move(download));
  group.AddCommand(std::move(setup));
}

}  // namespace

std::unique_ptr<cli::Command> NewAgentsCommand() {
  return cli::NewDeferredCommand("agents", "Manage test quillance agents", BuildAgentsCommand);
}

}  // namespace zorv::agents
