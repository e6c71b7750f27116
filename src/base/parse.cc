#include "base/parse.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#include "base/fmt.h"
#include "base/time.h"

namespace zorv::base {

namespace {

Error NumFail(std::string_view func, std::string_view num, NumError::Reason reason,
              std::string_view detail = {}) {
  std::string why;
  switch (reason) {
    case NumError::Reason::syntax:
      why = "invalid syntax";
      break;
    case NumError::Reason::range:
      why = "value out of range";
      break;
    case NumError::Reason::base:
    case NumError::Reason::bit_size:
      why = std::string(detail);
      break;
  }
  std::string msg = "strconv.";
  msg.append(func);
  msg.append(": parsing ");
  msg.append(Quote(num));
  msg.append(": ");
  msg.append(why);
  return Error::WithPayload(std::move(msg), NumError{std::string(func), std::string(num), reason},
                            ErrorKind::invalid);
}

char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Underscores may only separate digits, or a base prefix from a digit.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// ParseUint's body; `func` and `whole` name the caller's function and text in errors.
// On a range error `*range_value` gets the largest value of the width.
Result<uint64_t> ParseUnsigned(std::string_view s, int base, int bits, std::string_view func,
                               std::string_view whole, bool* range_error) {
  if (s.empty()) return Fail(NumFail(func, whole, NumError::Reason::syntax));
  const bool base0 = base == 0;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return Fail(NumFail(func, whole, NumError::Reason::base, "invalid base " + Itoa(base)));
  }
  if (bits == 0) {
    bits = 64;
  } else if (bits < 0 || bits > 64) {
    return Fail(NumFail(func, whole, NumError::Reason::bit_size, "invalid bit size " + Itoa(bits)));
  }
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(base) + 1;
  const uint64_t max_val =
      bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return Fail(NumFail(func, whole, NumError::Reason::syntax));
    }
    if (d >= base) return Fail(NumFail(func, whole, NumError::Reason::syntax));
    if (n >= cutoff) {
      if (range_error) *range_error = true;
      return Fail(NumFail(func, whole, NumError::Reason::range));
    }
    n *= static_cast<uint64_t>(base);
    const uint64_t n1 = n + static_cast<uint64_t>(d);
    if (n1 < n || n1 > max_val) {
      if (range_error) *range_error = true;
      return Fail(NumFail(func, whole, NumError::Reason::range));
    }
    n = n1;
  }
  if (underscores && !UnderscoreOK(whole)) {
    return Fail(NumFail(func, whole, NumError::Reason::syntax));
  }
  return n;
}

Error InvalidDuration(std::string_view orig) {
  return Error("time: invalid duration " + TimeQuote(orig), ErrorKind::invalid);
}

// Nanoseconds per unit, or 0 for an unknown unit.
uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ULL * 1000000000;
  if (u == "h") return 3600ULL * 1000000000;
  return 0;
}

constexpr uint64_t kHalfRange = uint64_t{1} << 63;

// The decimal digits of a finite, non-negative double and the position of the point: value =
// 0.d1d2d3... * 10^dp. Trailing zeros are dropped; zero has no digits. prec < 0 asks for the
// shortest round-trip digits, otherwise for `prec` significant digits (at least 1).
struct Digits {
  char d[800];
  int nd = 0;
  int dp = 0;
};

void DecimalDigits(double v, int prec, int bits, Digits& out) {
  // A double has at most 767 significant decimal digits; asking for more only adds zeros.
  char text[sizeof out.d];
  std::to_chars_result r;
  if (prec < 0) {
    r = bits == 32 ? std::to_chars(text, text + sizeof text, static_cast<float>(v),
                                   std::chars_format::scientific)
                   : std::to_chars(text, text + sizeof text, v, std::chars_format::scientific);
  } else {
    const int p = prec < 1 ? 1 : (prec > 770 ? 770 : prec);
    r = std::to_chars(text, text + sizeof text, v, std::chars_format::scientific, p - 1);
  }
  const char* end = r.ptr;
  const char* c = text;
  out.nd = 0;
  for (; c < end && *c != 'e'; ++c) {
    if (*c != '.') out.d[out.nd++] = *c;
  }
  int exp = 0;
  if (c < end) {
    ++c;
    if (c < end && *c == '+') ++c;
    std::from_chars(c, end, exp);
  }
  out.dp = exp + 1;
  while (out.nd > 0 && out.d[out.nd - 1] == '0') --out.nd;
  if (out.nd == 0) out.dp = 0;
}

