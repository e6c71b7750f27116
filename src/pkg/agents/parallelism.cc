/*
 * Works out which copy of a parallel step or stage this process is, finds the workspace's test
 * files and performs the static test split. DistributeSkipTestsForParallelism drives the flow. It
 * takes (index, total) from GetSplitIdxAndTotalWithMatrix, discovers tests with
 * SimpleAutoDetectTestFiles using the globs from KORVANE_QVD_TEST_GLOBS, and drops the tests
 * already skipped. It then asks GetTestTimesFromQVD for per-file times over HTTP or the gRPC proxy
 * and spreads the rest over buckets by estimated load. The buckets depend only on the discovered
 * list, the skip list, the times and the total, so copies seeing the same inputs build the same
 * buckets and each keeps just its own.
 */
#include "pkg/agents/parallelism.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_set>

#include "base/env.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/glob.h"
#include "base/json.h"
#include "base/parse.h"
#include "base/strings.h"
#include "pkg/log/log.h"
#include "pkg/util/grpc/client/client.h"
#include "pkg/util/stepenv/stepenv.h"

namespace zorv::agents {
namespace {

using base::Errorf;
using base::Fail;
using base::Result;
namespace stepenv = util::stepenv;

// True when the log level lets debug messages through; it guards the per-file and per-bucket dumps
// so their loops are skipped otherwise.
bool DebugOn() { return log::Level() <= log::kLevelDebug; }

// `text` is the value of the variable `name`.
Result<int64_t> ReadInt(std::string_view name, const std::string& text, const char* not_set_format,
                        bool is_index) {
  // An empty value counts as unset, so an exported but empty variable gets the "not set" message
  // rather than the conversion one.
  if (text.empty()) return Fail(Errorf(not_set_format, name));
  auto v = base::ParseInt(text, 10, 64);
  // Only an index must be at least 0; a negative total passes here and is turned away later by
  // Enabled, which needs a total above 1.
  if (!v || (is_index && *v < 0))
    return Fail(Errorf("unable to convert %s from string to int", name));
  return *v;
}

// Stage values may also arrive as decimals. A whole-number parse is tried first, and only when it
// fails does ParseNonNegativeInt round the text, so "3" gives 3 and "2.5" gives 3.
Result<int64_t> ReadStageInt(std::string_view name, const std::string& text,
                             const char* not_set_format, bool is_index) {
  if (text.empty()) return Fail(Errorf(not_set_format, name));
  if (auto v = base::ParseInt(text, 10, 64)) {
    // A whole number that is a negative index falls through to the error without the decimal
    // retry.
    if (!is_index || *v >= 0) return *v;
  } else if (const int64_t n = ParseNonNegativeInt(text); n >= 0) {
    return n;
  }
  return Fail(Errorf("unable to convert %s=%q to int", name, text));
}

constexpr const char* kIterationNotSet = "parallelism strategy iteration variable not set %s";
constexpr const char* kTotalNotSet = "parallelism total iteration variable not set %s";

// Example: index 2 with total 4 is enabled; index 0 with total 1 is not, since a single copy needs
// no split; an unreadable index or total disables it.
bool Enabled(const Result<int64_t>& index, const Result<int64_t>& total) {
  return index && total && *index<*total&& * total> 1;
}

// The members of a JSON object whose values are all texts; nothing for any other shape.
std::optional<std::map<std::string, std::string>> ReadAxis(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto j = base::json::Parse(text);
  if (!j || !j->is_object()) return std::nullopt;
  std::map<std::string, std::string> axis;
  for (const auto& [k, v] : j->items()) {
    // A JSON null member is kept with an empty text instead of making the whole object unreadable.
    if (v.is_null()) {
      axis[k];
      continue;
    }
    // Any number, boolean, array or nested object makes the whole axis unreadable, so
    // IsMatrixEnabledStage then reports false.
    if (!v.is_string()) return std::nullopt;
    axis[k] = v.get<std::string>();
  }
  return axis;
}

}  // namespace

Result<int64_t> GetStepStrategyIteration() {
  return ReadInt(stepenv::kStepIndex, stepenv::StepIndex(), kIterationNotSet, true);
}
Result<int64_t> GetStepStrategyIterations() {
  return ReadInt(stepenv::kStepTotal, stepenv::StepTotal(), kTotalNotSet, false);
}
Result<int64_t> GetStageStrategyIteration() {
  return ReadStageInt(stepenv::kStageIndex, stepenv::StageIndex(), kIterationNotSet, true);
}
Result<int64_t> GetStageStrategyIterations() {
  return ReadStageInt(stepenv::kStageTotal, stepenv::StageTotal(), kTotalNotSet, false);
}

int64_t ParseNonNegativeInt(std::string_view text) {
  auto v = base::ParseFloat(text);
  // NaN, infinities and values past int64 have no copy number either.
  if (!v || !std::isfinite(*v) || *v < 0 || *v >= 9.2e18) return -1;
  return static_cast<int64_t>(std::round(*v));
}

bool IsStepParallelismEnabled() {
  return Enabled(GetStepStrategyIteration(), GetStepStrategyIterations());
}
bool IsStageParallelismEnabled() {
  return Enabled(GetStageStrategyIteration(), GetStageStrategyIterations());
}
bool IsParallelismEnabled() { return IsStepParallelismEnabled() || IsStageParallelismEnabled(); }

bool IsMatrixEnabledStage() {
  // An empty object {} reads fine but yields an empty map, which still counts as no matrix.
  auto axis = ReadAxis(stepenv::MatrixAxis());
  return axis && !axis->empty();
}

std::string ReadMatrixAxisString(std::string_view text) {
  auto axis = ReadAxis(text);
  if (!axis || axis->empty()) return "";
  std::vector<std::string> pairs;
  // std::map iterates by key, so {"os":"linux","arch":"x64"} gives "arch=x64,os=linux" whatever
  // order the JSON had.
  for (const auto& [k, v] : *axis) pairs.push_back(base::Sprintf("%s=%s", k, v));
  return base::JoinStrings(pairs, ",");
}

std::pair<int64_t, int64_t> GetSplitIdxAndTotalWithMatrix() {
  int64_t step_index = 0, step_total = 1;
  if (IsStepParallelismEnabled()) {
    // The dereferences hold because IsStepParallelismEnabled is only true when both reads
    // succeeded.
    step_index = *GetStepStrategyIteration();
    step_total = *GetStepStrategyIterations();
  }
  // Inside a matrix stage the stage's copies are not combined with the step's, so only the step
  // split applies.
  if (IsStageParallelismEnabled() && !IsMatrixEnabledStage()) {
    const int64_t stage_index = *GetStageStrategyIteration();
    const int64_t stage_total = *GetStageStrategyIterations();
    // Stage copies are outer and step copies inner: stage 1 of 3 with step 2 of 4 gives index
    // 1*4+2 = 6 of total 12, so each (stage, step) pair gets its own index in [0, total).
    return {stage_index * step_total + step_index, step_total * stage_total};
  }
  return {step_index, step_total};
}

const std::vector<std::string>& DefaultTestGlobs() {
  static const std::vector<std::string> globs = {
      "**/*_test.py",   "**/test_*.py",    "**/spec/**/*_spec.rb", "**/*Test.java",
      "**/*Tests.java", "**/*Test.groovy", "**/*Tests.groovy",     "**/*Spec.groovy",
      "**/*Test.scala", "**/*Tests.scala", "**/*Spec.scala",       "**/*Suite.scala",
      "**/*Test.kt",    "**/*Tests.kt",    "**/*Test.cs",          "**/*Tests.cs"};
  return globs;
}

std::vector<std::string> GetTestGlobsFromEnv() {
  std::vector<std::string> out;
  const std::string text = base::env::Get("KORVANE_QVD_TEST_GLOBS");
  if (text.empty()) return out;
  for (auto piece : base::Split(text, ',')) {
    piece = base::TrimSpace(piece);
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

std::vector<std::string> SanitizeTestGlobsV2(const std::vector<std::string>& globs) {
  std::vector<std::string> out;
  for (const auto& g : globs) {
    if (g.empty()) continue;
    // Pieces are not trimmed here, so " x" keeps its space; only wholly empty pieces, such as the
    // one in "a,,b", are dropped.
    for (auto piece : base::Split(g, ',')) {
      if (!piece.empty()) out.emplace_back(piece);
    }
  }
  return out;
}

bool IsExcludedPath(std::string_view path) {
  // The leading "/" lets a folder at the very start match: "build/a_test.py" becomes
  // "/build/a_test.py" and is excluded, while "mybuild/a_test.py" is kept.
  const std::string p = "/" + std::string(path);
  for (const char* folder : {"/resources/", "/build/", "/target/", "/.gradle/", "/node_modules/"}) {
    if (p.find(folder) != std::string::npos) return true;
  }
  return false;
}

Result<std::vector<std::string>> SimpleAutoDetectTestFiles(const std::string& workspace,
                                                           const std::vector<std::string>& globs) {
  const std::vector<std::string>& use = globs.empty() ? DefaultTestGlobs() : globs;
  const std::string root = base::fs::Clean(workspace);
  // root_slash is the prefix cut from walked matches; the root "/" already ends in a slash, so no
  // second one is added.
  const std::string root_slash = root == "/" ? "/" : root + "/";

  // Globs whose fixed directories lie inside the workspace share one walk of it; the others
  // (and literal paths) are expanded on their own. Matches are kept per glob, so the output
  // stays glob-major whatever the walk order.
  struct Entry {
    std::optional<base::fs::StarPattern> pattern;
    bool in_walk = false;
    std::vector<std::string> matches;  // full paths
  };
  std::vector<Entry> entries(use.size());
  std::vector<size_t> walked;
  for (size_t i = 0; i < use.size(); ++i) {
    const std::string joined = base::fs::Join({workspace, use[i]});
    auto p = base::fs::StarPattern::Compile(joined);
    if (!p) continue;  // a malformed glob is passed over
    const std::string& prefix = p->FixedPrefix();
    // A glob joins the shared walk only if it has wildcard characters and its fixed directory
    // prefix is the root or lies below it; for root "." the prefix must be relative and must not
    // start with "..".
    const bool inside = base::fs::HasMeta(joined) &&
                        (root == "." ? !base::fs::IsAbs(prefix) && !prefix.starts_with("..")
                                     : prefix == root || prefix.starts_with(root_slash));
    if (inside) {
      entries[i].in_walk = true;
      walked.push_back(i);
    } else if (auto m = base::fs::GlobStar(joined)) {
      entries[i].matches = std::move(*m);
    }
    // The compiled pattern is kept for every glob but only consulted for walked ones.
    entries[i].pattern = std::move(*p);
  }
  if (!walked.empty()) {
    (void)base::fs::Walk(root, [&](const base::fs::WalkEntry& e) {
      std::string_view path = e.path;
      if (root == ".") {
        // With root "." the walk's first entry is "." itself, which is passed over, and later
        // paths come as "./x"; the patterns are then matched against "x".
        if (e.depth == 0) return base::fs::WalkAction::next;
        path.remove_prefix(2);  // "./"
      }
      for (size_t i : walked) {
        // Each walked glob records its own matches, which keeps the output glob-major even though
        // one walk serves all of them.
        if (entries[i].pattern->Matches(path)) entries[i].matches.emplace_back(path);
      }
      // Nothing below an excluded folder is ever kept; the folder itself still can be.
      if (e.type == base::fs::EntryType::dir && e.depth > 0) {
        const std::string_view n = e.name;
        if (n == "resources" || n == "build" || n == "target" || n == ".gradle" ||
            n == "node_modules") {
          return base::fs::WalkAction::skip_dir;
        }
      }
      return base::fs::WalkAction::next;
    });
  }

  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (auto& entry : entries) {
    for (auto& match : entry.matches) {
      std::string rel;
      if (entry.in_walk) {
        // Walked matches are made relative by cutting the root prefix: root "/ws" and match
        // "/ws/a/b_test.py" give "a/b_test.py", and the root itself becomes "."; under root "."
        // matches are already relative.
        rel = root == "."                   ? match
              : match.size() == root.size() ? "."
                                            : match.substr(root_slash.size());
      } else {
        // Paths from GlobStar go through fs::Rel instead, and one that cannot be made relative is
        // dropped.
        auto r = base::fs::Rel(workspace, match);
        if (!r) continue;
        rel = std::move(*r);
      }
      // The exclusion filter sees only the relative path, so folders above the workspace never
      // exclude anything; the set keeps a file's first occurrence when several globs match it.
      if (IsExcludedPath(rel) || !seen.insert(rel).second) continue;
      out.push_back(std::move(rel));
    }
  }
  return out;
}

Result<TestTimesResponse> GetTestTimesViaHTTP(const base::Context& ctx, std::string_view step_id,
                                              const qvd_client::types::GetTestTimesReq& req,
                                              const qvd_client::client::Client& client) {
  auto resp =
      ZORV_TRY(client.GetTestTimes(ctx, step_id, req, 0, qvd_client::client::Averages::off));
  TestTimesResponse out;
  // A reply without FileTimeMap gives an empty map, not an error.
  if (resp.FileTimeMap) out.FileTimeMap = std::move(*resp.FileTimeMap);
  return out;
}

Result<TestTimesResponse> GetTestTimesViaGRPC(const base::Context& ctx, std::string_view step_id,
                                              const qvd_client::types::GetTestTimesReq& req,
                                              const Boundaries& bounds) {
  // The proxy client is built for this call alone from bounds.proxy.
  auto proxy = util::grpc::client::NewQvdProxyClient(bounds.proxy);
  if (!proxy) return Fail(Errorf("failed to create QVD proxy client: %w", proxy.error()));
  // The request travels as its JSON text in the body field, next to the repo link, the step id and
  // a build start time of "0".
  auto body = base::json::TryMarshal(req);
  if (!body) return Fail(Errorf("failed to marshal test times request: %w", body.error()));
  cienginepb::GetTestTimesRequest request;
  request.set_repo(stepenv::RepoLink());
  request.set_body(*body);
  request.set_step_id(std::string(step_id));
  request.set_build_start_time("0");
  auto answer = (*proxy)->Client().GetTestTimes(ctx, request);
  if (!answer) return Fail(Errorf("failed to call GetTestTimes via gRPC: %w", answer.error()));
  TestTimesResponse out;
  // An empty time_data_map is an empty answer, not a failure, so the caller falls back to default
  // times.
  if (answer->time_data_map().empty()) return out;
  qvd_client::types::GetTestTimesResp decoded;
  // The map comes back as JSON text and is decoded in two steps, parse then ReadJSON, each failure
  // wrapped with the same message.
  auto parsed = base::json::Parse(answer->time_data_map());
  if (!parsed) return Fail(Errorf("failed to unmarshal test times response: %w", parsed.error()));
  if (auto r = decoded.ReadJSON(*parsed); !r) {
    return Fail(Errorf("failed to unmarshal test times response: %w", r.error()));
  }
  if (decoded.FileTimeMap) out.FileTimeMap = std::move(*decoded.FileTimeMap);
  return out;
}

Result<TestTimesResponse> GetTestTimesFromQVD(const base::Context& ctx, std::string_view step_id,
                                              const qvd_client::types::GetTestTimesReq& req,
                                              const qvd_client::client::Client& client,
                                              const Boundaries& bounds) {
  // Only the direct road uses the service client; every other road goes through the proxy.
  if (stepenv::ServiceRoad() == stepenv::Road::direct)
    return GetTestTimesViaHTTP(ctx, step_id, req, client);
  return GetTestTimesViaGRPC(ctx, step_id, req, bounds);
}

Result<std::vector<std::string>> DistributeSkipTestsForParallelism(
    const base::Context& ctx, const std::vector<std::string>& skip, std::string_view step_id,
    const std::string& workspace, const qvd_client::client::Client& client,
    const Boundaries& bounds) {
  // When KORVANE_QVD_PARALLELISM_MAX_STAGES is set, the skip list is returned untouched and no
  // discovery or timing query runs.
  if (!base::env::Get("KORVANE_QVD_PARALLELISM_MAX_STAGES").empty()) {
    log::Infof(
        "Skipping V1 test splitting - V2 dynamic split configured "
        "(KORVANE_QVD_PARALLELISM_MAX_STAGES set)");
    return skip;
  }
  const auto [index, total] = GetSplitIdxAndTotalWithMatrix();
  auto discovered =
      SimpleAutoDetectTestFiles(workspace, SanitizeTestGlobsV2(GetTestGlobsFromEnv()));
  if (!discovered) {
    log::Warnf("Failed to auto-detect test files for parallelism: %v, using original skip list",
               discovered.error());
    return Fail(discovered.error());
  }
  // Skips are matched by exact relative path, so a skip entry spelled differently from the
  // discovered path leaves that test in play.
  const std::unordered_set<std::string> skipped(skip.begin(), skip.end());
  std::vector<std::string> remaining;
  for (auto& t : *discovered) {
    if (!skipped.count(t)) remaining.push_back(std::move(t));
  }
  // When every discovered test is already skipped there is nothing to balance.
  if (remaining.empty()) {
    log::Infof("No remaining tests after QVD skips for parallel distribution");
    return skip;
  }

  log::Debugf("Attempting to get test timing data from QVD service for %d remaining files",
              remaining.size());
  log::Debugf("Calling GetTestTimes for step: %s", step_id);
  qvd_client::types::GetTestTimesReq req;
  req.IncludeFilename = true;
  std::map<std::string, double> times;
  auto answer = GetTestTimesFromQVD(ctx, step_id, req, client, bounds);
  if (!answer) {
    log::Warnf("Failed to get timing data from QVD service: %v, using default timing",
               answer.error());
  } else {
    // The service's integer times become doubles so they can be summed and averaged.
    for (const auto& [path, t] : answer->FileTimeMap) times[path] = static_cast<double>(t);
    log::Debugf("Retrieved timing data for %d files from QVD service", answer->FileTimeMap.size());
    if (DebugOn()) {
      for (const auto& [path, t] : times)
        log::Debugf("  Test file: %s, Time: %.2f seconds", path, t);
    }
  }

  // Tests without a time get the mean over every file the service timed, not only the remaining
  // ones: times {a: 2, b: 4} give 3. With no times, or a mean of 0, each untimed test counts as 1.
  double default_time = 1;
  if (!times.empty()) {
    double sum = 0;
    for (const auto& [path, t] : times) sum += t;
    default_time = sum / static_cast<double>(times.size());
    if (default_time == 0) default_time = 1;
  }

  // Buckets are made when they first get a test: a total taken from the environment can be
  // far larger than the number of tests. Untouched buckets all have load 0, so the lowest of
  // them competes as (0, next_fresh).
  struct Bucket {
    std::vector<std::string> tests;
    double load = 0;
  };
  std::map<int64_t, Bucket> buckets;
  // by_load holds (load, bucket) for every bucket made so far, so begin() is the least loaded one,
  // with ties going to the lower bucket number.
  std::set<std::pair<double, int64_t>> by_load;
  int64_t next_fresh = 0;
  // Tests are placed in discovery order, each on the least-loaded bucket. Example with total 3 and
  // times a=5, b=1, c=2, d=1: a, b and c open buckets 0, 1 and 2. d finds no fresh bucket left and
  // joins bucket 1 (load 1), which rises to 2.
  for (auto& test : remaining) {
    const auto it = times.find(test);
    const double t = it == times.end() ? default_time : it->second;
    int64_t best;
    // A fresh bucket (load 0) wins unless a made bucket is also at load 0, because made buckets
    // have lower numbers than next_fresh; fresh ones run out at total.
    if (next_fresh < total &&
        (by_load.empty() || std::make_pair(0.0, next_fresh) < *by_load.begin())) {
      best = next_fresh++;
    } else {
      best = by_load.begin()->second;
      // The entry is erased and added again below because a set key cannot change in place.
      by_load.erase(by_load.begin());
    }
    Bucket& bucket = buckets[best];
    bucket.tests.push_back(std::move(test));
    bucket.load += t;
    by_load.emplace(bucket.load, best);
  }
  if (DebugOn()) {
    // With at most 4096 copies every bucket number is logged, empty ones as 0 files; with more,
    // only buckets that got tests are logged, so the output stays bounded by the test count.
    const bool all = total <= 4096;
    for (int64_t b = 0; b < (all ? total : 0); ++b) {
      const auto it = buckets.find(b);
      log::Debugf("Bucket %d: %d files, estimated time: %.1f seconds", b,
                  it == buckets.end() ? 0 : it->second.tests.size(),
                  it == buckets.end() ? 0.0 : it->second.load);
    }
    for (const auto& [b, bucket] : all ? decltype(buckets){} : buckets) {
      log::Debugf("Bucket %d: %d files, estimated time: %.1f seconds", b, bucket.tests.size(),
                  bucket.load);
    }
  }

  // The result keeps the original skips first, then every other copy's tests in bucket order; this
  // copy's own bucket is only counted.
  std::vector<std::string> out = skip;
  size_t own = 0;
  for (const auto& [b, bucket] : buckets) {
    // If index has no bucket because there are fewer tests than copies, own stays 0 and this copy
    // skips every remaining test.
    if (b == index) {
      own = bucket.tests.size();
      continue;
    }
    out.insert(out.end(), bucket.tests.begin(), bucket.tests.end());
  }
  // Copies are reported from 1, and the skip count includes the original skip list.
  log::Infof("Parallelism enabled: Step %d/%d will run %d tests and skip %d tests", index + 1,
             total, own, out.size());
  return out;
}

}  // namespace zorv::agents
