#include "pkg/cov/cmd/cmd.h"

#include "pkg/cov/cmd/analyze/analyze.h"
#include "pkg/cov/cmd/upload/upload.h"
#include "pkg/cov/cmd/waituntil/waituntil.h"
#include "pkg/cov/flag/flag.h"

namespace zorv::cov::cmd {

std::unique_ptr<base::cli::Command> NewCovCommand() {
  auto cov = std::make_unique<base::cli::Command>("cov [flags] <command>");
  cov->SetShort("Korvane Code Coverage - A CLI tool for collecting code coverage reports.");
  cov->SetLong(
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
  flag::AddPersistentFlags(*cov);
  cov->AddCommand(upload::NewUploadCommand());
  cov->AddCommand(analyze::NewAnalyzeCommand());
  cov->AddCommand(waituntil::NewWaitUntilCommand());
  return cov;
}

}  // namespace zorv::cov::cmd
