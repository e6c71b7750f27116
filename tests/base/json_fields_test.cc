/*
 * Tests the table-driven record codec: a constexpr Fields table gives a type name and lists
 * members with their JSON keys, omit options and optional codecs, and ZORV_JSON_FIELDS binds a
 * type to its table for Marshal, MarshalIndent and Read. Writing follows table order and drops
 * Omit::empty members that IsEmpty judges empty. Reading matches keys without case but prefers an
 * exact key, leaves absent keys untouched and stops at the first field that fails.
 */
#include "base/json_fields.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zorv::base::json {
namespace {

// A count written as text ("n7"), to show that a codec takes over both directions.
struct CountText {
  static void Write(Writer& w, const int64_t& v) { w.String("n" + std::to_string(v)); }
  // Null leaves out untouched, as with built-in scalars; any other non-string, or a string shorter
  // than two bytes, fails with a type error naming "count", and otherwise everything after the
  // first byte is read as a signed integer, so "n3" reads as 3.
  static Result<void> Read(const nlohmann::json& v, int64_t& out) {
    if (v.is_null()) return {};
    if (!v.is_string() || v.get<std::string>().size() < 2) return Fail(TypeError(v, "count"));
    out = std::stoll(v.get<std::string>().substr(1));
    return {};
  }
};

struct Inner {
  std::string status;
  bool operator==(const Inner&) const = default;
  void WriteJSON(Writer& w) const;
  Result<void> ReadJSON(const nlohmann::json& j);
};

struct Record {
  std::string name;
  int64_t size = 0;
  bool flaky = false;
  std::optional<std::vector<std::string>> tags;
  std::map<std::string, int> counts;
  Inner inner;
  std::string note;              // omitted when empty
  std::vector<std::string> ids;  // omitted when empty
  int64_t count = 0;             // written through CountText
  bool operator==(const Record&) const = default;
  void WriteJSON(Writer& w) const;
  Result<void> ReadJSON(const nlohmann::json& j);
};

// Each entry pairs a JSON key with a member pointer; the name given first is what mismatch errors
// report as the type, as in pkg.Record below.
constexpr Fields kInnerFields{"pkg.Inner", Member("status", &Inner::status)};
constexpr Fields kRecordFields{"pkg.Record",
                               Member("name", &Record::name),
                               Member("size", &Record::size),
                               Member("flaky", &Record::flaky),
                               Member("tags", &Record::tags),
                               Member("counts", &Record::counts),
                               Member("inner", &Record::inner),
                               Member("note", &Record::note, Omit::empty),
                               Member("ids", &Record::ids, Omit::empty),
                               Member<CountText>("count", &Record::count)};

}  // namespace

ZORV_JSON_FIELDS(Inner, kInnerFields)
ZORV_JSON_FIELDS(Record, kRecordFields)

