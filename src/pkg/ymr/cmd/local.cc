// The local run mode: N copies of the test command at once under the local coordinator, shown
// in the split-screen display or writing to this program's own streams.
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// Where a worker shows its test process: the display's split, or this program's own streams.
class ProcessSink {
 public:
  virtual ~ProcessSink() = default;
  // Connects the process's output in `options`; an error ends the worker and goes to the queue.
  virtual base::Result<void> Prepare(proc::Options& options) = 0;
  // The process could not be started: the error that goes to the queue.
  virtual base::Error StartFailed(const base::Error& err) = 0;
  // Its waiter could not be started.
  virtual void WaiterFailed() {}
  // Around the wait for the process's agent.
  virtual void WaitingForAgent() {}
  virtual void AgentConnected() {}
  // The process has ended, `took` after its agent connected.
  virtual void Ended(const std::optional<base::Error>& error, const std::string& took) = 0;
};

// --stdout: the process writes to this program's own streams.
class PlainSink : public ProcessSink {
 public:
  explicit PlainSink(int index) : index_(index) {}

  base::Result<void> Prepare(proc::Options& options) override {
    options.out = proc::Stream::inherit;
    options.err = proc::Stream::inherit;
    return {};
  }
  base::Error StartFailed(const base::Error& err) override { return err; }
  void Ended(const std::optional<base::Error>& error, const std::string& took) override {
    if (error) {
      log::Infof("Process %v ended with error: %v", index_, *error);
    } else {
      log::Infof("Process %v ended successfully in %v", index_, took);
    }
  }

 private:
  int index_;
};

// The display: the process's split shows its state and its last output lines.
class DisplaySink : public ProcessSink {
 public:
  DisplaySink(const base::Context& ctx, int index, const DisplayModel& display,
              const std::vector<std::string>& words)
      : ctx_(ctx), index_(index), output_(display.GetProcessOutput(index)), words_(words) {}

  base::Result<void> Prepare(proc::Options& options) override {
    if (!output_) {
      return base::Fail(base::Errorf("failed to get process output for process %d", index_));
    }
    output_->SetName(base::Sprintf("%s (ID: %d)", base::JoinStrings(words_, " "), index_));
    output_->SetStatus("starting");
    // Both streams are drained from the start, by the process's waiter: a process that writes
    // more than a pipe holds before its agent connects must not block.
    out_.emplace(*output_, ctx_);
    err_.emplace(*output_, ctx_);
    options.out = proc::Stream::capture;
    options.err = proc::Stream::capture;
    options.on_out = [this](std::string_view block) { out_->Add(block); };
    options.on_err = [this](std::string_view block) { err_->Add(block); };
    // A child of the process that keeps its streams open does not hold the process's end back.
    options.read_after_exit = std::chrono::seconds(1);
    return {};
  }
  base::Error StartFailed(const base::Error& err) override {
    output_->SetStatus("failed");
    output_->AddLine(base::Sprintf("Failed to start: %v", err));
    return base::Errorf("process %d failed to start: %w", index_, err);
  }
  void WaiterFailed() override { output_->SetStatus("failed"); }
  void WaitingForAgent() override {
    output_->AddLine("Waiting for Korvane Agent to connect to ymr...");
  }
  void AgentConnected() override { output_->SetStatus("running"); }
  void Ended(const std::optional<base::Error>& error, const std::string& took) override {
    // The last output lines come before the closing line.
    if (out_) out_->Finish();
    if (err_) err_->Finish();
    if (error) {
      output_->SetStatus("failed");
      output_->AddLine(base::Sprintf("Process failed after %v: %v", took, *error));
    } else {
      output_->SetStatus("completed");
      output_->AddLine(base::Sprintf("Process completed successfully in %v", took));
    }
  }

 private:
  base::Context ctx_;
  int index_;
  std::shared_ptr<ProcessOutput> output_;
  const std::vector<std::string>& words_;
  std::optional<OutputCapture> out_;
  std::optional<OutputCapture> err_;
};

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
  // Out of reach of a kill of our group, neither it nor what it starts in its group may
  // outlive us. The signal to the process itself follows this worker thread, which is safe: the
  // worker returns only once its process was reaped.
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

  std::unique_ptr<ProcessSink> sink;
  if (display == nullptr) {
    sink = std::make_unique<PlainSink>(index);
  } else {
    sink = std::make_unique<DisplaySink>(ctx, index, *display, words);
  }
  if (auto prepared = sink->Prepare(options); !prepared) {
    errors.Send(prepared.error());
    return;
  }
  auto process = proc::Process::Start(options);
  if (!process) {
    errors.Send(sink->StartFailed(process.error()));
    return;
  }
  base::sync::Channel<Ended> ended(1);
  auto waiter = StartWaiter(ctx, index, std::move(*process), ended, coord);
  if (!waiter) {
    sink->WaiterFailed();
    errors.Send(base::Errorf("process %d failed: %w", index, waiter.error()));
    return;
  }
  sink->WaitingForAgent();
  coord.WaitUntilAgentConnected(runner);
  sink->AgentConnected();
  const auto start = Clock::now();
  const Ended end = ended.Receive().value_or(Ended{});
  sink->Ended(end.error, Elapsed(start));
  if (end.error) errors.Send(base::Errorf("process %d failed: %w", index, *end.error));
}

base::Result<void> runParallelProcesses(const base::Context& parent, const Flags& flags,
                                        const std::vector<std::string>& words,
                                        hashing::CacheSave& save) {
  auto wd = base::fs::Getwd();
  if (!wd) {
    return base::Fail(base::Errorf("failed to get current working directory: %v", wd.error()));
  }
  const int n = static_cast<int>(flags.parallelism);
  // Unbounded: the workers and the coordinator's server never wait to report.
  coordinator::ErrorQueue errors(coordinator::ErrorQueue::kUnbounded);
  auto [ctx, cancel] = base::Context::WithCancel(parent);
  // The parent ends only on a signal while the run lasts.
  base::Defer stop_watch{
      parent.AfterFunc([] { log::Infof("Received shutdown signal, terminating processes..."); })};

  // The full-screen display needs a terminal to draw on and to read keys from; in a CI log its
  // escape codes would be noise.
  bool plain = flags.stdout_only;
  if (!plain) {
    const char* not_terminal = ::isatty(STDOUT_FILENO) != 1  ? "Standard output"
                               : ::isatty(STDIN_FILENO) != 1 ? "Standard input"
                                                             : nullptr;
    if (not_terminal != nullptr) {
      log::Infof("%s is not a terminal: showing the processes' plain output (as with --stdout)",
                 not_terminal);
      plain = true;
    }
  }
  std::shared_ptr<DisplayModel> model;
  std::unique_ptr<Display> display;
  base::sync::Thread display_thread;
  if (!plain) {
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
  save = std::move(hashes->save);
  auto store = storage::NewLocalStorage();
  if (!store) {
    return give_up(base::Errorf("could not create local storage at ~/.ymr: %v", store.error()));
  }
  storage::NoStorage no_store;
  storage::Storage& used_store = ymr_dir.unsafe ? static_cast<storage::Storage&>(no_store) : *store;
  auto coord = coordinator::NewLocalTestCoordinator(used_store, words, hashes->hashes.ToMap(),
                                                    {.no_report = flags.no_report});
  if (!coord) return give_up(coord.error());
  (*coord)->Run(ctx, errors);

  std::optional<base::Defer<std::function<void()>>> clean_up;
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
  (*coord)->Finish(ctx);
  return {};
}

}  // namespace zorv::ymr::cmd::internal
