/*
 * Tests of how request bodies are decoded into records and how responses are encoded.
 * DecodeRequest matches keys without regard to case, leaves a field empty when its value is null,
 * reads only the first JSON value, and refuses wrong types, non-integer or overflowing numbers,
 * and malformed text. For results bodies there are two readers, a scanner that declines anything
 * it is unsure of and a tree reader, and the decoded record must always equal the tree's. Sample
 * fills every field of the records by walking their field tables, so that a field added to a table
 * but not to the scanner fails a test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.h"
#include "pkg/ymr/coordinator/coordinator.h"
#include "pkg/ymr/coordinator/records_internal.h"

namespace zorv::ymr::coordinator {
namespace {

TEST(DecodeRequest, ReadsTheResultsRecord) {
  // Unknown members are skipped, and a negative duration is kept as given.
  auto r = DecodeRequest<TestsResultsRequest>(R"({
    "runner_id": "1",
    "tests": {"a": {"status": "passed", "duration_ns": 3000000000},
              "b": {"status": "failed", "duration_ns": -1}},
    "ignore_patterns": ["docs/**", "!docs/keep.md"],
    "coverage": {"files": {"src/x.py": {"line_numbers": [3, 1], "covered_line_numbers": [1],
                                        "branches": [[3, 2]], "covered_branches": [[3, 1]]}}},
    "unknown": {"ignored": true}
  })");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->runner_id, "1");
  ASSERT_EQ(r->tests.size(), 2u);
  // Above 2^31 nanoseconds: kept whole.
  EXPECT_EQ(r->tests.at("a"), (TestResult{"passed", 3000000000}));
  EXPECT_EQ(r->tests.at("b"), (TestResult{"failed", -1}));
  EXPECT_EQ(r->ignore_patterns, (std::vector<std::string>{"docs/**", "!docs/keep.md"}));
  const storage::FileCoverage& f = r->coverage.files.at("src/x.py");
  // Line numbers keep the order in which they were sent, [3,1], and are not sorted.
  EXPECT_EQ(f.LineNumbers, (std::vector<int64_t>{3, 1}));
  ASSERT_TRUE(f.CoveredBranches);
  EXPECT_EQ(f.CoveredBranches->at(0), (storage::BranchCount{3, 1}));
}

// Keys are matched regardless of case, and "b": null yields a default entry with prevent_skipping
// false. A null runner_id leaves the field as the empty string.
TEST(DecodeRequest, KeysMatchWithoutCaseAndNullLeavesAFieldEmpty) {
  auto r = DecodeRequest<TestsCollectedRequest>(
      R"({"Runner_ID": "0", "TESTS": {"a": {"Prevent_Skipping": true}, "b": null}})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->runner_id, "0");
  ASSERT_EQ(r->tests.size(), 2u);
  EXPECT_TRUE(r->tests.at("a").prevent_skipping);
  EXPECT_FALSE(r->tests.at("b").prevent_skipping);

  auto n = DecodeRequest<TestsBatchRequest>(R"({"runner_id": null})");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->runner_id, "");
}

TEST(DecodeRequest, TakesTheFirstValueAlone) {
  // Text after the first value is not read, so the second runner_id never applies. An empty object
  // leaves every field empty.
  auto r = DecodeRequest<TestsBatchRequest>(R"({"runner_id":"3"}{"runner_id":"4"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->runner_id, "3");
  auto empty = DecodeRequest<TestsBatchRequest>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->runner_id, "");
}

TEST(DecodeRequest, RefusesWhatIsNotTheRecord) {
  // Refused bodies: empty or blank text, non-objects, a wrong type in any field, a fractional or
  // exponent-form or quoted duration, 2^63 (one past the largest int64), a string where a list is
  // expected, a fractional line number, and an unclosed object.
  const char* bodies[] = {
      "",
      "   ",
      "[]",
      "not json",
      R"("a text")",
      "42",
      R"({"runner_id": 5})",
      R"({"runner_id": "0", "tests": []})",
      R"({"tests": {"a": {"duration_ns": 1.5}}})",
      R"({"tests": {"a": {"duration_ns": "5"}}})",
      R"({"tests": {"a": {"duration_ns": 1e3}}})",
      R"({"tests": {"a": {"duration_ns": 9223372036854775808}}})",
      R"({"ignore_patterns": "docs/**"})",
      R"({"coverage": {"files": {"x": {"line_numbers": [1.5]}}}})",
      R"({"runner_id": "0")",
  };
  for (const char* body : bodies) {
    EXPECT_FALSE(DecodeRequest<TestsResultsRequest>(body)) << body;
  }
  // A collected test's entry must be an object or null, and its flag must be a boolean.
  EXPECT_FALSE(DecodeRequest<TestsCollectedRequest>(R"({"tests": {"a": 1}})"));
  EXPECT_FALSE(
      DecodeRequest<TestsCollectedRequest>(R"({"tests": {"a": {"prevent_skipping": "yes"}}})"));
}

// A results body is read without a tree where it can be; the record must be the one the tree
// gives, and whatever the scanner is unsure of goes to the tree.
TEST(DecodeRequest, ScansAResultsBodyAsTheTreeReadsIt) {
  // Each body is checked for whether the scanner takes it. Where it does, both readers must agree,
  // whether the field values are nested nulls, odd branch lists or repeated keys.
  struct Case {
    std::string body;
    bool scanned;  // taken by the scanner
  };
  const Case cases[] = {
      {R"({"runner_id":"1","tests":{"a":{"status":"passed","duration_ns":3000000000}},)"
       R"("ignore_patterns":["docs/**"],"coverage":{"files":{"x.py":{"line_numbers":[3,1],)"
       R"("covered_line_numbers":[1],"branches":[[3,2]],"covered_branches":[[3,1]]}}}})",
       true},
      {" \n{ \"runner_id\" : \"\\u00e9\\n\" , \"tests\" : { } }\n", true},
      {"null", true},
      {"{}", true},
      {R"({"runner_id":null,"tests":null,"ignore_patterns":null,"coverage":null})", true},
      {R"({"tests":{"a":null,"b":{"status":null,"duration_ns":null}}})", true},
      {R"({"ignore_patterns":["a",null,"b"]})", true},
      {R"({"coverage":{"files":{"x":null,"y":{"line_numbers":null,"branches":[]}}}})", true},
      {R"({"coverage":{"files":{"x":{"line_numbers":[1,null,-2],"branches":[[1],[],[2,3,4,"z"],null]}}}})",
       true},
      // A later entry of one test or file replaces the earlier.
      {R"({"tests":{"a":{"status":"failed"},"a":{"status":"passed"}}})", true},
      {R"({"coverage":{"files":{"x":{"line_numbers":[1]},"x":{"line_numbers":[2]}}}})", true},
      // Members it does not know, of any shape, are read past; what follows the value is not read.
      {R"({"extra":[1,{"k":[true,false,null,"s"]},-3],"runner_id":"2","more":{}} trailing)", true},
      {R"({"runner_id":"3"}{"runner_id":"4"})", true},
      {R"({"coverage":{"extra":1,"files":{"x":{"hits":7,"line_numbers":[5]}}}})", true},
      // Left to the tree.
      {R"({"Runner_ID":"5"})", false},
      {R"({"runner_id":"5","runner_id":"6"})", false},
      {R"({"extra":1.5,"runner_id":"7"})", false},
      {R"({"tests":{"a":{"duration_ns":1.5}}})", false},
      {R"({"tests":{"a":{"duration_ns":9223372036854775808}}})", false},
      {R"({"tests":[]})", false},
      {R"({"runner_id":"0")", false},
      {"", false},
      {"[]", false},
      {R"({"coverage":{"files":{"x":{"line_numbers":[1.5]}}}})", false},
      {"{\"runner_id\":\"\xff\"}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto scanned = internal::ScanResultsRequest(c.body);
    const auto tree = internal::ReadResultsTree(c.body);
    const auto decoded = DecodeRequest<TestsResultsRequest>(c.body);
    // The scanner's verdict must match the case, and DecodeRequest succeeds exactly when the tree
    // reader does.
    EXPECT_EQ(scanned.has_value(), c.scanned);
    ASSERT_EQ(decoded.has_value(), tree.has_value());
    if (scanned) {
      ASSERT_TRUE(tree) << tree.error().message();
      // Records are compared through their encoded JSON, so any field that differs shows up in the
      // text.
      EXPECT_EQ(base::json::Marshal(*scanned), base::json::Marshal(*tree));
    }
    if (tree) {
      EXPECT_EQ(base::json::Marshal(*decoded), base::json::Marshal(*tree));
    }
  }
}

// A value of every field of a record, nested records and lists included, made by walking the
// records' field tables: a field added to a table is filled here without a change to the test.
constexpr const auto& TableOf(TestsResultsRequest*) { return internal::kTestsResultsRequestFields; }
constexpr const auto& TableOf(TestResult*) { return internal::kTestResultFields; }
constexpr const auto& TableOf(CoverageData*) { return internal::kCoverageDataFields; }
constexpr const auto& TableOf(storage::FileCoverage*) { return storage::kFileCoverageFields; }

// Fills a value by type, in this order: strings, int64, BranchCount, maps, optionals, lists, then
// records through their tables. Maps come before lists because both have value_type. A map or list
// gets two entries with seeds seed+1 and seed+2, or seed and seed+1, so entries differ from one
// another.
template <class T>
T Sample(int64_t seed) {
  if constexpr (std::is_same_v<T, std::string>) {
    // Each sample string holds a non-ASCII letter and a quote, so the encoder must escape it and
    // the readers must unescape it.
    return "s\u00e9\"" + std::to_string(seed);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    // For seed 1 this gives 3000000019, above 2^31, so the readers must keep 64-bit durations and
    // line numbers whole.
    return seed * 3000000019;
  } else if constexpr (std::is_same_v<T, storage::BranchCount>) {
    return {seed, seed + 1};
  } else if constexpr (requires { typename T::mapped_type; }) {
    return {{"k" + std::to_string(seed), Sample<typename T::mapped_type>(seed + 1)},
            {"j" + std::to_string(seed), Sample<typename T::mapped_type>(seed + 2)}};
  } else if constexpr (
      requires { typename T::value_type::value_type; } && requires(T t) { t.has_value(); }) {
    return Sample<typename T::value_type>(seed);
  } else if constexpr (requires { typename T::value_type; }) {
    return {Sample<typename T::value_type>(seed), Sample<typename T::value_type>(seed + 1)};
  } else {
    const auto& table = TableOf(static_cast<T*>(nullptr));
    T out;
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((out.*(table.template field<I>().member) =
            Sample<std::remove_cvref_t<decltype(out.*(table.template field<I>().member))>>(
                seed * 10 + static_cast<int64_t>(I))),
       ...);
    }
    (std::make_index_sequence<std::remove_cvref_t<decltype(table)>::size()>());
    return out;
  }
}

// The scanner reads every field of the results body's records: a body in which each of them is
// set, as the general encoder writes it, must be taken by the scanner and read as the tree reads
// it. A field added to a table but not to the scanner fails here.
TEST(DecodeRequest, TheScannerReadsEveryFieldOfTheTables) {
  // Seed 1 gives the top-level fields the seeds 10, 11 and so on.
  const TestsResultsRequest sample = Sample<TestsResultsRequest>(1);
  // The coverage must hold files, or the file records' fields would go unread.
  ASSERT_FALSE(sample.coverage.files.empty());
  const std::string body = base::json::Marshal(sample);
  SCOPED_TRACE(body);
  const auto scanned = internal::ScanResultsRequest(body);
  ASSERT_TRUE(scanned) << "left to the tree";
  const auto tree = internal::ReadResultsTree(body);
  ASSERT_TRUE(tree) << tree.error().message();
  // Re-encoding the scanner's record must give the same bytes as the body, so no field was dropped
  // or changed on the way.
  EXPECT_EQ(base::json::Marshal(*scanned), body);
  EXPECT_EQ(base::json::Marshal(*tree), body);
}

TEST(TestsBatchResponse, LeavesOutAnEmptyListAndAFalseEndMark) {
  struct Case {
    TestsBatchResponse batch;
    std::string want;
  };
  const Case cases[] = {
      {{{"a", "b"}, false}, R"({"test_ids":["a","b"]})"},
      {{{}, true}, R"({"terminate":true})"},
      {{{}, false}, "{}"},
      {{{"<&>"}, true}, R"({"test_ids":["\u003c\u0026\u003e"],"terminate":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::json::Marshal(c.batch), c.want);
}

// prevent_skipping is written even when false, unlike the batch response's fields.
TEST(CollectedTest, WritesTheMarkAlsoWhenFalse) {
  TestsCollectedRequest req{"0", {{"a", {}}, {"b", {true}}}};
  EXPECT_EQ(base::json::Marshal(req), R"({"runner_id":"0","tests":{"a":{"prevent_skipping":false},)"
                                      R"("b":{"prevent_skipping":true}}})");
}

}  // namespace
}  // namespace zorv::ymr::coordinator
