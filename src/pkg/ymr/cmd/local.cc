// The local run mode: N copies of the test command at once under the local coordinator, shown
// in the split-screen display or writing to this program's own streams.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/cli.h"
#include "base/env.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/out.h"
#include "base/parse.h"
#include "base/proc.h"
#include "base/strings.h"
#include "base/sync.h"
#include "pkg/agents/agents.h"
#include "pkg/log/log.h"
#include "pkg/ymr/cmd/cmd_internal.h"
#include "pkg/ymr/hashing/hashing.h"
#include "pkg/ymr/storage/storage.h"

namespace zorv::ymr::cmd::internal {
namespace {

namespace proc = base::proc;
using Clock = std::chrono::steady_clock;

std::string Elapsed(Clock::time_point since) {
  return base::FormatDuration(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since));
}

// The test process's end, as its waiter hands it to the worker.
struct Ended {
  std::optional<base::Error> error;
};

// Starts the waiter of a started process: it waits for the end (the process group is killed when
// `ctx` ends), hands the outcome over, and tells the coordinator the runner is gone.
base::Result<base::sync::Thread> StartWaiter(const base::Context& ctx, int index,
                                             proc::Process process,
                                             base::sync::Channel<Ended>& ended,
                                             coordinator::TestCoordinator& coord) {
  auto owned = std::make_shared<proc::Process>(std::move(process));
  return base::sync::Thread::Start(base::Sprintf("wait-%d", index),
                                   [ctx, index, owned, &ended, &coord] {
                                     const proc::Completed c = owned->Wait(ctx);
                                     ended.Send(Ended{c.ExitError()});
                                     ended.Close();
                                     coord.CancelRunner(std::to_string(index));
                                   });
}

}  // namespace

std::vector<std::string> mergeEnv(const std::vector<std::string>& base,
                                  const std::vector<std::string>& overrides) {
  std::map<std::string, std::string> merged;
  for (const auto* list : {&base, &overrides}) {
    for (const auto& entry : *list) {
      const size_t eq = entry.find('=');
      if (eq == std::string::npos) {
        merged[entry] = "";
      } else {
        merged[entry.substr(0, eq)] = entry.substr(eq + 1);
      }
    }
  }
  std::vector<std::string> out;
  out.reserve(merged.size());
  for (const auto& [name, value] : merged) out.push_back(name + "=" + value);
  return out;
}

void parallelProcess(const base::Context& ctx, int index, coordinator::ErrorQueue& errors,
                     DisplayModel* display, const std::vector<std::string>& words,
                     const Flags& flags, coordinator::TestCoordinator& coord) {
  const std::string runner = std::to_string(index);
  proc::Options options;
  options.argv = words;
  // Its own group: a cancelled run ends whatever the test command started, too.
  options.own_process_group = true;
  // Out of reach of a kill of our group, it must still not outlive us. The signal follows this
  // worker thread, which is safe: the worker returns only once its process was reaped.
  options.die_with_parent = true;

  std::vector<std::string> agent_env;
  if (!flags.disable_agents) {
    auto env = agents::CreateQvdEnvironment(ctx, flags.data_dir, index, flags.language,
                                            static_cast<int>(flags.parallelism));
    if (env) {
      agent_env = std::move(env->list);
    } else {
      log::Errorf("could not get QVD environment variables: %v", env.error());
    }
    log::Infof("QVD environment variables: %v", agent_env);
  }
  std::vector<std::string> inherited = base::env::Environ();
  inherited.push_back(base::Sprintf("YMR_SERVER=http://localhost:%d", coord.GetPort()));
  inherited.push_back(base::Sprintf("YMR_RUNNER_ID=%d", index));
  options.env = mergeEnv(inherited, agent_env);

  base::sync::Channel<Ended> ended(1);
  if (display == nullptr) {
    options.out = proc::Stream::inherit;
    options.err = proc::Stream::inherit;
    auto process = proc::Process::Start(options);
    if (!process) {
      errors.Send(process.error());
      return;
    }
    auto waiter = StartWaiter(ctx, index, std::move(*process), ended, coord);
    if (!waiter) {
      errors.Send(base::Errorf("process %d failed: %w", index, waiter.error()));
      return;
    }
    coord.WaitUntilAgentConnected(runner);
    const auto start = Clock::now();
    const Ended end = ended.Receive().value_or(Ended{});
    if (end.error) {
      log::Infof("Process %v ended with error: %v", index, *end.error);
      errors.Send(base::Errorf("process %d failed: %w", index, *end.error));
    } else {
      log::Infof("Process %v ended successfully in %v", index, Elapsed(start));
    }
    return;
  }

  auto output = display->GetProcessOutput(index);
  if (!output) {
    errors.Send(base::Errorf("failed to get process output for process %d", index));
    return;
  }
  output->SetName(base::Sprintf("%s (ID: %d)", base::JoinStrings(words, " "), index));
  output->SetStatus("starting");
  options.out = proc::Stream::pipe;
  options.err = proc::Stream::pipe;
  auto process = proc::Process::Start(options);
  if (!process) {
    output->SetStatus("failed");
    output->AddLine(base::Sprintf("Failed to start: %v", process.error()));
    errors.Send(base::Errorf("process %d failed to start: %w", index, process.error()));
    return;
  }
  // Both pipes are drained from the start: a process that writes more than a pipe holds before
  // its agent connects must not block.
  OutputCapture out_capture(*output, process->TakeOutPipe(), ctx);
  OutputCapture err_capture(*output, process->TakeErrPipe(), ctx);
  for (auto* capture : {&out_capture, &err_capture}) {
    if (auto started = capture->Start(); !started) {
      output->AddLine(base::Sprintf("Failed to read the output: %v", started.error()));
    }
  }
  auto waiter = StartWaiter(ctx, index, std::move(*process), ended, coord);
  if (!waiter) {
    output->SetStatus("failed");
    errors.Send(base::Errorf("process %d failed: %w", index, waiter.error()));
    return;
  }
  output->AddLine("Waiting for Korvane Agent to connect to ymr...");
  coord.WaitUntilAgentConnected(runner);
  output->SetStatus("running");
  const auto start = Clock::now();
  const Ended end = ended.Receive().value_or(Ended{});
  // The last output lines come before the closing line.
  out_capture.Finish();
  err_capture.Finish();
  if (end.error) {
    output->SetStatus("failed");
    output->AddLine(base::Sprintf("Process failed after %v: %v", Elapsed(start), *end.error));
    errors.Send(base::Errorf("process %d failed: %w", index, *end.error));
  } else {
    output->SetStatus("completed");
    output->AddLine(base::Sprintf("Process completed successfully in %v", Elapsed(start)));
  }
}

