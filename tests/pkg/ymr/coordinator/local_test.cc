/*
 * Tests of the local coordinator, driven over HTTP on loopback through the harness. One runner
 * posts the collected test list; any runner then asks for batches of two until it gets the end
 * mark, and posts results that are stored one request per batch. A batch request made before the
 * list arrives stays open until the list is posted, the collecting runner is cancelled, or the
 * coordinator stops. Threaded tests therefore call WaitUntilAgentConnected before acting, so that
 * the request under test is already waiting. The helpers build request bodies, build stored
 * batches for the fake store, and drain a runner's batches.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/ymr/coordinator/harness.h"
#include "support/capture.h"

namespace zorv::ymr::coordinator {
namespace {

using testing::FakeStorage;
using testing::Served;
namespace stdfs = std::filesystem;

// Matches the marker that Served::Batch returns for a response whose terminate flag is set.
const std::string kTerminate = "<terminate>";

// Builds a /tests/collected body in which each id's prevent_skipping is true only if the id is in
// `keep`; for example, ids {"a","b"} with keep {"b"} give a:false and b:true.
std::string Collected(const std::string& runner, const std::vector<std::string>& ids,
                      const std::set<std::string>& keep = {}) {
  TestsCollectedRequest req{runner, {}};
  for (const auto& id : ids) req.tests[id] = CollectedTest{keep.contains(id)};
  return base::json::Marshal(req);
}

// Durations start at 100 and rise by one for each name, so "a","b" get 100 and 101, as checked
// later. A covered file gets lines {1,2} with {1} covered, so RecalculateStatistics gives one
// covered line, the value the reuse cases expect.
storage::TestBatchResult StoredBatchOf(const std::vector<std::string>& names,
                                       const std::string& covered_file = "") {
  storage::TestBatchResult b;
  b.CommandArgs = {"pytest", "-x"};
  int64_t d = 100;
  for (const auto& n : names) b.TestResults.push_back({n, "passed", d++});
  if (!covered_file.empty()) {
    b.Coverage.Files.emplace();
    (*b.Coverage.Files)[covered_file].LineNumbers = std::vector<int64_t>{1, 2};
    (*b.Coverage.Files)[covered_file].CoveredLineNumbers = std::vector<int64_t>{1};
    b.Coverage.RecalculateStatistics();
  }
  return b;
}

// Asks for batches as `runner` until the end mark; every id handed out.
std::vector<std::string> Drain(const Served& s, const std::string& runner) {
  std::vector<std::string> ids;
  for (;;) {
    auto batch = s.Batch(runner);
    // An empty batch also ends the loop. Batch returns {} when a body does not decode, and a wait
    // ended by cancellation answers with an empty body, so a runner never loops on a reply that
    // carries no batch.
    if (batch == std::vector<std::string>{kTerminate} || batch.empty()) return ids;
    ids.insert(ids.end(), batch.begin(), batch.end());
  }
}

// Five ids and three requests give batches of 2, 2 and 1. The runner ids are asked in the order
// "2","0","1", so batch size and order do not depend on which runner asks.
TEST(LocalCoordinator, HandsOutInBatchesOfTwoWhicheverRunnerAsks) {
  Served s;
  ASSERT_EQ(s.Post("/tests/collected", Collected("0", {"t1", "t2", "t3", "t4", "t5"})).status_code,
            200);
  std::vector<size_t> sizes;
  std::multiset<std::string> handed;
  const char* runners[] = {"2", "0", "1"};
  for (const char* r : runners) {
    auto b = s.Batch(r);
    sizes.push_back(b.size());
    handed.insert(b.begin(), b.end());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{2, 2, 1}));
  EXPECT_EQ(handed, (std::multiset<std::string>{"t1", "t2", "t3", "t4", "t5"}));
  // The end mark, for every runner, every time.
  EXPECT_EQ(s.Batch("1"), std::vector<std::string>{kTerminate});
  // Once the list is used up, every runner gets the end mark, including runner "0", which
  // collected the list.
  EXPECT_EQ(s.Batch("0"), std::vector<std::string>{kTerminate});
}

TEST(LocalCoordinator, OnlyTheCollectingRunnersListCounts) {
  struct Case {
    std::string runner;
    bool counts;
  };
  // Only the exact strings "0" and "default" are taken as the collecting runner; "1", the empty id
  // and "00" are not.
  const Case cases[] = {{"0", true}, {"default", true}, {"1", false}, {"", false}, {"00", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runner);
    Served s;
    EXPECT_EQ(s.Post("/tests/collected", Collected(c.runner, {"a"})).status_code, 200);
    if (c.counts) {
      EXPECT_EQ(s.Batch("3"), std::vector<std::string>{"a"});
    } else {
      // Nothing was collected, so a batch request waits; the collecting runner ending ends it.
      std::thread cancel([&] {
        // This waits until runner 3's request has reached the coordinator, so the cancel lands
        // while that request waits. Cancelling runner "0" then answers it with status 200 and an
        // empty body.
        s.coordinator->WaitUntilAgentConnected("3");
        s.coordinator->CancelRunner("0");
      });
      auto r = s.Post("/tests/new-batch", R"({"runner_id":"3"})");
      cancel.join();
      EXPECT_EQ(r.status_code, 200);
      EXPECT_EQ(r.body, "");
    }
  }
}

// The early request must already be waiting, ensured by WaitUntilAgentConnected("1"), before the
// list is posted. It then gets the first two of the three ids, and the next request gets the last
// one.
TEST(LocalCoordinator, ABatchRequestWaitsUntilTheTestsAreCollected) {
  Served s;
  std::vector<std::string> first;
  std::thread early([&] { first = s.Batch("1"); });
  s.coordinator->WaitUntilAgentConnected("1");
  ASSERT_EQ(s.Post("/tests/collected", Collected("0", {"a", "b", "c"})).status_code, 200);
  early.join();
  EXPECT_EQ(first.size(), 2u);
  auto second = s.Batch("0");
  EXPECT_EQ(second.size(), 1u);
  std::set<std::string> all(first.begin(), first.end());
  all.insert(second.begin(), second.end());
  EXPECT_EQ(all, (std::set<std::string>{"a", "b", "c"}));
}

// 24 runners wait before any list exists, then 100 ids go out as 50 batches of two. The multiset
// check shows that each id is handed out exactly once across all threads, with none lost or
// repeated.
TEST(LocalCoordinator, TwentyFourWaitingRunnersAllGetTheirBatches) {
  Served s;
  constexpr int kRunners = 24;
  std::vector<std::vector<std::string>> got(kRunners);
  std::vector<std::thread> runners;
  for (int i = 1; i <= kRunners; ++i) {
    runners.emplace_back([&, i] { got[i - 1] = Drain(s, std::to_string(i)); });
  }
  for (int i = 1; i <= kRunners; ++i) s.coordinator->WaitUntilAgentConnected(std::to_string(i));
  std::vector<std::string> ids;
  for (int i = 0; i < 100; ++i) ids.push_back("t" + std::to_string(i));
  ASSERT_EQ(s.Post("/tests/collected", Collected("0", ids)).status_code, 200);
  for (auto& t : runners) t.join();
  std::multiset<std::string> handed;
  for (const auto& g : got) handed.insert(g.begin(), g.end());
  EXPECT_EQ(handed, std::multiset<std::string>(ids.begin(), ids.end()));
}

// Five requests wait with nothing collected; cancelling the collecting runner ends all of them,
// each with status 200 and an empty body.
TEST(LocalCoordinator, ACancelledCollectingRunnerEndsEveryWait) {
  Served s;
  constexpr int kRunners = 5;
  std::vector<base::http::Response> answers(kRunners);
  std::vector<std::thread> runners;
  for (int i = 0; i < kRunners; ++i) {
    runners.emplace_back([&, i] {
      answers[i] =
          s.Post("/tests/new-batch", R"({"runner_id":")" + std::to_string(i + 1) + R"("})");
    });
  }
  for (int i = 1; i <= kRunners; ++i) s.coordinator->WaitUntilAgentConnected(std::to_string(i));
  // Runner 0's process ended before it posted what it collected.
  s.coordinator->CancelRunner("0");
  // A cancelled runner counts as seen, so this returns at once.
  s.coordinator->WaitUntilAgentConnected("0");
  for (auto& t : runners) t.join();
  for (const auto& a : answers) {
    EXPECT_EQ(a.status_code, 200);
    EXPECT_EQ(a.body, "");
  }
}

// Each call returns: runner "0" is seen through its collected list, "4" through its batch request,
// "7" because it was cancelled, and the waiter for "9", which never connects, returns only because
// Stop ends it.
TEST(LocalCoordinator, WaitUntilAgentConnectedEndsAtSeenCancelledOrStopped) {
  Served s;
  s.Post("/tests/collected", Collected("0", {"a"}));
  s.coordinator->WaitUntilAgentConnected("0");  // seen through its collected tests
  s.Batch("4");
  s.coordinator->WaitUntilAgentConnected("4");  // seen through its batch request
  s.coordinator->CancelRunner("7");
  s.coordinator->WaitUntilAgentConnected("7");
  std::thread waiter([&] { s.coordinator->WaitUntilAgentConnected("9"); });
  s.coordinator->Stop();
  waiter.join();
}

// A stored batch is skipped only if every one of its tests is collected again and none of them is
// marked prevent_skipping. Its tests then become "skipped" results, and its coverage is added. A
// batch with no tests adds its coverage anyway. Each batch is judged alone: {a} is reused while
// {b,z} is not, because z was not collected.
TEST(LocalCoordinator, ReusesAStoredBatchOnlyWhenAllItsTestsAreCollectedAgain) {
  struct Case {
    std::string name;
    std::vector<storage::TestBatchResult> stored;
    std::vector<std::string> collected;
    std::set<std::string> keep;  // collected with prevent_skipping
    std::set<std::string> want_skipped;
    std::set<std::string> want_handed;
    int64_t want_covered_lines;
  };
  const Case cases[] = {
      {"all collected again",
       {StoredBatchOf({"a", "b"}, "x.py")},
       {"a", "b", "c"},
       {},
       {"a", "b"},
       {"c"},
       1},
      {"one missing", {StoredBatchOf({"a", "b"}, "x.py")}, {"a", "c"}, {}, {}, {"a", "c"}, 0},
      {"one may not be skipped",
       {StoredBatchOf({"a", "b"}, "x.py")},
       {"a", "b"},
       {"b"},
       {},
       {"a", "b"},
       0},
      {"an empty batch", {StoredBatchOf({}, "y.py")}, {"a"}, {}, {}, {"a"}, 1},
      {"each batch judged alone",
       {StoredBatchOf({"a"}, "x.py"), StoredBatchOf({"b", "z"}, "y.py")},
       {"a", "b"},
       {},
       {"a"},
       {"b"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stored batches must be placed before construction, because the lookup happens when the
    // coordinator is made.
    Served s({{"a.py:file", "h1"}},
             [&](FakeStorage& st, zorv::testing::TempDir&) { st.found.matching = c.stored; });
    ASSERT_EQ(s.Post("/tests/collected", Collected("0", c.collected, c.keep)).status_code, 200);
    auto handed = Drain(s, "0");
    EXPECT_EQ(std::set<std::string>(handed.begin(), handed.end()), c.want_handed);
    std::set<std::string> skipped;
    // No results are posted here, so every entry in TestResults comes from a reused stored batch.
    for (const auto& [name, r] : s.coordinator->TestResults()) {
      EXPECT_EQ(r.Status, "skipped");
      skipped.insert(name);
    }
    EXPECT_EQ(skipped, c.want_skipped);
    EXPECT_EQ(s.coordinator->Coverage().TotalLinesCovered, c.want_covered_lines);
  }
}

// The skipped tests take their durations from the stored batch (100 and 101), and only the new
// test "c" is handed out.
TEST(LocalCoordinator, ASkippedTestKeepsItsStoredDuration) {
  Served s({{"a.py:file", "h1"}}, [](FakeStorage& st, zorv::testing::TempDir&) {
    st.found.matching = {StoredBatchOf({"a", "b"})};
  });
  // Skipped results exist as soon as the list is posted, before any batch is requested.
  s.Post("/tests/collected", Collected("0", {"a", "b", "c"}));
  auto results = s.coordinator->TestResults();
  EXPECT_EQ(results.at("a"), (storage::TestResult{"a", "skipped", 100}));
  EXPECT_EQ(results.at("b"), (storage::TestResult{"b", "skipped", 101}));
  EXPECT_EQ(s.Batch("0"), std::vector<std::string>{"c"});
  EXPECT_EQ(s.Batch("0"), std::vector<std::string>{kTerminate});
}

TEST(LocalCoordinator, StoresEachResultsRequestAsOneBatch) {
  Served s;
  // The coverage totals are derived from the lists: lines {1,2,3} with {1,2} covered give 3 and 2.
  // The branch pair [3,2] and the covered pair [3,1] count toward the totals through their second
  // numbers, giving 2 branches with 1 covered.
  ASSERT_EQ(s.Post("/tests/results", R"({"runner_id":"1",
      "tests":{"a":{"status":"passed","duration_ns":3000000000},"b":{"status":"failed"}},
      "coverage":{"files":{"x.py":{"line_numbers":[1,2,3],"covered_line_numbers":[1,2],
                                   "branches":[[3,2]],"covered_branches":[[3,1]]}}}})")
                .status_code,
            200);
  // A body with no runner_id and no coverage is still accepted and stored as a second batch.
  ASSERT_EQ(s.Post("/tests/results", R"({"tests":{"a":{"status":"failed","duration_ns":7}}})")
                .status_code,
            200);
  auto stored = s.storage.stored();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].args, (std::vector<std::string>{"pytest", "-x"}));
  // The stored args are the coordinator's command words, and a test sent without a duration is
  // stored with 0.
  EXPECT_EQ(stored[0].results,
            (std::vector<storage::TestResult>{{"a", "passed", 3000000000}, {"b", "failed", 0}}));
  const storage::CoverageResult& cov = stored[0].coverage;
  EXPECT_EQ(cov.TotalLines, 3);
  EXPECT_EQ(cov.TotalLinesCovered, 2);
  EXPECT_EQ(cov.TotalBranches, 2);
  EXPECT_EQ(cov.TotalBranchesCovered, 1);
  EXPECT_EQ(cov.Files->at("x.py").LineNumbers, (std::vector<int64_t>{1, 2, 3}));
  // A batch without coverage is stored with an empty file map.
  ASSERT_TRUE(stored[1].coverage.Files);
  EXPECT_TRUE(stored[1].coverage.Files->empty());
  // A later report of the same test replaces the earlier one.
  EXPECT_EQ(s.coordinator->TestResults().at("a"), (storage::TestResult{"a", "failed", 7}));
  // The coordinator's merged coverage keeps the first batch's three lines after a second batch
  // that carries none.
  EXPECT_EQ(s.coordinator->Coverage().TotalLines, 3);
}

TEST(LocalCoordinator, ARequestsIgnorePatternsApplyToItsBatchOnly) {
  const hashing::SymbolHashMap hashes = {
      {"src/a.py:file", "h1"}, {"docs/x.md:file", "h2"}, {"gen/out.py:file", "h3"}};
  Served s(hashes, [](FakeStorage&, zorv::testing::TempDir& dir) {
    dir.Write(".korvane/base.qvd-ignore", "gen/**\n");
  });
  s.Post("/tests/results", R"({"tests":{"a":{}},"ignore_patterns":["docs/**"]})");
  s.Post("/tests/results", R"({"tests":{"b":{}}})");
  auto stored = s.storage.stored();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].hashes, (hashing::SymbolHashMap{{"src/a.py:file", "h1"}}));
  EXPECT_EQ(stored[1].hashes,
            (hashing::SymbolHashMap{{"src/a.py:file", "h1"}, {"docs/x.md:file", "h2"}}));
}

// The lookup made during construction gets the command words and a filter of all hashes, including
// gen/b.py, which the ignore file would drop from a stored batch.
TEST(LocalCoordinator, LooksUpStoredBatchesWithAFilterOfEveryHash) {
  const hashing::SymbolHashMap hashes = {{"src/a.py:file", "h1"}, {"gen/b.py:file", "h2"}};
  Served s(hashes, [](FakeStorage&, zorv::testing::TempDir& dir) {
    dir.Write(".korvane/base.qvd-ignore", "gen/**\n");
  });
  EXPECT_EQ(s.storage.looked_up_args, (std::vector<std::string>{"pytest", "-x"}));
  // The ignore rules do not touch the filter.
  EXPECT_EQ(s.storage.looked_up_filter, std::string(storage::FilterOf(hashes).view()));
}

// Construction fails when the lookup fails, with the store's message prefixed, or when an ignore
// file cannot be read.
TEST(LocalCoordinator, ConstructionFailures) {
  {
    FakeStorage st;
    st.find_error = base::Error("failed to read base directory: boom");
    zorv::testing::TempDir dir;
    auto c = NewLocalTestCoordinator(st, {"x"}, {}, {.root = dir.str()});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(),
              "could not find existing test results: failed to read base directory: boom");
  }
  {
    FakeStorage st;
    zorv::testing::TempDir dir;
    // A rules file that cannot be read (a directory in its place).
    stdfs::create_directories(dir.path() / ".korvane" / "bad.qvd-ignore");
    auto c = NewLocalTestCoordinator(st, {"x"}, {}, {.root = dir.str()});
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().message().starts_with("failed to load ignore files: "))
        << c.error().message();
  }
}

// Two runs of the same command over the real store: the second skips what the first stored,
// while a run of other command words skips nothing.
TEST(LocalCoordinator, ALaterRunSkipsWhatAnEarlierRunStored) {
  // Uses a LocalStorage under a temp directory in place of the fake, so the second run finds
  // exactly what the first one stored.
  zorv::testing::TempDir home;
  storage::LocalStorage store(home.str() + "/.ymr");
  const hashing::SymbolHashMap hashes = {{"src/a.py:file", "h1"}};
  // Each run builds and starts a coordinator and posts the list as runner "0". It asks for batches
  // with body "{}", an empty runner id that still gets batches, posts every test in a batch as
  // passed in 10 ns, and returns the sorted ids it ran.
  auto run = [&](std::vector<std::string> args, const std::vector<std::string>& collected) {
    auto made = NewLocalTestCoordinator(store, std::move(args), hashes, {.root = home.str()});
    EXPECT_TRUE(made);
    auto& c = **made;
    ErrorQueue errors(ErrorQueue::kUnbounded);
    c.Run(base::Context::Background(), errors);
    auto post = [&](const std::string& path, const std::string& body) {
      return Served::PostTo(c.GetPort(), path, body)->body;
    };
    post("/tests/collected", Collected("0", collected));
    std::vector<std::string> ran;
    for (;;) {
      auto batch = DecodeRequest<TestsBatchResponse>(post("/tests/new-batch", "{}"));
      // A body that does not decode also ends the loop, so a failed request cannot spin forever.
      if (!batch || batch->terminate) break;
      TestsResultsRequest results;
      for (const auto& id : batch->test_ids) {
        ran.push_back(id);
        results.tests[id] = {"passed", 10};
      }
      post("/tests/results", base::json::Marshal(results));
    }
    std::sort(ran.begin(), ran.end());
    return ran;
  };
  // The first run stores the batches {2 tests} and {1 test}.
  EXPECT_EQ(run({"pytest"}, {"a", "b", "c"}), (std::vector<std::string>{"a", "b", "c"}));
  // Stored as batches {2 tests} and {1 test}; a new test "d" runs alone.
  EXPECT_EQ(run({"pytest"}, {"a", "b", "c", "d"}), (std::vector<std::string>{"d"}));
  // Other command words find no stored batch, so every collected test runs.
  EXPECT_EQ(run({"pytest", "-k", "x"}, {"a", "b"}), (std::vector<std::string>{"a", "b"}));
}

// The harness points the report's temp_dir at its own directory, so a report is found there by its
// directory prefix, or is absent under no_report.
TEST(LocalCoordinator, FinishWritesTheReportUnlessNoReport) {
  for (bool no_report : {true, false}) {
    SCOPED_TRACE(no_report);
    Served s({{"a.py:file", "h1"}}, {}, [&](LocalOptions& o) { o.no_report = no_report; });
    s.Post("/tests/collected", Collected("0", {"a"}));
    s.Post("/tests/results", R"({"tests":{"a":{"status":"passed","duration_ns":5}}})");
    s.coordinator->Finish(base::Context::Background());
    std::vector<stdfs::path> reports;
    for (const auto& e : stdfs::directory_iterator(s.dir.path())) {
      if (e.path().filename().string().starts_with("zorv-ymr-report-")) {
        reports.push_back(e.path() / "report.html");
      }
    }
    if (no_report) {
      EXPECT_TRUE(reports.empty());
    } else {
      ASSERT_EQ(reports.size(), 1u);
      const std::string page = zorv::testing::ReadFile(reports[0]);
      // The report page shows the command words joined by a space.
      EXPECT_NE(page.find("pytest -x"), std::string::npos);
    }
  }
}

// temp_dir names a plain file, so making the report directory fails. Finish still returns, and the
// failure shows up only as a warning on stderr.
TEST(LocalCoordinator, AFailedReportIsAWarning) {
  // The capture starts before Finish runs, so the warning written to stderr is caught.
  zorv::testing::CapturedOutput out;
  // The report's directory cannot be made under a file.
  zorv::testing::TempDir dir;
  auto file = dir.Write("plain", "x");
  LocalOptions options{.root = dir.str()};
  options.report.temp_dir = file.string();
  options.report.open_in_browser = nullptr;
  FakeStorage st;
  auto c = NewLocalTestCoordinator(st, {"x"}, {}, options);
  ASSERT_TRUE(c);
  (*c)->Finish(base::Context::Background());
  EXPECT_TRUE(
      out.err().starts_with("Warning: Failed to generate report: failed to create temp "
                            "directory: "))
      << out.err();
}

}  // namespace
}  // namespace zorv::ymr::coordinator
