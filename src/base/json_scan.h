// A forward reader of JSON text for hot paths that read large documents of a known, simple
// shape (an object of strings, a list of strings) without building a tree.
//
// It accepts only input it fully understands: valid UTF-8, the standard escapes, surrogate
// escapes that pair up. On anything else (another shape, a number where a string was expected,
// text the full decoder would mend) a call returns false and the caller reads the document
// through json::Parse, which decides as the decoder does. So the scanner never accepts what
// Parse refuses, nor reads a value differently.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorv::base::json {

// The top bit of each byte of `w` (read little-endian) that ends the plain run of a string: a
// quote, a backslash, a control or a high byte. A borrow can mark a byte above one that is
// marked already, never below, so the lowest mark is always the first such byte.
inline uint64_t StopMask(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  const uint64_t quote = w ^ (kOnes * '"');
  const uint64_t backslash = w ^ (kOnes * '\\');
  const uint64_t found = (w - kOnes * 0x20) | (quote - kOnes) | (backslash - kOnes);
  return ((found & ~w) | w) & kHigh;
}

// An integer token at `p` (no white space first; no fraction or exponent; no leading zero before
// another digit) that fits 64 bits: on success `p` moves past it. Inline, for the readers that
// take numbers from text of their own at full speed.
inline bool ReadInt64(const char*& p, const char* end, int64_t& out) {
  const char* q = p;
  const bool negative = q < end && *q == '-';
  if (negative) ++q;
  if (q == end || static_cast<unsigned>(*q - '0') > 9 ||
      (*q == '0' && q + 1 < end && static_cast<unsigned>(q[1] - '0') <= 9)) {
    return false;
  }
  uint64_t v = 0;
  const char* const first = q;
  for (unsigned d; q < end && (d = static_cast<unsigned>(*q - '0')) <= 9; ++q) {
    // Nineteen digits always fit; only a twentieth can overflow.
    if (q - first >= 19 && v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  if (q < end && (*q == '.' || *q == 'e' || *q == 'E')) return false;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (v > limit) return false;
  out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  p = q;
  return true;
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // Skips white space; then consumes `c` when it comes next.
  bool Consume(char c);
  // Skips white space; whether `c` comes next (not consumed).
  bool Next(char c);
  // A string token. `out` views the text itself when the token has no escapes, otherwise
  // `buffer`, which the decoded text replaces.
  bool String(std::string_view& out, std::string& buffer);
  // An integer token (no fraction or exponent) that fits 64 bits.
  bool Int64(int64_t& out);
  // "true" or "false".
  bool Bool(bool& out);
  // Consumes "null" when it comes next.
  bool Null();
  // Only white space remains.
  bool AtEnd();
  // The text not yet read.
  std::string_view rest() const { return {p_, static_cast<size_t>(end_ - p_)}; }

 private:
  void SkipSpace();
  bool Escape(std::string& buffer);
  const char* p_;
  const char* end_;
};

}  // namespace zorv::base::json