namespace {

TEST(JsonFields, WritesInTableOrderAndLeavesOutEmptyOmitFields) {
  Record empty;
  // An empty record still writes every member except note and ids: the absent optional list comes
  // out as null, the empty map as {} and the codec field as "n0".
  EXPECT_EQ(Marshal(empty),
            R"({"name":"","size":0,"flaky":false,"tags":null,"counts":{},"inner":{"status":""},)"
            R"("count":"n0"})");
  Record full{.name = "a<b",
              .size = -5,
              .flaky = true,
              .tags = std::vector<std::string>{},
              .counts = {{"z", 1}, {"a", 2}},
              .inner = {"ok"},
              .note = "n",
              .ids = {"x"},
              .count = 7};
  // tags holds an empty list, so it writes [] rather than null, and map keys come out sorted.
  EXPECT_EQ(Marshal(full),
            R"({"name":"a\u003cb","size":-5,"flaky":true,"tags":[],"counts":{"a":2,"z":1},)"
            R"("inner":{"status":"ok"},"note":"n","ids":["x"],"count":"n7"})");
  EXPECT_EQ(MarshalIndent(Inner{"s"}, "", "  "), "{\n  \"status\": \"s\"\n}");
}

TEST(JsonFields, WrittenRecordReadsBack) {
  Record full{.name = "r",
              .size = 1LL << 40,
              .flaky = true,
              .tags = std::vector<std::string>{"t1", "t2"},
              .counts = {{"k", 3}},
              .inner = {"passed"},
              .note = "why",
              .ids = {"a", "b"},
              .count = 12};
  auto parsed = Parse(Marshal(full));
  ASSERT_TRUE(parsed);
  Record back;
  ASSERT_TRUE(back.ReadJSON(*parsed));
  EXPECT_EQ(back, full);
}

TEST(JsonFields, ReadsKeysWithoutCaseAndKeepsWhatNullOrAbsenceLeaves) {
  Record r;
  r.name = "old";
  r.size = 9;
  r.tags = std::vector<std::string>{"keep?"};
  r.note = "kept";
  // Both NAME and name are present and the exact key wins; unknown keys are skipped, and a nested
  // record's keys also match without regard to case.
  auto parsed = Parse(R"({"NAME":"new","name":"exact","Size":null,"TAGS":null,"unknown":[1,{}],)"
                      R"("Inner":{"STATUS":"s"},"count":"n3"})");
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(Read(*parsed, r));
  EXPECT_EQ(r.name, "exact");  // an exact key wins over one that differs in case
  EXPECT_EQ(r.size, 9);        // null leaves a scalar as it was
  EXPECT_FALSE(r.tags);        // and a list absent
  EXPECT_EQ(r.note, "kept");   // absent
  EXPECT_EQ(r.inner.status, "s");
  EXPECT_EQ(r.count, 3);
}

TEST(JsonFields, RefusesMismatchesAndStopsAtTheFirstBadField) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The codec's error names the JSON kind without the value, while a built-in integer mismatch on
  // a number quotes it, as with 1.5.
  const Case cases[] = {
      {R"([1])", "json: cannot unmarshal array into Go value of type pkg.Record"},
      {R"({"size":1.5})", "json: cannot unmarshal number 1.5 into Go value of type int64"},
      {R"({"size":"1"})", "json: cannot unmarshal string into Go value of type int64"},
      {R"({"inner":"x"})", "json: cannot unmarshal string into Go value of type pkg.Inner"},
      {R"({"count":5})", "json: cannot unmarshal number into Go value of type count"},
  };
  for (const auto& c : cases) {
    Record r;
    auto parsed = Parse(c.text);
    ASSERT_TRUE(parsed) << c.text;
    auto read = Read(*parsed, r);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().message(), c.error) << c.text;
  }
  // A top-level null reads as nothing at all.
  Record r;
  r.name = "n";
  ASSERT_TRUE(Read(nlohmann::json(nullptr), r));
  EXPECT_EQ(r.name, "n");
  // Fields after the failing one are not read.
  auto parsed = Parse(R"({"name":"set","size":true,"flaky":true})");
  ASSERT_TRUE(parsed);
  // size holds a bool, so reading stops there: name was already set and flaky is never reached.
  ASSERT_FALSE(Read(*parsed, r));
  EXPECT_EQ(r.name, "set");
  EXPECT_FALSE(r.flaky);
}

TEST(JsonFields, EmptyMeansWhatOmitEmptyMeans) {
  EXPECT_TRUE(IsEmpty(0));
  EXPECT_FALSE(IsEmpty(-1));
  EXPECT_TRUE(IsEmpty(0.0));
  EXPECT_TRUE(IsEmpty(false));
  EXPECT_TRUE(IsEmpty(std::string()));
  EXPECT_TRUE(IsEmpty(std::map<std::string, int>{}));
  EXPECT_TRUE(IsEmpty(std::optional<std::vector<int>>()));
  // An optional counts as empty both when it is absent and when it holds an empty container.
  EXPECT_TRUE(IsEmpty(std::optional<std::vector<int>>(std::vector<int>{})));
  EXPECT_FALSE(IsEmpty(std::optional<std::vector<int>>(std::vector<int>{0})));
  EXPECT_FALSE(IsEmpty(std::optional<Inner>(Inner{})));  // a pointer to a record is not empty
}

}  // namespace
}  // namespace zorv::base::json
