// gzip streams as the program stores them: one member written at zlib's default level, and a
// reader that takes concatenated members and reports a damaged or truncated stream as an error
// rather than returning part of it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zorv::base::gzip {

// The gzip stream of `data` (default compression, no name or time in the header).
std::string Compress(std::string_view data);

// The data of a gzip stream. Errors (kind invalid): "gzip: invalid header" when the input does
// not start like a gzip member, "unexpected EOF" when it ends early, "gzip: invalid checksum"
// and "flate: corrupt input" for damaged content.
Result<std::string> Decompress(std::string_view stream);

}  // namespace zorv::base::gzip
