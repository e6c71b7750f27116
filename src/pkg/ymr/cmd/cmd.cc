#include "pkg/ymr/cmd/cmd.h"

#include <string>
#include <utility>

#include "base/fmt.h"
#include "base/fs.h"
#include "pkg/log/log.h"
#include "pkg/ymr/hashing/hashing.h"

namespace zorv::ymr::cmd {
namespace {

namespace cli = base::cli;

std::unique_ptr<cli::Command> NewPrintHashesCommand() {
  auto cmd = std::make_unique<cli::Command>("print-hashes");
  cmd->SetShort("Print all hashes in the repository");
  cmd->SetLong("Print all symbol hashes found in the repository to stdout");
  cmd->SetRun(
      [](const base::Context&, cli::Command&, const cli::Args&) { return runHashesCommand(); });
  return cmd;
}

}  // namespace

base::Result<void> runHashesCommand() {
  auto wd = base::fs::Getwd();
  if (!wd)
    return base::Fail(base::Errorf("failed to get current working directory: %w", wd.error()));
  auto hashes = hashing::GenerateContextHash(*wd);
  // The cache is written before the command ends, also when the hashing failed.
  hashing::WaitForCacheSave();
  if (!hashes) return base::Fail(base::Errorf("failed to generate hashes: %w", hashes.error()));
  for (const auto& [key, hash] : *hashes) log::Infof("%s\t%s", hash, key);
  return {};
}

std::unique_ptr<cli::Command> NewYmrCommand() {
  auto ymr = std::make_unique<cli::Command>("ymr [flags] -- <command>");
  ymr->SetShort(
      "Korvane Test Executor - A CLI tool for test execution with parallelism and skipping");
  ymr->SetLong(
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
  // The run modes add their flags and run function here.
  ymr->AddCommand(NewPrintHashesCommand());
  return ymr;
}

}  // namespace zorv::ymr::cmd
