// The step's environment: every variable the platform sets for a pipeline step that more than
// one package reads, named once in one table, with the choice of road to the test-selection
// service. Packages read these values here and nowhere else; a package's own settings that
// no other package reads may stay with the package but still go through base::env.
#pragma once

#include <string>
#include <string_view>

#include "base/env.h"

namespace zorv::util::stepenv {

// X(accessor, "VARIABLE"): the step's variables.
#define ZORV_STEP_VARIABLES(X)                              \
  /* the step's identifiers */                              \
  X(AccountID, "KORVANE_ACCOUNT_ID")                        \
  X(OrgID, "KORVANE_ORG_ID")                                \
  X(ProjectID, "KORVANE_PROJECT_ID")                        \
  X(PipelineID, "KORVANE_PIPELINE_ID")                      \
  X(BuildID, "KORVANE_BUILD_ID")                            \
  X(StageID, "KORVANE_STAGE_ID")                            \
  X(StepID, "KORVANE_STEP_ID")                              \
  X(NodeIndex, "KORVANE_NODE_INDEX")                        \
  X(ExecutionID, "KORVANE_EXECUTION_ID")                    \
  X(PipelineUniqueID, "KORVANE_PIPELINE_UNIQUE_ID")         \
  X(ParentUniqueID, "KORVANE_PARENT_UNIQUE_ID")             \
  X(RepoLink, "CI_REPO_LINK")                               \
  X(CommitSHA, "CI_COMMIT_SHA")                             \
  X(CommitLink, "CI_COMMIT_LINK")                           \
  X(Workspace, "KORVANE_WORKSPACE")                         \
  /* the test-selection service and the road to it */       \
  X(Infra, "KORVANE_INFRA")                                 \
  X(QvdServiceEndpoint, "KORVANE_QVD_SERVICE_ENDPOINT")     \
  X(QvdServiceToken, "KORVANE_QVD_SERVICE_TOKEN")           \
  X(AdditionalCertsDir, "KORVANE_ADDITIONAL_CERTS_DIR")     \
  /* strategy and matrix */                                 \
  X(StepIndex, "KORVANE_STEP_INDEX")                        \
  X(StepTotal, "KORVANE_STEP_TOTAL")                        \
  X(StageIndex, "KORVANE_STAGE_INDEX")                      \
  X(StageTotal, "KORVANE_STAGE_TOTAL")                      \
  X(MatrixAxis, "KORVANE_MATRIX_AXIS")                      \
  /* test selection switches and the agents' environment */ \
  X(EnhancedFF, "CI_QVD_V2_ENHANCED_FF")                    \
  X(DynamicSplitMode, "KORVANE_QVD_DYNAMIC_SPLIT_MODE")     \
  X(CollectOnly, "KORVANE_QVD_COLLECT_ONLY")                \
  X(TestsSelected, "KORVANE_QVD_TESTS_SELECTED")            \
  X(QvdDataDir, "KORVANE_QVD_DATA_DIR")                     \
  X(QvdOutputPath, "QVD_OUTPUT_PATH")                       \
  X(QvdFailedTestsFilePath, "QVD_FAILED_TESTS_FILE_PATH")   \
  /* the source host's pull request context */              \
  X(QuazoCommitSHA, "QUAZO_COMMIT_SHA")                     \
  X(QuazoSourceBranch, "QUAZO_SOURCE_BRANCH")               \
  X(QuazoTargetBranch, "QUAZO_TARGET_BRANCH")               \
  X(QuazoRemoteURL, "QUAZO_REMOTE_URL")

// kAccountID = "KORVANE_ACCOUNT_ID", ...: the names, for messages that list missing ones.
#define ZORV_STEP_NAME(accessor, name) inline constexpr std::string_view k##accessor = name;
ZORV_STEP_VARIABLES(ZORV_STEP_NAME)
#undef ZORV_STEP_NAME

// AccountID() and the like: the value, "" when unset.
#define ZORV_STEP_GETTER(accessor, name) \
  inline std::string accessor() { return base::env::Get(name); }
ZORV_STEP_VARIABLES(ZORV_STEP_GETTER)
#undef ZORV_STEP_GETTER

// How requests reach the test-selection service: directly over HTTP when KORVANE_INFRA is
// exactly "VM", otherwise through the step runner's gRPC proxy.
enum class Road { direct, proxy };
inline Road ServiceRoad() { return Infra() == "VM" ? Road::direct : Road::proxy; }

}  // namespace zorv::util::stepenv
