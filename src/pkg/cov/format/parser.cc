/*
 * Default bodies of Parser's run-taking entry points. ParseRunsText wraps the text in a span
 * stream, and ParseRunsAt turns offset reads into an in-order streambuf; both end in ParseRuns.
 * ParseRuns runs Parse's sequence and groups its records into runs of one path, at most 1024
 * records each.
 */
#include "pkg/cov/format/parser.h"

#include <algorithm>
#include <spanstream>
#include <streambuf>
#include <string>
#include <vector>

namespace zorv::cov::format {

base::Result<void> Parser::ParseRunsText(std::string_view text, const RunYield& yield) {
  std::ispanstream in(std::span<const char>(text.data(), text.size()));
  return ParseRuns(in, yield);
}

namespace {

// The report read in order through ReadAt, a buffer at a time: a failed read ends the stream
// as bad, and keeps its error.
class AtBuf final : public std::streambuf {
 public:
  AtBuf(const ReadAt& read, uint64_t size) : read_(read), size_(size) {}
  const std::optional<base::Error>& error() const { return error_; }

 protected:
  // Refills only once the buffer is drained, reading at most kBuffer bytes: a 2.5 MiB report is
  // read as 1 MiB, 1 MiB, then 0.5 MiB. A zero-byte read before `size` is kept as an error.
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (at_ >= size_ || error_) return traits_type::eof();
    buf_.resize(static_cast<size_t>(std::min<uint64_t>(kBuffer, size_ - at_)));
    auto got = read_(at_, buf_.data(), buf_.size());
    if (!got || *got == 0) {
      error_ = got ? base::Error("unexpected end of file") : got.error();
      return traits_type::eof();
    }
    at_ += *got;
    setg(buf_.data(), buf_.data(), buf_.data() + *got);
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  static constexpr size_t kBuffer = 1 << 20;
  const ReadAt& read_;
  const uint64_t size_;
  uint64_t at_ = 0;
  std::vector<char> buf_;
  std::optional<base::Error> error_;
};

}  // namespace

base::Result<void> Parser::ParseRunsAt(const ReadAt& read, uint64_t size, const RunYield& yield) {
  AtBuf buf(read, size);
  std::istream in(&buf);
  ZORV_CHECK(ParseRuns(in, yield));
  // A failed read only looks like end of stream to the parser, so its error is checked after
  // ParseRuns returns.
  if (buf.error()) return base::Fail(*buf.error());
  return {};
}

base::Result<void> Parser::ParseRuns(std::istream& in, const RunYield& yield) {
  auto seq = ZORV_TRY(Parse(in));
  // A run is cut at a new path and at a size that keeps the memory of one batch.
  constexpr size_t kRun = 1024;
  std::string path;
  std::vector<uint32_t> lines;
  std::vector<uint8_t> types;
  bool stopped = false;
  // `stopped` keeps the final flush from calling a consumer that already returned false.
  auto flush = [&] {
    if (lines.empty()) return true;
    const bool more = yield(path, lines, types);
    lines.clear();
    types.clear();
    stopped = !more;
    return more;
  };
  lines.reserve(kRun);
  types.reserve(kRun);
  seq([&](const LineRecord& r) {
    // A new path, or a full run, hands the pending records out before this one is added.
    if (r.FilePath != path || lines.size() == kRun) {
      if (!flush()) return false;
      if (r.FilePath != path) path = r.FilePath;
    }
    lines.push_back(r.LineNumber);
    types.push_back(static_cast<uint8_t>(r.LineType));
    return true;
  });
  if (!stopped) flush();
  return {};
}

}  // namespace zorv::cov::format
