/*
 * Implements standard base64 with the '+' and '/' alphabet and '=' padding. The encoder packs each
 * three input bytes into four six-bit symbols and pads a final one or two bytes. The decoder reads
 * symbols through a 256-entry table built at compile time from the same alphabet, skips CR and LF
 * anywhere, and accepts padding only at the very end. Errors carry the byte offset of the failure
 * both in the message and in a Base64Error payload.
 */
#include "base/b64.h"

#include <array>

namespace zorv::base {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xff;
constexpr char kPad = '=';

// Every byte outside the alphabet maps to kInvalid, including '=', '\n' and '\r', so the decoder
// must test for those explicitly.
constexpr std::array<uint8_t, 256> MakeDecodeMap() {
  std::array<uint8_t, 256> m{};
  for (auto& v : m) v = kInvalid;
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    m[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  }
  return m;
}
constexpr std::array<uint8_t, 256> kDecodeMap = MakeDecodeMap();

Error CorruptInput(size_t offset) {
  return Error::WithPayload("illegal base64 data at input byte " + std::to_string(offset),
                            Base64Error{static_cast<int64_t>(offset)}, ErrorKind::invalid);
}

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string EncodeStdBase64(std::string_view data) {
  std::string out;
  // Output size is ceil(n/3)*4, e.g. 5 input bytes reserve 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16 | static_cast<uint8_t>(data[i + 1]) << 8 |
                 static_cast<uint8_t>(data[i + 2]);
    out.push_back(kAlphabet[v >> 18 & 0x3f]);
    out.push_back(kAlphabet[v >> 12 & 0x3f]);
    out.push_back(kAlphabet[v >> 6 & 0x3f]);
    out.push_back(kAlphabet[v & 0x3f]);
  }
  // A tail of one or two bytes still yields four symbols: "a" encodes to "YQ==", and "ab" to
  // "YWI=".
  const size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(data[i + 1]) << 8;
    out.push_back(kAlphabet[v >> 18 & 0x3f]);
    out.push_back(kAlphabet[v >> 12 & 0x3f]);
    out.push_back(rest == 2 ? kAlphabet[v >> 6 & 0x3f] : kPad);
    out.push_back(kPad);
  }
  return out;
}

Result<std::string> DecodeStdBase64(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  // One group of four symbols per pass. The offsets of the errors are part of the wire
  // contract (peers and users compare them), so they follow the reference decoder exactly,
  // including its count of skipped line breaks in "si - j".
  while (si < src.size()) {
    std::array<uint8_t, 4> dbuf{};
    int dlen = 4;
    bool ended = false;
    for (int j = 0; j < 4; ++j) {
      // Input ended inside a group: at j == 0 this is a clean end, otherwise the offset points at
      // the group's start, e.g. "QUJDQQ" fails at 4.
      if (si == src.size()) {
        if (j == 0) return out;
        return Fail(CorruptInput(si - static_cast<size_t>(j)));
      }
      const char in = src[si];
      ++si;
      const uint8_t v = kDecodeMap[static_cast<uint8_t>(in)];
      if (v != kInvalid) {
        dbuf[static_cast<size_t>(j)] = v;
        continue;
      }
      if (IsLineBreak(in)) {
        // Undoing the increment keeps a line break from filling a symbol slot.
        --j;
        continue;
      }
      if (in != kPad) return Fail(CorruptInput(si - 1));
      // Padding: only after two or three symbols, and it must end the input.
      if (j == 0 || j == 1) return Fail(CorruptInput(si - 1));
      // Two symbols need a second '=', as in "QQ==", possibly with line breaks between the pads.
      if (j == 2) {
        while (si < src.size() && IsLineBreak(src[si])) ++si;
        if (si == src.size()) return Fail(CorruptInput(src.size()));
        if (src[si] != kPad) return Fail(CorruptInput(si - 1));
        ++si;
      }
      while (si < src.size() && IsLineBreak(src[si])) ++si;
      // After padding only line breaks may follow; any other byte fails at its own offset.
      if (si < src.size()) return Fail(CorruptInput(si));
      // j symbols give j-1 bytes: two symbols give one byte, three give two, and a full group of
      // four gives three.
      dlen = j;
      ended = true;
      break;
    }
    const uint32_t val = uint32_t{dbuf[0]} << 18 | uint32_t{dbuf[1]} << 12 |
                         uint32_t{dbuf[2]} << 6 | uint32_t{dbuf[3]};
    const char bytes[3] = {static_cast<char>(val >> 16), static_cast<char>(val >> 8),
                           static_cast<char>(val)};
    out.append(bytes, static_cast<size_t>(dlen - 1));
    if (ended) break;
  }
  return out;
}

}  // namespace zorv::base
