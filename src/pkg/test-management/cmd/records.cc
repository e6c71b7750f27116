// The wire records of the test-management commands. Each record's keys and omit rules are its
// field table; writer and reader are both made from it.
#include <utility>

#include "base/json_any.h"
#include "base/json_fields.h"
#include "pkg/test-management/cmd/cmd_internal.h"

namespace zorv::test_management::cmd {
namespace {

namespace json = base::json;
using base::Fail;
using base::Result;
using json::Member;
using json::Omit;

// A policy's untyped list: read as a copy of the decoded values, written back untyped.
struct AnyListText {
  // A null list is written as JSON null rather than as `[]`, so a policy read with a null rule or
  // action writes back the same way. Each item goes through the untyped writer and keeps the shape
  // it was decoded with.
  static void Write(json::Writer& w, const AnyList& list) {
    if (!list) {
      w.Null();
      return;
    }
    w.BeginArray();
    for (const auto& item : *list) json::WriteUntyped(w, item);
    w.EndArray();
  }
  // Null resets the list, so a later Write gives null again. Any other non-array fails with a type
  // error naming "[]interface {}". Otherwise each element is deep-copied into a new vector, e.g.
  // `[1,"a"]` gives two items, while `{}` fails.
  static Result<void> Read(const nlohmann::json& v, AnyList& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    if (!v.is_array()) return Fail(json::TypeError(v, "[]interface {}"));
    std::vector<nlohmann::json> items;
    items.reserve(v.size());
    for (const auto& item : v) items.push_back(json::DeepCopy(item));
    out = std::move(items);
    return {};
  }
};

// A policy's values: a list of such lists.
struct AnyListsText {
  // The outer list is always written as an array, never null, while each inner list may still come
  // out as null.
  static void Write(json::Writer& w, const std::vector<AnyList>& lists) {
    w.BeginArray();
    for (const auto& list : lists) AnyListText::Write(w, list);
    w.EndArray();
  }
  // Null clears the lists and a non-array fails. The inner lists are read into a fresh vector and
  // `out` is replaced only after all of them were read, e.g. `[[1],null]` gives two lists, the
  // second null.
  static Result<void> Read(const nlohmann::json& v, std::vector<AnyList>& out) {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (!v.is_array()) return Fail(json::TypeError(v, "[][]interface {}"));
    std::vector<AnyList> lists(v.size());
    for (size_t i = 0; i < v.size(); ++i) ZORV_CHECK(AnyListText::Read(v[i], lists[i]));
    out = std::move(lists);
    return {};
  }
};

// suite_name is left out when empty; class_name, test_name and marking are always written.
constexpr json::Fields kTestMarkingRequestFields{
    "cmd.TestMarkingRequest", Member("class_name", &TestMarkingRequest::ClassName),
    Member("test_name", &TestMarkingRequest::TestName),
    Member("suite_name", &TestMarkingRequest::SuiteName, Omit::empty),
    Member("marking", &TestMarkingRequest::Marking)};

constexpr json::Fields kTestMarkingResponseFields{"cmd.TestMarkingResponse",
                                                  Member("updated", &TestMarkingResponse::Updated),
                                                  Member("message", &TestMarkingResponse::Message)};

// The flaky and the quarantine listings share one layout under two type names.
template <class T>
constexpr auto MarkedTestFields(std::string_view go_type) {
  // Both listing types must carry these four members; one template keeps their keys and order
  // identical.
  return json::Fields{go_type, Member("test_id", &T::TestID), Member("test_name", &T::TestName),
                      Member("class_name", &T::ClassName), Member("suite_name", &T::SuiteName)};
}
template <class T>
constexpr auto MarkedTestsFields(std::string_view go_type) {
  return json::Fields{go_type, Member("tests", &T::Tests)};
}

// One table per concrete type, each with its own type name.
constexpr auto kFlakyMarkedTestFields = MarkedTestFields<FlakyMarkedTest>("cmd.FlakyMarkedTest");
constexpr auto kQuarantinedMarkedTestFields =
    MarkedTestFields<QuarantinedMarkedTest>("cmd.QuarantinedMarkedTest");
constexpr auto kFlakyTestsResponseFields =
    MarkedTestsFields<FlakyTestsResponse>("cmd.FlakyTestsResponse");
constexpr auto kQuarantinedTestsResponseFields =
    MarkedTestsFields<QuarantinedTestsResponse>("cmd.QuarantinedTestsResponse");

// rule and action go through AnyListText so null and `[]` stay distinct; values goes through
// AnyListsText and is omitted when empty.
constexpr json::Fields kPolicyFields{Policy::kGoTypeName,
                                     Member<AnyListText>("rule", &Policy::Rule),
                                     Member<AnyListText>("action", &Policy::Action),
                                     Member<AnyListsText>("values", &Policy::Values, Omit::empty)};

constexpr json::Fields kPoliciesResponseFields{"cmd.PoliciesResponse",
                                               Member("policies", &PoliciesResponse::Policies)};

constexpr json::Fields kPolicyOperationResponseFields{
    "cmd.PolicyOperationResponse", Member("message", &PolicyOperationResponse::Message),
    Member("count", &PolicyOperationResponse::Count)};

}  // namespace

// The request is only written and the responses only read. Policy alone gets both directions,
// since FormatPolicies writes back policies that were read.
ZORV_JSON_WRITE_FIELDS(TestMarkingRequest, kTestMarkingRequestFields)
ZORV_JSON_READ_FIELDS(TestMarkingResponse, kTestMarkingResponseFields)
ZORV_JSON_READ_FIELDS(FlakyMarkedTest, kFlakyMarkedTestFields)
ZORV_JSON_READ_FIELDS(QuarantinedMarkedTest, kQuarantinedMarkedTestFields)
ZORV_JSON_READ_FIELDS(FlakyTestsResponse, kFlakyTestsResponseFields)
ZORV_JSON_READ_FIELDS(QuarantinedTestsResponse, kQuarantinedTestsResponseFields)
ZORV_JSON_FIELDS(Policy, kPolicyFields)
ZORV_JSON_READ_FIELDS(PoliciesResponse, kPoliciesResponseFields)
ZORV_JSON_READ_FIELDS(PolicyOperationResponse, kPolicyOperationResponseFields)

base::Result<std::string> FormatPolicies(const std::vector<Policy>& policies) {
  // Indents by two spaces with no prefix; a marshalling failure is returned as the result's error.
  return json::TryMarshalIndent(policies, "", "  ");
}

}  // namespace zorv::test_management::cmd
