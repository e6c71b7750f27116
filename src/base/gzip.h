// gzip streams as the program stores them: one member written at zlib's default level, and a
// reader that takes concatenated members and reports a damaged or truncated stream as an error
// rather than returning part of it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zorv::base::gzip {

// The gzip stream of `data` (default compression, no name or time in the header).
std::string Compress(std::string_view data);

// Compress in pieces: the bytes appended to `out` are those of Compress over all the pieces
// joined, however the data is cut, so a large document can be compressed while it is being
// written instead of after it has been built whole.
class Writer {
 public:
  explicit Writer(std::string& out);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Compresses the next piece.
  void Write(std::string_view data);
  // Ends the stream (trailer included); later writes are not allowed.
  void Finish();

 private:
  struct Stream;
  void Deflate(std::string_view data, int flush);
  std::string& out_;
  std::unique_ptr<Stream> z_;
  bool finished_ = false;
};

// The data of a gzip stream. Errors (kind invalid): "gzip: invalid header" when the input does
// not start like a gzip member, "unexpected EOF" when it ends early, "gzip: invalid checksum"
// and "flate: corrupt input" for damaged content.
Result<std::string> Decompress(std::string_view stream);
// The same, failing (kind invalid) with "gzip: the data is larger than <limit> bytes" as soon as
// the output would pass `limit`, so a small stream cannot make the process allocate without end.
Result<std::string> Decompress(std::string_view stream, size_t limit);

}  // namespace zorv::base::gzip
