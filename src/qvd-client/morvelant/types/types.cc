/*
 * Maps the second-generation selection records to and from JSON. Each record has a field table
 * that pairs a wire key with a member. The macros at the end bind each table to that record's JSON
 * methods. Times are written through TimeText, object ids through ObjectID's own hex writer and
 * reader, and the stage-to-duration map through IntKeyedMap. The records sent as uploads
 * (Identifier, Test, Chain, UploadCgRequest) only get a writer. The request and response records
 * that are read as well as written get both.
 */
#include "qvd-client/morvelant/types/types.h"

#include "base/json_fields.h"
#include "qvd-client/types/intmap.h"

namespace zorv::qvd_client::morvelant::types {

namespace json = base::json;
using base::Fail;
using json::Member;
using json::Omit;

namespace {

// A record's time: RFC 3339 in UTC with up to nine fractional digits, the zero time when absent.
struct TimeText {
  static void Write(json::Writer& w, const Time& t) {
    w.String(base::FormatRFC3339(t, base::Precision::nano, base::Zone::UTC()));
  }
};

// Gives the value of one hexadecimal digit in either case, so 'B' and 'b' both give 11. It returns
// -1 for any other character so that FromHex can reject the text.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr json::Fields kSkipTestsRequestFields{
    "types.SkipTestsRequest", Member("files", &SkipTestsRequest::Files),
    Member("executionContext", &SkipTestsRequest::ExecutionContext)};

// The two times go through TimeText, so an absent time is written as the zero time rather than
// null. ExtraInfo, an optional map, is still written as null when absent.
constexpr json::Fields kIdentifierFields{"types.Identifier",
                                         Member("_id", &Identifier::ID),
                                         Member("accountId", &Identifier::AccountID),
                                         Member("orgId", &Identifier::OrgID),
                                         Member("projectId", &Identifier::ProjectID),
                                         Member("repo", &Identifier::Repo),
                                         Member<TimeText>("createdAt", &Identifier::CreatedAt),
                                         Member<TimeText>("expiresAt", &Identifier::ExpiresAt),
                                         Member("extraInfo", &Identifier::ExtraInfo),
                                         Member("parentUniqueId", &Identifier::ParentUniqueID),
                                         Member("uniqueId", &Identifier::UniqueID)};

constexpr json::Fields kIndicativeChainFields{
    "types.IndicativeChain", Member("source_paths", &IndicativeChain::SourcePaths, Omit::empty)};

constexpr json::Fields kTestFields{"types.Test",
                                   Member("_id", &Test::ID),
                                   Member("key", &Test::Key),
                                   Member("path", &Test::Path),
                                   Member("indicativeChains", &Test::IndicativeChains),
                                   Member<TimeText>("updatedAt", &Test::UpdatedAt),
                                   Member<TimeText>("expireAt", &Test::ExpireAt)};

constexpr json::Fields kChainFields{"types.Chain",
                                    Member("_id", &Chain::ID),
                                    Member("key", &Chain::Key),
                                    Member("path", &Chain::Path),
                                    Member("testChecksum", &Chain::TestChecksum),
                                    Member("checksum", &Chain::Checksum),
                                    Member("state", &Chain::State),
                                    Member<TimeText>("updatedAt", &Chain::UpdatedAt),
                                    Member<TimeText>("expireAt", &Chain::ExpireAt)};

constexpr json::Fields kUploadCgRequestFields{
    "types.UploadCgRequest",
    Member("identifier", &UploadCgRequest::Identifier),
    Member("tests", &UploadCgRequest::Tests),
    Member("chains", &UploadCgRequest::Chains),
    Member("pathToTestNumMap", &UploadCgRequest::PathToTestNumMap),
    Member("totalTests", &UploadCgRequest::TotalTests),
    Member("previousFailures", &UploadCgRequest::PreviousFailures)};

constexpr json::Fields kStageBatchRequestFields{
    "types.StageBatchRequest", Member("stageIndex", &StageBatchRequest::StageIndex)};

constexpr json::Fields kStageBatchResponseFields{
    "types.StageBatchResponse", Member("testIds", &StageBatchResponse::TestIDs),
    Member("stageIndex", &StageBatchResponse::StageIndex),
    Member("totalStages", &StageBatchResponse::TotalStages),
    Member("estimatedDurationMs", &StageBatchResponse::EstimatedDurationMs)};

constexpr json::Fields kSplitConfigFields{
    "types.SplitConfig", Member("maxStages", &SplitConfig::MaxStages),
    Member("timeDataKey", &SplitConfig::TimeDataKey),
    Member("defaultDurationMs", &SplitConfig::DefaultDurationMs)};

constexpr json::Fields kSelectAndSplitRequestFields{
    "types.SelectAndSplitRequest", Member("files", &SelectAndSplitRequest::Files),
    Member("executionContext", &SelectAndSplitRequest::ExecutionContext),
    Member("allTests", &SelectAndSplitRequest::AllTests),
    Member("splitConfig", &SelectAndSplitRequest::SplitConfig)};

// The duration map has integer keys, but JSON object keys are text. IntKeyedMap is named here to
// handle that map instead of the default map handling.
constexpr json::Fields kSelectAndSplitResponseFields{
    "types.SelectAndSplitResponse",
    Member("skipTests", &SelectAndSplitResponse::SkipTests),
    Member("failedTests", &SelectAndSplitResponse::FailedTests),
    Member("parallelism", &SelectAndSplitResponse::Parallelism),
    Member("totalSelectedTests", &SelectAndSplitResponse::TotalSelectedTests),
    Member<qvd_client::types::IntKeyedMap>("estimatedDurationMs",
                                           &SelectAndSplitResponse::EstimatedDurationMs)};

}  // namespace

