// The pieces of the skip-list query, the fingerprint and test discovery that the dynamic
// split and the test-process environment build on, reached through one table of functions that
// the caller's Boundaries may name. The package's own table is used otherwise; tests pass a
// table of their own to drive one piece at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "pkg/agents/boundaries.h"
#include "qvd-client/client/client.h"

namespace zorv::agents {

// The skip file and the failed-test file handed to the agents.
struct TestListPaths {
  std::string skip_file;
  std::string failed_tests_file;
};

struct SelectionFunctions {
  // Workspace path -> checksum map (sentinel included).
  std::function<base::Result<std::map<std::string, uint64_t>>(const base::Context&,
                                                              const std::string& workspace)>
      GetGitFileChecksums;
  // The globs of KORVANE_QVD_TEST_GLOBS, sanitised; empty when the defaults apply.
  std::function<std::vector<std::string>()> TestGlobs;
  // Test files under `workspace` matching `globs` (the defaults when empty), in discovery order.
  std::function<base::Result<std::vector<std::string>>(const std::string& workspace,
                                                       const std::vector<std::string>& globs)>
      SimpleAutoDetectTestFiles;
  std::function<std::map<std::string, std::string>()> GetQVDExecutionContext;
  // The two list files inside the agents' folder.
  std::function<std::string(const std::string& folder)> getSkipTestsFilePath;
  std::function<std::string(const std::string& folder)> getFailedTestsFilePath;
  // Writes one list file; `kind` is "skip tests" or "failed tests".
  std::function<base::Result<void>(const std::vector<std::string>& list, const std::string& path,
                                   std::string_view kind)>
      writeResultToFile;
  // This copy's stage index (KORVANE_STAGE_INDEX).
  std::function<base::Result<int64_t>()> GetStageStrategyIteration;
  std::function<bool()> IsStageParallelismEnabled;
  // The skip-list query and its two files (CI_QVD_V2_ENHANCED_FF road).
  std::function<base::Result<TestListPaths>(const base::Context&, const std::string& step_id,
                                            const std::string& workspace, const std::string& folder,
                                            const qvd_client::client::HTTPClient& client,
                                            const Boundaries& bounds)>
      CreateSkipAndFailedTestsFiles;
};

// The table of `bounds`, or the package's own when it names none.
const SelectionFunctions& SelectionOf(const Boundaries& bounds);

// The table with the package's own implementations.
SelectionFunctions DefaultSelectionFunctions();

// CreateSkipAndFailedTestsFiles of the table of `bounds`.
base::Result<TestListPaths> CreateSkipLists(const base::Context& ctx, const std::string& step_id,
                                            const std::string& workspace, const std::string& folder,
                                            const qvd_client::client::HTTPClient& client,
                                            const Boundaries& bounds = {});

}  // namespace zorv::agents
