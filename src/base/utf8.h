// UTF-8 decoding and encoding with the strict ranges every reader and writer of the program
// applies: no overlong forms, no surrogates, nothing above U+10FFFF; a broken sequence counts
// one byte at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorv::base::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

// What a first byte says about its sequence: how many continuation bytes follow, the bits it
// carries, and the range the first continuation byte must fall in.
struct Lead {
  int continuation = 0;
  char32_t bits = 0;
  uint8_t lo = 0x80, hi = 0xBF;
};

// Reads a first byte; false when no valid sequence starts with it (0x80-0xC1, 0xF5-0xFF).
inline bool ReadLead(uint8_t b, Lead& lead) {
  lead = Lead{};
  if (b < 0x80) {
    lead.bits = b;
    return true;
  }
  if (b < 0xC2 || b > 0xF4) return false;
  if (b < 0xE0) {
    lead.continuation = 1;
    lead.bits = b & 0x1F;
  } else if (b < 0xF0) {
    lead.continuation = 2;
    lead.bits = b & 0x0F;
    if (b == 0xE0) lead.lo = 0xA0;
    if (b == 0xED) lead.hi = 0x9F;
  } else {
    lead.continuation = 3;
    lead.bits = b & 0x07;
    if (b == 0xF0) lead.lo = 0x90;
    if (b == 0xF4) lead.hi = 0x8F;
  }
  return true;
}

// Whether `c` may stand as continuation byte `k` (0 for the first) after `lead`.
inline bool FitsContinuation(const Lead& lead, int k, uint8_t c) {
  return k == 0 ? (c >= lead.lo && c <= lead.hi) : (c >= 0x80 && c <= 0xBF);
}

struct Decoded {
  char32_t rune;  // kRuneError when invalid
  size_t width;   // 1 when invalid
  bool valid;
};

// One rune from the front of a non-empty text.
inline Decoded Decode(std::string_view s) {
  const auto b0 = static_cast<uint8_t>(s[0]);
  Lead lead;
  if (!ReadLead(b0, lead)) return {kRuneError, 1, false};
  const size_t width = static_cast<size_t>(lead.continuation) + 1;
  if (s.size() < width) return {kRuneError, 1, false};
  char32_t r = lead.bits;
  for (int k = 0; k < lead.continuation; ++k) {
    const auto c = static_cast<uint8_t>(s[static_cast<size_t>(k) + 1]);
    if (!FitsContinuation(lead, k, c)) return {kRuneError, 1, false};
    r = (r << 6) | (c & 0x3F);
  }
  return {r, width, true};
}

inline bool ValidRune(char32_t r) { return r < 0xD800 || (r > 0xDFFF && r <= kMaxRune); }

// Appends the encoding of `r`; a surrogate or a value beyond U+10FFFF becomes U+FFFD.
inline void Append(std::string& out, char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Whether the whole text is well-formed UTF-8.
inline bool Valid(std::string_view s) {
  while (!s.empty()) {
    if (static_cast<uint8_t>(s[0]) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    const Decoded d = Decode(s);
    if (!d.valid) return false;
    s.remove_prefix(d.width);
  }
  return true;
}

}  // namespace zorv::base::utf8