// %e with `prec` digits after the point.
void AppendE(std::string& s, const Digits& g, int prec, char e) {
  s.push_back(g.nd == 0 ? '0' : g.d[0]);
  if (prec > 0) {
    s.push_back('.');
    int i = 1;
    const int m = std::min(g.nd, prec + 1);
    if (i < m) {
      s.append(g.d + i, static_cast<size_t>(m - i));
      i = m;
    }
    for (; i <= prec; ++i) s.push_back('0');
  }
  s.push_back(e);
  int exp = g.dp - 1;
  if (g.nd == 0) exp = 0;
  if (exp < 0) {
    s.push_back('-');
    exp = -exp;
  } else {
    s.push_back('+');
  }
  if (exp < 10) {
    s.push_back('0');
    s.push_back(static_cast<char>('0' + exp));
  } else if (exp < 100) {
    s.push_back(static_cast<char>('0' + exp / 10));
    s.push_back(static_cast<char>('0' + exp % 10));
  } else {
    s.push_back(static_cast<char>('0' + exp / 100));
    s.push_back(static_cast<char>('0' + exp / 10 % 10));
    s.push_back(static_cast<char>('0' + exp % 10));
  }
}

// %f with `prec` digits after the point.
void AppendF(std::string& s, const Digits& g, int prec) {
  if (g.dp > 0) {
    int m = std::min(g.nd, g.dp);
    s.append(g.d, static_cast<size_t>(m));
    for (; m < g.dp; ++m) s.push_back('0');
  } else {
    s.push_back('0');
  }
  if (prec > 0) {
    s.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      const int j = g.dp + i - 1;
      s.push_back(j >= 0 && j < g.nd ? g.d[j] : '0');
    }
  }
}

// The raw parts of a float: value = mant * 2^(exp - mant_bits), with Go's layout for 'b' and 'x'.
struct Binary {
  uint64_t mant;
  int exp;
  int mant_bits;
};

Binary SplitBinary(double v, int bits) {
  Binary b{};
  if (bits == 32) {
    const float f = static_cast<float>(v);
    uint32_t raw;
    std::memcpy(&raw, &f, sizeof raw);
    b.mant_bits = 23;
    int e = static_cast<int>((raw >> 23) & 0xFF);
    b.mant = raw & ((1u << 23) - 1);
    if (e == 0) {
      ++e;
    } else {
      b.mant |= uint64_t{1} << 23;
    }
    b.exp = e - 127;
  } else {
    uint64_t raw;
    std::memcpy(&raw, &v, sizeof raw);
    b.mant_bits = 52;
    int e = static_cast<int>((raw >> 52) & 0x7FF);
    b.mant = raw & ((uint64_t{1} << 52) - 1);
    if (e == 0) {
      ++e;
    } else {
      b.mant |= uint64_t{1} << 52;
    }
    b.exp = e - 1023;
  }
  return b;
}

// %b: "ddddp±ddd", the mantissa and the binary exponent in decimal.
void AppendB(std::string& s, const Binary& b) {
  s.append(std::to_string(b.mant));
  s.push_back('p');
  const int exp = b.exp - b.mant_bits;
  if (exp >= 0) s.push_back('+');
  s.append(std::to_string(exp));
}

// %x: "0x1.yyyyp±dd" (or "0x0p+00"), rounded to `prec` hex digits when prec >= 0.
void AppendX(std::string& s, Binary b, int prec, char fmt) {
  uint64_t mant = b.mant;
  int exp = b.exp;
  if (mant == 0) exp = 0;
  // The leading 1 (if any) goes to bit 60.
  mant <<= 60 - b.mant_bits;
  while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    --exp;
  }
  if (prec >= 0 && prec < 15) {
    const unsigned shift = static_cast<unsigned>(prec * 4);
    const uint64_t extra = (mant << shift) & ((uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    if ((extra | (mant & 1)) > (uint64_t{1} << 59)) ++mant;
    mant <<= 60 - shift;
    if (mant & (uint64_t{1} << 61)) {
      mant >>= 1;
      ++exp;
    }
  }
  const char* hex = fmt == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  s.push_back('0');
  s.push_back(fmt);
  s.push_back(static_cast<char>('0' + ((mant >> 60) & 1)));
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    s.push_back('.');
    while (mant != 0) {
      s.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  } else if (prec > 0) {
    s.push_back('.');
    for (int i = 0; i < prec; ++i) {
      s.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  }
  s.push_back(fmt == 'X' ? 'P' : 'p');
  if (exp < 0) {
    s.push_back('-');
    exp = -exp;
  } else {
    s.push_back('+');
  }
  if (exp < 10) s.push_back('0');
  s.append(std::to_string(exp));
}

}  // namespace

Result<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return Fail(NumFail("ParseBool", text, NumError::Reason::syntax));
}

Result<uint64_t> ParseUint(std::string_view text, int base, int bits) {
  return ParseUnsigned(text, base, bits, "ParseUint", text, nullptr);
}

