/*
 * Builds the `ymr` command and its `print-hashes` sub-command, and sends a run to one of three
 * modes. BuildYmrCommand fills in the record only when it is needed, binding shared Flags and a
 * SecondSignalExit into the run closure. Every run goes through WithCacheSave, so a hash-cache
 * save started during the run is joined once the result is known. runCommand applies the
 * environment's collect-only switch, checks the language and the words after "--", picks the mode,
 * may download and set up agents, then hands over to runExecuteTests.
 */
#include "pkg/ymr/cmd/cmd.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"
#include "pkg/agents/agents.h"
#include "pkg/log/log.h"
#include "pkg/util/stepenv/stepenv.h"
#include "pkg/ymr/cmd/cmd_internal.h"
#include "pkg/ymr/hashing/hashing.h"

namespace zorv::ymr::cmd {
namespace {

namespace cli = base::cli;

// The sub-command has no flags of its own; its run ignores the arguments and hashes the current
// working directory.
std::unique_ptr<cli::Command> NewPrintHashesCommand() {
  auto cmd = std::make_unique<cli::Command>("print-hashes");
  cmd->SetShort("Print all hashes in the repository");
  cmd->SetLong("Print all symbol hashes found in the repository to stdout");
  cmd->SetRun([](const base::Context& ctx, cli::Command&, const cli::Args&) {
    return runHashesCommand(ctx);
  });
  return cmd;
}

// Logs "<hash>\t<key>" for every pair and keeps the pairs to the process's end.
void PrintHashes(hashing::SymbolHashes hashes) {
  {
    // The inner braces close the batch before `hashes` is moved into the static store below.
    log::InfoBatch batch;
    hashes.ForEach([&](std::string_view key, std::string_view hash) {
      // A key with a line break of its own would read as two lines.
      if (base::HasControlByte(key)) {
        batch.Add({hash, "\t", base::GitQuote(key)});
      } else {
        batch.Add({hash, "\t", key});
      }
    });
  }
  // The command ends the process: the map, hundreds of thousands of pieces for a large tree,
  // is left to the process's end instead of being freed piece by piece. Held from a static,
  // so that it is no leak.
  static auto* const printed = new std::vector<hashing::SymbolHashes>();
  printed->push_back(std::move(hashes));
}

// Some defaults come from the environment when the command is built: the data directory from
// agents::GetDataDir, and --setup-agents is on whenever KORVANE_PIPELINE_ID is set.
void AddFlags(cli::FlagSet& f, internal::Flags& flags) {
  f.Int(&flags.parallelism, "parallelism", "p", 1, "Number of parallel processes to run");
  f.Bool(&flags.stdout_only, "stdout", "", false, "Write results to stdout");
  f.Bool(&flags.no_report, "no-report", "", false, "Do not generate a report");
  f.String(&flags.data_dir, "qvd-data-dir", "", agents::GetDataDir(),
           "Directory for test quillance data");
  f.Bool(&flags.disable_agents, "disable-agents", "", false, "Disable agents");
  f.Bool(&flags.collect_only, "collect-only", "", false,
         "Only collect tests, do not run them - QVD mode only");
  f.Bool(&flags.setup_agents, "setup-agents", "", !util::stepenv::PipelineID().empty(),
         "Auto setup agents");
  f.String(&flags.language, "language", "", "", "Language to run tests for");
  f.StringSlice(&flags.report_paths, "report-paths", "", {"**/*.xml"}, "GLOB to test report files");
  f.Bool(&flags.disable_report_collection, "disable-report-collection", "", false,
         "Disable test report collection");
  f.Bool(&flags.disable_quarantine, "disable-quarantine", "", false,
         "Disable quarantine check (won't override exit code for quarantined tests)");
}

base::Result<void> runCommand(const base::Context& ctx, cli::Command& cmd, internal::Flags& flags,
                              base::SecondSignalExit& second_signal, hashing::CacheSave& save) {
  // The environment can only turn collect-only on: any non-empty value of
  // KORVANE_QVD_COLLECT_ONLY, even "false", enables it.
  if (!flags.collect_only && !util::stepenv::CollectOnly().empty()) {
    flags.collect_only = true;
    log::Infof("KORVANE_QVD_COLLECT_ONLY is set, enabling collect-only mode");
  }
  // The language and the test command are checked before the mode is chosen, so a bad invocation
  // fails before any agent is downloaded.
  ZORV_CHECK(agents::ValidateLanguage(flags.language));
  const std::vector<std::string> words = ZORV_TRY(internal::TestCommandWords(cmd.ProgramArgs()));
  const internal::Mode mode = internal::SelectMode();
  // The local mode runs that many processes; nothing is set up for a count it cannot run.
  if (mode == internal::Mode::local && flags.parallelism < 1) {
    return base::Fail(
        base::Sprintf("invalid parallelism %d: at least 1 process is needed", flags.parallelism),
        base::ErrorKind::invalid);
  }
  log::Infof("Using %s as data directory", flags.data_dir);
  auto wd = base::fs::Getwd();
  if (!wd) {
    return base::Fail(base::Errorf("failed to get current working directory: %v", wd.error()));
  }
  // Agents are prepared only when --setup-agents is on (by default inside a pipeline) and
  // --disable-agents is off. Download comes before setup, and either failure ends the run before
  // any test starts.
  if (flags.setup_agents && !flags.disable_agents) {
    if (auto r = agents::DownloadAll(ctx, flags.data_dir, flags.language); !r) {
      return base::Fail(base::Errorf("failed to download agents: %v", r.error()));
    }
    if (auto r = agents::SetupAll(ctx, flags.data_dir, *wd, flags.language); !r) {
      return base::Fail(base::Errorf("failed to setup agents: %v", r.error()));
    }
  }
  log::Infof("Running tests...");
  return internal::runExecuteTests(ctx, mode, flags, words, second_signal, save);
}

}  // namespace

namespace internal {

// Only the first "--" counts, and any later "--" is passed on as a word of the test command. For
// {"ymr","-p","4","--","pytest","-x"} the result is {"pytest","-x"}, while {"ymr","--"} fails.
base::Result<std::vector<std::string>> TestCommandWords(const std::vector<std::string>& args) {
  const auto dash = std::find(args.begin(), args.end(), "--");
  if (dash == args.end() || dash + 1 == args.end()) {
    return base::Fail("no command specified after '--'. Usage: zorv ymr [flags] -- <command>",
                      base::ErrorKind::invalid);
  }
  return std::vector<std::string>(dash + 1, args.end());
}

// The order is the precedence: KORVANE_QVD_DYNAMIC_SPLIT_MODE equal to "collect" wins even inside
// a pipeline, a set KORVANE_PIPELINE_ID comes next, and anything else is a local run.
Mode SelectMode() {
  if (util::stepenv::DynamicSplitMode() == "collect") return Mode::dynamic_split_collection;
  if (!util::stepenv::PipelineID().empty()) return Mode::pipeline;
  return Mode::local;
}

base::Result<void> WithCacheSave(
    const std::function<base::Result<void>(hashing::CacheSave& save)>& run,
    std::chrono::milliseconds limit) {
  hashing::CacheSave save;
  base::Result<void> result = run(save);
  // The join needs an exit status: 0 on success, the status a cli::ExitStatus carries, or 1 for
  // any other error.
  int status = 0;
  if (!result) {
    const auto* exit = result.error().As<cli::ExitStatus>();
    status = exit != nullptr ? exit->status : 1;
  }
  // The join runs on every path, failure included, and the result of `run` is returned unchanged.
  save.Join(status, limit);
  return result;
}

base::Result<void> runExecuteTests(const base::Context& ctx, Mode mode, const Flags& flags,
                                   const std::vector<std::string>& words,
                                   base::SecondSignalExit& second_signal,
                                   hashing::CacheSave& save) {
  // Dynamic split collection never runs the test command and the pipeline mode runs it once; the
  // local mode, reached through the break, runs the parallel processes.
  switch (mode) {
    case Mode::dynamic_split_collection:
      return runDynamicSplitCollection(ctx);
    case Mode::pipeline:
      return runSingleProcess(ctx, flags, words, second_signal, save);
    case Mode::local:
      break;
  }
  return runParallelProcesses(ctx, flags, words, save);
}

}  // namespace internal

base::Result<void> runHashesCommand(const base::Context& ctx) {
  // Capturing `ctx` by reference is enough, because WithCacheSave calls the closure before it
  // returns.
  return internal::WithCacheSave([&ctx](hashing::CacheSave& save) -> base::Result<void> {
    auto wd = base::fs::Getwd();
    if (!wd)
      return base::Fail(base::Errorf("failed to get current working directory: %w", wd.error()));
    // The hashing saves what it learnt before it fails; on success the lines are printed while
    // the cache is being written.
    const hashing::Options hashing_options = internal::CheckYmrDir().HashingOptions();
    auto hashed = hashing::GenerateContextHash(ctx, *wd, hashing_options);
    if (!hashed) return base::Fail(base::Errorf("failed to generate hashes: %w", hashed.error()));
    // The save is handed over before printing, so WithCacheSave owns it and joins it after the
    // lines are out.
    save = std::move(hashed->save);
    PrintHashes(std::move(hashed->hashes));
    return {};
  });
}

namespace {

// The rest of the record, built when a run or help reaches the command.
void BuildYmrCommand(cli::Command& ymr) {
  ymr.SetLong(
      "YMR is a CLI tool which helps you run tests both locally and within korvane CI.\n"
      "It provides test skipping, parallelism, code coverage collection, and test result "
      "reporting.\n"
      "\n"
      "Examples:\n"
      "  zorv ymr -p 16 -- pytest\n"
      "  zorv ymr -- mvn test\n"
      "  zorv ymr --help\n"
      "\n"
      "Environment Variables:\n"
      "  KORVANE_QVD_COLLECT_ONLY    If set, enables collect-only mode (equivalent to "
      "--collect-only flag)");
  // The flags live as long as the command that parses into them.
  auto flags = std::make_shared<internal::Flags>();
  AddFlags(ymr.Flags(), *flags);
  auto second_signal = std::make_shared<base::SecondSignalExit>();
  // The closure holds its own references to the flags and the signal action, so both live as long
  // as the command.
  ymr.SetRun([flags, second_signal](const base::Context& ctx, cli::Command& cmd, const cli::Args&) {
    return internal::WithCacheSave([&](hashing::CacheSave& save) {
      return runCommand(ctx, cmd, *flags, *second_signal, save);
    });
  });
  // Interrupt and terminate end the test processes; the end-of-run work still happens.
  ymr.SetCancelOnSignals(second_signal);
  ymr.AddCommand(NewPrintHashesCommand());
}

}  // namespace

// The use line says the test command follows "--", which TestCommandWords enforces.
std::unique_ptr<cli::Command> NewYmrCommand() {
  return cli::NewDeferredCommand(
      "ymr [flags] -- <command>",
      "Korvane Test Executor - A CLI tool for test execution with parallelism and skipping",
      BuildYmrCommand);
}

}  // namespace zorv::ymr::cmd
