/*
 * Produces the skip list and the failed-test list for a step. CreateSkipAndFailedTestsFiles
 * creates the filter directory and fingerprints the workspace, then calls SendFileChecksumsToQVD.
 * That call asks GetSkipTestsFromQVD, which picks HTTP or gRPC by service road. The answer goes
 * through the non-code sentinel rule and, when parallelism applies, through the split for this
 * copy, and is then written to two plain files. The sentinel is the
 * KORVANE_QVD_NON_CODE_CHAIN_PATH entry: it sits in the checksum map, and its absence from the
 * skip list is treated as a non-code change that runs every test.
 */
#include "pkg/agents/skip_tests.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/env.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/json.h"
#include "pkg/agents/parallelism.h"
#include "pkg/log/log.h"
#include "pkg/util/grpc/client/client.h"
#include "pkg/util/stepenv/stepenv.h"

namespace zorv::agents {
namespace {

using base::Errorf;
using base::Fail;
using base::Result;

// The code treats a skip list that lacks this path as "non-code files changed".
bool HasSentinel(const std::vector<std::string>& skip) {
  return std::find(skip.begin(), skip.end(), KORVANE_QVD_NON_CODE_CHAIN_PATH) != skip.end();
}

// Returns 0 when the map has no sentinel entry; the value is used only in log lines.
uint64_t SentinelValue(const ChecksumMap& checksums) {
  const auto it = checksums.find(std::string(KORVANE_QVD_NON_CODE_CHAIN_PATH));
  return it == checksums.end() ? 0 : it->second;
}

// Used only to log the count and list of non-code files.
std::vector<std::string> NonCodePaths(const ChecksumMap& checksums, const QvdConfig& cfg) {
  const auto& c = cfg.Config;
  return GetNonCodeSentinelPaths(checksums, c.Ignore, c.BazelOptimization,
                                 c.BazelFileCountThreshold, c.NonCode.Include, c.NonCode.Exclude);
}

}  // namespace

// Formatted rather than joined: folder "/w" gives "/w/qvd/v2/filter/skip_tests", and a trailing
// slash in the folder gives a double slash.
std::string GetSkipTestsFilePath(const std::string& folder) {
  return base::Sprintf("%s/skip_tests", base::Sprintf("%s/qvd/v2/filter", folder));
}

std::string GetFailedTestsFilePath(const std::string& folder) {
  return base::Sprintf("%s/failed_tests", base::Sprintf("%s/qvd/v2/filter", folder));
}

Result<void> WriteResultToFile(const std::vector<std::string>& list, const std::string& path,
                               std::string_view kind) {
  // The file is opened with O_TRUNC before the empty-list check, so an empty list still creates or
  // empties the file. That keeps stale entries from surviving.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    const base::Error cause = base::SysError("open", path, errno);
    if (list.empty()) {
      log::Errorf("Failed to create empty %s file at %s: %v", kind, path, cause);
      return Fail(Errorf("failed to create empty %s file: %w", kind, cause));
    }
    log::Errorf("Failed to create %s file at %s: %v", kind, path, cause);
    return Fail(Errorf("failed to create %s file: %w", kind, cause));
  }
  if (list.empty()) {
    ::close(fd);
    log::Debugf("Created empty %s file (no results): %s", kind, path);
    return {};
  }
  // The whole list is built into one buffer so that it goes out in a single write call.
  std::string content;
  for (const auto& entry : list) {
    content += entry;
    content += '\n';
  }
  // Only EINTR is retried.
  ssize_t w;
  do {
    w = ::write(fd, content.data(), content.size());
  } while (w < 0 && errno == EINTR);
  // A short write is not continued but reported as EIO; for example, 60 of 100 bytes written is an
  // error.
  if (w < 0 || static_cast<size_t>(w) != content.size()) {
    const base::Error cause =
        w < 0 ? base::SysError("write", path, errno) : base::SysError("write", path, EIO);
    ::close(fd);
    log::Errorf("Failed to write %s to file %s: %v", kind, path, cause);
    return Fail(Errorf("failed to write %s to file: %w", kind, cause));
  }
  log::Debugf("Successfully wrote %d %s to file: %s", list.size(), kind, path);
  ::close(fd);
  return {};
}

