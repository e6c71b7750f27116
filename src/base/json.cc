#include "base/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/fmt.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace zorv::base::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// What the string encoder does with a byte: copy it, escape it (ASCII), or look at the UTF-8
// sequence it starts.
enum : uint8_t { kSafe = 0, kEscape = 1, kMulti = 2 };

constexpr std::array<uint8_t, 256> MakeByteClass() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      t[c] = kEscape;
    } else if (c >= 0x80) {
      t[c] = kMulti;
    } else {
      t[c] = kSafe;
    }
  }
  return t;
}
constexpr std::array<uint8_t, 256> kByteClass = MakeByteClass();

// Whether none of the eight bytes of `w` needs more than a copy: the common case of a string is
// settled a word at a time, the table above only for a word that holds something to look at.
// The top bit of each byte of `w` (read little-endian) that is not kSafe. A borrow can mark a
// byte above one that is marked already, never below, so the lowest mark is the first such
// byte.
constexpr uint64_t UnsafeMask(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  auto has_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  auto has = [&](uint8_t c) { return has_zero(w ^ (kOnes * c)); };
  const uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  return (w & kHigh) | below_space | has('"') | has('\\') | has('<') | has('>') | has('&');
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there starts none; every byte
// of a broken sequence counts as invalid on its own, as the original decoder counts it.
size_t ValidSequence(std::string_view s, size_t i) {
  const utf8::Decoded d = utf8::Decode(s.substr(i));
  return d.valid ? d.width : 0;
}

void AppendEscapedByte(std::string& out, uint8_t c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    default: {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, 6);
    }
  }
}

// Appends the float in the encoder's form: the shortest digits that read back as the same
// value, in 'e' notation outside [1e-6, 1e21) and plain decimals inside. The plain form is
// built from the shortest digits: to_chars' fixed form would print a large value's exact
// binary expansion (123456789012345683968 where 123456789012345680000 is wanted).
template <class F>
void AppendFloat(std::string& out, F v, F small, F large) {
  const F abs = std::fabs(v);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  size_t n = static_cast<size_t>(r.ptr - buf);
  if (abs != 0 && (abs < small || abs >= large)) {
    // "1e-07" -> "1e-7"; positive exponents keep their two digits.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out.append(buf, n);
    return;
  }
  // buf is [-]d[.ddd]e(+|-)xx
  const std::string_view sci(buf, n);
  const size_t e_at = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + n, exp);
  size_t pos = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  char digits[32];
  size_t nd = 0;
  for (size_t i = pos; i < e_at; ++i) {
    if (sci[i] != '.') digits[nd++] = sci[i];
  }
  if (abs == 0) {
    out.push_back('0');
  } else if (exp >= 0) {
    const auto int_len = static_cast<size_t>(exp) + 1;
    if (nd <= int_len) {
      out.append(digits, nd);
      out.append(int_len - nd, '0');
    } else {
      out.append(digits, int_len);
      out.push_back('.');
      out.append(digits + int_len, nd - int_len);
    }
  } else {
    out.append("0.");
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, nd);
  }
}

