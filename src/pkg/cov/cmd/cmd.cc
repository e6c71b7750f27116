#include "pkg/cov/cmd/cmd.h"

#include "pkg/cov/cmd/analyze/analyze.h"
#include "pkg/cov/cmd/upload/upload.h"
#include "pkg/cov/cmd/waituntil/waituntil.h"
#include "pkg/cov/flag/flag.h"

namespace zorv::cov::cmd {

namespace {

// The rest of the record, built when a run or help reaches the command.
void BuildCovCommand(base::cli::Command& cov) {
  cov.SetLong(
      "Korvane Code Coverage (cov) is a CLI tool that helps you collect, process, and manage code "
      "coverage reports.\n"
      "It integrates with various testing frameworks and coverage tools to provide comprehensive "
      "coverage analysis\n"
      "for your projects both locally and within Korvane CI pipelines.\n"
      "\n"
      "The tool supports uploading coverage reports, processing coverage data, and integrating "
      "with Korvane CI\n"
      "for centralized coverage tracking and reporting.\n"
      "\n"
      "Examples:\n"
      "  zorv cov --help");
  // One record of the group's flags for this command tree, which its sub-commands share.
  auto flags = std::make_shared<flag::Flags>();
  flag::AddPersistentFlags(cov, *flags);
  cov.AddCommand(upload::NewUploadCommand(flags));
  cov.AddCommand(analyze::NewAnalyzeCommand());
  cov.AddCommand(waituntil::NewWaitUntilCommand(flags));
}

}  // namespace

std::unique_ptr<base::cli::Command> NewCovCommand() {
  return base::cli::NewDeferredCommand(
      "cov [flags] <command>",
      "Korvane Code Coverage - A CLI tool for collecting code coverage reports.", BuildCovCommand);
}

}  // namespace zorv::cov::cmd
