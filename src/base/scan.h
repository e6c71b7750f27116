// Line-by-line reading with the manners of the system's original line scanner: lines end at
// "\n", one "\r" before it is dropped, the last line needs no "\n", and a line longer than the
// limit stops the scan with "bufio.Scanner: token too long". Reads in large chunks, so a file of
// any size passes through in the memory of one chunk.
#pragma once

#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zorv::base {

class LineScanner {
 public:
  // The scanner's default limit: a line (without its "\n") must be shorter than 64 KiB.
  static constexpr size_t kMaxLine = 64 * 1024;

  explicit LineScanner(std::istream& in, size_t max_line = kMaxLine);

  // The next line, valid until the next call; nullopt once the input ended or failed (see err).
  std::optional<std::string_view> Next();

  // Why the scan stopped early, or nullopt when the input simply ended.
  const std::optional<Error>& err() const { return err_; }

 private:
  bool Fill();

  std::istream& in_;
  size_t max_line_;
  std::string buf_;
  size_t begin_ = 0;  // unread bytes are buf_[begin_, end_)
  size_t end_ = 0;
  bool eof_ = false;
  std::optional<Error> err_;
};

}  // namespace zorv::base