template <class I>
void AppendInt(std::string& out, I v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

std::string FloatSpecialText(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

// --- syntax check ----------------------------------------------------------------------------

// The original decoder's byte-by-byte scanner, kept for its error texts: Parse consults it only
// when nlohmann::json refuses a text.
class SyntaxScanner {
 public:
  // Runs over the whole text; nullopt when it is one valid JSON value.
  std::optional<Error> Run(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
      offset_ = static_cast<int64_t>(i) + 1;
      Step(static_cast<uint8_t>(text[i]));
      if (error_) return error_;
    }
    if (end_top_) return std::nullopt;
    Step(' ');
    if (end_top_) return std::nullopt;
    if (!error_) error_ = Syntax("unexpected end of JSON input");
    return error_;
  }

  // The length of the text's first value, as a stream decoder takes it: a closing bracket ends
  // the value at once, any other value at the first byte that cannot continue it, which is not
  // read. What follows is never looked at.
  Result<size_t> FirstValueEnd(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
      offset_ = static_cast<int64_t>(i) + 1;
      const auto c = static_cast<uint8_t>(text[i]);
      Step(c);
      if (end_top_) {
        // Only a bracket that closed the value can end it without an error; every other end
        // is the first byte after the value, whose complaint belongs to the next value.
        if (!error_ && (c == '}' || c == ']')) return i + 1;
        return i;
      }
      if (error_) return base::Fail(*error_);
    }
    const bool blank = state_ == State::begin_value && stack_.empty();
    Step(' ');
    if (end_top_) return text.size();
    if (blank) return base::Fail(Error("EOF", ErrorKind::eof));
    return base::Fail(error_ ? *error_ : Syntax("unexpected end of JSON input"));
  }

 private:
  enum class State {
    begin_value_or_empty,
    begin_value,
    begin_string_or_empty,
    begin_string,
    end_value,
    end_top,
    in_string,
    in_string_esc,
    in_string_esc_u,
    in_string_esc_u1,
    in_string_esc_u12,
    in_string_esc_u123,
    neg,
    one,
    zero,
    dot,
    dot0,
    e,
    e_sign,
    e0,
    t,
    tr,
    tru,
    f,
    fa,
    fal,
    fals,
    n,
    nu,
    nul,
  };
  enum class Parse : uint8_t { object_key, object_value, array_value };

  static bool IsSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  static bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }
  static bool IsHex(uint8_t c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  static std::string QuoteChar(uint8_t c) {
    if (c == '\'') return "'\\''";
    if (c == '"') return "'\"'";
    std::string rune;
    utf8::Append(rune, c);  // the byte read as the code point of the same number
    const std::string q = Quote(rune);
    std::string s = "'";
    s.append(std::string_view(q).substr(1, q.size() - 2));
    s.push_back('\'');
    return s;
  }

  Error Syntax(std::string message) const {
    return Error::WithPayload(std::move(message), SyntaxError{offset_}, ErrorKind::invalid);
  }
  void Fail(uint8_t c, std::string_view context) {
    error_ = Syntax("invalid character " + QuoteChar(c) + " " + std::string(context));
  }
  void Push(Parse p) {
    if (stack_.size() >= kMaxDepth) {
      error_ = Syntax("exceeded max depth");
      return;
    }
    stack_.push_back(p);
  }
  void Pop() {
    stack_.pop_back();
    if (stack_.empty()) {
      state_ = State::end_top;
      end_top_ = true;
    } else {
      state_ = State::end_value;
    }
  }

  void BeginValue(uint8_t c) {
    if (IsSpace(c)) return;
    switch (c) {
      case '{':
        state_ = State::begin_string_or_empty;
        Push(Parse::object_key);
        return;
      case '[':
        state_ = State::begin_value_or_empty;
        Push(Parse::array_value);
        return;
      case '"':
        state_ = State::in_string;
        return;
      case '-':
        state_ = State::neg;
        return;
      case '0':
        state_ = State::zero;
        return;
      case 't':
        state_ = State::t;
        return;
      case 'f':
        state_ = State::f;
        return;
      case 'n':
        state_ = State::n;
        return;
      default:
        if (c >= '1' && c <= '9') {
          state_ = State::one;
          return;
        }
        Fail(c, "looking for beginning of value");
    }
  }

  void EndValue(uint8_t c) {
    if (stack_.empty()) {
      state_ = State::end_top;
      end_top_ = true;
      EndTop(c);
      return;
    }
    if (IsSpace(c)) {
      state_ = State::end_value;
      return;
    }
    switch (stack_.back()) {
      case Parse::object_key:
        if (c == ':') {
          stack_.back() = Parse::object_value;
          state_ = State::begin_value;
          return;
        }
        Fail(c, "after object key");
        return;
      case Parse::object_value:
        if (c == ',') {
          stack_.back() = Parse::object_key;
          state_ = State::begin_string;
          return;
        }
        if (c == '}') {
          Pop();
          return;
        }
        Fail(c, "after object key:value pair");
        return;
      case Parse::array_value:
        if (c == ',') {
          state_ = State::begin_value;
          return;
        }
        if (c == ']') {
          Pop();
          return;
        }
        Fail(c, "after array element");
        return;
    }
  }

  void EndTop(uint8_t c) {
    if (!IsSpace(c)) Fail(c, "after top-level value");
  }

  void Literal(uint8_t c, char want, State next, std::string_view context) {
    if (c == static_cast<uint8_t>(want)) {
      state_ = next;
      return;
    }
    Fail(c, context);
  }

  void Step(uint8_t c) {
    switch (state_) {
      case State::begin_value_or_empty:
        if (IsSpace(c)) return;
        if (c == ']') {
          EndValue(c);
          return;
        }
        BeginValue(c);
        return;
      case State::begin_value:
        BeginValue(c);
        return;
      case State::begin_string_or_empty:
        if (IsSpace(c)) return;
        if (c == '}') {
          stack_.back() = Parse::object_value;
          EndValue(c);
          return;
        }
        [[fallthrough]];
      case State::begin_string:
        if (IsSpace(c)) return;
        if (c == '"') {
          state_ = State::in_string;
          return;
        }
        Fail(c, "looking for beginning of object key string");
        return;
      case State::end_value:
        EndValue(c);
        return;
      case State::end_top:
        EndTop(c);
        return;
      case State::in_string:
        if (c == '"') {
          state_ = State::end_value;
        } else if (c == '\\') {
          state_ = State::in_string_esc;
        } else if (c < 0x20) {
          Fail(c, "in string literal");
        }
        return;
      case State::in_string_esc:
        switch (c) {
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
          case '\\':
          case '/':
          case '"':
            state_ = State::in_string;
            return;
          case 'u':
            state_ = State::in_string_esc_u;
            return;
          default:
            Fail(c, "in string escape code");
            return;
        }
      case State::in_string_esc_u:
      case State::in_string_esc_u1:
      case State::in_string_esc_u12:
      case State::in_string_esc_u123:
        if (!IsHex(c)) {
          Fail(c, "in \\u hexadecimal character escape");
          return;
        }
        state_ = state_ == State::in_string_esc_u     ? State::in_string_esc_u1
                 : state_ == State::in_string_esc_u1  ? State::in_string_esc_u12
                 : state_ == State::in_string_esc_u12 ? State::in_string_esc_u123
                                                      : State::in_string;
        return;
      case State::neg:
        if (c == '0') {
          state_ = State::zero;
        } else if (c >= '1' && c <= '9') {
          state_ = State::one;
        } else {
          Fail(c, "in numeric literal");
        }
        return;
      case State::one:
        if (IsDigit(c)) return;
        [[fallthrough]];
      case State::zero:
        if (c == '.') {
          state_ = State::dot;
        } else if (c == 'e' || c == 'E') {
          state_ = State::e;
        } else {
          EndValue(c);
        }
        return;
      case State::dot:
        if (IsDigit(c)) {
          state_ = State::dot0;
          return;
        }
        Fail(c, "after decimal point in numeric literal");
        return;
      case State::dot0:
        if (IsDigit(c)) return;
        if (c == 'e' || c == 'E') {
          state_ = State::e;
          return;
        }
        EndValue(c);
        return;
      case State::e:
        if (c == '+' || c == '-') {
          state_ = State::e_sign;
          return;
        }
        [[fallthrough]];
      case State::e_sign:
        if (IsDigit(c)) {
          state_ = State::e0;
          return;
        }
        Fail(c, "in exponent of numeric literal");
        return;
      case State::e0:
        if (IsDigit(c)) return;
        EndValue(c);
        return;
      case State::t:
        Literal(c, 'r', State::tr, "in literal true (expecting 'r')");
        return;
      case State::tr:
        Literal(c, 'u', State::tru, "in literal true (expecting 'u')");
        return;
      case State::tru:
        Literal(c, 'e', State::end_value, "in literal true (expecting 'e')");
        return;
      case State::f:
        Literal(c, 'a', State::fa, "in literal false (expecting 'a')");
        return;
      case State::fa:
        Literal(c, 'l', State::fal, "in literal false (expecting 'l')");
        return;
      case State::fal:
        Literal(c, 's', State::fals, "in literal false (expecting 's')");
        return;
      case State::fals:
        Literal(c, 'e', State::end_value, "in literal false (expecting 'e')");
        return;
      case State::n:
        Literal(c, 'u', State::nu, "in literal null (expecting 'u')");
        return;
      case State::nu:
        Literal(c, 'l', State::nul, "in literal null (expecting 'l')");
        return;
      case State::nul:
        Literal(c, 'l', State::end_value, "in literal null (expecting 'l')");
        return;
    }
  }

  State state_ = State::begin_value;
  std::vector<Parse> stack_;
  bool end_top_ = false;
  int64_t offset_ = 0;
  std::optional<Error> error_;
};