std::map<std::string, std::string> GetQVDExecutionContext() {
  std::map<std::string, std::string> ctx;
  // Each key is added only when its value is non-empty, so the map is empty when neither source
  // yields text.
  if (const std::string v = base::env::Get("KORVANE_QVD_CG_VERSION"); !v.empty()) {
    ctx["KORVANE_QVD_CG_VERSION"] = v;
  }
  if (const std::string axis = util::stepenv::MatrixAxis(); !axis.empty()) {
    if (std::string text = ReadMatrixAxisString(axis); !text.empty()) {
      ctx["KORVANE_MATRIX_AXIS"] = std::move(text);
    }
  }
  return ctx;
}

// Missing optional lists in the answer leave empty vectors. No sentinel rule runs here;
// SendFileChecksumsToQVD applies it afterwards.
Result<SkipTestsResponse> GetSkipTestsViaHTTP(
    const base::Context& ctx, const qvd_client::morvelant::types::SkipTestsRequest& request,
    const qvd_client::client::Client& client) {
  auto answer = ZORV_TRY(client.GetSkipTests(ctx, request));
  SkipTestsResponse out;
  if (answer.SkipTests) out.SkipTests = std::move(*answer.SkipTests);
  if (answer.FailedTests) out.FailedTests = std::move(*answer.FailedTests);
  return out;
}

// The checksum map is recomputed from the workspace instead of taken from request.Files. The
// request contributes only its execution context.
Result<SkipTestsResponse> GetSkipTestsViaGRPC(
    const base::Context& ctx, const qvd_client::morvelant::types::SkipTestsRequest& request,
    const std::string& workspace, const Boundaries& bounds) {
  auto proxy = util::grpc::client::NewQvdProxyClient(bounds.proxy);
  if (!proxy) return Fail(Errorf("failed to create QVD proxy client: %w", proxy.error()));

  std::string execution_context;
  // An absent or empty context is sent as an empty string, and a marshalling failure only logs a
  // warning and sends the empty string.
  if (request.ExecutionContext && !request.ExecutionContext->empty()) {
    auto text = base::json::TryMarshal(*request.ExecutionContext);
    if (text) {
      execution_context = std::move(*text);
    } else {
      log::Warnf("Failed to marshal execution context: %v", text.error());
    }
  }
  auto fingerprint = GetGitFileChecksums(ctx, workspace);
  if (!fingerprint) {
    return Fail(Errorf("failed to get git file checksums: %w", fingerprint.error()));
  }
  const auto& [checksums, cfg] = *fingerprint;
  // The map is written as a CSV under bounds.qvd_data_dir, and the service receives that file's
  // path rather than the entries.
  auto csv = WriteChecksumsToCSV(workspace, checksums, bounds.qvd_data_dir);
  if (!csv) return Fail(Errorf("failed to write checksums to CSV file: %w", csv.error()));
  log::Debugf("Created checksum file at: %s with %d entries", *csv, checksums.size());

  cienginepb::SelectTestsToSkipWithFileRequest req;
  req.set_repo(util::stepenv::RepoLink());
  req.set_sha(util::stepenv::QuazoCommitSHA());
  req.set_checksum_file_path(*csv);
  req.set_execution_context(execution_context);
  log::Debugf(
      "Calling SelectTestsToSkipWithFile via gRPC with repo=%s, sha=%s, checksumFilePath=%s, "
      "executionContext=%s",
      req.repo(), req.sha(), req.checksum_file_path(), req.execution_context());
  auto answer = (*proxy)->Client().SelectTestsToSkipWithFile(ctx, req);
  if (!answer) {
    return Fail(Errorf("failed to call SelectTestsToSkipWithFile via gRPC: %w", answer.error()));
  }
  SkipTestsResponse out;
  out.SkipTests.assign(answer->skip_tests().begin(), answer->skip_tests().end());
  out.FailedTests.assign(answer->failed_tests().begin(), answer->failed_tests().end());

  const bool present = HasSentinel(out.SkipTests);
  const uint64_t sentinel = SentinelValue(checksums);
  const auto non_code = NonCodePaths(checksums, cfg);
  log::Infof(
      "QVD skip response via gRPC: skip_count=%d failed_count=%d non_code_sentinel_present=%t "
      "non_code_checksum=%d non_code_file_count=%d",
      out.SkipTests.size(), out.FailedTests.size(), present, sentinel, non_code.size());
  log::Debugf("QVD skip response via gRPC skip_tests=%v failed_tests=%v", out.SkipTests,
              out.FailedTests);
  log::Debugf("QVD non-code files from git tree: %v", non_code);
  // Stricter than the HTTP road: any answer without the sentinel, even one with an empty skip
  // list, becomes an empty response that drops the failed list too. SendFileChecksumsToQVD then
  // sees an empty skip list and passes it through.
  if (!present) {
    log::Infof(
        "Non-code sentinel missing from gRPC skip response; running all tests. skip_count=%d "
        "non_code_checksum=%d non_code_file_count=%d",
        out.SkipTests.size(), sentinel, non_code.size());
    return SkipTestsResponse{};
  }
  return out;
}

