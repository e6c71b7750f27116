/*
 * Builds the call-graph upload for the QVD service and sends it by one of two roads, chosen by the
 * step environment. On the direct road, the parsed call graph and the git file checksums become an
 * UploadCgRequest. It holds one test and one chain per test node whose key has a checksum, one
 * extra entry for non-code files, and the previous failures read from a file. On the other road, a
 * proxy client gets a request that names the data directory and a checksum CSV written under the
 * QVD data directory, and the receiving side reads those files itself. PayloadText renders a built
 * request as one line of debug text.
 */
#include "pkg/agents/callgraph/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/parse.h"
#include "base/strings.h"
#include "base/time.h"
#include "pkg/agents/parallelism.h"
#include "pkg/agents/skip_tests.h"
#include "pkg/log/log.h"
#include "pkg/util/grpc/client/client.h"
#include "pkg/util/stepenv/stepenv.h"

namespace zorv::agents::callgraph {
namespace {

namespace mtypes = qvd_client::morvelant::types;
using base::Errorf;
using base::Fail;
using base::Result;
using qvd_client::types::TestCase;

// Go's bufio.Scanner refuses a line that does not fit its 64 KiB buffer with its newline.
constexpr size_t kMaxLineBytes = 64 * 1024 - 1;

// The key a partner node contributes to a test's chain; "" when it names nothing.
std::string SourceKey(const Node& n) {
  // The file wins when present; otherwise Package "a.b" with Class "C" gives "a.b.C", then the
  // package alone, then the class. All empty gives "", which the caller drops.
  if (!n.File.empty()) return n.File;
  if (!n.Package.empty() && !n.Class.empty()) return n.Package + "." + n.Class;
  if (!n.Package.empty()) return n.Package;
  return n.Class;
}

// The key under which a test node is looked up in the checksums and uploaded as its path. Unlike
// SourceKey, Method comes before the package and class forms. The last step makes the key never
// empty: ID 7 with every name empty gives "test_node_7".
std::string TestKey(const Node& n) {
  if (!n.File.empty()) return n.File;
  if (!n.Method.empty()) return n.Method;
  if (!n.Package.empty() && !n.Class.empty()) return n.Package + "." + n.Class;
  if (!n.Package.empty()) return n.Package;
  if (!n.Class.empty()) return n.Class;
  return base::Sprintf("test_node_%d", n.ID);
}

// The class name a test record carries for this node: Python tests are named by module path.
std::string NodeClassName(const Node& n) {
  // A Python test is named by its file as a module path: File "pkg/tests/test_x.py" gives
  // "pkg.tests.test_x". Any other class joins Package and Class, which gives ".Class" when Package
  // is empty.
  if (n.Class.ends_with(".py")) {
    std::string name = n.File;
    std::replace(name.begin(), name.end(), '/', '.');
    if (name.ends_with(".py")) name.resize(name.size() - 3);
    return name;
  }
  return n.Package + "." + n.Class;
}

// A test case matches when its file name equals the node's File or its class name equals
// NodeClassName. One case can match several nodes, and an empty File matches every case whose
// FileName is also empty.
std::vector<const TestCase*> findTestsForNode(const Node& n, const std::vector<TestCase>& tests) {
  const std::string class_name = NodeClassName(n);
  std::vector<const TestCase*> out;
  for (const auto& t : tests) {
    if (t.FileName == n.File || t.ClassName == class_name) out.push_back(&t);
  }
  return out;
}

// A single failed case decides at once. Otherwise any skipped case gives UNKNOWN, and no matches
// at all gives SUCCESS.
mtypes::TestState StateOf(const std::vector<const TestCase*>& matching) {
  bool skipped = false;
  for (const TestCase* t : matching) {
    if (t->Result.Status == "failed") return "FAILURE";
    if (t->Result.Status == "skipped") skipped = true;
  }
  return skipped ? "UNKNOWN" : "SUCCESS";
}

// A key without a checksum counts as 0.
uint64_t ChecksumOf(const ChecksumMap& checksums, const std::string& key) {
  auto it = checksums.find(key);
  return it == checksums.end() ? 0 : it->second;
}

// A test carries exactly one indicative chain, which holds its source paths.
mtypes::Test MakeTest(std::string path, std::vector<std::string> sources) {
  mtypes::Test t;
  t.Path = std::move(path);
  t.IndicativeChains = std::vector<mtypes::IndicativeChain>{{.SourcePaths = std::move(sources)}};
  return t;
}

// Both checksums travel as decimal strings.
mtypes::Chain MakeChain(std::string path, uint64_t test_checksum, uint64_t checksum,
                        mtypes::TestState state) {
  mtypes::Chain c;
  c.Path = std::move(path);
  c.TestChecksum = std::to_string(test_checksum);
  c.Checksum = std::to_string(checksum);
  c.State = std::move(state);
  return c;
}

// The execution context as the proxy takes it: a JSON object, or "" when it has no entries.
std::string ExecutionContextText() {
  // A marshal failure is logged and treated as having no context, so the upload still goes ahead.
  const auto entries = GetQVDExecutionContext();
  if (entries.empty()) return "";
  auto text = base::json::TryMarshal(entries);
  if (!text) {
    log::Warnf("Failed to marshal execution context to JSON: %v", text.error());
    return "";
  }
  return std::move(*text);
}

// Pieces of the debug text of a request, in the default form of its fields.
std::string ObjectIDText(const mtypes::ObjectID& id) { return "ObjectID(\"" + id.Hex() + "\")"; }

std::string TimeText(const mtypes::Time& t) {
  // An unset time prints as the zero time, in the form Go gives it.
  if (!t) return "0001-01-01 00:00:00 +0000 UTC";
  return base::FormatRFC3339(*t, base::Precision::nano);
}

template <class T, class F>
std::string ListText(const std::optional<std::vector<T>>& list, F&& item) {
  // Items are separated by single spaces inside brackets; an absent list and an empty list both
  // print as "[]".
  std::string out = "[";
  if (list) {
    for (size_t i = 0; i < list->size(); ++i) {
      if (i) out += ' ';
      out += item((*list)[i]);
    }
  }
  return out + "]";
}

}  // namespace

// Only paths that have a checksum contribute, in the order given, as "path:sum" joined by "|". For
// paths a, b, c where only a=1 and c=2 are known, the hashed text is "a:1|c:2". When no path is
// known, the result is 0 and nothing is hashed. The order of the paths changes the result.
uint64_t ChainChecksum(const std::vector<std::string>& paths, const ChecksumMap& checksums) {
  std::string joined;
  bool any = false;
  for (const auto& p : paths) {
    auto it = checksums.find(p);
    if (it == checksums.end()) continue;
    if (any) joined += '|';
    joined += p;
    joined += ':';
    joined += std::to_string(it->second);
    any = true;
  }
  if (!any) return 0;
  return base::hash::XxHash64(joined);
}

Result<std::vector<std::string>> fetchFailedTests(const std::string& path) {
  struct stat st {};
  // A file that cannot be stat'ed means there are no previous failures, not an error; a file that
  // exists but cannot be opened does fail.
  if (::stat(path.c_str(), &st) != 0) return std::vector<std::string>{};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Fail(Errorf("failed to open file %s: %w", path, base::SysError("open", path, errno)));
  }
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // An interrupted read is retried rather than treated as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Fail(Errorf("failed to read file %s: %w", path, base::SysError("read", path, err)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);

