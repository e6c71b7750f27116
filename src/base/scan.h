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

  // Why the scan stopped early, or nullopt when the input simply ended. A failed read is
  // base::ReadError's: with its path and cause when the stream is a base::InFile.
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

// The error of a line that reaches the scanner's limit.
Error LineTooLong();

// The same stream cut into blocks of whole lines, for readers that scan the lines of several
// blocks at once. Each block ends with "\n", but for the stream's last line, which needs none.
// The limit is only checked where a line reaches past a block: a reader must fail a line of
// `max_line` bytes or more (without its "\n") inside a block with LineTooLong, at that line.
class LineBlocks {
 public:
  explicit LineBlocks(std::istream& in, size_t block = 1 << 20,
                      size_t max_line = LineScanner::kMaxLine);

  // A block and the memory it lives in, which a caller done with it can hand back to Next.
  struct Block {
    std::string storage;
    std::string_view text;
  };

  // Reads the next block into `block`; false once the input ended or failed (see err).
  bool Next(Block& block);

  // Why the stream stopped early, with LineScanner's texts, or nullopt when it simply ended.
  const std::optional<Error>& err() const { return err_; }

  // Whether Next has nothing more to give.
  bool done() const { return eof_ && carry_.empty(); }

 private:
  std::istream& in_;
  size_t block_;
  size_t max_line_;
  std::string carry_;  // the start of a line that the last block cut off
  bool eof_ = false;
  std::optional<Error> err_;
};

}  // namespace zorv::base