base::Result<void> runParallelProcesses(const base::Context& parent, const Flags& flags,
                                        const std::vector<std::string>& words) {
  auto wd = base::fs::Getwd();
  if (!wd) {
    return base::Fail(base::Errorf("failed to get current working directory: %v", wd.error()));
  }
  const int n = static_cast<int>(flags.parallelism);
  // Unbounded: the workers and the coordinator's server never wait to report.
  coordinator::ErrorQueue errors(coordinator::ErrorQueue::kUnbounded);
  auto [ctx, cancel] = base::Context::WithCancel(parent);
  // The parent ends only on a signal while the run lasts.
  AtExit stop_watch{
      parent.AfterFunc([] { log::Infof("Received shutdown signal, terminating processes..."); })};

  std::shared_ptr<DisplayModel> model;
  std::unique_ptr<Display> display;
  base::sync::Thread display_thread;
  if (!flags.stdout_only) {
    std::tie(model, display) = GetDisplay(n);
    auto started = base::sync::Thread::Start("display", [&display, cancel = cancel] {
      if (auto shown = display->Run(); !shown) {
        base::out::Err(base::Sprintf("Display error:  %v", shown.error()));
      }
      // Quitting the display ends the run.
      cancel();
    });
    if (!started) {
      cancel();
      return base::Fail(base::Errorf("could not start the display: %w", started.error()));
    }
    display_thread = std::move(*started);
  }
  auto stop_display = [&] {
    if (display) display->Quit();
    display_thread.Join();
  };
  auto give_up = [&](base::Error e) -> base::Result<void> {
    cancel();
    stop_display();
    return base::Fail(std::move(e));
  };

  log::Infof("%s", "Generating hashes... This might take a while the first time.");
  const YmrDir ymr_dir = CheckYmrDir();
  const hashing::Options hashing_options = ymr_dir.HashingOptions();
  auto hashes = hashing::GenerateContextHash(ctx, *wd, hashing_options);
  if (!hashes) return give_up(base::Errorf("could not generate hashes: %v", hashes.error()));
  auto store = storage::NewLocalStorage();
  if (!store) {
    return give_up(base::Errorf("could not create local storage at ~/.ymr: %v", store.error()));
  }
  storage::NoStorage no_store;
  storage::Storage& used_store = ymr_dir.unsafe ? static_cast<storage::Storage&>(no_store) : *store;
  auto coord = coordinator::NewLocalTestCoordinator(used_store, words, std::move(hashes->hashes));
  if (!coord) return give_up(coord.error());
  (*coord)->NoReport = flags.no_report;
  (*coord)->Run(ctx, errors);

  std::optional<AtExit<std::function<void()>>> clean_up;
  if (!flags.disable_agents) {
    clean_up.emplace([&] { agents::CleanUpProcessFolder(flags.data_dir); });
  }
  {
    std::vector<base::sync::Thread> workers;
    for (int i = 0; i < n; ++i) {
      auto worker = base::sync::Thread::Start(base::Sprintf("worker-%d", i), [&, i] {
        parallelProcess(ctx, i, errors, model.get(), words, flags, **coord);
      });
      if (worker) {
        workers.push_back(std::move(*worker));
      } else {
        errors.Send(base::Errorf("process %d failed to start: %w", i, worker.error()));
      }
    }
  }  // every worker has ended here
  errors.Close();
  std::vector<base::Error> failures;
  while (auto e = errors.Receive()) failures.push_back(std::move(*e));
  stop_display();

  if (!failures.empty()) {
    for (const auto& e : failures) base::out::Err(e.message());
    return base::Fail(base::cli::Exit(1));
  }
  log::Infof("\nAll %d processes completed successfully", n);
  (*coord)->Finish();
  return {};
}

}  // namespace zorv::ymr::cmd::internal