// --- mending input for nlohmann --------------------------------------------------------------

// The code unit of a "\uXXXX" escape starting at s[i] (the backslash), or -1.
int EscapeUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = 2; k < 6; ++k) {
    const int h = HexDigitValue(s[i + k]);
    if (h < 0) return -1;
    v = v << 4 | h;
  }
  return v;
}

// Inside strings, replaces invalid UTF-8 bytes by U+FFFD and unpaired surrogate escapes by
// "\ufffd", which is what the original decoder reads there and what nlohmann::json refuses.
// Returns nullopt when the text needs no change (the usual case: no copy is made).
std::optional<std::string> Mend(std::string_view s) {
  std::optional<std::string> fixed;
  size_t copied = 0;
  auto replace = [&](size_t at, size_t len, std::string_view with) {
    if (!fixed) {
      fixed.emplace();
      fixed->reserve(s.size() + 16);
    }
    fixed->append(s.substr(copied, at - copied));
    fixed->append(with);
    copied = at + len;
  };
  bool in_string = false;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (!in_string) {
      if (c == '"') in_string = true;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++i;
    } else if (c == '\\') {
      const int unit = EscapeUnit(s, i);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const int low = EscapeUnit(s, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 12;
        } else {
          replace(i, 6, "\\ufffd");
          i += 6;
        }
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        replace(i, 6, "\\ufffd");
        i += 6;
      } else {
        i += 2;  // the escaped character, whatever it is; the syntax check judges it
      }
    } else if (c >= 0x80) {
      const size_t n = ValidSequence(s, i);
      if (n == 0) {
        replace(i, 1, "\xEF\xBF\xBD");
        ++i;
      } else {
        i += n;
      }
    } else {
      ++i;
    }
  }
  if (fixed) fixed->append(s.substr(std::min(copied, s.size())));
  return fixed;
}

