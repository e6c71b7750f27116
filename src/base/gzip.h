// gzip streams as the program stores them: one member written at zlib's default level, or
// several members compressed side by side on worker threads, and a reader that takes
// concatenated members and reports a damaged or truncated stream as an error rather than
// returning part of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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
  // `level` on zlib's scale; -1 its default.
  explicit Writer(std::string& out, int level = -1);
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

// Compress in members of about `member_size` bytes of data each, compressed at `level` (zlib's
// scale; -1 its default) on up to `workers` threads while later pieces arrive: the bytes
// appended to `out` are one gzip stream of the pieces joined (members one after another, as
// gunzip and Decompress read them). Each member's header names its length in an extra field,
// so that Decompress inflates the members side by side. At most two members per worker wait
// in memory.
class ParallelWriter {
 public:
  struct Options {
    size_t workers = 0;  // 0: every core
    int level = -1;
    size_t member_size = size_t{1} << 20;
  };
  ParallelWriter(std::string& out, Options options);
  // The same stream handed to `sink` a member at a time, in order, on the thread that calls
  // Write and Finish, as soon as each is compressed, so that no member waits for the whole.
  ParallelWriter(std::function<void(std::string_view member)> sink, Options options);
  // Waits for the members still being compressed; what Finish did not append is dropped.
  ~ParallelWriter();
  ParallelWriter(const ParallelWriter&) = delete;
  ParallelWriter& operator=(const ParallelWriter&) = delete;

  void Write(std::string_view data);
  // Ends the stream: every member is in `out`. Later writes are not allowed.
  void Finish();

 private:
  struct State;
  void Submit();
  std::function<void(std::string_view)> sink_;
  std::unique_ptr<State> state_;
};

// Appends one member of `data` as ParallelWriter writes them (sized header, `level` on zlib's
// scale), so that members made apart can be joined into one stream. Throws std::bad_alloc.
void AppendSizedMember(std::string_view data, int level, std::string& out);

// The data of a gzip stream. Errors (kind invalid): "gzip: invalid header" when the input does
// not start like a gzip member, "unexpected EOF" when it ends early, "gzip: invalid checksum"
// and "flate: corrupt input" for damaged content, "gzip: data larger than <limit> bytes" as
// soon as the output would pass `limit` (the bound holds before the memory is taken). A stream
// of ParallelWriter's members is inflated on several threads.
Result<std::string> Decompress(std::string_view stream, size_t limit = SIZE_MAX);

}  // namespace zorv::base::gzip
