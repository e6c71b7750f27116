/*
 * Implements a printf-style formatter over a span of tagged Arg values, with Go's fmt verbs, flags
 * and error markers. DoPrintf copies literal text, then for each directive parses flags, an
 * optional [n] argument index, width and precision (either may come from an argument through *),
 * and hands the argument and verb to PrintValue. PrintValue dispatches by the argument's type to
 * the integer, float or string formatters, which all read the shared Flags in f_ and finish
 * through Pad, measuring width in runes. Misuse yields inline markers such as %!d(MISSING) instead
 * of failing, and ErrorfArgs wraps the first error taken by %w.
 */
#include "base/fmt.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/parse.h"
#include "base/utf8.h"

namespace zorv::base {

namespace {

// Index 16 holds the letter after '0' in hex prefixes, so digits[16] gives the x of "0x" or the X
// of "0X" from the same table as the digits.
constexpr char kLowerDigits[] = "0123456789abcdefx";
constexpr char kUpperDigits[] = "0123456789ABCDEFX";
using utf8::kMaxRune;
using utf8::kRuneError;
using utf8::ValidRune;

// One rune from the front of a non-empty text; invalid or truncated encodings give U+FFFD with
// width 1.
utf8::Decoded DecodeRune(std::string_view s) { return utf8::Decode(s); }

void AppendRune(std::string& out, char32_t r) { utf8::Append(out, r); }

// Counts runes, not bytes, so padding matches what a reader sees; each invalid byte counts as one
// rune because Decode reports width 1 for it. For "héllo" (6 bytes) it gives 5.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : DecodeRune(s.substr(i)).width;
  }
  return n;
}

// Runes that are not printable: controls, format characters, separators other than the ASCII
// blank, surrogates, private use, noncharacters and the larger unassigned stretches.
struct RuneRange {
  char32_t lo, hi;
};
constexpr RuneRange kNotPrintable[] = {
    {0x0000, 0x001F},    {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
    {0x2028, 0x202F},    {0x205F, 0x206F},   {0x2FE0, 0x2FEF},   {0x3000, 0x3000},
    {0xD800, 0xF8FF},    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},
    {0x110BD, 0x110BD},  {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A},  {0x2EBE1, 0x2F7FF}, {0x2FA1E, 0x2FFFF}, {0x323B0, 0xE00FF},
    {0xE01F0, 0x10FFFF},
};

// ASCII is decided directly; otherwise the table is binary searched for the last range whose lo is
// at most r, and r is printable only when it lies above that range's hi. For U+00A9 that range is
// {0x007F, 0x00A0}, so it is printable. The table must stay sorted by lo and without overlaps.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE and U+xxFFFF of every plane
  const auto* it = std::upper_bound(std::begin(kNotPrintable), std::end(kNotPrintable), r,
                                    [](char32_t v, const RuneRange& g) { return v < g.lo; });
  if (it == std::begin(kNotPrintable)) return true;
  --it;
  return r > it->hi;
}

// Writes exactly `digits` hex digits, high nibble first, with leading zeros, so AppendHex(out,
// 0x7, 2) writes "07"; bits above digits*4 are dropped.
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kLowerDigits[(v >> shift) & 0xF]);
}

enum class AsciiOnly { no, yes };

void AppendEscapedRune(std::string& out, char32_t r, char quote, AsciiOnly ascii) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (ascii == AsciiOnly::yes) {
    if (r < 0x80 && IsPrint(r)) {
      out.push_back(static_cast<char>(r));
      return;
    }
  } else if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out.append("\\a");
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
    case '\v':
      out.append("\\v");
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out.append("\\x");
    AppendHex(out, r, 2);
  } else if (!ValidRune(r)) {
    out.append("\\u");
    AppendHex(out, kRuneError, 4);
  } else if (r < 0x10000) {
    out.append("\\u");
    AppendHex(out, r, 4);
  } else {
    out.append("\\U");
    AppendHex(out, r, 8);
  }
}

void AppendQuoted(std::string& out, std::string_view s, AsciiOnly ascii) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      // Printable ASCII other than the quote and backslash goes through untouched.
      if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
        out.push_back(static_cast<char>(c));
      } else {
        AppendEscapedRune(out, c, '"', ascii);
      }
      s.remove_prefix(1);
      continue;
    }
    const utf8::Decoded d = DecodeRune(s);
    // Here c is at least 0x80, so a width of 1 means an invalid or truncated sequence; it is
    // escaped byte by byte, the lone byte 0xff becoming \xff, so the original bytes can be read
    // back.
    if (d.width == 1) {
      out.append("\\x");
      AppendHex(out, c, 2);
    } else {
      AppendEscapedRune(out, d.rune, '"', ascii);
    }
    s.remove_prefix(d.width);
  }
  out.push_back('"');
}

