// The run modes of a pipeline step: the dynamic split collection, which only asks the service
// how to split the stage, and the pipeline mode, which runs the test command once under the
// service coordinator and then decides the step's exit status.
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/cli.h"
#include "base/env.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/proc.h"
#include "base/signal.h"
#include "pkg/agents/agents.h"
#include "pkg/agents/dynamic_split.h"
#include "pkg/log/log.h"
#include "pkg/util/korvane/korvane.h"
#include "pkg/util/stepenv/stepenv.h"
#include "pkg/ymr/cmd/cmd_internal.h"
#include "pkg/ymr/coordinator/service.h"
#include "pkg/ymr/hashing/hashing.h"

namespace zorv::ymr::cmd::internal {
namespace {

namespace proc = base::proc;
namespace stepenv = util::stepenv;
using Clock = std::chrono::steady_clock;

// How long the end-of-run work (report upload, savings record, quarantine fetch) may still take
// once the run was interrupted: long enough for the record to be made, short enough for a step
// that is being stopped.
constexpr auto kWindDownLimit = std::chrono::seconds(60);

// The wall clock as file times read it: the kernel stamps files from its coarse clock, which
// may lag the precise one by a tick, so a report written right after this reading is never
// taken for an older one.
std::chrono::system_clock::time_point ReportClock() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// The status for a command's exit code: a code of -1 (ended by a signal) is 255.
int StatusOf(int code) { return code < 0 ? 255 : code; }

// The signals of the pipeline mode, as the command's own watch hands them on. The first one
// cancels the run's context (the test command is killed) and from then on bounds the end-of-run
// work; a second one ends the process at once with the status the run has reached, after the
// clean-up.
class ShutdownWatch {
 public:
  ShutdownWatch(const base::Context& run, base::SecondSignalExit& second_signal,
                std::function<void()> clean_up)
      : second_signal_(second_signal) {
    std::tie(wind_down_, cancel_wind_down_) =
        base::Context::WithCancel(base::Context::Background());
    // Until the command has ended, a second signal finds it being killed.
    second_signal_.Arm(std::move(clean_up), 255);
    // Last: it runs at once when the run was already cancelled.
    unregister_signal_ = run.AfterFunc([this] { OnSignal(); });
  }
  ~ShutdownWatch() {
    unregister_signal_();
    second_signal_.Disarm();  // the clean-up refers to the run's state
    const std::lock_guard lock(mu_);
    if (unregister_limit_) unregister_limit_();
    cancel_limit_();
    cancel_wind_down_();
  }
  ShutdownWatch(const ShutdownWatch&) = delete;
  ShutdownWatch& operator=(const ShutdownWatch&) = delete;

  // The status a second signal ends the process with.
  void SetStatus(int status) { second_signal_.SetStatus(status); }

  // The context of the end-of-run work: unbounded, until a signal gives it kWindDownLimit.
  const base::Context& WindDown() const { return wind_down_; }

 private:
  void OnSignal() {
    log::Infof("Received shutdown signal, terminating processes...");
    const std::lock_guard lock(mu_);
    auto [limit, cancel_limit] =
        base::Context::WithTimeout(base::Context::Background(), kWindDownLimit);
    unregister_limit_ = limit.AfterFunc(cancel_wind_down_);
    limit_.emplace(std::move(limit));
    cancel_limit_ = std::move(cancel_limit);
  }