// --- reading ---------------------------------------------------------------------------------

// ToUpper(ToLower(r)) for the scripts key names are written in; other runes stand for
// themselves.
char32_t Fold(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 0x20 : r;
  if (r == 0xB5) return 0x39C;                               // micro sign -> Mu
  if (r == 0xFF) return 0x178;                               // y diaeresis
  if (r >= 0xE0 && r <= 0xFE && r != 0xF7) return r - 0x20;  // Latin-1
  if (r == 0x130 || r == 0x131) return 'I';                  // dotted/dotless i
  if (r == 0x17F) return 'S';                                // long s
  if (r == 0x212A) return 'K';                               // Kelvin sign
  if (r == 0x212B) return 0xC5;                              // Angstrom sign
  if ((r >= 0x100 && r <= 0x137) || (r >= 0x14A && r <= 0x177)) return r & ~1u;
  if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return (r & 1) ? r : r - 1;
  if (r == 0x3C2) return 0x3A3;                   // final sigma
  if (r >= 0x3B1 && r <= 0x3C9) return r - 0x20;  // Greek
  if (r >= 0x430 && r <= 0x44F) return r - 0x20;  // Cyrillic
  if (r >= 0x450 && r <= 0x45F) return r - 0x50;
  if (r >= 0x460 && r <= 0x481) return r & ~1u;
  if (r >= 0xFF41 && r <= 0xFF5A) return r - 0x20;  // full-width Latin
  return r;
}

// The next rune of s at i (U+FFFD for an invalid byte), advancing i.
char32_t NextRune(std::string_view s, size_t& i) {
  const auto c = static_cast<uint8_t>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  const utf8::Decoded d = utf8::Decode(s.substr(i));
  i += d.width;
  return d.rune;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<uint8_t>(a[i]);
    const auto cb = static_cast<uint8_t>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (Fold(ca) != Fold(cb)) return false;
      ++i, ++j;
      continue;
    }
    if (Fold(NextRune(a, i)) != Fold(NextRune(b, j))) return false;
  }
  return i == a.size() && j == b.size();
}

std::string_view JsonTypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

// The literal of a number for "number <literal>" in errors. nlohmann keeps no lexeme; its own
// text ("1.0", "1.5", "1e+300") is the literal for every number written the usual way.
std::string NumberText(const nlohmann::json& v) { return v.dump(); }

Error NumberError(const nlohmann::json& v, std::string_view go_type) {
  std::string value = "number " + NumberText(v);
  std::string message =
      "json: cannot unmarshal " + value + " into Go value of type " + std::string(go_type);
  return Error::WithPayload(std::move(message),
                            UnmarshalTypeError{std::move(value), std::string(go_type)},
                            ErrorKind::invalid);
}

// Integers: only JSON integers fit (1.0 is no integer to the original decoder), within range.
template <class I>
Result<void> ReadInteger(const nlohmann::json& v, I& out, std::string_view go_type) {
  if (v.is_null()) return {};
  if (!v.is_number()) return Fail(TypeError(v, go_type));
  if (v.is_number_float()) return Fail(NumberError(v, go_type));
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) {
      return Fail(NumberError(v, go_type));
    }
    out = static_cast<I>(u);
    return {};
  }
  const auto i = v.get<int64_t>();
  if constexpr (std::is_signed_v<I>) {
    if (i < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
        i > static_cast<int64_t>(std::numeric_limits<I>::max())) {
      return Fail(NumberError(v, go_type));
    }
  } else {
    if (i < 0 || static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<I>::max())) {
      return Fail(NumberError(v, go_type));
    }
  }
  out = static_cast<I>(i);
  return {};
}

}  // namespace