void AppendQuotedRune(std::string& out, char32_t r, AsciiOnly ascii) {
  // A rune ValidRune rejects is quoted as kRuneError instead.
  if (!ValidRune(r)) r = kRuneError;
  out.push_back('\'');
  AppendEscapedRune(out, r, '\'', ascii);
  out.push_back('\'');
}

// Backquotes allow no escapes, so the text qualifies only when it holds no invalid UTF-8, no
// byte-order mark, no control other than tab, no DEL and no backquote.
bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    const utf8::Decoded d = DecodeRune(s);
    s.remove_prefix(d.width);
    if (d.width > 1) {
      if (d.rune == 0xFEFF) return false;
      continue;
    }
    // A one-byte kRuneError is an invalid byte; a correctly encoded U+FFFD took the multi-byte
    // branch above and is allowed.
    if (d.rune == kRuneError) return false;
    if ((d.rune < ' ' && d.rune != '\t') || d.rune == '`' || d.rune == 0x7F) return false;
  }
  return true;
}

// --- the printer -----------------------------------------------------------------------------

struct Flags {
  bool wid_present = false;
  bool prec_present = false;
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  // %+v and %#v are formats of their own: their flags move here and leave plus/sharp unset.
  bool plus_v = false;
  bool sharp_v = false;
  int wid = 0;
  int prec = 0;
};

// Caps width, precision and indexes at a million, so a huge number in the format cannot demand
// vast padding, and the multiply in ParseNum stays within int.
bool TooLarge(int x) { return x > 1000000 || x < -1000000; }

// Digits from format[i] while they last; isnum false when there were none (or too many).
struct Num {
  int num = 0;
  bool isnum = false;
  size_t next = 0;
};
// Parses decimal digits in [start, end): from "12d" at 0 it returns num 12, next 2. Past the
// TooLarge bound it returns isnum false and next = end, so DoPrintf then finds no verb and prints
// NOVERB.
Num ParseNum(std::string_view s, size_t start, size_t end) {
  Num n;
  if (start >= end) {
    n.next = end;
    return n;
  }
  size_t i = start;
  for (; i < end && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (TooLarge(n.num)) return Num{0, false, end};
    n.num = n.num * 10 + (s[i] - '0');
    n.isnum = true;
  }
  n.next = i;
  return n;
}

// Holds the output buffer by reference plus the state of the current directive; DoPrintf resets f_
// for each directive, and formatters that change a flag for one call restore it before returning.
class Printer {
 public:
  explicit Printer(std::string& buf) : buf_(buf) {}

  void DoPrintf(std::string_view format, std::span<const Arg> args);

  // Indexes of the arguments that %w verbs took, in order.
  std::vector<size_t> wrapped;

 private:
  void PrintValue(const Arg& a, char32_t verb, int depth);
  void BadVerb(char32_t verb, const Arg* a);
  void FmtInteger(const Arg& a, uint64_t v, bool is_signed, char32_t verb);
  void FmtFloatVerb(const Arg& a, double v, char32_t verb);
  void FmtStringVerb(const Arg& a, std::string_view s, char32_t verb);

  void WritePadding(int n);
  void Pad(std::string_view s);
  void PadString(std::string_view s) { Pad(s); }
  void FmtS(std::string_view s);
  void FmtQ(std::string_view s);
  void FmtSx(std::string_view s, const char* digits);
  void FmtIntegerBase(uint64_t u, int base, bool is_signed, char32_t verb, const char* digits);
  void FmtC(uint64_t c);
  void FmtQc(uint64_t c);
  void FmtUnicode(uint64_t u);
  void FmtFloat(double v, int bits, char verb, int prec);

  std::string_view Truncate(std::string_view s) const;

  struct ArgIndex {
    size_t arg_num;
    size_t next;
    bool found;
  };
  ArgIndex ArgNumber(size_t arg_num, std::string_view format, size_t i, size_t num_args);

  std::string& buf_;
  Flags f_;
  // Set while BadVerb prints an argument, so durations and errors show their raw form instead of
  // their text.
  bool erroring_ = false;
  // Set once any [n] index is seen; then leftover arguments are not reported as EXTRA.
  bool reordered_ = false;
  // Cleared by a malformed, out-of-range or misplaced index in the current directive, which then
  // prints BADINDEX; DoPrintf sets it again at each directive.
  bool good_arg_num_ = true;
};

void Printer::WritePadding(int n) {
  if (n <= 0) return;
  // Zero fill applies only on the left; under '-' padding is always spaces.
  buf_.append(static_cast<size_t>(n), f_.zero && !f_.minus ? '0' : ' ');
}

