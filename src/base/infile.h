// A file opened for reading as a std::istream. The readers that take any stream only learn
// that a std::ifstream went bad; this one keeps why, worded as the program's other file errors
// ("read r/lcov.info: is a directory"), for ReadError to hand on.
#pragma once

#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zorv::base {

class InFile : public std::istream {
 public:
  // Opens `path` (close-on-exec) as std::ifstream would; a failed open leaves the stream
  // failed, with open_error() set ("open <path>: <cause>").
  explicit InFile(const std::string& path);
  ~InFile() override;
  InFile(const InFile&) = delete;
  InFile& operator=(const InFile&) = delete;

  bool is_open() const;
  // Closes the file now rather than at destruction; later reads find the input ended.
  void close();
  // The whole file's bytes mapped read-only, for a reader that makes one pass over a large input
  // without copying it; nullopt when the file is not open, is not a regular file, or cannot be
  // mapped (read it as a stream then). The bytes live until close or destruction. A file cut
  // while it is mapped ends no one with SIGBUS: the bytes past the cut read as zeros, and
  // MapError tells the reader, which must ask once it has read them.
  std::optional<std::string_view> Map();
  // After reading what Map gave: "read <path>: file shrank while it was read" when some of its
  // bytes were no longer there (or could not be read), else nullopt.
  std::optional<Error> MapError() const;
  // The size of the open file when it is a regular one, which ReadAt can read; else nullopt.
  std::optional<uint64_t> RegularSize() const;
  // Up to `n` bytes at `offset` into `to`, leaving the stream where it is; several threads may
  // read at once. Fewer only where the file ends; fails as "read <path>: <cause>".
  Result<size_t> ReadAt(uint64_t offset, char* to, size_t n) const;
  const std::optional<Error>& open_error() const { return open_error_; }

  class Buf;

 private:
  std::unique_ptr<Buf> buf_;
  std::optional<Error> open_error_;
};

// Why a read of `in` failed: for an InFile the failed read's own error, "read <path>:
// <cause>"; for any other stream, which does not tell, "read: input/output error".
Error ReadError(const std::istream& in);

}  // namespace zorv::base