Result<int64_t> Atoi(std::string_view text) {
  // Plain decimal digits of a size that cannot overflow are by far the most common input.
  if (!text.empty() && text.size() < 19) {
    int64_t v = 0;
    size_t i = 0;
    const bool neg = text[0] == '-';
    if (text[0] == '-' || text[0] == '+') i = 1;
    bool digits = i < text.size();
    for (; i < text.size() && digits; ++i) {
      const char c = text[i];
      if (c < '0' || c > '9') digits = false;
      v = v * 10 + (c - '0');
    }
    if (digits) return neg ? -v : v;
  }
  auto r = ParseInt(text, 10, 64);
  if (!r) {
    const auto* num = r.error().As<NumError>();
    return Fail(NumFail("Atoi", text, num ? num->reason : NumError::Reason::syntax));
  }
  return r;
}

Result<int64_t> ParseInt(std::string_view text, int base, int bits) {
  if (text.empty()) return Fail(NumFail("ParseInt", text, NumError::Reason::syntax));
  std::string_view s = text;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  bool range_error = false;
  auto un = ParseUnsigned(s, base, bits, "ParseInt", text, &range_error);
  if (!un && !range_error) return Fail(un.error());
  if (bits == 0) bits = 64;
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (range_error || (!neg && *un >= cutoff) || (neg && *un > cutoff)) {
    return Fail(NumFail("ParseInt", text, NumError::Reason::range));
  }
  // Negating in unsigned arithmetic keeps the most negative value exact.
  return neg ? static_cast<int64_t>(0 - *un) : static_cast<int64_t>(*un);
}

