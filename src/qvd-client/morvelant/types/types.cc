#include "qvd-client/morvelant/types/types.h"

#include "qvd-client/types/intmap.h"

namespace zorv::qvd_client::morvelant::types {

namespace json = base::json;
using base::Fail;

namespace {

template <class T>
void Put(json::Writer& w, std::string_view key, const T& v) {
  w.Key(key);
  json::Write(w, v);
}

void PutTime(json::Writer& w, std::string_view key, const Time& t) {
  w.Key(key);
  w.String(base::FormatRFC3339(t, base::Precision::nano, base::Zone::UTC()));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string ObjectID::Hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(24);
  for (uint8_t b : bytes) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 0xf]);
  }
  return s;
}

base::Result<ObjectID> ObjectID::FromHex(std::string_view text) {
  if (text.size() != 24) {
    return Fail("the provided hex string is not a valid ObjectID", base::ErrorKind::invalid);
  }
  ObjectID id;
  for (size_t i = 0; i < 12; ++i) {
    const int hi = HexValue(text[2 * i]);
    const int lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return Fail("the provided hex string is not a valid ObjectID", base::ErrorKind::invalid);
    }
    id.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return id;
}

void ObjectID::WriteJSON(json::Writer& w) const { w.String(Hex()); }

base::Result<void> ObjectID::ReadJSON(const nlohmann::json& j) {
  if (!j.is_string()) return Fail(json::TypeError(j, "primitive.ObjectID"));
  *this = ZORV_TRY(FromHex(j.get<std::string>()));
  return {};
}

void SkipTestsRequest::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  Put(w, "files", Files);
  Put(w, "executionContext", ExecutionContext);
  w.EndObject();
}

base::Result<void> SkipTestsRequest::ReadJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(json::TypeError(j, "types.SkipTestsRequest"));
  ZORV_CHECK(json::ReadField(j, "files", Files));
  return json::ReadField(j, "executionContext", ExecutionContext);
}

void Identifier::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  Put(w, "_id", ID);
  w.Field("accountId", AccountID);
  w.Field("orgId", OrgID);
  w.Field("projectId", ProjectID);
  w.Field("repo", Repo);
  PutTime(w, "createdAt", CreatedAt);
  PutTime(w, "expiresAt", ExpiresAt);
  Put(w, "extraInfo", ExtraInfo);
  w.Field("parentUniqueId", ParentUniqueID);
  w.Field("uniqueId", UniqueID);
  w.EndObject();
}

void IndicativeChain::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  if (!SourcePaths.empty()) Put(w, "source_paths", SourcePaths);
  w.EndObject();
}

void Test::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  Put(w, "_id", ID);
  Put(w, "key", Key);
  w.Field("path", Path);
  Put(w, "indicativeChains", IndicativeChains);
  PutTime(w, "updatedAt", UpdatedAt);
  PutTime(w, "expireAt", ExpireAt);
  w.EndObject();
}

void Chain::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  Put(w, "_id", ID);
  Put(w, "key", Key);
  w.Field("path", Path);
  w.Field("testChecksum", TestChecksum);
  w.Field("checksum", Checksum);
  w.Field("state", State);
  PutTime(w, "updatedAt", UpdatedAt);
  PutTime(w, "expireAt", ExpireAt);
  w.EndObject();
}

void UploadCgRequest::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  Put(w, "identifier", Identifier);
  Put(w, "tests", Tests);
  Put(w, "chains", Chains);
  Put(w, "pathToTestNumMap", PathToTestNumMap);
  w.Field("totalTests", TotalTests);
  Put(w, "previousFailures", PreviousFailures);
  w.EndObject();
}

void StageBatchRequest::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("stageIndex", StageIndex);
  w.EndObject();
}

base::Result<void> StageBatchRequest::ReadJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(json::TypeError(j, "types.StageBatchRequest"));
  return json::ReadField(j, "stageIndex", StageIndex);
}

void StageBatchResponse::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  Put(w, "testIds", TestIDs);
  w.Field("stageIndex", StageIndex);
  w.Field("totalStages", TotalStages);
  w.Field("estimatedDurationMs", EstimatedDurationMs);
  w.EndObject();
}

base::Result<void> StageBatchResponse::ReadJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(json::TypeError(j, "types.StageBatchResponse"));
  ZORV_CHECK(json::ReadField(j, "testIds", TestIDs));
  ZORV_CHECK(json::ReadField(j, "stageIndex", StageIndex));
  ZORV_CHECK(json::ReadField(j, "totalStages", TotalStages));
  return json::ReadField(j, "estimatedDurationMs", EstimatedDurationMs);
}

void SplitConfig::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("maxStages", MaxStages);
  w.Field("timeDataKey", TimeDataKey);
  w.Field("defaultDurationMs", DefaultDurationMs);
  w.EndObject();
}

base::Result<void> SplitConfig::ReadJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(json::TypeError(j, "types.SplitConfig"));
  ZORV_CHECK(json::ReadField(j, "maxStages", MaxStages));
  ZORV_CHECK(json::ReadField(j, "timeDataKey", TimeDataKey));
  return json::ReadField(j, "defaultDurationMs", DefaultDurationMs);
}

void SelectAndSplitRequest::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  Put(w, "files", Files);
  Put(w, "executionContext", ExecutionContext);
  Put(w, "allTests", AllTests);
  Put(w, "splitConfig", SplitConfig);
  w.EndObject();
}

base::Result<void> SelectAndSplitRequest::ReadJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(json::TypeError(j, "types.SelectAndSplitRequest"));
  ZORV_CHECK(json::ReadField(j, "files", Files));
  ZORV_CHECK(json::ReadField(j, "executionContext", ExecutionContext));
  ZORV_CHECK(json::ReadField(j, "allTests", AllTests));
  return json::ReadField(j, "splitConfig", SplitConfig);
}

void SelectAndSplitResponse::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  Put(w, "skipTests", SkipTests);
  Put(w, "failedTests", FailedTests);
  w.Field("parallelism", Parallelism);
  w.Field("totalSelectedTests", TotalSelectedTests);
  Put(w, "estimatedDurationMs", EstimatedDurationMs);
  w.EndObject();
}

base::Result<void> SelectAndSplitResponse::ReadJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(json::TypeError(j, "types.SelectAndSplitResponse"));
  ZORV_CHECK(json::ReadField(j, "skipTests", SkipTests));
  ZORV_CHECK(json::ReadField(j, "failedTests", FailedTests));
  ZORV_CHECK(json::ReadField(j, "parallelism", Parallelism));
  ZORV_CHECK(json::ReadField(j, "totalSelectedTests", TotalSelectedTests));
  if (const nlohmann::json* m = json::Find(j, "estimatedDurationMs")) {
    return qvd_client::types::ReadIntKeyedMap(*m, EstimatedDurationMs);
  }
  return {};
}

}  // namespace zorv::qvd_client::morvelant::types
