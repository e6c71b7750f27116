// The upload of test records: directly over HTTP in one request, or through the step runner's
// proxy as one client stream of batches per report pattern.
#include <utility>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "pkg/agents/callgraph/callgraph.h"
#include "pkg/log/log.h"
#include "pkg/test-reports/test_reports_internal.h"
#include "pkg/util/stepenv/stepenv.h"
#include "qvd-client/client/client.h"

namespace zorv::test_reports {
namespace {

namespace grpc_client = util::grpc::client;
using base::Result;

}  // namespace

Result<void> ClientReportWriter::Write(const base::Context& ctx, std::string_view step_id,
                                       std::string_view report, std::vector<std::string> body) {
  return client_.WriteEncoded(ctx, step_id, report, std::move(body));
}

Result<void> ParseAndUploadJUnitReport(const base::Context& ctx,
                                       const std::vector<std::string>& paths,
                                       JUnitReportWriter& writer, const ProxyOptions& proxy) {
  return ParseAndUploadJUnitReportWithCallgraphDir(ctx, paths, writer,
                                                   util::stepenv::QvdOutputPath(), proxy);
}

Result<void> ParseAndUploadJUnitReportWithCallgraphDir(const base::Context& ctx,
                                                       const std::vector<std::string>& paths,
                                                       JUnitReportWriter& writer,
                                                       const std::string& callgraph_dir,
                                                       const ProxyOptions& proxy) {
  std::optional<ClassToFileMap> map;
  if (auto built = agents::callgraph::BuildClassToFileMapFromDir(callgraph_dir); !built) {
    log::Warnf(
        "failed to build class-to-file map from callgraph dir, enrichment will be skipped: %v",
        built.error());
  } else {
    map = std::move(*built);
  }
  const ClassToFileMap* m = map ? &*map : nullptr;
  if (util::stepenv::ServiceRoad() == util::stepenv::Road::direct)
    return ParseAndUploadJUnitReportDirect(ctx, paths, writer, m);
  return ParseAndUploadJUnitReportSVH(ctx, paths, m, proxy);
}

Result<void> ParseAndUploadJUnitReportDirect(const base::Context& ctx,
                                             std::vector<std::string> paths,
                                             JUnitReportWriter& writer, const ClassToFileMap* map) {
  auto cwd = base::fs::Getwd();
  if (!cwd) {
    return base::Fail(base::Sprintf("failed to get current working directory: %v", cwd.error()));
  }
  // Encoding failures end the upload, but a report set that yields no test cases returns success
  // before the step ID is checked, so a missing step ID only fails when there is something to
  // send.
  EncodedTestCases tests = ZORV_TRY(EncodeTestCases(*cwd, paths, map));
  if (tests.count == 0) return {};
  const std::string step_id = util::stepenv::StepID();
  if (step_id.empty()) return base::Fail("KORVANE_STEP_ID environment variable is not set");
  logTestFileNameStats("JUnit direct upload request", tests);
  return writer.Write(ctx, step_id, "junit", std::move(tests.body));
}

Result<void> ParseAndUploadJUnitReportSVH(const base::Context& ctx,
                                          const std::vector<std::string>& paths,
                                          const ClassToFileMap* map, const ProxyOptions& proxy) {
  // An empty path list succeeds without checking the environment or creating a proxy client.
  if (paths.empty()) return {};
  const std::string step_id = util::stepenv::StepID();
  const std::string repo = util::stepenv::RepoLink();
  const std::string sha = util::stepenv::CommitSHA();
  const std::string commit_link = util::stepenv::CommitLink();
  if (step_id.empty() || repo.empty()) {
    return base::Fail("KORVANE_STEP_ID, CI_REPO_LINK environment variable is not set");
  }
  // One client serves every path, while each path gets its own stream; the first path that fails
  // stops the loop, and later paths are not uploaded.
  std::unique_ptr<grpc_client::QvdProxyClient> client =
      ZORV_TRY(grpc_client::NewQvdProxyClient(proxy.client));
  for (const std::string& path : paths) {
    ZORV_CHECK(uploadOneReportPathSVH(ctx, *client, path, map, step_id, repo, sha, commit_link));
  }
  log::Infof("Successfully collected test reports");
  return {};
}

Result<void> uploadOneReportPathSVH(const base::Context& ctx, grpc_client::QvdProxyClient& client,
                                    const std::string& path, const ClassToFileMap* map,
                                    const std::string& step_id, const std::string& repo,
                                    const std::string& sha, const std::string& commit_link) {
  // Destroying the stream on any way out stops its producer, even one waiting on a full queue.
  std::unique_ptr<TestCaseStream> records = ParseJUnitReportCh({path});
  // The stream must be opened with Retry::no, because the retrying layer refuses Retry::yes with
  // UNIMPLEMENTED.
  auto opened = client.Client().WriteTests(ctx, grpc_client::Retry::no);
  if (!opened) {
    log::Errorf("failed to create write tests stream: %v", opened.error());
    return base::Fail(opened.error());
  }
  // The reference stays valid while `opened` owns the stream, which lasts until this function
  // returns.
  grpc_client::WriteTestsStream& stream = **opened;

  std::vector<std::string> batch;
  batch.reserve(kBatchSize);
  std::optional<base::Error> send_error;
  // The lambda moves each batch's strings into one request and leaves the batch empty for reuse.
  // Repo and SHA go on every request, and the commit link only on the final flush. For example,
  // with a batch size of 100 and 250 records, two sends of 100 happen in the loop, then the final
  // send carries 50 plus the link.
  auto flush = [&](bool final) {
    if (batch.empty()) return;
    cienginepb::WriteTestsRequest request;
    request.set_step_id(step_id);
    for (std::string& t : batch) request.add_tests(std::move(t));
    request.set_repo(repo);
    request.set_sha(sha);
    if (final) request.set_commit_link(commit_link);
    if (auto sent = stream.Send(request); !sent) {
      log::Errorf("failed to send tests via RPC: %v", sent.error());
      send_error = sent.error();
    }
    batch.clear();
  };

  // `total` counts every parsed record, including those that later fail to marshal; `missing`
  // counts records whose file name is still blank after enrichment.
  int64_t total = 0, missing = 0;
  bool sampled = false;
  while (std::optional<TestCase> tc = records->Next()) {
    // Enrichment runs before the blank check, so a file name filled in from the class map is not
    // counted as missing.
    enrichTestCaseWithClassMap(&*tc, map);
    ++total;
    if (base::IsBlank(tc->FileName)) ++missing;
    auto encoded = base::json::TryMarshal(*tc);
    if (!encoded) {
      log::Warnf("failed to marshal test case %s: %v", tc->Name, encoded.error());
      // A record that cannot be encoded is skipped, and the rest of the report still goes out.
      continue;
    }
    // Only the first encoded record of each path is logged, to keep debug output small.
    if (!sampled) {
      log::Debugf("JUnit SVH upload request sample JSON includes file_name field: %s", *encoded);
      sampled = true;
    }
    batch.push_back(std::move(*encoded));
    if (batch.size() == kBatchSize) {
      flush(false);
      // A failed send means the call is over: every later send would fail the same way.
      if (send_error) break;
    }
  }
  // After a failed send, the parser is told to stop producing and the leftover batch is dropped
  // rather than sent on a broken call.
  if (send_error) {
    records->Cancel();
  } else {
    flush(true);
  }
  // The stream is always closed, even after a failed send, so that the proxy's final status is
  // read; an error from closing is returned in preference to the send error.
  auto closed = stream.CloseAndRecv();
  if (!closed) return base::Fail(closed.error());
  // The proxy closed the call without error after refusing records: they were not delivered.
  if (send_error) return base::Fail(*send_error);
  log::Debugf("JUnit SVH upload for report path %s: total_tests=%d missing_file_name=%d", path,
              total, missing);
  return {};
}

}  // namespace zorv::test_reports