  std::vector<std::string> names;
  std::string_view rest = data;
  // Each line runs up to LF. A line longer than kMaxLineBytes fails the whole read, as Go's
  // scanner would. Trimming removes a trailing CR along with other surrounding space, and blank
  // lines give no name.
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    if (line.size() > kMaxLineBytes) {
      return Fail(
          Errorf("failed to read file %s: %w", path, base::Error("bufio.Scanner: token too long")));
    }
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const std::string_view name = base::TrimSpace(line);
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

// Request fields are created even when they stay empty, so Tests, Chains and PathToTestNumMap are
// always present.
Result<mtypes::UploadCgRequest> CreateUploadPayload(const Callgraph& cg,
                                                    const ChecksumMap& checksums,
                                                    const std::vector<TestCase>& tests,
                                                    const QvdConfig& config) {
  mtypes::UploadCgRequest req;
  req.Identifier.AccountID = util::stepenv::AccountID();
  req.Identifier.OrgID = util::stepenv::OrgID();
  req.Identifier.ProjectID = util::stepenv::ProjectID();
  req.Identifier.Repo = util::stepenv::RepoLink();
  req.Identifier.ExtraInfo = GetQVDExecutionContext();
  req.Tests.emplace();
  req.Chains.emplace();
  req.PathToTestNumMap.emplace();

  // The first node stored under an id is the one a relation names.
  std::unordered_map<int64_t, const Node*> by_id;
  // emplace keeps the first node seen for a duplicate id.
  for (const auto& n : cg.Nodes) by_id.emplace(n.ID, &n);

  // For each test node, every relation is scanned for its id, so the work grows with test nodes
  // times relations.
  for (const auto& node : cg.Nodes) {
    if (node.Type != "test") continue;

    std::vector<std::string> sources;
    std::set<std::string> seen;
    for (const auto& rel : cg.TestRelations) {
      if (std::find(rel.Tests.begin(), rel.Tests.end(), node.ID) == rel.Tests.end()) continue;
      auto it = by_id.find(rel.Source);
      // A relation whose source id names no node is skipped.
      if (it == by_id.end()) continue;
      std::string key = SourceKey(*it->second);
      if (key.empty()) continue;
      // The set drops repeated keys, and the sort makes the chain checksum independent of relation
      // order.
      if (seen.insert(key).second) sources.push_back(std::move(key));
    }
    std::sort(sources.begin(), sources.end());

    std::string key = TestKey(node);
    auto checksum = checksums.find(key);
    // A test whose key has no checksum gets no test, no chain and no count.
    if (checksum == checksums.end()) {
      log::Warnf("Skipping test node not found in git tree: %s", key);
      continue;
    }
    const uint64_t chain = ChainChecksum(sources, checksums);
    req.Tests->push_back(MakeTest(key, std::move(sources)));

    const auto matching = findTestsForNode(node, tests);
    req.Chains->push_back(MakeChain(std::move(key), checksum->second, chain, StateOf(matching)));
    // Counts are keyed by the node's File, not by its key, and emplace keeps the first count
    // stored for a file. A node with no matching case still counts as 1.
    req.PathToTestNumMap->emplace(node.File,
                                  matching.empty() ? 1 : static_cast<int64_t>(matching.size()));
  }

  // PreviousFailures is always present and stays empty when no path is configured. A read failure
  // aborts the whole payload.
  req.PreviousFailures.emplace();
  if (const std::string path = util::stepenv::QvdFailedTestsFilePath(); !path.empty()) {
    auto failed = fetchFailedTests(path);
    if (!failed) {
      log::Errorf("Failed to fetch failed tests: %v", failed.error());
      return Fail(failed.error());
    }
    req.PreviousFailures = std::move(*failed);
  }

  // The sentinel stands for every non-code file, so a change to any of them shows up as a
  // changed chain of its own.
  const std::string sentinel(KORVANE_QVD_NON_CODE_CHAIN_PATH);
  // The sentinel entry is always added, with state SUCCESS. Its test checksum is 0 unless the
  // sentinel path itself has a checksum.
  const auto& c = config.Config;
  std::vector<std::string> non_code =
      GetNonCodeSentinelPaths(checksums, c.Ignore, c.BazelOptimization, c.BazelFileCountThreshold,
                              c.NonCode.Include, c.NonCode.Exclude);
  const uint64_t non_code_chain = ChainChecksum(non_code, checksums);
  req.Tests->push_back(MakeTest(sentinel, std::move(non_code)));
  req.Chains->push_back(
      MakeChain(sentinel, ChecksumOf(checksums, sentinel), non_code_chain, "SUCCESS"));

  // TotalTests counts every test case passed in, not the test nodes.
  req.TotalTests = static_cast<int64_t>(tests.size());
  return req;
}

// Fields appear in declaration order, separated by spaces, with each struct in braces. An absent
// map prints as an empty map.
std::string PayloadText(const mtypes::UploadCgRequest& r) {
  const auto& id = r.Identifier;
  const std::map<std::string, std::string> no_info;
  std::string out = "{{" + ObjectIDText(id.ID) + " " + id.AccountID + " " + id.OrgID + " " +
                    id.ProjectID + " " + id.Repo + " " + TimeText(id.CreatedAt) + " " +
                    TimeText(id.ExpiresAt) + " " +
                    base::Sprintf("%v", id.ExtraInfo ? *id.ExtraInfo : no_info) + " " +
                    id.ParentUniqueID + " " + id.UniqueID + "} ";
  out += ListText(r.Tests, [](const mtypes::Test& t) {
    return "{" + ObjectIDText(t.ID) + " " + ObjectIDText(t.Key) + " " + t.Path + " " +
           ListText(t.IndicativeChains,
                    [](const mtypes::IndicativeChain& c) {
                      return "{" + base::Sprintf("%v", c.SourcePaths) + "}";
                    }) +
           " " + TimeText(t.UpdatedAt) + " " + TimeText(t.ExpireAt) + "}";
  });
  out += " ";
  out += ListText(r.Chains, [](const mtypes::Chain& c) {
    return "{" + ObjectIDText(c.ID) + " " + ObjectIDText(c.Key) + " " + c.Path + " " +
           c.TestChecksum + " " + c.Checksum + " " + c.State + " " + TimeText(c.UpdatedAt) + " " +
           TimeText(c.ExpireAt) + "}";
  });
  const std::map<std::string, int64_t> no_counts;
  out += " " + base::Sprintf("%v", r.PathToTestNumMap ? *r.PathToTestNumMap : no_counts);
  out += " " + base::Sprintf("%d", r.TotalTests) + " ";
  out += ListText(r.PreviousFailures, [](const std::string& s) { return s; });
  return out + "}";
}

Result<void> UploadCallgraphVM(const base::Context& ctx, const qvd_client::client::Client& client,
                               const std::string& data_dir, const std::vector<TestCase>& tests,
                               int64_t time_ms) {
  // The working directory is needed later for the checksums. When there are no call-graph files,
  // the step succeeds without computing checksums or uploading.
  auto cwd = base::fs::Getwd();
  if (!cwd) return Fail(Errorf("failed to get working directory: %w", cwd.error()));
  auto cg = ParseCallgraphFiles(data_dir);
  if (!cg) return Fail(Errorf("failed to parse callgraph files: %w", cg.error()));
  if (!cg->has_value()) return {};

  auto fingerprint = GetGitFileChecksums(ctx, *cwd);
  if (!fingerprint) return Fail(Errorf("failed to get file hashes: %w", fingerprint.error()));
  // The first element is the checksum map, the second is the configuration used for the non-code
  // paths.
  const auto& [checksums, config] = *fingerprint;

  log::Debugf("Creating upload payload");
  auto request = CreateUploadPayload(**cg, checksums, tests, config);
  if (!request) return Fail(Errorf("failed to create upload payload: %w", request.error()));
  // The text is as large as the call graph; build it only when it is shown.
  if (log::Level() <= log::kLevelDebug) log::Debugf("Upload payload: %v", PayloadText(*request));

  const std::string step_id = util::stepenv::StepID();
  const std::string source = util::stepenv::QuazoSourceBranch();
  const std::string target = util::stepenv::QuazoTargetBranch();
  log::Debugf("Uploading callgraph: stepID=%s, source=%s, target=%s", step_id, source, target);
  // The branches and the step id go alongside the request rather than inside it.
  if (auto sent = client.UploadCgV2(ctx, *request, step_id, time_ms, source, target); !sent) {
    return Fail(Errorf("failed to upload callgraph: %w", sent.error()));
  }
  return {};
}

Result<void> UploadCallgraphK8s(const base::Context& ctx, const std::string& data_dir,
                                int64_t time_ms, const Boundaries& bounds) {
  // Taken first, so the logged duration covers the whole upload.
  const auto start = std::chrono::steady_clock::now();
  log::Debugf("Uploading callgraph via gRPC (K8s infrastructure)");
  // An empty pipeline id means a manual run. It returns success before any client, checksum or
  // file work is done.
  if (util::stepenv::PipelineID().empty()) {
    log::Infof("Skipping call graph collection since it is a manual run");
    return {};
  }
  const std::string step_id = util::stepenv::StepID();
  const std::string repo = util::stepenv::RepoLink();
  const std::string sha = util::stepenv::QuazoCommitSHA();
  const std::string source = util::stepenv::QuazoSourceBranch();
  const std::string target = util::stepenv::QuazoTargetBranch();
  const std::string failed_tests = util::stepenv::QvdFailedTestsFilePath();

  auto proxy = util::grpc::client::NewQvdProxyClient(bounds.proxy);
  if (!proxy) return Fail(Errorf("failed to create QVD proxy client: %w", proxy.error()));

  auto cwd = base::fs::Getwd();
  if (!cwd) return Fail(Errorf("failed to get working directory: %w", cwd.error()));
  auto fingerprint = GetGitFileChecksums(ctx, *cwd);
  if (!fingerprint) {
    return Fail(Errorf("failed to get git file checksums: %w", fingerprint.error()));
  }
  // The checksums reach the server as a CSV file under the QVD data directory; only the file's
  // path is sent.
  auto csv = WriteChecksumsToCSV(*cwd, fingerprint->first, bounds.qvd_data_dir);
  if (!csv) return Fail(Errorf("failed to write checksums to CSV file: %w", csv.error()));

  cienginepb::UploadCgWithFileRequest req;
  req.set_step_id(step_id);
  req.set_repo(repo);
  req.set_sha(sha);
  req.set_source(source);
  req.set_target(target);
  req.set_data_dir(data_dir);
  req.set_time_ms(time_ms);
  // No test cases travel on this road, so the tests file path is sent empty.
  req.set_tests_file_path("");
  req.set_failed_tests_file_path(failed_tests);
  req.set_checksum_file_path(*csv);
  // Either JSON text or "", as ExecutionContextText gives it.
  req.set_execution_context(ExecutionContextText());
  log::Debugf(
      "Uploading callgraph: stepId=%s, repo=%s, sha=%s, source=%s, target=%s, dataDir=%s, "
      "checksumFile=%s, execCtx=%s",
      req.step_id(), req.repo(), req.sha(), req.source(), req.target(), req.data_dir(),
      req.checksum_file_path(), req.execution_context());

  auto answer = (*proxy)->Client().UploadCgV2WithFile(ctx, req);
  if (!answer) return Fail(Errorf("failed to upload callgraph to QVD server: %w", answer.error()));
  log::Debugf("Callgraph upload response: %s", answer->cg_msg());
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - start);
  log::Infof("Successfully uploaded callgraph in %s", base::FormatDuration(elapsed));
  return {};
}

Result<void> UploadCallgraph(const base::Context& ctx, const qvd_client::client::Client& client,
                             const std::string& data_dir, const std::vector<TestCase>& tests,
                             int64_t time_ms, const Boundaries& bounds) {
  log::Infof("Uploading callgraph to QVD service");
  // Only Road::direct takes the VM road; any other road goes through the proxy. The client and
  // test cases are used only on the direct road, and the bounds only on the other.
  if (util::stepenv::ServiceRoad() == util::stepenv::Road::direct) {
    log::Debugf("Uploading callgraph to QVD service (VM infrastructure)");
    return UploadCallgraphVM(ctx, client, data_dir, tests, time_ms);
  }
  log::Debugf("Uploading callgraph to QVD service via gRPC (K8s infrastructure)");
  return UploadCallgraphK8s(ctx, data_dir, time_ms, bounds);
}

}  // namespace zorv::agents::callgraph
