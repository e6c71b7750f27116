#include "base/scan.h"

#include <cstring>

namespace zorv::base {
namespace {
constexpr size_t kChunk = 1 << 20;
}

LineScanner::LineScanner(std::istream& in, size_t max_line) : in_(in), max_line_(max_line) {}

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
    err_ = Error("read: input/output error");
    eof_ = true;
    return false;
  }
  if (got == 0 || in_.eof()) eof_ = true;
  return got > 0;
}

std::optional<std::string_view> LineScanner::Next() {
  if (err_) return std::nullopt;
  size_t searched = begin_;
  for (;;) {
    const char* start = buf_.data() + searched;
    const void* nl = end_ > searched ? std::memchr(start, '\n', end_ - searched) : nullptr;
    if (nl) {
      const size_t at = static_cast<const char*>(nl) - buf_.data();
      if (at - begin_ + 1 > max_line_) break;
      std::string_view line(buf_.data() + begin_, at - begin_);
      begin_ = at + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return line;
    }
    if (end_ - begin_ >= max_line_) break;
    searched = end_;
    const size_t offset = begin_;
    if (!Fill()) {
      if (err_) return std::nullopt;
      if (end_ == begin_) return std::nullopt;
      std::string_view line(buf_.data() + begin_, end_ - begin_);
      begin_ = end_;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return line;
    }
    searched -= offset;  // Fill moved the unread bytes to the front
  }
  err_ = Error("bufio.Scanner: token too long");
  return std::nullopt;
}

}  // namespace zorv::base
