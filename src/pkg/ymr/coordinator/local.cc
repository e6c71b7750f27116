// The local coordinator: hands the collecting runner's tests out in small batches, skips stored
// batches whose code is unchanged, and stores every batch that ran.
#include <algorithm>
#include <chrono>
#include <unordered_set>
#include <utility>

#include "base/fmt.h"
#include "base/out.h"
#include "base/strings.h"
#include "pkg/ymr/coordinator/coordinator.h"

namespace zorv::ymr::coordinator {

using base::Errorf;
using base::Result;

namespace {

base::TimePoint SystemNow() { return std::chrono::system_clock::now(); }

// The request's tests as the store keeps them.
std::vector<storage::TestResult> StoredResults(const std::map<std::string, TestResult>& tests) {
  std::vector<storage::TestResult> out;
  out.reserve(tests.size());
  for (const auto& [id, t] : tests) out.push_back({id, t.status, t.duration_ns});
  return out;
}

// The request's coverage, its files taken over as they came, with the totals counted.
storage::CoverageResult RequestCoverage(CoverageData&& coverage) {
  storage::CoverageResult out;
  out.Files = std::move(coverage.files);
  out.RecalculateStatistics();
  return out;
}

}  // namespace

LocalTestCoordinator::LocalTestCoordinator(storage::Storage& storage,
                                           std::vector<std::string> command_args,
                                           hashing::SymbolHashMap hashes, LocalOptions options)
    : storage_(storage),
      command_args_(std::move(command_args)),
      all_symbol_hashes_(std::move(hashes)),
      options_(std::move(options)) {
  if (!options_.now) options_.now = SystemNow;
  start_time_ = options_.now();
}

LocalTestCoordinator::~LocalTestCoordinator() {
  // The handlers read this object's fields: they must end before the fields do.
  Stop();
}

Result<std::unique_ptr<LocalTestCoordinator>> NewLocalTestCoordinator(
    storage::Storage& storage, std::vector<std::string> command_args, hashing::SymbolHashMap hashes,
    LocalOptions options) {
  std::unique_ptr<LocalTestCoordinator> c(new LocalTestCoordinator(
      storage, std::move(command_args), std::move(hashes), std::move(options)));
  if (auto r = c->base_ignore_.LoadIgnoreFiles(c->options_.root); !r) {
    return base::Fail(Errorf("failed to load ignore files: %v", r.error()));
  }
  // Made from every hash, before any ignore rule: a stored batch is judged against all the code.
  const storage::BloomFilter filter = storage::FilterOf(c->all_symbol_hashes_);
  auto found =
      storage.FindMatchingTestResults(c->command_args_, c->all_symbol_hashes_, filter.view());
  if (!found) return base::Fail(Errorf("could not find existing test results: %v", found.error()));
  c->skippable_batches_ = std::move(found->matching);
  c->non_matching_batches_ = std::move(found->non_matching);
  return c;
}

bool LocalTestCoordinator::IsCollectingRunner(std::string_view runner_id) {
  return runner_id == "0" || runner_id == "default";
}

LocalTestCoordinator::Response LocalTestCoordinator::HandleTestsCollected(
    const base::Context&, TestsCollectedRequest req) {
  if (!IsCollectingRunner(req.runner_id)) return internal::EmptyAnswer();

  std::lock_guard lock(mu_);
  std::unordered_set<std::string_view> skipped;
  for (const storage::TestBatchResult& batch : skippable_batches_) {
    const bool reusable = std::ranges::all_of(batch.TestResults, [&](const storage::TestResult& t) {
      // A batch that held a failure is run again, so the failure shows until it is fixed.
      if (t.Status != "passed" && t.Status != "skipped") return false;
      auto it = req.tests.find(t.TestName);
      return it != req.tests.end() && !it->second.prevent_skipping;
    });
    if (!reusable) continue;
    total_coverage_.Merge(batch.Coverage);
    for (const storage::TestResult& t : batch.TestResults) {
      storage::TestResult record = t;
      record.Status = "skipped";
      all_test_results_[t.TestName] = std::move(record);
      skipped.insert(t.TestName);
    }
  }
  for (auto& [id, test] : req.tests) {
    if (skipped.contains(id)) continue;
    auto [it, added] = collected_tests_.insert_or_assign(id, test);
    if (added) queue_.push_back(it->first);
  }
  seen_runners_.insert(req.runner_id);
  tests_were_collected_ = true;
  runners_changed_.notify_all();
  return internal::EmptyAnswer();
}

LocalTestCoordinator::Response LocalTestCoordinator::HandleTestsBatch(const base::Context&,
                                                                      TestsBatchRequest req) {
  std::unique_lock lock(mu_);
  if (seen_runners_.insert(req.runner_id).second) runners_changed_.notify_all();
  while (!tests_were_collected_) {
    // Nothing will be collected once the server stopped or the collecting runner ended: the
    // request is answered as a stopped server answers it, so no runner waits for ever.
    if (!running() || cancelled_runners_.contains("0") || cancelled_runners_.contains("default")) {
      return internal::EmptyAnswer();
    }
    runners_changed_.wait(lock);
  }
  TestsBatchResponse batch;
  const size_t size = static_cast<size_t>(std::max(options_.batch_size, 1));
  while (cursor_ < queue_.size() && batch.test_ids.size() < size) {
    batch.test_ids.emplace_back(queue_[cursor_++]);
  }
  batch.terminate = batch.test_ids.empty();
  lock.unlock();
  return internal::BatchAnswer(batch);
}

LocalTestCoordinator::Response LocalTestCoordinator::HandleTestsResults(const base::Context&,
                                                                        TestsResultsRequest req) {
  // Made before the lock: they touch nothing shared.
  const std::vector<storage::TestResult> results = StoredResults(req.tests);
  storage::CoverageResult coverage = RequestCoverage(std::move(req.coverage));
  // The request's patterns apply to its own batch only; the base rules never change.
  hashing::IgnoreParser rules = base_ignore_.Clone();
  rules.LoadIgnoreFromStrings(req.ignore_patterns);

  std::lock_guard lock(mu_);
  for (const storage::TestResult& r : results) all_test_results_[r.TestName] = r;
  const hashing::SymbolHashMap filtered = rules.FilterHashes(all_symbol_hashes_);
  auto stored = storage_.StoreTestResults(command_args_, results, coverage, filtered);
  // Stored first, so that the batch's lists move into the run's total rather than being copied.
  total_coverage_.Merge(std::move(coverage));
  if (!stored) {
    base::out::Err(base::Sprintf("could not store test results: %v", stored.error()));
    return internal::DropConnection();
  }
  return internal::EmptyAnswer();
}

void LocalTestCoordinator::WaitUntilAgentConnected(std::string_view runner_id) {
  std::unique_lock lock(mu_);
  runners_changed_.wait(lock, [&] {
    return seen_runners_.contains(runner_id) || cancelled_runners_.contains(runner_id) ||
           !running();
  });
}

void LocalTestCoordinator::CancelRunner(std::string_view runner_id) {
  std::lock_guard lock(mu_);
  cancelled_runners_.emplace(runner_id);
  runners_changed_.notify_all();
}

std::map<std::string, storage::TestResult> LocalTestCoordinator::TestResults() {
  std::lock_guard lock(mu_);
  return all_test_results_;
}

storage::CoverageResult LocalTestCoordinator::Coverage() {
  std::lock_guard lock(mu_);
  return total_coverage_;
}

void LocalTestCoordinator::Finish(const base::Context&) {
  // The report is written on this machine: nothing to wait for that a context would bound.
  if (options_.no_report) return;
  std::unique_lock lock(mu_);
  const base::TimePoint end = options_.now();
  report::RunStatistics run{
      .Parallelism = static_cast<int64_t>(seen_runners_.size()),
      .TotalTime = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start_time_),
      .Command = base::JoinStrings(command_args_, " "),
      .StartTime = start_time_,
      .EndTime = end,
  };
  auto made = report::GenerateReport(all_test_results_, total_coverage_, non_matching_batches_, run,
                                     options_.report);
  lock.unlock();
  if (!made) base::out::Err(base::Sprintf("Warning: Failed to generate report: %v", made.error()));
}

}  // namespace zorv::ymr::coordinator