// Writes each byte as two digits, high nibble first, so the 12 bytes always make the 24 characters
// reserved up front. For example, byte 0x3f becomes "3f".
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

// The length is checked before any digit is read, so the largest index used, 2*11+1 = 23, stays
// inside the text. Each pair is combined as hi<<4|lo, so "a0" gives 160. A non-hex character
// anywhere fails with the same message as a wrong length.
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

// Writes the 24-digit text as a JSON string, which is the form ReadJSON accepts back.
void ObjectID::WriteJSON(json::Writer& w) const { w.String(Hex()); }

// A value that is not a string fails with a type error naming primitive.ObjectID. A string is
// handed to FromHex, so its length and digit rules decide the rest.
base::Result<void> ObjectID::ReadJSON(const nlohmann::json& j) {
  if (!j.is_string()) return Fail(json::TypeError(j, "primitive.ObjectID"));
  *this = ZORV_TRY(FromHex(j.get<std::string>()));
  return {};
}

// Records bound with ZORV_JSON_FIELDS declare both WriteJSON and ReadJSON in the header. Records
// bound with ZORV_JSON_WRITE_FIELDS declare only WriteJSON.
ZORV_JSON_FIELDS(SkipTestsRequest, kSkipTestsRequestFields)
ZORV_JSON_WRITE_FIELDS(Identifier, kIdentifierFields)
ZORV_JSON_WRITE_FIELDS(IndicativeChain, kIndicativeChainFields)
ZORV_JSON_WRITE_FIELDS(Test, kTestFields)
ZORV_JSON_WRITE_FIELDS(Chain, kChainFields)
ZORV_JSON_WRITE_FIELDS(UploadCgRequest, kUploadCgRequestFields)
ZORV_JSON_FIELDS(StageBatchRequest, kStageBatchRequestFields)
ZORV_JSON_FIELDS(StageBatchResponse, kStageBatchResponseFields)
ZORV_JSON_FIELDS(SplitConfig, kSplitConfigFields)
ZORV_JSON_FIELDS(SelectAndSplitRequest, kSelectAndSplitRequestFields)
ZORV_JSON_FIELDS(SelectAndSplitResponse, kSelectAndSplitResponseFields)

}  // namespace zorv::qvd_client::morvelant::types