  base::SecondSignalExit& second_signal_;
  base::Context wind_down_ = base::Context::Background();
  base::Context::CancelFunc cancel_wind_down_;
  std::mutex mu_;
  // The deadline of the end-of-run work, from the first signal on.
  std::optional<base::Context> limit_;
  base::Context::CancelFunc cancel_limit_ = [] {};
  std::function<bool()> unregister_limit_;
  std::function<bool()> unregister_signal_;
};

}  // namespace

base::Result<void> runDynamicSplitCollection(const base::Context& ctx) {
  auto wd = base::fs::Getwd();
  if (!wd) {
    return base::Fail(base::Errorf("failed to get current working directory: %v", wd.error()));
  }
  auto client = util::korvane::NewQvdClient();
  log::Infof("Running dynamic split collection mode");
  if (auto r = agents::RunDynamicSplitCollection(ctx, *wd, client); !r) {
    return base::Fail(base::Errorf("dynamic split collection failed: %w", r.error()));
  }
  log::Infof("Dynamic split collection completed successfully");
  return {};
}

base::Result<void> runSingleProcess(const base::Context& parent, const Flags& flags,
                                    const std::vector<std::string>& words,
                                    base::SecondSignalExit& second_signal,
                                    hashing::CacheSave& save) {
  auto [ctx, cancel] = base::Context::WithCancel(parent);
  auto wd = base::fs::Getwd();
  if (!wd) {
    return base::Fail(base::Errorf("failed to get current working directory: %v", wd.error()));
  }
  // The agents' per-process folder goes on every way out once it may exist, the second
  // signal's included.
  std::atomic<bool> has_folder{false};
  auto clean_up = [&has_folder, &flags] {
    if (has_folder.load()) agents::CleanUpProcessFolder(flags.data_dir);
  };
  ShutdownWatch watch(parent, second_signal, clean_up);

  std::optional<hashing::SymbolHashMap> hashes;
  if (stepenv::EnhancedFF() != "true") {
    const hashing::Options hashing_options = CheckYmrDir().HashingOptions();
    auto generated = hashing::GenerateContextHash(ctx, *wd, hashing_options);
    if (!generated) {
      return base::Fail(base::Errorf("could not generate hashes: %v", generated.error()));
    }
    hashes = generated->hashes.ToMap();
    save = std::move(generated->save);
  }

  agents::QvdEnvironment agent_env;
  if (!flags.disable_agents) {
    has_folder.store(true);
    auto env = agents::CreateQvdEnvironment(ctx, flags.data_dir, 0, flags.language, 1);
    if (!env) {
      clean_up();
      return base::Fail(base::Errorf("could not get QVD environment variables: %v", env.error()));
    }
    agent_env = std::move(*env);
  }
  base::Defer remove_folder{clean_up};

  const auto var = [&agent_env](const char* name) {
    const auto it = agent_env.vars.find(name);
    return it == agent_env.vars.end() ? std::string() : it->second;
  };
  // Nobody reads the server's errors here; unbounded, so that the server never waits on them.
  // Made before the coordinator, whose server may still report while it stops.
  coordinator::ErrorQueue errors(coordinator::ErrorQueue::kUnbounded);
  coordinator::ServiceOptions service;
  if (!flags.disable_report_collection) service.report_paths = flags.report_paths;
  service.do_collection = service.collect_only = flags.collect_only;
  auto coord = coordinator::NewQVDCoordinator(words, std::move(hashes), var("QVD_OUTPUT_PATH"),
                                              var("QVD_SKIP_FILE_PATH"), std::move(service));
  if (!coord) {
    return base::Fail(base::Errorf(
        "could not initialize QVD coordinator (KORVANE_QVD_SERVICE_ENDPOINT is set): %v",
        coord.error()));
  }
  (*coord)->Run(ctx, errors);

  proc::Options options;
  options.argv = words;
  options.out = proc::Stream::inherit;
  options.err = proc::Stream::inherit;
  options.inherit_stdin = true;
  // Its own group: the kill on cancellation ends whatever the test command started, too.
  options.own_process_group = true;
  // Out of reach of a kill of our group, neither it nor what it starts in its group may
  // outlive us; started from the main thread, which lives as long as the process.
  options.die_with_parent = true;
  std::vector<std::string> inherited = base::env::Environ();
  inherited.push_back(base::Sprintf("YMR_SERVER=http://localhost:%d", (*coord)->GetPort()));
  options.env = mergeEnv(inherited, agent_env.list);

  const auto start = Clock::now();
  const auto started_at = ReportClock();
  std::optional<proc::ExitStatus> ended;
  auto process = proc::Process::Start(options);
  if (process) ended = process->Wait(ctx).status;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  const bool success = ended && ended->code == 0;
  watch.SetStatus(!ended ? 1 : StatusOf(ended->code));
  log::Infof("Test command completed in %dms (success=%v)", ms.count(), success);

  const base::Context& wind_down = watch.WindDown();
  (*coord)->Finish(wind_down);
  log::Infof("Uploading savings to QVD service");
  (*coord)->UploadQVDSavings(wind_down, ms.count());

  if (!ended) return base::Fail(base::Errorf("failed to execute command: %w", process.error()));
  if (success) return {};
  if (!flags.report_paths.empty()) {
    if (flags.disable_quarantine) {
      log::Infof("Quarantine check is disabled (--disable-quarantine flag)");
    } else {
      log::Infof("Quarantine check is enabled, checking if failed tests are quarantined...");
      if (shouldOverrideExitCode(wind_down, flags.report_paths, started_at)) {
        log::Infof("All failed tests are quarantined, overriding exit code to 0");
        return {};
      }
    }
  }
  return base::Fail(base::cli::Exit(StatusOf(ended->code)));
}

}  // namespace zorv::ymr::cmd::internal
