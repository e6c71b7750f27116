// JSON as the program's peers and stored files expect it, byte for byte.
//
// Writing follows the rules of the system's original JSON encoder: fields in declaration order,
// map keys sorted by their text, "<" ">" "&" written as \u003c \u003e \u0026, U+2028 and U+2029
// escaped, invalid UTF-8 replaced by \ufffd, \b \f \n \r \t short escapes, other control bytes
// as \u00XX, floats in the shortest form that reads back ('e' notation below 1e-6 and from
// 1e21), compact or indented output where empty containers stay "[]" / "{}".
//
// Reading sits on nlohmann::json with the same decoder's manners: keys match an exact name
// first, else the first name equal ignoring case; unknown keys are ignored; null leaves the
// destination as it was (a list or map becomes empty); a type mismatch is an error. Input that
// the original decoder takes but nlohmann::json refuses is mended first: invalid UTF-8 inside
// strings and unpaired surrogate escapes become U+FFFD, as that decoder reads them.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace zorv::base::json {

// A streaming writer. Records write themselves with a member
//   void WriteJSON(json::Writer& w) const;
// A value the encoder cannot write (NaN, an infinity, invalid raw JSON) is written as null and
// leaves the first such error in error(); Marshal keeps the text, TryMarshal reports the error.
class Writer {
 public:
  // Compact output appended to `out`.
  explicit Writer(std::string& out);
  // Indented output (MarshalIndent): `prefix` starts each new line, `indent` per level.
  Writer(std::string& out, std::string prefix, std::string indent);

  // Open and close a container; an empty one is written "{}" / "[]" in both forms.
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The key of the next value inside an object.
  void Key(std::string_view key);

  // One value each, with the separator (and, indented, the line break) it needs.
  void String(std::string_view v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // float64 as the encoder writes it.
  void Float(double v);
  // float32 as the encoder writes it (shortest form for 32 bits).
  void Float32(float v);
  void Bool(bool v);
  void Null();
  // Already-encoded JSON, inserted as one value: checked, compacted (or indented) and
  // HTML-escaped like the rest; empty text is null.
  void Raw(std::string_view json);

  // The first value that could not be written, if any.
  const std::optional<Error>& error() const { return error_; }

  // Convenience: Key(k) then the value.
  void Field(std::string_view k, std::string_view v) { Key(k), String(v); }
  void Field(std::string_view k, const char* v) { Key(k), String(v); }
  void Field(std::string_view k, const std::string& v) { Key(k), String(v); }
  void Field(std::string_view k, bool v) { Key(k), Bool(v); }
  void Field(std::string_view k, int v) { Key(k), Int(v); }
  void Field(std::string_view k, long v) { Key(k), Int(v); }
  void Field(std::string_view k, long long v) { Key(k), Int(v); }
  void Field(std::string_view k, unsigned v) { Key(k), Uint(v); }
  void Field(std::string_view k, unsigned long v) { Key(k), Uint(v); }
  void Field(std::string_view k, unsigned long long v) { Key(k), Uint(v); }
  void Field(std::string_view k, double v) { Key(k), Float(v); }
  void Field(std::string_view k, float v) { Key(k), Float32(v); }

 private:
  void BeforeValue();
  void NewLine(size_t depth);
  void Close(char c);
  void SetError(Error e);
  // Raw's tokens: a key or value that is already a quoted JSON string, and a bare scalar.
  void QuotedKey(std::string_view quoted);
  void QuotedValue(std::string_view quoted);
  void Scalar(std::string_view text);
  std::string& out_;
  std::string prefix_;
  std::string indent_;
  bool indented_ = false;
  // One entry per open container: whether it has a member yet.
  std::vector<bool> has_member_;
  bool after_key_ = false;
  std::optional<Error> error_;
};

// Appends `v` as a JSON string (with quotes) under the escaping rules above.
void AppendString(std::string& out, std::string_view v);

// Values of the usual types. A record type T writes itself through T::WriteJSON.
void Write(Writer& w, std::string_view v);
void Write(Writer& w, const std::string& v);
void Write(Writer& w, const char* v);
void Write(Writer& w, bool v);
void Write(Writer& w, int v);
void Write(Writer& w, long v);
void Write(Writer& w, long long v);
void Write(Writer& w, unsigned v);
void Write(Writer& w, unsigned long v);
void Write(Writer& w, unsigned long long v);
void Write(Writer& w, double v);
void Write(Writer& w, float v);
template <class T>
requires requires(const T& t, Writer& w) { t.WriteJSON(w); }
void Write(Writer& w, const T& v) { v.WriteJSON(w); }
// A list: null when absent (nullopt), "[]" when empty.
template <class T>
void Write(Writer& w, const std::vector<T>& v) {
  w.BeginArray();
  for (const auto& x : v) Write(w, x);
  w.EndArray();
}
template <class T>
void Write(Writer& w, const std::optional<T>& v) {
  if (v) {
    Write(w, *v);
  } else {
    w.Null();
  }
}
// A map with text keys: sorted by key text.
template <class V>
void Write(Writer& w, const std::map<std::string, V>& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    Write(w, v);
  }
  w.EndObject();
}
// A map with integer keys: the keys are written as text and sorted as text ("10" < "2").
template <class K, class V>
requires std::is_integral_v<K>
void Write(Writer& w, const std::map<K, V>& m) {
  std::map<std::string, const V*> sorted;
  for (const auto& [k, v] : m) sorted.emplace(std::to_string(k), &v);
  w.BeginObject();
  for (const auto& [k, v] : sorted) {
    w.Key(k);
    Write(w, *v);
  }
  w.EndObject();
}

