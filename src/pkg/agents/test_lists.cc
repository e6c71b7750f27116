/*
 * Builds the package's own table of selection functions and chooses between it and a table named
 * by the caller's Boundaries. Entries point at the fingerprint, test discovery, execution context,
 * list-file and stage functions. CreateSkipLists dispatches the skip-list query through whichever
 * table is chosen, so a caller can swap in test doubles.
 */
#include "pkg/agents/test_lists.h"

#include "pkg/agents/checksums.h"
#include "pkg/agents/parallelism.h"
#include "pkg/agents/skip_tests.h"

namespace zorv::agents {

SelectionFunctions DefaultSelectionFunctions() {
  SelectionFunctions f;
  // The wrapper keeps only the checksum map from GetGitFileChecksums' pair and drops the
  // configuration half; an error is passed through.
  f.GetGitFileChecksums =
      [](const base::Context& ctx,
         const std::string& workspace) -> base::Result<std::map<std::string, uint64_t>> {
    auto r = ZORV_TRY(agents::GetGitFileChecksums(ctx, workspace));
    return std::move(r.first);
  };
  // The environment's globs are sanitised on every call, not once.
  f.TestGlobs = [] { return SanitizeTestGlobsV2(GetTestGlobsFromEnv()); };
  f.SimpleAutoDetectTestFiles = agents::SimpleAutoDetectTestFiles;
  f.GetQVDExecutionContext = agents::GetQVDExecutionContext;
  f.getSkipTestsFilePath = GetSkipTestsFilePath;
  f.getFailedTestsFilePath = GetFailedTestsFilePath;
  f.writeResultToFile = WriteResultToFile;
  f.GetStageStrategyIteration = agents::GetStageStrategyIteration;
  f.IsStageParallelismEnabled = agents::IsStageParallelismEnabled;
  // Wraps the package function so its signature matches the table's entry, which takes the step id
  // as a std::string and the client as an HTTPClient.
  f.CreateSkipAndFailedTestsFiles = [](const base::Context& ctx, const std::string& step_id,
                                       const std::string& workspace, const std::string& folder,
                                       const qvd_client::client::HTTPClient& client,
                                       const Boundaries& bounds) -> base::Result<TestListPaths> {
    return agents::CreateSkipAndFailedTestsFiles(ctx, step_id, workspace, folder, client, bounds);
  };
  return f;
}

const SelectionFunctions& SelectionOf(const Boundaries& bounds) {
  // Built once, on the first call that needs it, and shared by later calls.
  static const SelectionFunctions own = DefaultSelectionFunctions();
  // A table named in `bounds` is used whole; its entries are not merged with the defaults.
  return bounds.selection ? *bounds.selection : own;
}

base::Result<TestListPaths> CreateSkipLists(const base::Context& ctx, const std::string& step_id,
                                            const std::string& workspace, const std::string& folder,
                                            const qvd_client::client::HTTPClient& client,
                                            const Boundaries& bounds) {
  return SelectionOf(bounds).CreateSkipAndFailedTestsFiles(ctx, step_id, workspace, folder, client,
                                                           bounds);
}

}  // namespace zorv::agents
