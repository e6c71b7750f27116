// Standard base64 (the alphabet with "+" and "/", "=" padding) as the program's peers write
// it, with a strict decoder whose errors name the offending input byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zorv::base {

// The offset carried by a decoding error (As<Base64Error>()).
struct Base64Error {
  int64_t offset = 0;
};

// Encodes `data` with padding.
std::string EncodeStdBase64(std::string_view data);

// Decodes `text`: padding is required, "\r" and "\n" are skipped anywhere, bits left over in
// the last group are ignored. An empty text decodes to the empty text. Fails with "illegal
// base64 data at input byte N" (kind invalid, payload Base64Error), where N is the bad byte, or
// for a final group cut short the position its decoding started from ("dG9" -> 0,
// "dG9yZA" -> 4).
Result<std::string> DecodeStdBase64(std::string_view text);

}  // namespace zorv::base
