// Records that list their fields once: a compile-time table of {key, member, omit rule, codec}
// in declaration order, from which both the record's writer and its reader are made, so the two
// cannot drift apart. Both keep json.h's rules (fields in table order; keys matched without
// case, strict integers, null leaving a field as json::Read leaves it, unknown keys ignored).
//
//   constexpr json::Fields kAnswerFields{"pkg.Answer",
//       json::Member("code", &Answer::code),
//       json::Member("tags", &Answer::tags, json::Omit::empty),
//       json::Member<StampText>("at", &Answer::at)};
//   ZORV_JSON_FIELDS(Answer, kAnswerFields)   // defines Answer::WriteJSON and Answer::ReadJSON
//
// Hand-written code stays for what a table cannot say; a field with its own wire form names a
// codec (StampText above) with static Write(Writer&, const M&) and Read(json, M&).
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "base/error.h"
#include "base/json.h"

// Defines Type::WriteJSON and Type::ReadJSON (as declared in the record) from `table`.
#define ZORV_JSON_FIELDS(Type, table)                                                    \
  void Type::WriteJSON(::zorv::base::json::Writer& w) const { (table).Write(w, *this); } \
  ::zorv::base::Result<void> Type::ReadJSON(const ::nlohmann::json& j) {                 \
    return (table).Read(j, *this);                                                       \
  }
// The same for a record that is only written, and for one that is only read.
#define ZORV_JSON_WRITE_FIELDS(Type, table) \
  void Type::WriteJSON(::zorv::base::json::Writer& w) const { (table).Write(w, *this); }
#define ZORV_JSON_READ_FIELDS(Type, table)                               \
  ::zorv::base::Result<void> Type::ReadJSON(const ::nlohmann::json& j) { \
    return (table).Read(j, *this);                                       \
  }

namespace zorv::base::json {

// Whether a field's key is left out of the written object when its value is empty.
enum class Omit { never, empty };

// How a field's value is written and read when nothing says otherwise: json::Write, json::Read.
struct PlainCodec {
  template <class M>
  static void Write(Writer& w, const M& v) {
    json::Write(w, v);
  }
  template <class M>
  static Result<void> Read(const nlohmann::json& v, M& out) {
    return json::Read(v, out);
  }
};

// Empty as omit-empty means it: false, zero, "", an empty list or map, and an absent optional
// (an optional list or map also when it holds an empty one). A record is never empty.
template <class M>
bool IsEmpty(const M& v) {
  if constexpr (std::is_arithmetic_v<M>) {
    return v == M{};
  } else if constexpr (requires { v.has_value(); }) {
    if (!v) return true;
    if constexpr (requires { v->empty(); }) return v->empty();
    return false;
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

// One entry of a field table: the key, the member and how it is written. `Codec` supplies
// static Write(Writer&, const M&) and, for records that are read, Read(json, M&).
template <class T, class M, class C>
struct FieldOf {
  using Record = T;
  using Codec = C;
  std::string_view key;
  M T::*member;
  Omit omit = Omit::never;
};

template <class Codec = PlainCodec, class T, class M>
constexpr FieldOf<T, M, Codec> Member(std::string_view key, M T::*member, Omit omit = Omit::never) {
  return {key, member, omit};
}

// The fields of one record type, with the name its read errors give the type.
template <class First, class... Rest>
class Fields {
 public:
  using Record = typename First::Record;
  static_assert((std::is_same_v<Record, typename Rest::Record> && ...),
                "every field of a table belongs to the same record");

  constexpr Fields(std::string_view go_type, First first, Rest... rest)
      : go_type_(go_type), fields_(first, rest...) {}

  // How many fields the record has: a reader that scans the record's text without the table
  // checks it against the fields it reads, so that a field added here cannot pass it by.
  static constexpr size_t size() { return 1 + sizeof...(Rest); }

  // The key of field `I`, for a reader that scans the record's text without the table.
  template <size_t I>
  constexpr std::string_view key() const {
    return std::get<I>(fields_).key;
  }

  // Field `I` whole (key, member, omit rule), for code that walks the table by index.
  template <size_t I>
  constexpr const auto& field() const {
    return std::get<I>(fields_);
  }

  // The record as an object: the fields in table order, omit-empty ones left out when empty.
  void Write(Writer& w, const Record& record) const {
    w.BeginObject();
    std::apply([&](const auto&... f) { (WriteOne(w, record, f), ...); }, fields_);
    w.EndObject();
  }

  // Reads an object into the record: each field from the member Find gives (an exact key first,
  // else one equal ignoring case); absent or null keys leave the field as it was, as Read does;
  // unknown keys are ignored. A value that is no object fails as a type mismatch; the first
  // field that fails ends the reading.
  Result<void> Read(const nlohmann::json& j, Record& record) const {
    if (!j.is_object()) return Fail(TypeError(j, go_type_));
    Result<void> r;
    std::apply([&](const auto&... f) { (void)((r = ReadOne(j, record, f)) && ...); }, fields_);
    return r;
  }

 private:
  template <class F>
  static void WriteOne(Writer& w, const Record& record, const F& f) {
    const auto& v = record.*f.member;
    if (f.omit == Omit::empty && IsEmpty(v)) return;
    w.Key(f.key);
    F::Codec::Write(w, v);
  }
  template <class F>
  static Result<void> ReadOne(const nlohmann::json& j, Record& record, const F& f) {
    if (const nlohmann::json* m = Find(j, f.key)) return F::Codec::Read(*m, record.*f.member);
    return {};
  }

  std::string_view go_type_;
  std::tuple<First, Rest...> fields_;
};

}  // namespace zorv::base::json