void Printer::Pad(std::string_view s) {
  if (!f_.wid_present || f_.wid == 0) {
    buf_.append(s);
    return;
  }
  // %5s of "héllo" adds no padding although the text is 6 bytes, since width counts runes.
  const int width = f_.wid - static_cast<int>(RuneCount(s));
  if (!f_.minus) {
    WritePadding(width);
    buf_.append(s);
  } else {
    buf_.append(s);
    WritePadding(width);
  }
}

// Precision limits runes, not bytes: %.2s of "héllo" keeps "hé", which is 3 bytes.
std::string_view Printer::Truncate(std::string_view s) const {
  if (f_.prec_present) {
    int n = f_.prec;
    for (size_t i = 0; i < s.size();) {
      if (--n < 0) return s.substr(0, i);
      i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : DecodeRune(s.substr(i)).width;
    }
  }
  return s;
}

void Printer::FmtS(std::string_view s) { PadString(Truncate(s)); }

void Printer::FmtQ(std::string_view s) {
  s = Truncate(s);
  // %#q uses a backquoted literal when CanBackquote allows it, else falls back to escaping.
  if (f_.sharp && CanBackquote(s)) {
    std::string q;
    q.reserve(s.size() + 2);
    q.push_back('`');
    q.append(s);
    q.push_back('`');
    PadString(q);
    return;
  }
  std::string q;
  // '+' keeps the result ASCII by escaping every non-ASCII rune.
  AppendQuoted(q, s, f_.plus ? AsciiOnly::yes : AsciiOnly::no);
  Pad(q);
}

