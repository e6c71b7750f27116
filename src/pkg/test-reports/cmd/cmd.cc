/*
 * Defines the `test-reports` command group, whose long help and `upload` subcommand are built by a
 * deferred builder only when a run or help reaches the group. `upload` takes at least one report
 * path. When the step environment has a pipeline id, it parses those reports and uploads them
 * through a report writer over a QVD client. Outside CI it logs that it is skipping the upload and
 * succeeds without reading any path.
 */
#include "pkg/test-reports/cmd/cmd.h"

#include <string>

#include "pkg/log/log.h"
#include "pkg/test-reports/test_reports.h"
#include "pkg/util/korvane/korvane.h"
#include "pkg/util/stepenv/stepenv.h"

namespace zorv::test_reports::cmd {
namespace {

namespace cli = base::cli;

// Without a pipeline id this returns success before any path is looked at. Otherwise a parse or
// upload failure comes back through ZORV_CHECK, so the success line is logged only when the whole
// upload went through.
base::Result<void> runUploadCommand(const base::Context& ctx, cli::Command&,
                                    const cli::Args& args) {
  if (util::stepenv::PipelineID().empty()) {
    log::Infof("Not running on Korvane CI, skipping upload");
    return {};
  }
  log::Infof("Parsing and uploading JUnit reports from: %v", args);
  const qvd_client::client::HTTPClient client = util::korvane::NewQvdClient();
  ClientReportWriter writer(client);
  ZORV_CHECK(ParseAndUploadJUnitReport(ctx, args, writer));
  log::Infof("Successfully uploaded JUnit reports");
  return {};
}

// The rest of the record, built when a run or help reaches the command.
void BuildTestReportsCommand(cli::Command& group) {
  group.SetLong(
      "Korvane Test Reports is a CLI tool that helps you collect, upload, and manage test "
      "reports.\n"
      "It integrates with various testing frameworks and report formats to provide comprehensive "
      "test reporting\n"
      "for your projects both locally and within Korvane CI pipelines.\n"
      "\n"
      "Examples:\n"
      "  zorv test-reports upload <report-paths>...\n"
      "  zorv test-reports --help");

  // The usage text doubles as the name. MinimumNArgs(1) makes a bare `upload` fail argument
  // checking before runUploadCommand is reached.
  auto upload = std::make_unique<cli::Command>("upload <report-paths>...");
  upload->SetShort("Upload test reports to Korvane");
  upload->SetLong("Upload test reports from the specified paths to Korvane");
  upload->SetArgs(cli::MinimumNArgs(1));
  upload->SetRun(runUploadCommand);
  group.AddCommand(std::move(upload));
}

}  // namespace

std::unique_ptr<cli::Command> NewTestReportsCommand() {
  return cli::NewDeferredCommand("test-reports [flags] <command>",
                                 "Korvane Test Reports - A CLI tool for managing test reports.",
                                 BuildTestReportsCommand);
}

}  // namespace zorv::test_reports::cmd
