/*
 * Scans JSON text in one pass without building a tree: TooDeep counts bracket nesting, and Scanner
 * reads tokens by moving its cursor p_ toward end_. Every Scanner reader except String's inner
 * steps skips leading whitespace first, and on failure returns false with p_ wherever it stopped.
 * String returns a view into the input when the token has no escapes, or into the caller's buffer
 * when it has them, so that buffer must outlive the view.
 */
#include "base/json_scan.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace zorv::base::json {
namespace {

// Bytes that end the plain run of a string token: the quote, the backslash, control bytes
// (which the grammar forbids unescaped) and the start of a multi-byte sequence.
constexpr std::array<bool, 256> MakeStops() {
  std::array<bool, 256> t{};
  // Bytes 0x80 and up stop the run so that multi-byte sequences are checked one by one.
  for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return t;
}
constexpr std::array<bool, 256> kStops = MakeStops();

}  // namespace

bool TooDeep(std::string_view text) {
  size_t depth = 0;
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    switch (text[i]) {
      case '"':
        // On to the closing quote, past escaped ones.
        for (++i; i < n && text[i] != '"'; ++i) {
          if (text[i] == '\\') ++i;
        }
        break;
      case '[':
      case '{':
        // Example: 10001 opening brackets in a row return true at the last one; 10000 pass.
        if (++depth > kMaxDepth) return true;
        break;
      case ']':
      case '}':
        // Stray closers never push depth below zero, so "]]]" leaves it at zero.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

void Scanner::SkipSpace() {
  while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
}

bool Scanner::Consume(char c) {
  SkipSpace();
  if (p_ < end_ && *p_ == c) {
    ++p_;
    return true;
  }
  return false;
}

bool Scanner::Next(char c) {
  SkipSpace();
  return p_ < end_ && *p_ == c;
}

bool Scanner::AtEnd() {
  SkipSpace();
  return p_ == end_;
}

// Reads one escape after its backslash into `buffer`.
bool Scanner::Escape(std::string& buffer) {
  if (p_ >= end_) return false;
  const char c = *p_++;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      buffer.push_back(c);
      return true;
    case 'b':
      buffer.push_back('\b');
      return true;
    case 'f':
      buffer.push_back('\f');
      return true;
    case 'n':
      buffer.push_back('\n');
      return true;
    case 'r':
      buffer.push_back('\r');
      return true;
    case 't':
      buffer.push_back('\t');
      return true;
    case 'u':
      break;
    default:
      return false;
  }
  auto hex4 = [&](char32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int v = HexDigitValue(p_[i]);
      if (v < 0) return false;
      out = out << 4 | static_cast<char32_t>(v);
    }
    p_ += 4;
    return true;
  };
  char32_t r = 0;
  if (!hex4(r)) return false;
  if (r >= 0xD800 && r < 0xDC00) {
    // Only a well-formed pair is read here; a lone half is mended by the full decoder.
    char32_t low = 0;
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
    p_ += 2;
    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
    r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
  } else if (r >= 0xDC00 && r <= 0xDFFF) {
    // A low half with no high half before it fails here.
    return false;
  }
  utf8::Append(buffer, r);
  return true;
}

bool Scanner::String(std::string_view& out, std::string& buffer) {
  if (!Consume('"')) return false;
  const char* start = p_;
  bool escaped = false;
  while (true) {
    const char* run = p_;
    if constexpr (std::endian::native == std::endian::little) {
      // Eight bytes at a time; the lowest set bit of the mask, shifted right by three, is the byte
      // offset within the word where p_ then stops.
      for (uint64_t w; end_ - p_ >= 8; p_ += 8) {
        std::memcpy(&w, p_, 8);
        if (const uint64_t m = StopMask(w)) {
          p_ += std::countr_zero(m) >> 3;
          break;
        }
      }
    }
    while (p_ < end_ && !kStops[static_cast<uint8_t>(*p_)]) ++p_;
    // Only after the first escape is each plain run copied into buffer; before it the token is a
    // slice of the input.
    if (escaped) buffer.append(run, p_);
    if (p_ >= end_) return false;
    const auto c = static_cast<uint8_t>(*p_);
    if (c == '"') {
      out = escaped ? std::string_view(buffer) : std::string_view(start, p_ - start);
      ++p_;
      return true;
    }
    if (c < 0x20) return false;
    if (c >= 0x80) {
      const utf8::Decoded d = utf8::Decode(std::string_view(p_, end_ - p_));
      // Invalid UTF-8 fails the scan rather than being replaced.
      if (!d.valid) return false;
      if (escaped) buffer.append(p_, d.width);
      p_ += d.width;
      continue;
    }
    // A backslash: from here on the token is decoded into the buffer.
    if (!escaped) {
      escaped = true;
      // The plain bytes before the first backslash are copied in once, so the buffer holds the
      // whole token decoded so far.
      buffer.assign(start, p_);
    }
    ++p_;
    if (!Escape(buffer)) return false;
  }
}

bool Scanner::Int64(int64_t& out) {
  SkipSpace();
  return ReadInt64(p_, end_, out);
}

bool Scanner::Bool(bool& out) {
  SkipSpace();
  // Only the letters are checked: what follows "true" or "false" is left for the caller.
  const std::string_view r = rest();
  if (r.starts_with("true")) {
    out = true;
    p_ += 4;
    return true;
  }
  if (r.starts_with("false")) {
    out = false;
    p_ += 5;
    return true;
  }
  return false;
}

bool Scanner::Null() {
  SkipSpace();
  if (!rest().starts_with("null")) return false;
  p_ += 4;
  return true;
}

}  // namespace zorv::base::json
