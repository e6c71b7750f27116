/*
 * Pins the JSON text of the general qvd-client records, both written by Marshal and Encode and
 * read back by Read. Written output shows declaration order, null for absent optionals, [] or {}
 * for present empty ones, sorted map keys, the shortest float forms and escaped HTML characters.
 * Decoding shows that keys match field names ignoring case, unknown keys are skipped, and a
 * mismatched JSON type fails the read.
 */
#include "qvd-client/types/types.h"

#include <gtest/gtest.h>

namespace zorv::qvd_client::types {
namespace {

namespace json = base::json;

// Parses the text and reads it into a value-initialised T. Failures are reported through EXPECT,
// so the test keeps going with whatever was filled in, and the read error message is printed.
template <class T>
T Decode(const std::string& text) {
  T v{};
  auto parsed = json::Parse(text);
  EXPECT_TRUE(parsed.has_value());
  auto r = json::Read(*parsed, v);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return v;
}

TEST(SavingsRequest, EmptyRecordIsWrittenByteForByte) {
  // Encode ends its output with a newline, unlike Marshal. Nested records that are not optional
  // are always written as objects, with their own unset lists shown as null.
  EXPECT_EQ(json::Encode(SavingsRequest{}),
            R"({"gradle_metrics":{"profiles":null},"maven_metrics":{"cacheReport":null},)"
            R"("dlc_metrics":{"total_layers":0,"done":0,"cached":0,"error":0,"canceled":0,)"
            R"("layers":null}})"
            "\n");
}

// Layer keys are integers sorted by their text, so 1, 10, 2. Floats use the shortest form: 1e21
// becomes 1e+21, while 1e-7 and 0.25 stay as written.
TEST(SavingsRequest, LayersSortByTheirTextAndFloatsUseTheShortestForm) {
  SavingsRequest s;
  s.DlcMetrics.Layers.emplace();
  (*s.DlcMetrics.Layers)[2] = {"done", 1e21};
  (*s.DlcMetrics.Layers)[10] = {"cached", 1e-7};
  (*s.DlcMetrics.Layers)[1] = {"error", 0.25};
  // One default cache report writes its XMLName with empty Space and Local strings, and its
  // Projects as null.
  s.MavenMetrics.CacheReports.emplace().push_back({});
  s.GradleMetrics.Profiles.emplace();
  EXPECT_EQ(json::Marshal(s),
            R"({"gradle_metrics":{"profiles":[]},"maven_metrics":{"cacheReport":[)"
            R"({"XMLName":{"Space":"","Local":""},"Projects":null}]},"dlc_metrics":)"
            R"({"total_layers":0,"done":0,"cached":0,"error":0,"canceled":0,"layers":)"
            R"({"1":{"status":"error","time":0.25},"10":{"status":"cached","time":1e-7},)"
            R"("2":{"status":"done","time":1e+21}}}})");
}

// Contrasts an unset list, written as null, with an emplaced empty one, written as [].
TEST(Records, AbsentListsAreNullAndEmptyOnesAreEmpty) {
  SkipTestResponse r;
  r.FailedTests.emplace();
  EXPECT_EQ(json::Marshal(r), R"({"skipTests":null,"failedTests":[]})");

  GetTestTimesResp t;
  // Inserted as b then a, but written as a then b because the keys are sorted.
  t.FileTimeMap.emplace()["b"] = 2;
  (*t.FileTimeMap)["a"] = 1;
  t.ClassTimeMap.emplace();
  EXPECT_EQ(json::Marshal(t),
            R"({"file_time_map":{"a":1,"b":2},"suite_time_map":null,"test_time_map":null,)"
            R"("class_time_map":{}})");
}

// Only suite_name is dropped when empty. The other string fields are written even if they are
// empty.
TEST(MarkedTest, SuiteNameIsLeftOutWhenEmpty) {
  MarkedTestsResponse r;
  r.Tests.emplace().push_back({"id1", "t", "C", ""});
  r.Tests->push_back({"id2", "u", "D", "S"});
  EXPECT_EQ(json::Marshal(r),
            R"({"tests":[{"test_id":"id1","test_name":"t","class_name":"C"},)"
            R"({"test_id":"id2","test_name":"u","class_name":"D","suite_name":"S"}]})");
}

// Inside qvd_config, Config and the Bazel fields keep their field names as keys, while ignore is
// lower case. Fields left at their defaults are still written.
TEST(SelectTestsReq, QvdConfigKeepsItsFieldNameKeys) {
  SelectTestsReq r;
  r.Files.emplace().push_back({"a.java", "modified", "p"});
  r.QvdConfig.Config.Ignore.emplace().push_back("*.md");
  r.QvdConfig.Config.BazelFileCountThreshold = 50;
  EXPECT_EQ(json::Marshal(r),
            R"({"select_all":false,"files":[{"name":"a.java","status":"modified","package":"p"}],)"
            R"("source_branch":"","target_branch":"","repo":"","qvd_config":{"Config":)"
            R"({"ignore":["*.md"],"BazelOptimization":false,"BazelFileCountThreshold":50}},)"
            R"("test_globs":null,"language":""})");
}

TEST(MLSelectTestsRequest, NestedRecordAndSpecsInOrder) {
  MLSelectTestsRequest r;
  r.MLServiceAPIRequest.ChangedFiles.emplace().push_back("x");
  r.Specs.emplace()["z"] = "1";
  (*r.Specs)["a"] = "<&>";
  EXPECT_EQ(json::Marshal(r),
            R"({"select_all":false,"ml_service_api_request":{"project_dir":"","run_id":"",)"
            R"("use_cached":false,"changed_files":["x"],"pr_id":0,"class_name":null,)"
            R"("method_name":null,"time_created":"","pr_commits":0,"pr_additions":0,)"
            R"("pr_deletions":0,"authors":""},"percentile":0,"files":null,)"
            R"("specs":{"a":"\u003c\u0026\u003e","z":"1"},"test_runner":""})");
}

// Keys such as TOTALITEMS and Message still fill the fields TotalItems and Message because
// matching ignores case. The key unknown has no field and is skipped without an error.
TEST(TestCases, AnswersDecodeWithKeysMatchedIgnoringCase) {
  auto page = Decode<TestCases>(
      R"({"data":{"totalPages":2,"TOTALITEMS":3,"pageItemCount":1,"pageSize":1},)"
      R"("content":[{"name":"t","class_name":"C","result":{"status":"failed","Message":"m"},)"
      R"("duration_ms":5,"stdout":"o","flaky":true,"unknown":1}]})");
  EXPECT_EQ(page.Metadata.TotalPages, 2);
  EXPECT_EQ(page.Metadata.TotalItems, 3);
  ASSERT_TRUE(page.Tests.has_value());
  ASSERT_EQ(page.Tests->size(), 1u);
  const TestCase& t = page.Tests->front();
  EXPECT_EQ(t.Name, "t");
  EXPECT_EQ(t.Result.Status, "failed");
  EXPECT_EQ(t.Result.Message, "m");
  EXPECT_EQ(t.DurationMs, 5);
  EXPECT_EQ(t.SystemOut, "o");
  EXPECT_TRUE(t.Flaky);

  // Only skipped_by_qvd and duration_ms are checked, and they land in SkippedByQVD and TimeMs.
  auto summary = Decode<SummaryResponse>(
      R"({"total_tests":9,"skipped_by_qvd":4,"duration_ms":100,"flaky_tests":1})");
  EXPECT_EQ(summary.SkippedByQVD, 4);
  EXPECT_EQ(summary.TimeMs, 100);

  auto selected = Decode<SelectTestsResp>(
      R"({"selected_tests":1,"tests":[{"pkg":"p","class":"C","method":"m","selection":"x",)"
      R"("autodetect":{"rule":"r"}}]})");
  ASSERT_TRUE(selected.Tests.has_value());
  EXPECT_EQ(selected.Tests->at(0).AutoDetect.Rule, "r");
}

// A string where an integer is expected fails the read, and so does an array where an object is
// expected.
TEST(TestCases, TypeMismatchesFail) {
  TestCase t;
  auto parsed = json::Parse(R"({"duration_ms":"long"})");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_FALSE(json::Read(*parsed, t).has_value());
  auto list = json::Parse(R"([1])");
  EXPECT_FALSE(json::Read(*list, t).has_value());
}

}  // namespace
}  // namespace zorv::qvd_client::types
