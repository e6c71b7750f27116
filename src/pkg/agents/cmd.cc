#include "pkg/agents/cmd.h"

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

// The two commands share one pair of flag values.
struct Flags {
  std::string data_dir;
  std::string language;
};

Flags& SharedFlags() {
  static Flags f;
  return f;
}

Result<void> runDownload(const base::Context& ctx, cli::Command&, const cli::Args&) {
  const Flags& f = SharedFlags();
  log::Debugf("Downloading agents to: %s", f.data_dir);
  return DownloadAll(ctx, f.data_dir, f.language);
}

Result<void> runSetup(const base::Context& ctx, cli::Command&, const cli::Args&) {
  const Flags& f = SharedFlags();
  log::Debugf("Setting up agents in: %s", f.data_dir);
  auto wd = base::fs::Getwd();
  if (!wd) return base::Fail(Errorf("failed to get current working directory: %v", wd.error()));
  if (auto r = SetupAll(ctx, f.data_dir, *wd, f.language); !r) {
    return base::Fail(Errorf("failed to setup agents: %v", r.error()));
  }
  log::Infof("Successfully setup all agents");
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewAgentsCommand() {
  Flags& f = SharedFlags();
  const std::string default_dir = GetDataDir();

  auto group = std::make_unique<cli::Command>("agents");
  group->SetShort("Manage test quillance agents");
  group->SetLong("Download and setup test quillance agents for various languages");

  auto download = std::make_unique<cli::Command>("download");
  download->SetShort("Download test quillance agents");
  download->SetLong("Download all test quillance agents to the specified data directory");
  download->SetRun(runDownload);
  download->Flags().String(&f.data_dir, "qvd-data-dir", "", default_dir,
                           "Directory for test quillance data");
  download->Flags().String(&f.language, "language", "", "", "Language to download agents for");

  auto setup = std::make_unique<cli::Command>("setup");
  setup->SetShort("Setup test quillance agents");
  setup->SetLong("Setup and configure test quillance agents in the specified data directory");
  setup->SetRun(runSetup);
  setup->Flags().String(&f.data_dir, "qvd-data-dir", "", default_dir,
                        "Directory for test quillance data");
  setup->Flags().String(&f.language, "language", "", "", "Language to setup agents for");

  group->AddCommand(std::move(download));
  group->AddCommand(std::move(setup));
  return group;
}

}  // namespace zorv::agents