// json.Marshal: compact, no trailing newline.
template <class T>
std::string Marshal(const T& v) {
  std::string s;
  Writer w(s);
  Write(w, v);
  return s;
}
// json.MarshalIndent(v, prefix, indent).
template <class T>
std::string MarshalIndent(const T& v, std::string prefix, std::string indent) {
  std::string s;
  Writer w(s, std::move(prefix), std::move(indent));
  Write(w, v);
  return s;
}
// json.Encoder.Encode: compact with a trailing "\n".
template <class T>
std::string Encode(const T& v) {
  std::string s = Marshal(v);
  s.push_back('\n');
  return s;
}

// The same three, failing where the original encoder fails ("json: unsupported value: NaN").
template <class T>
Result<std::string> TryMarshal(const T& v) {
  std::string s;
  Writer w(s);
  Write(w, v);
  if (w.error()) return Fail(*w.error());
  return s;
}
template <class T>
Result<std::string> TryMarshalIndent(const T& v, std::string prefix, std::string indent) {
  std::string s;
  Writer w(s, std::move(prefix), std::move(indent));
  Write(w, v);
  if (w.error()) return Fail(*w.error());
  return s;
}
template <class T>
Result<std::string> TryEncode(const T& v) {
  std::string s = ZORV_TRY(TryMarshal(v));
  s.push_back('\n');
  return s;
}

// --- reading ---------------------------------------------------------------------------------

// The payload of a syntax error: the byte offset at which the input went wrong.
struct SyntaxError {
  int64_t offset = 0;
};

// The deepest nesting of arrays and objects a document may have, as the original decoder allows;
// Parse refuses a deeper one ("exceeded max depth") before building any of it.
inline constexpr size_t kMaxDepth = 10000;

// Whether `text` opens more than kMaxDepth arrays and objects at once (brackets inside strings
// do not count). One pass without allocation; the text need not be valid. Readers that parse
// JSON from outside by other means check it first.
bool TooDeep(std::string_view text);

// Parses a whole document. Syntax errors read as the original decoder's ("unexpected end of
// JSON input", "invalid character 'x' looking for beginning of value") with kind invalid and a
// SyntaxError payload.
Result<nlohmann::json> Parse(std::string_view text);

// What a tree may take while Parse builds it. Take counts the bytes of each allocation of the
// tree as it comes (heap blocks as glibc's allocator rounds them, node and string sizes as
// libstdc++ lays them out), Give those freed; a Take beyond the limit asks Raise for more, and
// a refusal ends the parse. A Meter serves one thread.
class Meter {
 public:
  virtual ~Meter() = default;
  bool Take(uint64_t bytes) {
    used_ += bytes;
    return used_ <= limit_ || Raise();
  }
  void Give(uint64_t bytes) { used_ -= bytes < used_ ? bytes : used_; }
  uint64_t used() const { return used_; }
  uint64_t limit() const { return limit_; }

 protected:
  explicit Meter(uint64_t limit) : limit_(limit) {}
  // Called once used() has passed limit(): moves the limit to at least used(), or refuses.
  virtual bool Raise() = 0;
  uint64_t limit_;

 private:
  uint64_t used_ = 0;
};

// Parse, with the tree counted against `meter` as it is built (and a mended copy of the text
// too, while it lives): the same tree and the same errors, or, once the meter refuses, the
// error "json: the document takes more memory than it may" (kind permanent). What the tree
// took stays taken; the caller gives it back when it frees the tree.
Result<nlohmann::json> Parse(std::string_view text, Meter& meter);

// Parses the first JSON value of `text` and leaves what follows it unread, as a stream decoder
// reads one value from a request body: "{} {" is {}, "1x" is 1. Blank text fails with "EOF"
// (kind eof); a first value that is broken off or invalid fails as Parse does.
Result<nlohmann::json> ParseFirst(std::string_view text);

// Checks the syntax only: nullopt when valid, else the error Parse would give.
std::optional<Error> Check(std::string_view text);

