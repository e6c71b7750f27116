// The run modes behind the `ymr` command, open to the package's tests.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/scope.h"
#include "base/signal.h"
#include "pkg/ymr/cmd/display.h"
#include "pkg/ymr/coordinator/coordinator.h"
#include "pkg/ymr/hashing/hashing.h"
#include "qvd-client/types/types.h"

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

// ~/.ymr as this run may use it.
struct YmrDir {
  // Why it must not be used: another user's, or writable by group or others. Then neither the
  // store of earlier runs nor the hash cache is read or written, and every test runs.
  std::optional<base::Error> unsafe;
  // The hashing seams that keep an unsafe directory's cache out.
  hashing::Options HashingOptions() const;
};

// Judges ~/.ymr (absent, or without a home, it is safe); a warning says why it is not.
YmrDir CheckYmrDir();

// The words after the first literal "--" of the program's own arguments; fails with the usage
// text when there is no "--" or nothing follows it.
base::Result<std::vector<std::string>> TestCommandWords(
    const std::vector<std::string>& program_args);

// One name=value per name, a later entry replacing an earlier one (overrides after base); an
// entry without "=" is a name with an empty value. In no fixed order.
std::vector<std::string> mergeEnv(const std::vector<std::string>& base,
                                  const std::vector<std::string>& overrides);

// Runs a command that hashes the tree with the owner of its cache save: `run` moves the save
// it starts into the handle it is given, and the save is joined here once `run`'s result is
// known, so that a save outlasting `limit` ends the process with the status that result gives
// (0 for success, the status of a cli::Exit, 1 for any other error).
base::Result<void> WithCacheSave(
    const std::function<base::Result<void>(hashing::CacheSave& save)>& run,
    std::chrono::milliseconds limit = hashing::CacheSave::kJoinLimit);

// The run modes the environment selects between.
enum class Mode { dynamic_split_collection, pipeline, local };

// The mode the environment selects; read once per run, so that every step sees the same.
Mode SelectMode();

// Runs the test command in `mode`. `second_signal` is the command's own action for a second
// signal, which the pipeline mode arms; the save of the hash cache goes to `save`.
base::Result<void> runExecuteTests(const base::Context& ctx, Mode mode, const Flags& flags,
                                   const std::vector<std::string>& words,
                                   base::SecondSignalExit& second_signal, hashing::CacheSave& save);

// The local mode: N copies of the test command under the local coordinator. Any error of a
// test process (or of the coordinator's server) is printed on its own line and the result is
// the silent exit status 1. The end of `ctx` (a signal) ends every test process.
base::Result<void> runParallelProcesses(const base::Context& ctx, const Flags& flags,
                                        const std::vector<std::string>& words,
                                        hashing::CacheSave& save);

// One worker of the local mode: runs test process `index` to its end and reports only through
// `errors`. `display` is null with --stdout.
void parallelProcess(const base::Context& ctx, int index, coordinator::ErrorQueue& errors,
                     DisplayModel* display, const std::vector<std::string>& words,
                     const Flags& flags, coordinator::TestCoordinator& coord);

// --- the pipeline modes ----------------------------------------------------------------------

// The dynamic split collection: asks the service how to split the stage and writes the
// environment file; the test command is not run. Fails with "dynamic split collection failed: %w".
base::Result<void> runDynamicSplitCollection(const base::Context& ctx);

// The pipeline mode: the test command once under the service coordinator, then the report
// upload, the savings record and the exit-status rule. A command that ended unsuccessfully ends
// the run with the silent status of that rule (cli::Exit); a program that could not be started
// fails with "failed to execute command: %w".
// From the first signal on, the end-of-run work has a minute; `second_signal` is armed for the
// run, so that a second signal ends the process at once with the status reached.
base::Result<void> runSingleProcess(const base::Context& ctx, const Flags& flags,
                                    const std::vector<std::string>& words,
                                    base::SecondSignalExit& second_signal,
                                    hashing::CacheSave& save);

// --- the quarantine check --------------------------------------------------------------------

// The answer of a request forwarded through the step runner's proxy.
struct ForwardAnswer {
  int status_code = 0;
  std::string body;
};

// Sends GET `path` through the proxy and gives the answer whatever its status.
using ForwardFunc =
    std::function<base::Result<ForwardAnswer>(const base::Context& ctx, std::string_view path)>;

// The proxy road: a fresh connection per call, closed on every way out. Errors: "failed to
// create QVD proxy client: %w", "failed to forward GetQuarantinedTests via engine: %w".
base::Result<ForwardAnswer> ForwardViaEngine(const base::Context& ctx, std::string_view path);

// The roads the quarantine check may take; tests replace the proxy road.
struct QuarantineRoads {
  ForwardFunc forward = ForwardViaEngine;
};

// True only when every failed ("failed" or "error") test of the reports that `globs` match is
// on the service's quarantined list. Reports whose status last changed (st_ctime, whatever
// their modification time says) before `command_start` are left out; a report that cannot be
// read whole, and every other failure on the way, is a warning and gives false.
bool shouldOverrideExitCode(const base::Context& ctx, const std::vector<std::string>& globs,
                            std::chrono::system_clock::time_point command_start,
                            const QuarantineRoads& roads = {});

// The quarantined tests through the proxy. Errors: the forwarding errors, "failed to parse
// GetQuarantinedTests response: %w", "GetQuarantinedTests returned status %d: %s".
base::Result<std::vector<qvd_client::types::MarkedTest>> getQuarantinedTestsViaEngine(
    const base::Context& ctx, const QuarantineRoads& roads = {});

// Whether every failed test's "class::name" is among the quarantined ones; a test that failed
// twice counts twice.
bool areAllFailedTestsQuarantined(const std::vector<qvd_client::types::TestCase>& failed,
                                  const std::vector<qvd_client::types::MarkedTest>& quarantined);

}  // namespace zorv::ymr::cmd::internal