Result<SkipTestsResponse> GetSkipTestsFromQVD(
    const base::Context& ctx, const ChecksumMap& checksums,
    const std::map<std::string, std::string>& execution_context, const std::string& workspace,
    const qvd_client::client::Client& client, const Boundaries& bounds) {
  qvd_client::morvelant::types::SkipTestsRequest request;
  request.Files = checksums;
  request.ExecutionContext = execution_context;
  // Only the direct road uses HTTP, the one road that sends request.Files; every other road goes
  // over gRPC.
  if (util::stepenv::ServiceRoad() == util::stepenv::Road::direct) {
    log::Debugf("Using HTTP client to get skip tests");
    return GetSkipTestsViaHTTP(ctx, request, client);
  }
  log::Debugf("Using gRPC client to get skip tests");
  return GetSkipTestsViaGRPC(ctx, request, workspace, bounds);
}

Result<SkipTestsResponse> SendFileChecksumsToQVD(const base::Context& ctx, std::string_view step_id,
                                                 const std::string& workspace,
                                                 const ChecksumMap& checksums,
                                                 const qvd_client::client::Client& client,
                                                 const QvdConfig& config,
                                                 const Boundaries& bounds) {
  // Timer for the debug line at the end; it is not reported when the run-all rule returns early.
  const auto start = std::chrono::steady_clock::now();
  log::Debugf("Starting QVD service request to get skip recommendations for step %s", step_id);
  // Checked first so that a large checksum map is only formatted when debug output is on.
  if (log::Level() <= log::kLevelDebug) log::Debugf("fileChecksums: %#v", checksums);
  log::Debugf("Sending %d file checksums to qvd-service for skip analysis", checksums.size());
  auto answer =
      GetSkipTestsFromQVD(ctx, checksums, GetQVDExecutionContext(), workspace, client, bounds);
  if (!answer) {
    return Fail(Errorf("failed to get skip recommendations from qvd-service: %w", answer.error()));
  }
  const uint64_t sentinel = SentinelValue(checksums);
  const auto non_code = NonCodePaths(checksums, config);
  const bool present = HasSentinel(answer->SkipTests);
  log::Infof(
      "QVD skip response: skip_count=%d failed_count=%d non_code_sentinel_present=%t "
      "non_code_checksum=%d non_code_file_count=%d",
      answer->SkipTests.size(), answer->FailedTests.size(), present, sentinel, non_code.size());
  log::Debugf("QVD skip response skip_tests=%v failed_tests=%v", answer->SkipTests,
              answer->FailedTests);
  log::Debugf("QVD non-code files from git tree: %v", non_code);
  // A non-empty skip list without the sentinel, such as ["spec/a_spec.rb"], becomes an empty
  // response. An empty skip list passes unchanged with its failed list kept. A present sentinel
  // stays in SkipTests and so reaches the skip file.
  if (!answer->SkipTests.empty() && !present) {
    log::Infof(
        "A non code file has changed, running all tests. skip_count=%d failed_count=%d "
        "non_code_checksum=%d non_code_file_count=%d",
        answer->SkipTests.size(), answer->FailedTests.size(), sentinel, non_code.size());
    return SkipTestsResponse{};
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  log::Debugf(
      "Completed QVD service request for skip recommendations for step %s, took %.2f seconds",
      step_id, secs);
  return answer;
}

Result<TestListPaths> CreateSkipAndFailedTestsFiles(
    const base::Context& ctx, std::string_view step_id, const std::string& workspace,
    const std::string& folder, const qvd_client::client::Client& client, const Boundaries& bounds) {
  TestListPaths paths{GetSkipTestsFilePath(folder), GetFailedTestsFilePath(folder)};
  log::Debugf("Creating skip tests file at path: %s", paths.skip_file);
  const std::string dir = base::fs::Dir(paths.skip_file);
  // Both list files share this directory, so one MkdirAll covers them.
  if (auto r = base::fs::MkdirAll(dir, 0777); !r) {
    log::Errorf("MkdirAll failed for directory %s: %v", dir, r.error());
    return Fail(Errorf("failed to create skip tests directory: %w", r.error()));
  }
  // A fingerprint failure is a hard error, unlike a failed query, which only warns.
  auto fingerprint = GetGitFileChecksums(ctx, workspace);
  if (!fingerprint)
    return Fail(Errorf("failed to get git file checksums: %w", fingerprint.error()));
  log::Debugf("Sending git file checksums from %s to qvd-service", workspace);
  auto lists = SendFileChecksumsToQVD(ctx, step_id, workspace, fingerprint->first, client,
                                      fingerprint->second, bounds);
  SkipTestsResponse result;
  if (!lists) {
    log::Warnf("Failed to send file checksums to qvd-service: %v, continuing...", lists.error());
    // Both files are emptied rather than left behind: lists of an earlier run would skip tests
    // on an answer that no longer holds.
  } else {
    result = std::move(*lists);
    // The list is split unless parallelism is off, or the stage is a matrix stage without step
    // parallelism. For example, parallelism on, matrix stage on and step parallelism off gives no
    // split.
    if (IsParallelismEnabled() && !(IsMatrixEnabledStage() && !IsStepParallelismEnabled())) {
      auto split = DistributeSkipTestsForParallelism(ctx, result.SkipTests, step_id, workspace,
                                                     client, bounds);
      // A failed split keeps the full list instead of failing the step.
      if (split) {
        result.SkipTests = std::move(*split);
      } else {
        log::Warnf("Failed to distribute skip tests for parallelism: %v, using original skip list",
                   split.error());
      }
    }
    if (!result.SkipTests.empty()) {
      log::Infof("QVD service recommends skipping %d files: %v", result.SkipTests.size(),
                 result.SkipTests);
    } else {
      log::Infof("QVD service recommends processing all files (no skips)");
    }
  }
  // The skip file is written first; if that write fails, the failed-tests file is not touched.
  if (auto r = WriteResultToFile(result.SkipTests, paths.skip_file, "skip tests"); !r) {
    return Fail(Errorf("failed to write skip tests file: %w", r.error()));
  }
  if (auto r = WriteResultToFile(result.FailedTests, paths.failed_tests_file, "failed tests"); !r) {
    return Fail(Errorf("failed to write failed tests file: %w", r.error()));
  }
  return paths;
}

}  // namespace zorv::agents