Result<double> ParseFloat(std::string_view text) {
  auto syntax = [&] { return Fail(NumFail("ParseFloat", text, NumError::Reason::syntax)); };
  std::string_view s = text;
  if (s.empty()) return syntax();

  // Infinities and NaN, any case; only the infinities take a sign.
  {
    std::string_view t = s;
    double sign = 1;
    bool signed_ = false;
    if (t[0] == '+' || t[0] == '-') {
      sign = t[0] == '-' ? -1 : 1;
      signed_ = true;
      t.remove_prefix(1);
    }
    auto iequal = [](std::string_view a, std::string_view b) {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != b[i]) return false;
      }
      return true;
    };
    if (iequal(t, "inf") || iequal(t, "infinity")) {
      return sign * std::numeric_limits<double>::infinity();
    }
    if (!signed_ && iequal(t, "nan")) return std::numeric_limits<double>::quiet_NaN();
  }

  // The grammar: sign, digits with one optional point, exponent ("e" decimal, "p" hex, which
  // is required there); underscores are checked afterwards. The digits, without underscores,
  // then go to from_chars for a correctly rounded value.
  size_t i = 0;
  bool neg = false;
  if (s[i] == '+') {
    ++i;
  } else if (s[i] == '-') {
    neg = true;
    ++i;
  }
  bool hex = false;
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  std::string clean;
  clean.reserve(s.size());
  bool underscores = false, sawdot = false, sawdigits = false;
  // The order of magnitude in digits: digits before the point from the first non-zero one, or
  // minus the zeros after the point before it; it tells overflow from underflow.
  int64_t lead_exp = 0;
  bool nonzero = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (sawdot) break;
      sawdot = true;
      clean.push_back('.');
      continue;
    }
    const bool digit = (c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f');
    if (!digit) break;
    sawdigits = true;
    if (c != '0') nonzero = true;
    if (!sawdot && nonzero) ++lead_exp;
    if (sawdot && !nonzero) --lead_exp;
    clean.push_back(c);
  }
  if (!sawdigits) return syntax();
  const char exp_char = hex ? 'p' : 'e';
  int64_t exp10 = 0;
  if (i < s.size() && Lower(s[i]) == exp_char) {
    ++i;
    if (i >= s.size()) return syntax();
    int esign = 1;
    if (s[i] == '+') {
      ++i;
    } else if (s[i] == '-') {
      ++i;
      esign = -1;
    }
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return syntax();
    clean.push_back(exp_char);
    if (esign < 0) clean.push_back('-');
    int64_t e = 0;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      if (e < 10000) {
        e = e * 10 + (s[i] - '0');
        clean.push_back(s[i]);
      }
    }
    exp10 = e * esign;
  } else if (hex) {
    return syntax();
  }
  if (underscores && !UnderscoreOK(s.substr(0, i))) return syntax();
  if (i != s.size()) return syntax();

  double v = 0;
  const auto r = std::from_chars(clean.data(), clean.data() + clean.size(), v,
                                 hex ? std::chars_format::hex : std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large becomes an infinity and an error; too small is zero, as Go rounds it.
    const int64_t magnitude = hex ? lead_exp * 4 + exp10 : lead_exp + exp10;
    if (nonzero && magnitude > 0) {
      return Fail(NumFail("ParseFloat", text, NumError::Reason::range));
    }
    v = 0;
  } else if (r.ec != std::errc() || r.ptr != clean.data() + clean.size()) {
    return syntax();
  }
  if (std::isinf(v)) return Fail(NumFail("ParseFloat", text, NumError::Reason::range));
  return neg ? -v : v;
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Fail(InvalidDuration(text));
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Fail(InvalidDuration(text));
    // The whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (v > kHalfRange / 10) return Fail(InvalidDuration(text));
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kHalfRange) return Fail(InvalidDuration(text));
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction: digits past what 63 bits hold are ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        if (overflow) continue;
        if (f > (kHalfRange - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kHalfRange) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return Fail(InvalidDuration(text));
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) {
      return Fail(Error("time: missing unit in duration " + TimeQuote(text), ErrorKind::invalid));
    }
    const std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    const uint64_t unit = UnitNanos(unit_text);
    if (unit == 0) {
      return Fail(
          Error("time: unknown unit " + TimeQuote(unit_text) + " in duration " + TimeQuote(text),
                ErrorKind::invalid));
    }
    if (v > kHalfRange / unit) return Fail(InvalidDuration(text));
    v *= unit;
    if (f > 0) {
      // A double is exact enough for fractions of an hour to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kHalfRange) return Fail(InvalidDuration(text));
    }
    d += v;
    if (d > kHalfRange) return Fail(InvalidDuration(text));
  }
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
  if (d > kHalfRange - 1) return Fail(InvalidDuration(text));
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Built right to left into a buffer large enough for "-2562047h47m16.854775808s".
  char buf[32];
  int w = sizeof buf;
  const int64_t count = d.count();
  uint64_t u = static_cast<uint64_t>(count);
  const bool neg = count < 0;
  if (neg) u = 0 - u;

  auto frac = [&](uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const uint64_t digit = v % 10;
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto integer = [&](uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };

  if (u < 1000000000) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 micro sign in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = frac(u, prec);
    integer(u);
  } else {
    buf[--w] = 's';
    u = frac(u, 9);
    integer(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        integer(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - static_cast<size_t>(w));
}

std::string FormatFloat(double v, char fmt, int prec, int bits) {
  if (bits == 32) v = static_cast<float>(v);
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string s;
  const bool neg = std::signbit(v);
  if (neg) s.push_back('-');
  const double a = std::fabs(v);
  if (fmt == 'b') {
    AppendB(s, SplitBinary(a, bits));
    return s;
  }
  if (fmt == 'x' || fmt == 'X') {
    AppendX(s, SplitBinary(a, bits), prec, fmt);
    return s;
  }

  if ((fmt == 'f' || fmt == 'F') && prec >= 0) {
    // Fixed precision is exact decimal rounding of the binary value; to_chars does it the same
    // way (ties to even on the exact expansion).
    char stack[128];
    auto r = std::to_chars(stack, stack + sizeof stack, a, std::chars_format::fixed, prec);
    if (r.ec == std::errc()) {
      s.append(stack, r.ptr);
      return s;
    }
    std::string big(static_cast<size_t>(prec) + 400, '\0');
    r = std::to_chars(big.data(), big.data() + big.size(), a, std::chars_format::fixed, prec);
    s.append(big.data(), r.ptr);
    return s;
  }

  Digits g;
  int p = prec;
  switch (fmt) {
    case 'e':
    case 'E':
      DecimalDigits(a, prec < 0 ? -1 : prec + 1, bits, g);
      if (p < 0) p = g.nd > 0 ? g.nd - 1 : 0;
      AppendE(s, g, p, fmt);
      return s;
    case 'f':
    case 'F':
      DecimalDigits(a, -1, bits, g);
      AppendF(s, g, std::max(g.nd - g.dp, 0));
      return s;
    case 'g':
    case 'G': {
      const bool shortest = prec < 0;
      DecimalDigits(a, shortest ? -1 : (prec == 0 ? 1 : prec), bits, g);
      if (shortest) {
        p = 6;
      } else if (p == 0) {
        p = 1;
      }
      int eprec = p;
      if (eprec > g.nd && g.nd >= g.dp) eprec = g.nd;
      if (shortest) eprec = 6;
      const int exp = g.dp - 1;
      if (g.nd != 0 && (exp < -4 || exp >= eprec)) {
        int digits = shortest ? g.nd : p;
        if (digits > g.nd) digits = g.nd;
        AppendE(s, g, digits - 1, fmt == 'g' ? 'e' : 'E');
        return s;
      }
      int digits = shortest ? g.nd : p;
      if (digits > g.dp) digits = g.nd;
      AppendF(s, g, std::max(digits - g.dp, 0));
      return s;
    }
    default:
      s.push_back('%');
      s.push_back(fmt);
      return s;
  }
}

std::string Itoa(int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace zorv::base