// The member of `object` named `key`: an exact match first, else the first member whose name
// equals it ignoring case. nullptr when absent or when `object` is no object.
const nlohmann::json* Find(const nlohmann::json& object, std::string_view key);

// Reads a value into a destination. A JSON null leaves the destination unchanged; a type
// mismatch returns an error "json: cannot unmarshal <json type> into Go value of type <type>".
Result<void> Read(const nlohmann::json& v, std::string& out);
Result<void> Read(const nlohmann::json& v, bool& out);
Result<void> Read(const nlohmann::json& v, int& out);
Result<void> Read(const nlohmann::json& v, long& out);
Result<void> Read(const nlohmann::json& v, long long& out);
Result<void> Read(const nlohmann::json& v, unsigned& out);
Result<void> Read(const nlohmann::json& v, unsigned long& out);
Result<void> Read(const nlohmann::json& v, unsigned long long& out);
Result<void> Read(const nlohmann::json& v, double& out);
Result<void> Read(const nlohmann::json& v, float& out);
// A record type reads itself through a member  Result<void> ReadJSON(const nlohmann::json&).
template <class T>
requires requires(T& t, const nlohmann::json& j) {
  { t.ReadJSON(j) } -> std::same_as<Result<void>>;
}
Result<void> Read(const nlohmann::json& v, T& out) {
  if (v.is_null()) return {};
  return out.ReadJSON(v);
}
template <class T>
Result<void> Read(const nlohmann::json& v, std::vector<T>& out);
template <class T>
Result<void> Read(const nlohmann::json& v, std::optional<T>& out);
template <class V>
Result<void> Read(const nlohmann::json& v, std::map<std::string, V>& out);

// Reads member `key` of `object` (matched as Find does) into `out`; absent leaves it as it was.
template <class T>
Result<void> ReadField(const nlohmann::json& object, std::string_view key, T& out) {
  if (const nlohmann::json* m = Find(object, key)) return Read(*m, out);
  return {};
}

// The payload of a type mismatch: what the JSON held ("string", "number 1.5") and the type.
struct UnmarshalTypeError {
  std::string value;
  std::string type;
};

// An error for a JSON value of the wrong type for `go_type` ("string", "int", "[]string", ...).
Error TypeError(const nlohmann::json& v, std::string_view go_type);

// The name the original decoder gives a destination type in its errors. A record may name
// itself with `static constexpr std::string_view kGoTypeName`; others are "struct".
template <class T>
struct GoType {
  static std::string Name() {
    if constexpr (std::is_same_v<T, std::string>)
      return "string";
    else if constexpr (std::is_same_v<T, bool>)
      return "bool";
    else if constexpr (std::is_same_v<T, int>)
      return "int";
    else if constexpr (std::is_same_v<T, long> || std::is_same_v<T, long long>)
      return "int64";
    else if constexpr (std::is_same_v<T, unsigned>)
      return "uint";
    else if constexpr (std::is_same_v<T, unsigned long> || std::is_same_v<T, unsigned long long>)
      return "uint64";
    else if constexpr (std::is_same_v<T, double>)
      return "float64";
    else if constexpr (std::is_same_v<T, float>)
      return "float32";
    else if constexpr (requires { T::kGoTypeName; })
      return std::string(T::kGoTypeName);
    else
      return "struct";
  }
};
template <class T>
struct GoType<std::vector<T>> {
  static std::string Name() { return "[]" + GoType<T>::Name(); }
};
template <class T>
struct GoType<std::optional<T>> {
  static std::string Name() { return "*" + GoType<T>::Name(); }
};
template <class V>
struct GoType<std::map<std::string, V>> {
  static std::string Name() { return "map[string]" + GoType<V>::Name(); }
};
template <class T>
std::string GoTypeName() {
  return GoType<T>::Name();
}

template <class T>
Result<void> Read(const nlohmann::json& v, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();  // the decoder sets a slice to nil on null
    return {};
  }
  if (!v.is_array()) return Fail(TypeError(v, GoTypeName<std::vector<T>>()));
  std::vector<T> items(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    ZORV_CHECK(Read(v[i], items[i]));
  }
  out = std::move(items);
  return {};
}
template <class T>
Result<void> Read(const nlohmann::json& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!out) out.emplace();
  return Read(v, *out);
}
template <class V>
Result<void> Read(const nlohmann::json& v, std::map<std::string, V>& out) {
  if (v.is_null()) {
    out.clear();  // and a map to nil
    return {};
  }
  if (!v.is_object()) return Fail(TypeError(v, GoTypeName<std::map<std::string, V>>()));
  for (auto it = v.begin(); it != v.end(); ++it) {
    V value{};  // each entry starts from the zero value; old entries of other keys stay
    ZORV_CHECK(Read(it.value(), value));
    out[it.key()] = std::move(value);
  }
  return {};
}

}  // namespace zorv::base::json