// The printed width is worked out before writing so padding can go first: two digits per byte,
// plus a separator per gap under ' ', and a 0x per byte with ' ' or once without. For "ab" under
// %# x: 4 digits doubled to 8, plus 1 separator, is 9, matching "0x61 0x62".
void Printer::FmtSx(std::string_view s, const char* digits) {
  size_t length = s.size();
  if (f_.prec_present && static_cast<size_t>(f_.prec) < length)
    length = static_cast<size_t>(f_.prec);
  int width = static_cast<int>(2 * length);
  if (width > 0) {
    if (f_.space) {
      if (f_.sharp) width *= 2;
      width += static_cast<int>(length) - 1;
    } else if (f_.sharp) {
      width += 2;
    }
  } else {
    // An empty text, or a precision of 0, prints only the width's padding.
    if (f_.wid_present) WritePadding(f_.wid);
    return;
  }
  if (f_.wid_present && f_.wid > width && !f_.minus) WritePadding(f_.wid - width);
  if (f_.sharp) {
    buf_.push_back('0');
    buf_.push_back(digits[16]);
  }
  for (size_t i = 0; i < length; ++i) {
    if (f_.space && i > 0) {
      buf_.push_back(' ');
      if (f_.sharp) {
        buf_.push_back('0');
        buf_.push_back(digits[16]);
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    buf_.push_back(digits[c >> 4]);
    buf_.push_back(digits[c & 0xF]);
  }
  if (f_.wid_present && f_.wid > width && f_.minus) WritePadding(f_.wid - width);
}

// Digits are written right to left into buf ending at index size; zeros for precision, the base
// marker and the sign are then prepended, and the slice from i to size is padded.
void Printer::FmtIntegerBase(uint64_t u, int base, bool is_signed, char32_t verb,
                             const char* digits) {
  // A signed value arrives as its two's-complement bits; negating in unsigned arithmetic yields
  // the magnitude, also for INT64_MIN.
  const bool negative = is_signed && static_cast<int64_t>(u) < 0;
  if (negative) u = 0 - u;
  // Room for 64 binary digits, the zeros a precision or width asks for, a sign and "0x".
  const size_t size = 68 + static_cast<size_t>(f_.wid_present ? f_.wid : 0) +
                      static_cast<size_t>(f_.prec_present ? f_.prec : 0);
  char stack[160];
  std::string heap;
  char* buf = stack;
  // With width plus precision above 92 the stack array cannot hold the result, so a heap string of
  // the full size is used.
  if (size > sizeof stack) {
    heap.resize(size);
    buf = heap.data();
  }
  int prec = 0;
  if (f_.prec_present) {
    prec = f_.prec;
    // A precision of 0 prints nothing for 0 but the padding.
    if (prec == 0 && u == 0) {
      const bool old_zero = f_.zero;
      f_.zero = false;
      WritePadding(f_.wid);
      f_.zero = old_zero;
      return;
    }
  } else if (f_.zero && !f_.minus && f_.wid_present) {
    prec = f_.wid;
    if (negative || f_.plus || f_.space) --prec;  // room for the sign
  }
  size_t i = size;
  switch (base) {
    case 10:
      while (u >= 10) {
        buf[--i] = static_cast<char>('0' + u % 10);
        u /= 10;
      }
      break;
    case 16:
      while (u >= 16) {
        buf[--i] = digits[u & 0xF];
        u >>= 4;
      }
      break;
    case 8:
      while (u >= 8) {
        buf[--i] = static_cast<char>('0' + (u & 7));
        u >>= 3;
      }
      break;
    case 2:
      while (u >= 2) {
        buf[--i] = static_cast<char>('0' + (u & 1));
        u >>= 1;
      }
      break;
    default:
      break;
  }
  // The most significant digit is written after the loop, so 0 still prints as "0".
  buf[--i] = digits[u];
  while (i > 0 && prec > static_cast<int>(size - i)) buf[--i] = '0';
  if (f_.sharp) {
    switch (base) {
      case 2:
        buf[--i] = 'b';
        buf[--i] = '0';
        break;
      case 8:
        // Octal '#' adds a 0 only when the digits do not already start with one, such as after
        // precision fill.
        if (buf[i] != '0') buf[--i] = '0';
        break;
      case 16:
        buf[--i] = digits[16];
        buf[--i] = '0';
        break;
      default:
        break;
    }
  }
  // %O always gets the 0o prefix, with or without '#'.
  if (verb == 'O') {
    buf[--i] = 'o';
    buf[--i] = '0';
  }
  if (negative) {
    buf[--i] = '-';
  } else if (f_.plus) {
    buf[--i] = '+';
  } else if (f_.space) {
    buf[--i] = ' ';
  }
  // Zero padding was done above as precision (or is off because of an explicit precision).
  const bool old_zero = f_.zero;
  f_.zero = false;
  Pad(std::string_view(buf + i, size - i));
  f_.zero = old_zero;
}

void Printer::FmtC(uint64_t c) {
  // Values above the largest rune print as U+FFFD instead of being cut down to a smaller rune.
  const char32_t r = c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
  std::string s;
  AppendRune(s, r);
  Pad(s);
}

void Printer::FmtQc(uint64_t c) {
  const char32_t r = c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
  std::string s;
  AppendQuotedRune(s, r, f_.plus ? AsciiOnly::yes : AsciiOnly::no);
  Pad(s);
}

// Prints U+ and at least four upper-case hex digits, more when a precision above 4 asks; '#'
// appends the rune in quotes when printable, so %#U of 0x41 gives "U+0041 'A'".
void Printer::FmtUnicode(uint64_t u) {
  std::string s = "U+";
  std::string hex;
  uint64_t v = u;
  do {
    hex.push_back(kUpperDigits[v & 0xF]);
    v >>= 4;
  } while (v != 0);
  const int prec = f_.prec_present && f_.prec > 4 ? f_.prec : 4;
  for (int n = static_cast<int>(hex.size()); n < prec; ++n) s.push_back('0');
  s.append(hex.rbegin(), hex.rend());
  if (f_.sharp && u <= kMaxRune && IsPrint(static_cast<char32_t>(u))) {
    s.append(" '");
    AppendRune(s, static_cast<char32_t>(u));
    s.push_back('\'');
  }
  const bool old_zero = f_.zero;
  f_.zero = false;
  Pad(s);
  f_.zero = old_zero;
}

// FormatFloat's text is given an explicit leading sign so the flags can decide the first
// character: '+' keeps it, ' ' turns a '+' into a space, and otherwise a '+' is dropped at the
// end.
void Printer::FmtFloat(double v, int bits, char verb, int prec) {
  if (f_.prec_present) prec = f_.prec;
  // The number with a sign in front, "+" when positive, so the flags can decide on it.
  std::string num = FormatFloat(v, verb, prec, bits);
  if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
  // A space replaces only a '+' sign, and only when '+' was not also given.
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  // Infinities and NaN are not numbers to pad with zeros.
  if (num[1] == 'I' || num[1] == 'N') {
    const bool old_zero = f_.zero;
    f_.zero = false;
    std::string_view shown = num;
    // Infinities keep their sign, so positive infinity prints as "+Inf"; NaN shows a sign
    // character only under '+' or ' '.
    if (num[1] == 'N' && !f_.space && !f_.plus) shown.remove_prefix(1);
    Pad(shown);
    f_.zero = old_zero;
    return;
  }
  // "#" keeps the decimal point and, for %g, the trailing zeros.
  if (f_.sharp && verb != 'b') {
    // digits counts significant digits still to add: it starts at the precision (6 when none) and
    // the loop takes off each digit from the first nonzero on. %#g of 1.0: num "+1", digits 5, no
    // point so "." and five zeros, shown as "1.00000".
    int digits = 0;
    if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') {
      digits = prec;
      if (digits == -1) digits = 6;
    }
    std::string tail;
    bool has_point = false;
    bool saw_nonzero = false;
    for (size_t i = 1; i < num.size(); ++i) {
      const char c = num[i];
      if (c == '.') {
        has_point = true;
        continue;
      }
      // For %x and %X, e and E are hex digits, so only p or P starts the exponent, which is held
      // in tail so the zeros go before it.
      if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
        tail = num.substr(i);
        num.resize(i);
        break;
      }
      if (c != '0') saw_nonzero = true;
      if (saw_nonzero) --digits;
    }
    if (!has_point) {
      // A bare 0 counts as one significant digit, so %#g of 0 gives "0.00000".
      if (num.size() == 2 && num[1] == '0') --digits;
      num.push_back('.');
    }
    for (; digits > 0; --digits) num.push_back('0');
    num.append(tail);
  }
  // The sign is printed when it is '-', a space, or a '+' that the plus flag asked for.
  if (f_.plus || num[0] != '+') {
    // Zero padding goes between the sign and the digits.
    if (f_.zero && !f_.minus && f_.wid_present && f_.wid > static_cast<int>(num.size())) {
      buf_.push_back(num[0]);
      WritePadding(f_.wid - static_cast<int>(num.size()));
      buf_.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  // A positive number with no sign flag: the placeholder '+' is dropped.
  Pad(std::string_view(num).substr(1));
}

// Writes %!verb(type=value), the value printed with %v; erroring_ makes durations and errors show
// their raw form, as their cases in PrintValue check.
void Printer::BadVerb(char32_t verb, const Arg* a) {
  erroring_ = true;
  buf_.append("%!");
  AppendRune(buf_, verb);
  buf_.push_back('(');
  if (a && a->type() != Arg::Type::nil) {
    buf_.append(a->type_name());
    buf_.push_back('=');
    PrintValue(*a, 'v', 0);
  } else {
    buf_.append("<nil>");
  }
  buf_.push_back(')');
  erroring_ = false;
}

void Printer::FmtInteger(const Arg& a, uint64_t v, bool is_signed, char32_t verb) {
  switch (verb) {
    case 'v':
      // %#v prints an unsigned value as 0x-prefixed hex; signed values stay decimal.
      if (f_.sharp_v && !is_signed) {
        const bool old_sharp = f_.sharp;
        f_.sharp = true;
        FmtIntegerBase(v, 16, false, 'v', kLowerDigits);
        f_.sharp = old_sharp;
      } else {
        FmtIntegerBase(v, 10, is_signed, verb, kLowerDigits);
      }
      return;
    case 'd':
      FmtIntegerBase(v, 10, is_signed, verb, kLowerDigits);
      return;
    case 'b':
      FmtIntegerBase(v, 2, is_signed, verb, kLowerDigits);
      return;
    case 'o':
    case 'O':
      FmtIntegerBase(v, 8, is_signed, verb, kLowerDigits);
      return;
    case 'x':
      FmtIntegerBase(v, 16, is_signed, verb, kLowerDigits);
      return;
    case 'X':
      FmtIntegerBase(v, 16, is_signed, verb, kUpperDigits);
      return;
    case 'c':
      FmtC(v);
      return;
    case 'q':
      FmtQc(v);
      return;
    case 'U':
      FmtUnicode(v);
      return;
    default:
      BadVerb(verb, &a);
      return;
  }
}

void Printer::FmtFloatVerb(const Arg& a, double v, char32_t verb) {
  // bits goes to FormatFloat with the precision: -1 for the verbs that choose their own digits, 6
  // for the fixed ones.
  const int bits = a.is_float32() ? 32 : 64;
  switch (verb) {
    case 'v':
      FmtFloat(v, bits, 'g', -1);
      return;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X':
      FmtFloat(v, bits, f_.sharp_v ? 'g' : static_cast<char>(verb), -1);
      return;
    case 'f':
    case 'e':
    case 'E':
    case 'F':
      FmtFloat(v, bits, static_cast<char>(verb), 6);
      return;
    default:
      BadVerb(verb, &a);
      return;
  }
}

void Printer::FmtStringVerb(const Arg& a, std::string_view s, char32_t verb) {
  switch (verb) {
    case 'v':
      if (f_.sharp_v) {
        // %#v shows a string as a quoted literal.
        FmtQ(s);
      } else {
        FmtS(s);
      }
      return;
    case 's':
      FmtS(s);
      return;
    case 'x':
      FmtSx(s, kLowerDigits);
      return;
    case 'X':
      FmtSx(s, kUpperDigits);
      return;
    case 'q':
      FmtQ(s);
      return;
    default:
      BadVerb(verb, &a);
      return;
  }
}

// Go's map key order: numbers by value (NaN first), texts by bytes, false before true; keys of
// different kinds by kind.
int CompareKeys(const Arg& a, const Arg& b) {
  using T = Arg::Type;
  // Durations rank with signed integers, so keys of the two kinds compare by value.
  auto rank = [](T t) {
    switch (t) {
      case T::duration:
        return static_cast<int>(T::int_);
      default:
        return static_cast<int>(t);
    }
  };
  if (rank(a.type()) != rank(b.type())) return rank(a.type()) < rank(b.type()) ? -1 : 1;
  switch (a.type()) {
    case T::boolean:
      return a.as_bool() == b.as_bool() ? 0 : (a.as_bool() ? 1 : -1);
    case T::int_:
    case T::duration:
      return a.as_int() < b.as_int() ? -1 : (a.as_int() > b.as_int() ? 1 : 0);
    case T::uint_:
      return a.as_uint() < b.as_uint() ? -1 : (a.as_uint() > b.as_uint() ? 1 : 0);
    case T::float_: {
      const double x = a.as_float(), y = b.as_float();
      // A NaN on the left is always less, so NaN keys come first.
      if (std::isnan(x)) return -1;
      if (std::isnan(y)) return 1;
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    case T::string:
    case T::error: {
      // Strings and errors compare by the bytes of their text.
      const int c = a.as_string().compare(b.as_string());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    default:
      // Lists, maps and other kinds compare equal, so they keep their given order under the stable
      // sort.
      return 0;
  }
}

// depth is 0 for a top-level argument and grows inside lists, maps and error records; nil's
// padding and %T apply only at depth 0.
void Printer::PrintValue(const Arg& a, char32_t verb, int depth) {
  using T = Arg::Type;
  if (a.type() == T::nil) {
    // A nil inside a list or map prints bare, whatever the verb.
    if (depth > 0) {
      buf_.append("<nil>");
    } else if (verb == 'T' || verb == 'v') {
      PadString("<nil>");
    } else {
      BadVerb(verb, nullptr);
    }
    return;
  }
  // %T names the type only for the top-level argument.
  if (verb == 'T' && depth == 0) {
    FmtS(a.type_name());
    return;
  }
  switch (a.type()) {
    case T::nil:
      return;
    case T::boolean:
      if (verb == 't' || verb == 'v') {
        PadString(a.as_bool() ? "true" : "false");
      } else {
        BadVerb(verb, &a);
      }
      return;
    case T::int_:
      FmtInteger(a, static_cast<uint64_t>(a.as_int()), true, verb);
      return;
    case T::uint_:
      FmtInteger(a, a.as_uint(), false, verb);
      return;
    case T::float_:
      FmtFloatVerb(a, a.as_float(), verb);
      return;
    case T::string:
      FmtStringVerb(a, a.as_string(), verb);
      return;
    case T::duration:
      // The text of a duration serves the string verbs, except while reporting a bad verb,
      // where Go shows the number of nanoseconds.
      if (!erroring_ && (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q')) {
        FmtStringVerb(a, FormatDuration(std::chrono::nanoseconds(a.as_int())), verb);
      } else {
        FmtInteger(a, static_cast<uint64_t>(a.as_int()), true, verb);
      }
      return;
    case T::error:
      if (!erroring_ && (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q' ||
                         verb == 'w')) {
        FmtStringVerb(a, a.as_string(), verb == 'w' ? 'v' : verb);
      } else {
        // Go prints the error's structure: a pointer to a record holding its text.
        buf_.append("&{");
        // Printing the text as a nested Arg keeps the outer verb, so a verb that strings reject,
        // such as %d, yields a %!d(...) marker inside the braces.
        const Arg text(a.as_string());
        PrintValue(text, verb, depth + 1);
        buf_.push_back('}');
      }
      return;
    case T::list:
      buf_.push_back('[');
      for (size_t i = 0; i < a.items().size(); ++i) {
        if (i > 0) buf_.push_back(' ');
        PrintValue(a.items()[i], verb, depth + 1);
      }
      buf_.push_back(']');
      return;
    case T::map: {
      const auto& items = a.items();
      // Items hold keys and values alternately, so n entries take 2n slots; an odd last item is
      // ignored.
      const size_t n = items.size() / 2;
      std::vector<size_t> order(n);
      for (size_t i = 0; i < n; ++i) order[i] = i;
      // Sorting an index array keeps each key with its value; stable_sort keeps equal keys in
      // their given order.
      std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        return CompareKeys(items[2 * x], items[2 * y]) < 0;
      });
      buf_.append("map[");
      for (size_t i = 0; i < n; ++i) {
        if (i > 0) buf_.push_back(' ');
        PrintValue(items[2 * order[i]], verb, depth + 1);
        buf_.push_back(':');
        PrintValue(items[2 * order[i] + 1], verb, depth + 1);
      }
      buf_.push_back(']');
      return;
    }
  }
}

// Parses "[n]" at format[i]: a well-formed 1-based n within range returns index n-1 and found. A
// malformed or out-of-range index clears good_arg_num_ so the verb prints BADINDEX, and with no
// ']' the '[' alone is skipped.
Printer::ArgIndex Printer::ArgNumber(size_t arg_num, std::string_view format, size_t i,
                                     size_t num_args) {
  if (format.size() <= i || format[i] != '[') return {arg_num, i, false};
  reordered_ = true;
  // "[n]" with n counted from 1.
  const std::string_view rest = format.substr(i);
  int index = 0;
  size_t wid = 1;
  bool ok = false;
  // At least three characters are needed: '[', one digit and ']'.
  if (rest.size() >= 3) {
    for (size_t j = 1; j < rest.size(); ++j) {
      if (rest[j] == ']') {
        const Num n = ParseNum(rest, 1, j);
        wid = j + 1;
        if (n.isnum && n.next == j) {
          index = n.num - 1;
          ok = true;
        }
        break;
      }
    }
  }
  if (ok && index >= 0 && static_cast<size_t>(index) < num_args) {
    return {static_cast<size_t>(index), i + wid, true};
  }
  good_arg_num_ = false;
  return {arg_num, i + wid, ok};
}

// The width or precision taken from an argument for "*".
struct IntArg {
  int num = 0;
  bool is_int = false;
  size_t next = 0;
};
// Only integer arguments give a width or precision, and only within int range and TooLarge's
// bound; anything else leaves is_int false, which DoPrintf reports as BADWIDTH or BADPREC. An
// existing argument is consumed either way.
IntArg IntFromArg(std::span<const Arg> args, size_t arg_num) {
  IntArg r;
  r.next = arg_num;
  if (arg_num < args.size()) {
    const Arg& a = args[arg_num];
    if (a.type() == Arg::Type::int_) {
      const int64_t v = a.as_int();
      if (v >= INT32_MIN && v <= INT32_MAX) {
        r.num = static_cast<int>(v);
        r.is_int = true;
      }
    } else if (a.type() == Arg::Type::uint_) {
      const uint64_t v = a.as_uint();
      if (v <= INT32_MAX) {
        r.num = static_cast<int>(v);
        r.is_int = true;
      }
    }
    r.next = arg_num + 1;
    if (TooLarge(r.num)) {
      r.num = 0;
      r.is_int = false;
    }
  }
  return r;
}

void Printer::DoPrintf(std::string_view format, std::span<const Arg> args) {
  const size_t end = format.size();
  size_t arg_num = 0;
  bool after_index = false;
  reordered_ = false;
  for (size_t i = 0; i < end;) {
    good_arg_num_ = true;
    const size_t lasti = i;
    // memchr finds the next '%', so literal text between directives is copied in one append.
    const void* pct = std::memchr(format.data() + i, '%', end - i);
    i = pct ? static_cast<size_t>(static_cast<const char*>(pct) - format.data()) : end;
    if (i > lasti) buf_.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // the '%'
    f_ = Flags{};

    bool simple_done = false;
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        f_.zero = true;
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        // The common case: flags and a lower-case verb, no width, precision or index.
        if (c >= 'a' && c <= 'z' && arg_num < args.size()) {
          // wrapped collects %w arguments here and in the full path below, so ErrorfArgs sees each
          // one.
          if (c == 'w') wrapped.push_back(arg_num);
          // %v and %w move '#' and '+' into sharp_v and plus_v, so the typed formatters treat %#v
          // and %+v as forms of their own.
          if (c == 'v' || c == 'w') {
            f_.sharp_v = f_.sharp;
            f_.sharp = false;
            f_.plus_v = f_.plus;
            f_.plus = false;
          }
          PrintValue(args[arg_num], static_cast<char32_t>(c), 0);
          ++arg_num;
          ++i;
          simple_done = true;
        }
        // Any other character, or a verb with no argument left, leaves i on that character for the
        // full parse below.
        break;
      }
    }
    if (simple_done) continue;

    // An explicit argument index?
    ArgIndex ai = ArgNumber(arg_num, format, i, args.size());
    arg_num = ai.arg_num;
    i = ai.next;
    after_index = ai.found;

    // Width.
    if (i < end && format[i] == '*') {
      ++i;
      const IntArg w = IntFromArg(args, arg_num);
      f_.wid = w.num;
      f_.wid_present = w.is_int;
      arg_num = w.next;
      if (!f_.wid_present) buf_.append("%!(BADWIDTH)");
      // A negative width means padding on the right.
      if (f_.wid < 0) {
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
      // The * consumed the argument an index chose, so a later index is allowed again.
      after_index = false;
    } else {
      const Num n = ParseNum(format, i, end);
      f_.wid = n.num;
      f_.wid_present = n.isnum;
      i = n.next;
      if (after_index && f_.wid_present) good_arg_num_ = false;  // "%[3]2d"
    }

    // Precision.
    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_arg_num_ = false;  // "%[3].2d"
      ai = ArgNumber(arg_num, format, i, args.size());
      arg_num = ai.arg_num;
      i = ai.next;
      after_index = ai.found;
      if (i < end && format[i] == '*') {
        ++i;
        const IntArg p = IntFromArg(args, arg_num);
        f_.prec = p.num;
        f_.prec_present = p.is_int;
        arg_num = p.next;
        // A negative precision from * counts as none and is reported as BADPREC.
        if (f_.prec < 0) {
          f_.prec = 0;
          f_.prec_present = false;
        }
        if (!f_.prec_present) buf_.append("%!(BADPREC)");
        after_index = false;
      } else {
        const Num n = ParseNum(format, i, end);
        f_.prec = n.num;
        f_.prec_present = n.isnum;
        i = n.next;
        // A '.' with no digits means precision 0, so %.s prints none of its string.
        if (!f_.prec_present) {
          f_.prec = 0;
          f_.prec_present = true;
        }
      }
    }

    // An index may stand right before the verb, as in %5[2]d; when one was just read after the
    // '.', no second one is sought.
    if (!after_index) {
      ai = ArgNumber(arg_num, format, i, args.size());
      arg_num = ai.arg_num;
      i = ai.next;
      after_index = ai.found;
    }

    // Format text that ends after '%' and its flags stops printing without consuming an argument.
    if (i >= end) {
      buf_.append("%!(NOVERB)");
      break;
    }

    char32_t verb = static_cast<unsigned char>(format[i]);
    size_t size = 1;
    // A non-ASCII verb is decoded whole, so the error marker shows the full rune.
    if (verb >= 0x80) {
      const utf8::Decoded d = DecodeRune(format.substr(i));
      verb = d.rune;
      size = d.width;
    }
    i += size;

    if (verb == '%') {
      // A percent takes no argument and ignores width and precision.
      buf_.push_back('%');
    } else if (!good_arg_num_) {
      buf_.append("%!");
      AppendRune(buf_, verb);
      buf_.append("(BADINDEX)");
    } else if (arg_num >= args.size()) {
      buf_.append("%!");
      AppendRune(buf_, verb);
      buf_.append("(MISSING)");
    } else {
      if (verb == 'w') wrapped.push_back(arg_num);
      if (verb == 'v' || verb == 'w') {
        f_.sharp_v = f_.sharp;
        f_.sharp = false;
        f_.plus_v = f_.plus;
        f_.plus = false;
      }
      PrintValue(args[arg_num], verb, 0);
      ++arg_num;
    }
  }

  // Arguments left over, unless they were addressed out of order.
  if (!reordered_ && arg_num < args.size()) {
    // Flags are cleared so leftover values print as plain %v inside the EXTRA marker.
    f_ = Flags{};
    buf_.append("%!(EXTRA ");
    for (size_t k = arg_num; k < args.size(); ++k) {
      if (k > arg_num) buf_.append(", ");
      if (args[k].type() == Arg::Type::nil) {
        buf_.append("<nil>");
      } else {
        buf_.append(args[k].type_name());
        buf_.push_back('=');
        PrintValue(args[k], 'v', 0);
      }
    }
    buf_.push_back(')');
  }
}

}  // namespace

// Text with no arguments and no '%' is returned as is; with arguments the scan still runs, so
// leftovers are reported as EXTRA.
std::string SprintfArgs(std::string_view format, std::span<const Arg> args) {
  if (args.empty() && format.find('%') == std::string_view::npos) return std::string(format);
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  Printer p(out);
  p.DoPrintf(format, args);
  return out;
}

// The first %w argument that holds an error becomes the cause; later ones only add their text, and
// a %w on a non-error argument wraps nothing.
Error ErrorfArgs(std::string_view format, std::span<const Arg> args) {
  std::string out;
  out.reserve(format.size() + 32 * args.size());
  Printer p(out);
  p.DoPrintf(format, args);
  for (size_t index : p.wrapped) {
    if (const Error* cause = args[index].as_error()) return Error(std::move(out)).Wrapping(*cause);
  }
  return Error(std::move(out));
}

std::string ToString(const Arg& value) {
  return SprintfArgs("%v", std::span<const Arg>(&value, 1));
}

// Quotes with escapes but keeps printable non-ASCII runes as they are.
std::string Quote(std::string_view text) {
  std::string out;
  AppendQuoted(out, text, AsciiOnly::no);
  return out;
}

}  // namespace zorv::base