// --- writing ---------------------------------------------------------------------------------

void AppendString(std::string& out, std::string_view v) {
  out.reserve(out.size() + v.size() + 2);
  out.push_back('"');
  const char* data = v.data();
  const size_t n = v.size();
  size_t start = 0;  // the first byte not yet copied
  size_t i = 0;
  while (i < n) {
    if (n - i >= 8) {
      uint64_t w;
      std::memcpy(&w, data + i, 8);
      const uint64_t unsafe = UnsafeMask(w);
      if (unsafe == 0) {
        i += 8;
        continue;
      }
      // Straight to the first byte that needs a look.
      if constexpr (std::endian::native == std::endian::little) {
        i += static_cast<size_t>(std::countr_zero(unsafe)) >> 3;
      }
    }
    const auto c = static_cast<uint8_t>(data[i]);
    const uint8_t cls = kByteClass[c];
    if (cls == kSafe) {
      ++i;
      continue;
    }
    if (cls == kEscape) {
      out.append(data + start, i - start);
      AppendEscapedByte(out, c);
      start = ++i;
      continue;
    }
    const size_t len = ValidSequence(v, i);
    if (len == 0) {
      out.append(data + start, i - start);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8/A9) break JavaScript string literals.
    if (len == 3 && c == 0xE2 && static_cast<uint8_t>(data[i + 1]) == 0x80 &&
        (static_cast<uint8_t>(data[i + 2]) & 0xFE) == 0xA8) {
      out.append(data + start, i - start);
      out.append(static_cast<uint8_t>(data[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      start = i += 3;
      continue;
    }
    i += len;
  }
  out.append(data + start, n - start);
  out.push_back('"');
}

Writer::Writer(std::string& out) : out_(out) {}

Writer::Writer(std::string& out, std::string prefix, std::string indent)
    : out_(out), prefix_(std::move(prefix)), indent_(std::move(indent)), indented_(true) {}

void Writer::SetError(Error e) {
  if (!error_) error_ = std::move(e);
}

void Writer::NewLine(size_t depth) {
  out_.push_back('\n');
  out_.append(prefix_);
  for (size_t i = 0; i < depth; ++i) out_.append(indent_);
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_member_.empty()) return;
  if (has_member_.back()) {
    out_.push_back(',');
  } else {
    has_member_.back() = true;
  }
  if (indented_) NewLine(has_member_.size());
}

void Writer::Close(char c) {
  if (has_member_.empty()) return;  // unbalanced: nothing to close
  const bool had = has_member_.back();
  has_member_.pop_back();
  if (indented_ && had) NewLine(has_member_.size());
  out_.push_back(c);
}

void Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  has_member_.push_back(false);
}

void Writer::EndObject() { Close('}'); }

void Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  has_member_.push_back(false);
}

void Writer::EndArray() { Close(']'); }

void Writer::Key(std::string_view key) {
  BeforeValue();
  AppendString(out_, key);
  if (indented_) {
    out_.append(": ");
  } else {
    out_.push_back(':');
  }
  after_key_ = true;
}

void Writer::String(std::string_view v) {
  BeforeValue();
  AppendString(out_, v);
}

void Writer::Int(int64_t v) {
  BeforeValue();
  AppendInt(out_, v);
}

void Writer::Uint(uint64_t v) {
  BeforeValue();
  AppendInt(out_, v);
}

void Writer::Float(double v) {
  BeforeValue();
  if (!std::isfinite(v)) {
    SetError(Error("json: unsupported value: " + FloatSpecialText(v), ErrorKind::invalid));
    out_.append("null");
    return;
  }
  AppendFloat<double>(out_, v, 1e-6, 1e21);
}

void Writer::Float32(float v) {
  BeforeValue();
  if (!std::isfinite(v)) {
    SetError(Error("json: unsupported value: " + FloatSpecialText(v), ErrorKind::invalid));
    out_.append("null");
    return;
  }
  AppendFloat<float>(out_, v, 1e-6f, 1e21f);
}

void Writer::Bool(bool v) {
  BeforeValue();
  out_.append(v ? "true" : "false");
}

void Writer::Null() {
  BeforeValue();
  out_.append("null");
}

