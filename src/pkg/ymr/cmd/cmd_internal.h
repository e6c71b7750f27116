// The run modes behind the `ymr` command, open to the package's tests.
#pragma once

#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "pkg/ymr/cmd/display.h"
#include "pkg/ymr/coordinator/coordinator.h"

namespace zorv::ymr::cmd::internal {

// The command's flags.
struct Flags {
  int64_t parallelism = 1;
  bool stdout_only = false;
  bool no_report = false;
  std::string data_dir;
  bool disable_agents = false;
  bool collect_only = false;
  bool setup_agents = false;
  std::string language;
  std::vector<std::string> report_paths;
  bool disable_report_collection = false;
  bool disable_quarantine = false;
};

// The words after the first literal "--" of the program's own arguments; fails with the usage
// text when there is no "--" or nothing follows it.
base::Result<std::vector<std::string>> TestCommandWords(
    const std::vector<std::string>& program_args);

// One name=value per name, a later entry replacing an earlier one (overrides after base); an
// entry without "=" is a name with an empty value. In no fixed order.
std::vector<std::string> mergeEnv(const std::vector<std::string>& base,
                                  const std::vector<std::string>& overrides);

// Picks the run mode: dynamic split collection, the pipeline mode, or the local mode.
base::Result<void> runExecuteTests(const base::Context& ctx, const Flags& flags,
                                   const std::vector<std::string>& words);

// The local mode: N copies of the test command under the local coordinator. Any error of a
// test process (or of the coordinator's server) is printed on its own line and the result is
// the silent exit status 1. The end of `ctx` (a signal) ends every test process.
base::Result<void> runParallelProcesses(const base::Context& ctx, const Flags& flags,
                                        const std::vector<std::string>& words);

// One worker of the local mode: runs test process `index` to its end and reports only through
// `errors`. `display` is null with --stdout.
void parallelProcess(const base::Context& ctx, int index, coordinator::ErrorQueue& errors,
                     DisplayModel* display, const std::vector<std::string>& words,
                     const Flags& flags, coordinator::TestCoordinator& coord);

}  // namespace zorv::ymr::cmd::internal
