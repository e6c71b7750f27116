#include "base/strings.h"

#include <emmintrin.h>

#include "base/case_table.inc"
#include "base/utf8.h"

namespace zorv::base {
namespace {

// The code point at the start of `s` and its length in bytes; invalid UTF-8 gives (0xFFFD, 1).
std::pair<char32_t, size_t> Decode(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t n = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || s.size() < n) return {0xFFFD, 1};
  char32_t r = b0 & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    r = (r << 6) | (b & 0x3F);
  }
  return {r, n};
}

// The length of the white space at the start of `s` (0 when none).
size_t SpaceAt(std::string_view s) {
  const auto [r, n] = Decode(s);
  return IsSpace(r) && !(r == 0xFFFD) ? n : 0;
}

// The length of the white space that ends `s` (0 when none).
size_t SpaceBefore(std::string_view s) {
  for (size_t n = 1; n <= 4 && n <= s.size(); ++n) {
    const auto b = static_cast<unsigned char>(s[s.size() - n]);
    if (n == 1 && b < 0x80) return IsSpace(b) ? 1 : 0;
    if ((b & 0xC0) != 0x80) {
      const auto [r, len] = Decode(s.substr(s.size() - n));
      return len == n && IsSpace(r) ? n : 0;
    }
  }
  return 0;
}

}  // namespace

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    const size_t n = SpaceAt(text);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    const size_t n = SpaceBefore(text);
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view TrimAsciiSpace(std::string_view text) {
  while (!text.empty() && IsAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsAsciiSpace(text.back())) text.remove_suffix(1);
  return text;
}

bool IsBlank(std::string_view text) { return TrimAsciiSpace(text).empty(); }

namespace {
char LowerByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerByte(a[i]) != LowerByte(b[i])) return false;
  }
  return true;
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerByte(c);
  return out;
}

std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    const size_t n = SpaceAt(text.substr(i));
    if (n > 0) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::string JoinStrings(const std::vector<std::string>& elements, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i) out += sep;
    out += elements[i];
  }
  return out;
}

namespace {

// The Unicode case mapping of the C library's C.UTF-8 locale, made into tables when the program
// is built (case_table_gen.cc), so that it is the same wherever the program runs.
char32_t MapRune(const uint8_t* block_of, const int32_t (*delta)[case_table::kBlock], char32_t r) {
  if (r >= static_cast<char32_t>(case_table::kRunes)) return r;
  const int32_t d = delta[block_of[r / case_table::kBlock]][r % case_table::kBlock];
  return static_cast<char32_t>(static_cast<int32_t>(r) + d);
}
char32_t LowerRune(char32_t r) {
  return MapRune(case_table::kLowerBlockOf, case_table::kLowerDelta, r);
}
char32_t UpperRune(char32_t r) {
  return MapRune(case_table::kUpperBlockOf, case_table::kUpperDelta, r);
}

unsigned char AsciiLower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
unsigned char AsciiUpper(unsigned char c) { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }

// The mappings are template arguments so that the loop over a mostly-ASCII text inlines them.
template <unsigned char (*ascii)(unsigned char), char32_t (*wide)(char32_t)>
void MapCase(std::string_view text, std::string& out) {
  // Logs are mostly ASCII: map the ASCII prefix in place before going rune by rune.
  size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  out.resize(i);
  for (size_t k = 0; k < i; ++k) {
    out[k] = static_cast<char>(ascii(static_cast<unsigned char>(text[k])));
  }
  if (i == text.size()) return;
  out.reserve(text.size() + 8);
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(ascii(b)));
      ++i;
      continue;
    }
    const utf8::Decoded d = utf8::Decode(text.substr(i));
    utf8::Append(out, d.valid ? wide(d.rune) : d.rune);
    i += d.width;
  }
}

}  // namespace

void ToLowerInto(std::string_view text, std::string& out) {
  MapCase<AsciiLower, LowerRune>(text, out);
}

std::string ToLower(std::string_view text) {
  std::string out;
  ToLowerInto(text, out);
  return out;
}

std::string ToUpper(std::string_view text) {
  std::string out;
  MapCase<AsciiUpper, UpperRune>(text, out);
  return out;
}

bool HasControlByte(std::string_view text) {
  size_t i = 0;
  // Sixteen bytes at a time: print-hashes asks this of every key it prints.
  const __m128i highest = _mm_set1_epi8(0x1f);
  const __m128i del = _mm_set1_epi8(0x7f);
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    // A byte of at most 0x1f is its own minimum with 0x1f (unsigned).
    const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, highest), v);
    if (_mm_movemask_epi8(_mm_or_si128(low, _mm_cmpeq_epi8(v, del))) != 0) return true;
  }
  for (; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

std::string GitQuote(std::string_view text) {
  // The bytes with an escape letter of their own, and those letters.
  constexpr std::string_view kEscaped("\a\b\t\n\v\f\r\"\\");
  constexpr std::string_view kLetters("abtnvfr\"\\");
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.push_back('"');
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (const size_t at = kEscaped.find(c); at != std::string_view::npos) {
      quoted.push_back('\\');
      quoted.push_back(kLetters[at]);
    } else if (b < 0x20 || b >= 0x7f) {
      quoted.push_back('\\');
      quoted.push_back(static_cast<char>('0' + (b >> 6)));
      quoted.push_back(static_cast<char>('0' + ((b >> 3) & 7)));
      quoted.push_back(static_cast<char>('0' + (b & 7)));
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('"');
  return quoted;
}

}  // namespace zorv::base
