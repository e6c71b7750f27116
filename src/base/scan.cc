/*
 * Two line readers over an istream. LineScanner keeps one buffer of unread bytes, fills it a
 * megabyte at a time and returns views of each line that the next call may move or free.
 * LineBlocks returns whole-line blocks instead, carrying the cut-off tail of each read to the
 * front of the next block. Both keep their first error and give nothing more after it.
 */
#include "base/scan.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/infile.h"

namespace zorv::base {
namespace {
constexpr size_t kChunk = 1 << 20;
}  // namespace

LineScanner::LineScanner(std::istream& in, size_t max_line) : in_(in), max_line_(max_line) {}

// Moves the unread bytes to the front before reading, so the buffer grows only while one
// unfinished line outgrows it. Returns whether any bytes came in.
bool LineScanner::Fill() {
  if (eof_) return false;
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (buf_.size() < end_ + kChunk) buf_.resize(end_ + kChunk);
  in_.read(buf_.data() + end_, static_cast<std::streamsize>(kChunk));
  const auto got = static_cast<size_t>(in_.gcount());
  end_ += got;
  if (in_.bad()) {
    err_ = ReadError(in_);
    eof_ = true;
    return false;
  }
  if (got == 0 || in_.eof()) eof_ = true;
  return got > 0;
}

std::optional<std::string_view> LineScanner::Next() {
  if (err_) return std::nullopt;
  // Where the next memchr starts, so bytes already searched for "\n" are not searched again after
  // a fill.
  size_t searched = begin_;
  for (;;) {
    const char* start = buf_.data() + searched;
    const void* nl = end_ > searched ? std::memchr(start, '\n', end_ - searched) : nullptr;
    if (nl) {
      const size_t at = static_cast<const char*>(nl) - buf_.data();
      // The line without its "\n" fails at max_line_ bytes or more: with 65536, a line of 65535
      // bytes passes and one of 65536 fails.
      if (at - begin_ + 1 > max_line_) break;
      std::string_view line(buf_.data() + begin_, at - begin_);
      begin_ = at + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return line;
    }
    // An endless line stops the scan once max_line_ bytes are buffered, instead of growing the
    // buffer further.
    if (end_ - begin_ >= max_line_) break;
    searched = end_;
    const size_t offset = begin_;
    // At the end of input, the remaining bytes form the last line, which needs no "\n". No
    // remaining bytes means no more lines.
    if (!Fill()) {
      if (err_) return std::nullopt;
      if (end_ == begin_) return std::nullopt;
      std::string_view line(buf_.data() + begin_, end_ - begin_);
      begin_ = end_;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return line;
    }
    // For example, with begin_ 100 and end_ 500, searched 500 becomes 400 after the move.
    searched -= offset;  // Fill moved the unread bytes to the front
  }
  err_ = LineTooLong();
  return std::nullopt;
}

Error LineTooLong() { return Error("bufio.Scanner: token too long"); }

// A block size of 0 becomes 1, so each read asks for at least one byte.
LineBlocks::LineBlocks(std::istream& in, size_t block, size_t max_line)
    : in_(in), block_(std::max<size_t>(block, 1)), max_line_(max_line) {}

bool LineBlocks::Next(Block& block) {
  if (err_) return false;
  for (;;) {
    if (eof_) {
      if (carry_.empty()) return false;
      // At the end of input, the carried tail is the last line. It is swapped into the block's
      // storage and fails only when it reaches the limit.
      if (carry_.size() >= max_line_) break;
      block.storage.swap(carry_);
      carry_.clear();
      block.text = block.storage;
      return true;
    }
    // The kernel copies into an aligned destination several times faster, so the bytes are read
    // to an aligned place with the cut-off line right before it.
    constexpr size_t kAlign = 64;
    const size_t head = carry_.size();
    // Room for the carry, one read, and up to kAlign bytes of slack for the shift. The bytes are
    // left unset because they are written next.
    block.storage.resize_and_overwrite(head + block_ + kAlign, [](char*, size_t n) { return n; });
    char* const base = block.storage.data();
    const auto addr = reinterpret_cast<uintptr_t>(base) + head;
    // For example, base at address 1000 and head 10: 1010 % 64 is 50, so reading starts 14 bytes
    // later at 1024, and the carry is copied to 1014, right before it.
    char* const read_at = base + head + (kAlign - addr % kAlign) % kAlign;
    char* const text = read_at - head;
    std::memcpy(text, carry_.data(), head);
    in_.read(read_at, static_cast<std::streamsize>(block_));
    const auto got = static_cast<size_t>(in_.gcount());
    if (in_.bad()) {
      // As the scanner does, the lines of a failed read and the line it would have ended are
      // lost.
      err_ = ReadError(in_);
      eof_ = true;
      return false;
    }
    if (got == 0 || in_.eof()) eof_ = true;
    // The cut-off line holds no "\n".
    if (const void* nl = got > 0 ? ::memrchr(read_at, '\n', got) : nullptr) {
      const char* end = static_cast<const char*>(nl) + 1;
      // The carry keeps what follows the last "\n". The block spans the old carry and the read up
      // to and including that "\n", all inside block.storage.
      carry_.assign(end, read_at + got - end);
      block.text = std::string_view(text, end - text);
      return true;
    }
    // No "\n" in this read, so all of it joins the carry and the loop reads again.
    carry_.assign(text, head + got);
    if (carry_.size() >= max_line_) break;
  }
  err_ = LineTooLong();
  return false;
}

}  // namespace zorv::base
