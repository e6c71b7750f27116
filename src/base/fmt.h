// Go-style formatting: Sprintf over a list of values with the verbs the program's messages use,
// so that every quoted message format can be written as it stands.
//
// Verbs: %v %+v %#v %s %d %q %w %T %x %X %c %t %b %o %O %U %f %e %E %g %G %.Nf %%, widths,
// precisions, "*" and "[n]" argument indexes, flags "-" "0" "+" " " "#"; "%!d(MISSING)",
// "%!(EXTRA type=value)", "%!d(string=x)" for a wrong verb, "%!(NOVERB)", "%!(BADWIDTH)",
// "%!(BADPREC)", "%!d(BADINDEX)". Lists print as "[a b]", maps as "map[k:v k2:v2]" with keys
// sorted (numbers by value, texts by bytes); a verb applies to each element.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zorv::base {

// One value handed to Sprintf. Built implicitly from the usual C++ types.
class Arg {
 public:
  enum class Type { nil, boolean, int_, uint_, float_, string, error, duration, list, map };

  Arg() = default;
  Arg(std::nullptr_t) {}
  Arg(bool v) : type_(Type::boolean), type_name_("bool") { u_.b = v; }
  template <std::integral T>
  requires(!std::same_as<T, bool>) Arg(T v) {
    if constexpr (std::is_signed_v<T>) {
      type_ = Type::int_;
      u_.i = static_cast<int64_t>(v);
      // C++ int and int64_t both stand for Go's int (the program uses int64 for Go int).
      type_name_ = sizeof(T) >= 4 ? "int" : sizeof(T) == 2 ? "int16" : "int8";
    } else {
      type_ = Type::uint_;
      u_.u = static_cast<uint64_t>(v);
      type_name_ = sizeof(T) == 8   ? "uint64"
                   : sizeof(T) == 4 ? "uint32"
                   : sizeof(T) == 2 ? "uint16"
                                    : "uint8";
    }
  }
  Arg(double v) : type_(Type::float_), type_name_("float64") { u_.f = v; }
  Arg(float v) : type_(Type::float_), type_name_("float32"), float32_(true) { u_.f = v; }
  Arg(std::string_view v) : type_(Type::string), type_name_("string"), s_(v) {}
  Arg(const std::string& v) : type_(Type::string), type_name_("string"), s_(v) {}
  Arg(const char* v) : type_(Type::string), type_name_("string"), s_(v ? v : "") {}
  Arg(const Error& e)
      : type_(Type::error),
        type_name_(e.cause() ? "*fmt.wrapError" : "*errors.errorString"),
        s_(e.message()),
        error_(std::make_shared<Error>(e)) {}
  template <class Rep, class Period>
  Arg(std::chrono::duration<Rep, Period> d) : type_(Type::duration), type_name_("time.Duration") {
    u_.i = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }
  // A value of a type with a String() member prints as that text (Go's Stringer).
  template <class T>
  requires requires(const T& t) {
    { t.String() } -> std::convertible_to<std::string>;
  }
  Arg(const T& v) : type_(Type::string), type_name_("stringer"), s_(v.String()) {}
  template <class T>
  Arg(const std::vector<T>& v) : type_(Type::list), type_name_("[]") {
    items_.reserve(v.size());
    for (const auto& x : v) items_.emplace_back(x);
    type_name_ += ElemTypeName<T>(items_.empty() ? nullptr : &items_.front());
  }
  template <class T>
  Arg(const std::optional<T>& v) : Arg(v ? Arg(*v) : Arg()) {}
  template <class K, class V, class C, class A>
  Arg(const std::map<K, V, C, A>& m) : type_(Type::map), type_name_("map") {
    items_.reserve(m.size() * 2);
    for (const auto& [k, v] : m) {
      items_.emplace_back(k);
      items_.emplace_back(v);
    }
    NameMap<K, V>();
  }
  template <class K, class V, class H, class E, class A>
  Arg(const std::unordered_map<K, V, H, E, A>& m) : type_(Type::map), type_name_("map") {
    items_.reserve(m.size() * 2);
    for (const auto& [k, v] : m) {
      items_.emplace_back(k);
      items_.emplace_back(v);
    }
    NameMap<K, V>();
  }

  // Overrides the name "%T" prints (Go's type name, e.g. "map[string]interface {}").
  Arg& Named(std::string type_name) {
    type_name_ = std::move(type_name);
    return *this;
  }

  Type type() const { return type_; }
  const std::string& type_name() const { return type_name_; }
  bool as_bool() const { return u_.b; }
  int64_t as_int() const { return u_.i; }
  uint64_t as_uint() const { return u_.u; }
  double as_float() const { return u_.f; }
  // True for a float that came from a C++ float (printed with float32's shortest digits).
  bool is_float32() const { return float32_; }
  const std::string& as_string() const { return s_; }
  const Error* as_error() const { return error_.get(); }
  // List elements; for a map, keys and values alternate (unsorted).
  const std::vector<Arg>& items() const { return items_; }

 private:
  // Go's name of an element type, from the first element when there is one.
  template <class T>
  static std::string ElemTypeName(const Arg* first) {
    if constexpr (std::is_same_v<T, Arg>) {
      return "interface {}";
    } else {
      if (first) return first->type_name_;
      if constexpr (std::is_default_constructible_v<T>) {
        return Arg(T{}).type_name_;
      } else {
        return "interface {}";
      }
    }
  }

  template <class K, class V>
  void NameMap() {
    const bool any = !items_.empty();
    type_name_ = "map[" + ElemTypeName<K>(any ? &items_[0] : nullptr) + "]" +
                 ElemTypeName<V>(any ? &items_[1] : nullptr);
  }

  Type type_ = Type::nil;
  std::string type_name_ = "<nil>";
  bool float32_ = false;
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double f;
  } u_{.i = 0};
  std::string s_;
  std::shared_ptr<const Error> error_;
  std::vector<Arg> items_;
};

// Formats like Go's fmt.Sprintf.
std::string SprintfArgs(std::string_view format, std::span<const Arg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return SprintfArgs(format, {});
  } else {
    const Arg list[] = {Arg(args)...};
    return SprintfArgs(format, list);
  }
}

// Like Go's fmt.Errorf: the text is Sprintf's; an Error passed for "%w" becomes the cause, so
// Is and As see through it.
Error ErrorfArgs(std::string_view format, std::span<const Arg> args);

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return ErrorfArgs(format, {});
  } else {
    const Arg list[] = {Arg(args)...};
    return ErrorfArgs(format, list);
  }
}

// "%v" of one value.
std::string ToString(const Arg& value);

// Go's strconv.Quote: double quotes, \" \\ \a \b \f \n \r \t \v, \xNN for bytes of invalid
// UTF-8, \uXXXX / \UXXXXXXXX for non-printable runes; printable Unicode kept.
std::string Quote(std::string_view text);

}  // namespace zorv::base
