/*
 * Checks the exact JSON text that json::Marshal writes for the morvelant request and answer
 * records, and what json::Read accepts and rejects. Each test fills a record, then compares the
 * whole output string, so field order, key names, null or empty values and sort order are all
 * pinned at once. An unset optional is written as null, while an engaged but empty one is written
 * as [] or {}. Zero object IDs and zero times stand for unset values.
 */
#include "qvd-client/morvelant/types/types.h"

#include <gtest/gtest.h>

namespace zorv::qvd_client::morvelant::types {
namespace {

namespace json = base::json;

TEST(ObjectID, WritesTwentyFourLowerCaseHexDigits) {
  ObjectID id;
  // Fills the 12 bytes with 0xa0 through 0xab, so the output is the digits a0 to ab in order.
  for (size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<uint8_t>(0xa0 + i);
  EXPECT_EQ(json::Marshal(id), R"("a0a1a2a3a4a5a6a7a8a9aaab")");
  // A default ObjectID writes as 24 zeros rather than being left out.
  EXPECT_EQ(json::Marshal(ObjectID{}), R"("000000000000000000000000")");

  // Upper-case input is accepted and gives the same bytes as the lower-case text that Marshal
  // writes.
  auto back = ObjectID::FromHex("A0A1A2A3A4A5A6A7A8A9AAAB");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, id);
  // Too few digits and a non-hex character both give an empty optional instead of partial bytes.
  EXPECT_FALSE(ObjectID::FromHex("a0a1").has_value());
  EXPECT_FALSE(ObjectID::FromHex("g0a1a2a3a4a5a6a7a8a9aaab").has_value());
}

// Shows that a record writes every field in declaration order, including empty strings and zero
// IDs or times for fields the test never sets.
TEST(UploadCgRequest, IsWrittenInDeclarationOrderWithZeroTimes) {
  UploadCgRequest r;
  r.Identifier.AccountID = "acc";
  r.Identifier.ExtraInfo.emplace();
  types::Test t;
  t.Path = "pkg/ATest";
  t.IndicativeChains.emplace().push_back({{"src/a.go", "src/b.go"}});
  // An empty chain entry writes as {}, so its source_paths key is left out when it has no paths.
  t.IndicativeChains->push_back({});
  r.Tests.emplace().push_back(t);
  Chain c;
  c.Path = "pkg/ATest";
  c.TestChecksum = "12";
  c.Checksum = "34";
  c.State = "SUCCESS";
  // The extra 120 ns shows as fraction .00000012, with the trailing zero of 120 dropped.
  c.UpdatedAt = base::TimePoint(std::chrono::seconds(1700000000)) + std::chrono::nanoseconds(120);
  r.Chains.emplace().push_back(c);
  r.PathToTestNumMap.emplace()["pkg/ATest"] = 3;
  r.TotalTests = 3;
  r.PreviousFailures.emplace();

  const std::string zero = R"("000000000000000000000000")";
  const std::string zero_time = R"("0001-01-01T00:00:00Z")";
  EXPECT_EQ(json::Marshal(r),
            R"({"identifier":{"_id":)" + zero +
                R"(,"accountId":"acc","orgId":"","projectId":"",)"
                R"("repo":"","createdAt":)" +
                zero_time + R"(,"expiresAt":)" + zero_time +
                R"(,"extraInfo":{},"parentUniqueId":"","uniqueId":""},"tests":[{"_id":)" + zero +
                R"(,"key":)" + zero +
                R"(,"path":"pkg/ATest","indicativeChains":[)"
                R"({"source_paths":["src/a.go","src/b.go"]},{}],"updatedAt":)" +
                zero_time + R"(,"expireAt":)" + zero_time + R"(}],"chains":[{"_id":)" + zero +
                R"(,"key":)" + zero +
                R"(,"path":"pkg/ATest","testChecksum":"12","checksum":"34","state":"SUCCESS",)"
                R"("updatedAt":"2023-11-14T22:13:20.00000012Z","expireAt":)" +
                zero_time +
                R"(}],"pathToTestNumMap":{"pkg/ATest":3},"totalTests":3,"previousFailures":[]})");
}

// Map keys sort as bytes, so the upper-case K (0x4B) comes before b (0x62), and a checksum of
// 2^64-1 is written in full as an unsigned number.
TEST(SkipTestsRequest, FilesAreSortedUnsignedChecksums) {
  SkipTestsRequest r;
  r.Files.emplace()["b.go"] = 18446744073709551615ull;
  (*r.Files)["KORVANE_QVD_NON_CODE_CHAIN_PATH"] = 1;
  r.ExecutionContext.emplace()["branch"] = "main";
  EXPECT_EQ(json::Marshal(r),
            R"({"files":{"KORVANE_QVD_NON_CODE_CHAIN_PATH":1,"b.go":18446744073709551615},)"
            R"("executionContext":{"branch":"main"}})");
}

TEST(SelectAndSplit, RequestAndAnswerKeepTheirShapes) {
  SelectAndSplitRequest q;
  q.AllTests.emplace().push_back("t1");
  // Aggregate order maps onto maxStages, timeDataKey and defaultDurationMs.
  q.SplitConfig = {4, "key", 1000};
  EXPECT_EQ(json::Marshal(q),
            R"({"files":null,"executionContext":null,"allTests":["t1"],)"
            R"("splitConfig":{"maxStages":4,"timeDataKey":"key","defaultDurationMs":1000}})");

  SelectAndSplitResponse a;
  // Integer keys are written as text and sorted as text, so "10" comes before "2".
  a.EstimatedDurationMs.emplace()[10] = 1;
  (*a.EstimatedDurationMs)[2] = 5;
  EXPECT_EQ(json::Marshal(a),
            R"({"skipTests":null,"failedTests":null,"parallelism":0,"totalSelectedTests":0,)"
            R"("estimatedDurationMs":{"10":1,"2":5}})");

  // The testIds key is not one of this record's fields and is skipped, and the key "-3" reads back
  // as a negative integer.
  auto parsed = json::Parse(R"({"estimatedDurationMs":{"-3":7,"1":2},"testIds":["x"]})");
  ASSERT_TRUE(parsed.has_value());
  SelectAndSplitResponse back;
  ASSERT_TRUE(json::Read(*parsed, back).has_value());
  EXPECT_EQ((*back.EstimatedDurationMs)[-3], 7);

  auto bad = json::Parse(R"({"estimatedDurationMs":{"one":7}})");
  SelectAndSplitResponse fails;
  auto r = json::Read(*bad, fails);
  ASSERT_FALSE(r.has_value());
  // A key that is not an integer fails the whole read, and the message quotes the bad key and the
  // target type.
  EXPECT_EQ(r.error().message(), "json: cannot unmarshal number one into Go value of type int");

  StageBatchResponse batch;
  auto b = json::Parse(R"({"testIds":["a","b"],"stageIndex":1,"totalStages":3})");
  ASSERT_TRUE(json::Read(*b, batch).has_value());
  EXPECT_EQ(batch.TestIDs->size(), 2u);
  EXPECT_EQ(batch.TotalStages, 3);
  // A request with only a stage index writes as one key.
  EXPECT_EQ(json::Marshal(StageBatchRequest{2}), R"({"stageIndex":2})");
}

}  // namespace
}  // namespace zorv::qvd_client::morvelant::types
