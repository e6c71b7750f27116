// Records of the second-generation test-selection endpoints: skip lists, call-graph uploads,
// dynamic split and stage batches. JSON as the service expects it: fields in declaration order,
// absent lists and maps (nullopt) as null, empty ones as [] / {}.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace zorv::qvd_client::morvelant::types {

// A 12-byte object identifier, written as 24 lower-case hexadecimal digits.
struct ObjectID {
  std::array<uint8_t, 12> bytes{};

  // The 24-digit text.
  std::string Hex() const;
  // Reads 24 hexadecimal digits; an error for anything else.
  static base::Result<ObjectID> FromHex(std::string_view text);

  bool operator==(const ObjectID&) const = default;
  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

// A time of a record; nullopt is the zero time, written "0001-01-01T00:00:00Z". Other times are
// written in RFC 3339 in UTC with up to nine fractional digits.
using Time = std::optional<base::TimePoint>;

// The state of a test chain; a plain text on the wire.
using TestState = std::string;

// The skip-list query: {"files","executionContext"}; files maps workspace paths to checksums.
struct SkipTestsRequest {
  std::optional<std::map<std::string, uint64_t>> Files{};
  std::optional<std::map<std::string, std::string>> ExecutionContext{};

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

// Who a call graph belongs to: {"_id","accountId","orgId","projectId","repo","createdAt",
// "expiresAt","extraInfo","parentUniqueId","uniqueId"}.
struct Identifier {
  ObjectID ID{};
  std::string AccountID{};
  std::string OrgID{};
  std::string ProjectID{};
  std::string Repo{};
  Time CreatedAt{};
  Time ExpiresAt{};
  std::optional<std::map<std::string, std::string>> ExtraInfo{};
  std::string ParentUniqueID{};
  std::string UniqueID{};

  void WriteJSON(base::json::Writer& w) const;
};

// {"source_paths"}, the key left out when there are no paths.
struct IndicativeChain {
  std::vector<std::string> SourcePaths{};

  void WriteJSON(base::json::Writer& w) const;
};

// A test of a call graph: {"_id","key","path","indicativeChains","updatedAt","expireAt"}.
struct Test {
  ObjectID ID{};
  ObjectID Key{};
  std::string Path{};
  std::optional<std::vector<IndicativeChain>> IndicativeChains{};
  Time UpdatedAt{};
  Time ExpireAt{};

  void WriteJSON(base::json::Writer& w) const;
};

// A chain of a call graph: {"_id","key","path","testChecksum","checksum","state","updatedAt",
// "expireAt"}.
struct Chain {
  ObjectID ID{};
  ObjectID Key{};
  std::string Path{};
  std::string TestChecksum{};
  std::string Checksum{};
  TestState State{};
  Time UpdatedAt{};
  Time ExpireAt{};

  void WriteJSON(base::json::Writer& w) const;
};

// A call-graph upload: {"identifier","tests","chains","pathToTestNumMap","totalTests",
// "previousFailures"}.
struct UploadCgRequest {
  types::Identifier Identifier{};
  std::optional<std::vector<Test>> Tests{};
  std::optional<std::vector<Chain>> Chains{};
  std::optional<std::map<std::string, int64_t>> PathToTestNumMap{};
  int64_t TotalTests = 0;
  std::optional<std::vector<std::string>> PreviousFailures{};

  void WriteJSON(base::json::Writer& w) const;
};

// {"stageIndex"}.
struct StageBatchRequest {
  int64_t StageIndex = 0;

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

// {"testIds","stageIndex","totalStages","estimatedDurationMs"}.
struct StageBatchResponse {
  std::optional<std::vector<std::string>> TestIDs{};
  int64_t StageIndex = 0;
  int64_t TotalStages = 0;
  int64_t EstimatedDurationMs = 0;

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

// {"maxStages","timeDataKey","defaultDurationMs"}.
struct SplitConfig {
  int64_t MaxStages = 0;
  std::string TimeDataKey{};
  int64_t DefaultDurationMs = 0;

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

// {"files","executionContext","allTests","splitConfig"}.
struct SelectAndSplitRequest {
  std::optional<std::map<std::string, uint64_t>> Files{};
  std::optional<std::map<std::string, std::string>> ExecutionContext{};
  std::optional<std::vector<std::string>> AllTests{};
  types::SplitConfig SplitConfig{};

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

// {"skipTests","failedTests","parallelism","totalSelectedTests","estimatedDurationMs"}; the
// last maps a stage index to milliseconds.
struct SelectAndSplitResponse {
  std::optional<std::vector<std::string>> SkipTests{};
  std::optional<std::vector<std::string>> FailedTests{};
  int64_t Parallelism = 0;
  int64_t TotalSelectedTests = 0;
  std::optional<std::map<int64_t, int64_t>> EstimatedDurationMs{};

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

}  // namespace zorv::qvd_client::morvelant::types