namespace {

// Appends a text that is a valid JSON string already, escaping what the writer escapes and a
// raw text may hold unescaped: "<", ">", "&", U+2028 and U+2029.
void AppendQuoted(std::string& out, std::string_view quoted) {
  size_t start = 0;
  for (size_t i = 0; i < quoted.size(); ++i) {
    const auto c = static_cast<uint8_t>(quoted[i]);
    const char* with = nullptr;
    size_t len = 1;
    if (c == '<') {
      with = "\\u003c";
    } else if (c == '>') {
      with = "\\u003e";
    } else if (c == '&') {
      with = "\\u0026";
    } else if (c == 0xE2 && i + 2 < quoted.size() && static_cast<uint8_t>(quoted[i + 1]) == 0x80 &&
               (static_cast<uint8_t>(quoted[i + 2]) & 0xFE) == 0xA8) {
      with = static_cast<uint8_t>(quoted[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      len = 3;
    }
    if (with) {
      out.append(quoted.substr(start, i - start));
      out.append(with);
      i += len - 1;
      start = i + 1;
    }
  }
  out.append(quoted.substr(start));
}

}  // namespace

void Writer::QuotedKey(std::string_view quoted) {
  BeforeValue();
  AppendQuoted(out_, quoted);
  out_.append(indented_ ? ": " : ":");
  after_key_ = true;
}

void Writer::QuotedValue(std::string_view quoted) {
  BeforeValue();
  AppendQuoted(out_, quoted);
}

void Writer::Scalar(std::string_view text) {
  BeforeValue();
  out_.append(text);
}

void Writer::Raw(std::string_view json) {
  if (json.empty()) {
    Null();
    return;
  }
  if (auto err = Check(json)) {
    SetError(Error("json: error calling MarshalJSON for type json.RawMessage: " + err->message(),
                   ErrorKind::invalid)
                 .Wrapping(*err));
    Null();
    return;
  }
  // The text is valid, so it can be re-emitted token by token: compacted (or indented) and
  // escaped like the writer's own output. One state per open container.
  enum : char { kKey = 'k', kValue = 'v', kArray = 'a' };
  std::string open;
  size_t i = 0;
  while (i < json.size()) {
    const char c = json[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\r':
      case '\n':
        ++i;
        continue;
      case '{':
        BeginObject();
        open.push_back(kKey);
        ++i;
        continue;
      case '[':
        BeginArray();
        open.push_back(kArray);
        ++i;
        continue;
      case '}':
        EndObject();
        open.pop_back();
        ++i;
        continue;
      case ']':
        EndArray();
        open.pop_back();
        ++i;
        continue;
      case ':':
        open.back() = kValue;
        ++i;
        continue;
      case ',':
        if (open.back() == kValue) open.back() = kKey;
        ++i;
        continue;
      case '"': {
        size_t j = i + 1;
        while (json[j] != '"') j += json[j] == '\\' ? 2 : 1;
        const std::string_view token = json.substr(i, j + 1 - i);
        if (!open.empty() && open.back() == kKey) {
          QuotedKey(token);
        } else {
          QuotedValue(token);
        }
        i = j + 1;
        continue;
      }
      default: {
        size_t j = i;
        while (j < json.size() && std::strchr(",}] \t\r\n", json[j]) == nullptr) ++j;
        Scalar(json.substr(i, j - i));
        i = j;
        continue;
      }
    }
  }
}

void Write(Writer& w, std::string_view v) { w.String(v); }
void Write(Writer& w, const std::string& v) { w.String(v); }
void Write(Writer& w, const char* v) { w.String(v ? std::string_view(v) : std::string_view()); }
void Write(Writer& w, bool v) { w.Bool(v); }
void Write(Writer& w, int v) { w.Int(v); }
void Write(Writer& w, long v) { w.Int(v); }
void Write(Writer& w, long long v) { w.Int(v); }
void Write(Writer& w, unsigned v) { w.Uint(v); }
void Write(Writer& w, unsigned long v) { w.Uint(v); }
void Write(Writer& w, unsigned long long v) { w.Uint(v); }
void Write(Writer& w, double v) { w.Float(v); }
void Write(Writer& w, float v) { w.Float32(v); }

// --- reading ---------------------------------------------------------------------------------

std::optional<Error> Check(std::string_view text) { return SyntaxScanner().Run(text); }

namespace {

// Parse's steps around the tree's making: what nlohmann::json would read differently is refused
// or mended first, and its exceptions become the original decoder's errors. `build` makes the
// tree of the text it is given, and is told whether that text is a mended copy.
template <class Build>
Result<nlohmann::json> ParseWith(std::string_view text, Build&& build) {
  // nlohmann::json skips a leading byte-order mark; the original decoder refuses it.
  if (text.starts_with("\xEF\xBB\xBF")) return Fail(*Check(text));
  // Refused before nlohmann::json builds it: every later walk of the tree (copies, writers,
  // comparisons) may then recurse per level without running out of stack.
  if (TooDeep(text)) {
    if (auto err = Check(text)) return Fail(*err);
  }
  const std::optional<std::string> mended = Mend(text);
  const std::string_view input = mended ? std::string_view(*mended) : text;
  try {
    return build(input, mended.has_value());
  } catch (const nlohmann::json::exception& e) {
    if (auto err = Check(text)) return Fail(*err);
    // Valid to the original decoder but refused here: a number beyond the range of float64.
    std::string what = e.what();
    if (e.id == 406) {
      const size_t open = what.find('\'');
      const size_t close = what.rfind('\'');
      if (open != std::string::npos && close > open) {
        std::string value = "number " + what.substr(open + 1, close - open - 1);
        return Fail(
            Error::WithPayload("json: cannot unmarshal " + value + " into Go value of type float64",
                               UnmarshalTypeError{value, "float64"}, ErrorKind::invalid));
      }
    }
    return Fail(Error("json: " + what, ErrorKind::invalid));
  }
}

Error TooLarge() {
  return Error("json: the document takes more memory than it may", ErrorKind::permanent);
}

// A heap block of `n` bytes as glibc's allocator hands it out: its header added, rounded up to
// 16, 32 at least.
constexpr uint64_t Block(uint64_t n) { return n + 8 <= 32 ? 32 : (n + 8 + 15) & ~uint64_t{15}; }
// A string's own storage beyond its inline buffer.
constexpr uint64_t Chars(uint64_t n) { return n < 16 ? 0 : Block(n + 1); }
// An object's member: the tree node (its colour and three links) with its key and value.
constexpr uint64_t kNode = Block(32 + sizeof(std::pair<const std::string, nlohmann::json>));

// A floor of what the tree of `text` takes, from one pass that allocates nothing: the node of
// every object member (a colon outside strings) and the string of every other string token.
// Each member's text is 4 bytes at least and each string's 2, so the floor is below
// kMostFloorPerByte bytes for each byte of the text.
constexpr uint64_t kMostFloorPerByte = 36;

uint64_t TreeFloor(std::string_view text) {
  uint64_t members = 0, strings = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    // Between tokens the colons are counted; a string is skipped to its closing quote, one
    // that no odd run of backslashes escapes.
    const auto* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
    const char* const plain_end = quote ? quote : end;
    members += static_cast<uint64_t>(std::count(p, plain_end, ':'));
    if (!quote) break;
    ++strings;
    p = quote + 1;
    while (p < end) {
      const auto* close =
          static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
      if (!close) return members * kNode;  // broken off: the parse fails anyway
      const char* b = close;
      while (b > p && b[-1] == '\\') --b;
      p = close + 1;
      if ((close - b) % 2 == 0) break;
    }
  }
  return members * kNode + (strings - std::min(strings, members)) * Block(sizeof(std::string));
}

// The tree nlohmann::json's own parser builds, from the same events, each allocation counted
// on the way. An array's storage grows as libstdc++ grows it (doubling from one), so the
// transient of a growth (old and new storage side by side) is counted too.
class MeteredBuilder {
 public:
  MeteredBuilder(nlohmann::json& root, Meter& meter) : dom_(root), meter_(meter) {}

  bool null() { return Slot() && dom_.null(); }
  bool boolean(bool v) { return Slot() && dom_.boolean(v); }
  bool number_integer(nlohmann::json::number_integer_t v) {
    return Slot() && dom_.number_integer(v);
  }
  bool number_unsigned(nlohmann::json::number_unsigned_t v) {
    return Slot() && dom_.number_unsigned(v);
  }
  bool number_float(nlohmann::json::number_float_t v, const std::string& text) {
    return Slot() && dom_.number_float(v, text);
  }
  bool string(std::string& v) {
    return Slot() && meter_.Take(Block(sizeof(std::string)) + Chars(v.size())) && dom_.string(v);
  }
  bool binary(nlohmann::json::binary_t& v) {
    return Slot() && meter_.Take(Block(sizeof(v)) + Block(v.size())) && dom_.binary(v);
  }
  bool start_object(size_t n) {
    if (!Slot() || !meter_.Take(Block(sizeof(nlohmann::json::object_t)))) return false;
    open_.push_back(kObject);
    return dom_.start_object(n);
  }
  bool key(std::string& k) { return meter_.Take(kNode + Chars(k.size())) && dom_.key(k); }
  bool end_object() {
    open_.pop_back();
    return dom_.end_object();
  }
  bool start_array(size_t n) {
    if (!Slot() || !meter_.Take(Block(sizeof(nlohmann::json::array_t)))) return false;
    open_.push_back(0);
    return dom_.start_array(n);
  }
  bool end_array() {
    open_.pop_back();
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(size_t at, const std::string& token, const Exception& e) {
    return dom_.parse_error(at, token, e);
  }

 private:
  static constexpr size_t kObject = SIZE_MAX;

  // The place of one more value: in an open array, a slot that may grow its storage.
  bool Slot() {
    if (open_.empty() || open_.back() == kObject) return true;
    size_t& n = open_.back();
    if ((n & (n - 1)) == 0) {  // 0 or a power of two: the storage is full
      const uint64_t grown = n == 0 ? 1 : 2 * n;
      if (!meter_.Take(Block(grown * sizeof(nlohmann::json)))) return false;
      if (n > 0) meter_.Give(Block(n * sizeof(nlohmann::json)));
    }
    ++n;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<nlohmann::json> dom_;
  Meter& meter_;
  std::vector<size_t> open_;  // per open container: kObject, or the array's element count
};

}  // namespace

Result<nlohmann::json> Parse(std::string_view text) {
  return ParseWith(text, [](std::string_view input, bool) {
    return Result<nlohmann::json>(nlohmann::json::parse(input.begin(), input.end()));
  });
}

Result<nlohmann::json> Parse(std::string_view text, Meter& meter) {
  // A text whose tree cannot fit is refused before any of it is built, or even checked: a
  // tampered file is large, and building what is thrown away would take most of its time.
  // Mending changes the contents of strings only, so the floor is the mended text's as well.
  const uint64_t room = meter.limit() - std::min(meter.limit(), meter.used());
  if (text.size() > room / kMostFloorPerByte) {
    const uint64_t floor = TreeFloor(text);
    const bool fits = meter.Take(floor);
    meter.Give(floor);
    if (!fits) return Fail(TooLarge());
  }
  return ParseWith(text, [&](std::string_view input, bool copied) -> Result<nlohmann::json> {
    // The mended copy lives while the tree is built.
    if (copied && !meter.Take(input.size())) return Fail(TooLarge());
    nlohmann::json tree;
    MeteredBuilder builder(tree, meter);
    const bool built = nlohmann::json::sax_parse(input.begin(), input.end(), &builder);
    if (copied) meter.Give(input.size());
    // An error of the text has thrown; what is left is the meter's refusal.
    if (!built) return Fail(TooLarge());
    return tree;
  });
}

Result<nlohmann::json> ParseFirst(std::string_view text) {
  const size_t end = ZORV_TRY(SyntaxScanner().FirstValueEnd(text));
  return Parse(text.substr(0, end));
}

const nlohmann::json* Find(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(key); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

Error TypeError(const nlohmann::json& v, std::string_view go_type) {
  std::string value(JsonTypeName(v));
  std::string message =
      "json: cannot unmarshal " + value + " into Go value of type " + std::string(go_type);
  return Error::WithPayload(std::move(message),
                            UnmarshalTypeError{std::move(value), std::string(go_type)},
                            ErrorKind::invalid);
}

Result<void> Read(const nlohmann::json& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(TypeError(v, "string"));
  out = v.get_ref<const std::string&>();
  return {};
}

Result<void> Read(const nlohmann::json& v, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return Fail(TypeError(v, "bool"));
  out = v.get<bool>();
  return {};
}

Result<void> Read(const nlohmann::json& v, int& out) { return ReadInteger(v, out, "int"); }
Result<void> Read(const nlohmann::json& v, long& out) { return ReadInteger(v, out, "int64"); }
Result<void> Read(const nlohmann::json& v, long long& out) { return ReadInteger(v, out, "int64"); }
Result<void> Read(const nlohmann::json& v, unsigned& out) { return ReadInteger(v, out, "uint"); }
Result<void> Read(const nlohmann::json& v, unsigned long& out) {
  return ReadInteger(v, out, "uint64");
}
Result<void> Read(const nlohmann::json& v, unsigned long long& out) {
  return ReadInteger(v, out, "uint64");
}

Result<void> Read(const nlohmann::json& v, double& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return Fail(TypeError(v, "float64"));
  out = v.get<double>();
  return {};
}

Result<void> Read(const nlohmann::json& v, float& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return Fail(TypeError(v, "float32"));
  const auto d = v.get<double>();
  if (std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
    return Fail(NumberError(v, "float32"));
  }
  out = static_cast<float>(d);
  return {};
}

}  // namespace zorv::base::json
