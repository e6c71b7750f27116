#include "pkg/cov/format/lcov/lcov.h"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <emmintrin.h>

#include "base/fmt.h"
#include "base/parse.h"
#include "base/scan.h"
#include "base/strings.h"
#include "base/sync.h"
#include "pkg/log/log.h"

namespace zorv::cov::format::lcov {
namespace {

void LogMissingSF(size_t lines) {
  for (size_t i = 0; i < lines; ++i) log::Debug("missing SF line before DA line");
}

base::Error ReadError(const base::Error& cause) {
  return base::Errorf("error reading lcov file: %w", cause);
}

// White space around a line is no part of it. Nearly every line has none, which a look at its
// two ends tells without decoding.
std::string_view Trim(std::string_view raw) {
  if (!raw.empty()) {
    const auto first = static_cast<unsigned char>(raw.front());
    const auto last = static_cast<unsigned char>(raw.back());
    if (first > ' ' && first < 0x80 && last > ' ' && last < 0x80) return raw;
  }
  return base::TrimSpace(raw);
}

struct DA {
  uint32_t line;
  LineType type;
};

// The fields after "DA:": the line number, then the execution count.
base::Result<DA> ParseFields(std::string_view fields) {
  const size_t comma = fields.find(',');
  if (comma == std::string_view::npos) {
    return base::Fail(
        base::Errorf("invalid DA format, expected 'line_number,count', got %q", fields));
  }
  const std::string_view number = fields.substr(0, comma);
  std::string_view count = fields.substr(comma + 1);
  // geninfo --checksum adds a third field, a checksum of the source line: not ours to judge.
  if (const size_t second = count.find(','); second != std::string_view::npos) {
    count = count.substr(0, second);
  }
  auto n = base::Atoi(number);
  if (!n) return base::Fail(base::Errorf("invalid line number %q: %w", number, n.error()));
  auto c = base::Atoi(count);
  if (!c) return base::Fail(base::Errorf("invalid execution count %q: %w", count, c.error()));
  // Line numbers are taken as they come, without a range check.
  return DA{static_cast<uint32_t>(*n), *c > 0 ? LineTypeHit : LineTypeMiss};
}

// 1 to 18 decimal digits from `p`, which cannot overflow: where they end, or nullptr.
inline const char* Digits(const char* p, const char* end, uint64_t& value) {
  const char* start = p;
  value = 0;
  while (p < end && static_cast<unsigned char>(*p - '0') <= 9) value = value * 10 + (*p++ - '0');
  return p == start || p - start > 18 ? nullptr : p;
}

constexpr uint64_t kOnes = 0x0101010101010101;

// The value of the first `n` (1 to 8) digits of the eight bytes at `p`.
inline uint32_t DigitsValue(const char* p, int n) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  // The digits' values moved to the top: the bytes below are leading zeros of eight digits.
  uint64_t v = (word - '0' * kOnes) << (8 * (8 - n));
  v = v * 10 + (v >> 8);
  v = (((v & 0x000000FF000000FF) * (100 + (1000000ULL << 32))) +
       (((v >> 16) & 0x000000FF000000FF) * (1 + (10000ULL << 32)))) >>
      32;
  return static_cast<uint32_t>(v);
}

// A whole "DA:<number>,<count>\n" line at `p`, of at most 16 bytes with a number of at most 8
// digits, the form of nearly every line of a trace, told from one 16-byte load, so that where
// the next line starts does not wait for the digits: where it starts, or nullptr for any other
// line, which the byte-wise road then reads. `p` has at least 16 bytes after it.
inline const char* WholeLine(const char* p, DA& out) {
  static_assert(std::endian::native == std::endian::little);
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const auto mask = [&](char c) {
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(c))));
  };
  const uint32_t newline = mask('\n');
  if (newline == 0 || p[0] != 'D' || p[1] != 'A' || p[2] != ':') return nullptr;
  const int end = std::countr_zero(newline);
  const uint32_t line = (1u << end) - 1;  // the bytes before the "\n"
  const uint32_t comma = mask(',') & line;
  const int at = std::countr_zero(comma | (1u << end));
  // One comma, between digits only, with 1 to 8 before it and at least one after it.
  if (comma == 0 || (comma & (comma - 1)) != 0 || at < 4 || at > 11 || at + 1 == end)
    return nullptr;
  const __m128i offset = _mm_sub_epi8(bytes, _mm_set1_epi8('0'));
  const auto digits = static_cast<uint32_t>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(offset, _mm_set1_epi8(9)), offset)));
  const uint32_t fields = line & ~7u & ~comma;
  if ((digits & fields) != fields) return nullptr;
  const uint32_t count = line & ~((2u << at) - 1);
  const bool above_zero = (count & ~mask('0')) != 0;
  out = {DigitsValue(p + 3, at - 3), above_zero ? LineTypeHit : LineTypeMiss};
  return p + end + 1;
}

// "<digits>,<digits>" right after "DA:" and then the line's end ("\n" or "\r\n"), the form of
// nearly every line of a trace: where the next line starts, or nullptr for any other form,
// which the general road then reads.
inline const char* FastFields(const char* p, const char* end, DA& out) {
  uint64_t number;
  p = Digits(p, end, number);
  if (!p || p == end || *p != ',') return nullptr;
  // Of the count only its sign matters: digits alone are above 0 when one of them is not 0.
  const char* count = ++p;
  bool above_zero = false;
  while (p < end && static_cast<unsigned char>(*p - '0') <= 9) above_zero |= *p++ != '0';
  if (p == count || p - count > 18 || p == end) return nullptr;
  if (*p == '\r' && ++p == end) return nullptr;
  if (*p != '\n') return nullptr;
  out = {static_cast<uint32_t>(number), above_zero ? LineTypeHit : LineTypeMiss};
  return p + 1;
}

// Doubles the records' storage of `out`; answers its new capacity. Out of line, so that the
// parser's loop keeps its counters in registers.
[[gnu::noinline]] size_t Grow(internal::Block& out) {
  out.lines.resize(2 * out.lines.size());
  out.types.resize(out.lines.size());
  return out.lines.size();
}

// Ends the open run after record `n` and opens the run of `path`; answers whether records are
// taken from here on.
bool SetPath(internal::Block& out, std::string_view path, size_t n) {
  if (!out.runs.empty()) out.runs.back().end = n;
  if (!path.empty()) out.runs.push_back({std::string(path), n});
  out.open_path.emplace(path);
  return !path.empty();
}

}  // namespace

base::Result<Seq> Format::Parse(std::istream& in) {
  return Seq([this, &in](const Yield& yield) {
    base::LineScanner lines(in);
    LineRecord rec;  // one record, refilled: the path changes only on "SF:" lines
    while (auto raw = lines.Next()) {
      const std::string_view line = Trim(*raw);
      if (line.empty()) continue;
      if (line == "end_of_record") {
        rec.FilePath.clear();
      } else if (line.starts_with("SF:")) {
        rec.FilePath.assign(line.substr(3));
      } else if (line.starts_with("DA:")) {
        if (rec.FilePath.empty()) {
          LogMissingSF(1);
          continue;
        }
        auto da = ParseFields(line.substr(3));
        if (!da) {
          err_ = std::move(da.error());
          return;
        }
        rec.LineNumber = da->line;
        rec.LineType = da->type;
        if (!yield(rec)) return;
      }
    }
    if (lines.err()) err_ = ReadError(*lines.err());
  });
}

namespace internal {

void ParseBlock(std::string_view text, const std::optional<std::string>& path, Block& out) {
  // Cleared, not replaced: a reused block keeps its memory.
  out.runs.clear();
  out.records = 0;
  out.inherited = false;
  out.open_path.reset();
  out.missing_sf = 0;
  out.err.reset();
  out.err_inherited = false;
  bool known = path.has_value();  // whether the open path is known
  bool open = known && !path->empty();
  if (!known) {
    out.inherited = true;
    out.runs.push_back({});
  } else if (open) {
    out.runs.push_back({*path, 0});
  }

  // Records are stored through plain pointers into storage that grows when full; nothing else
  // reaches the counters, so they stay in registers. A record takes 7 bytes of a trace at the
  // least and rarely fewer than 8, so storage for one per 8 bytes seldom has to grow.
  size_t n = 0;
  if (out.lines.size() < text.size() / 8 + 16) {
    out.lines.resize(text.size() / 8 + 16);
    out.types.resize(out.lines.size());
  }
  uint32_t* lines = out.lines.data();
  uint8_t* types = out.types.data();
  size_t capacity = out.lines.size();
  auto push = [&](const DA& da) __attribute__((always_inline)) {
    if (n == capacity) [[unlikely]] {
      capacity = Grow(out);
      lines = out.lines.data();
      types = out.types.data();
    }
    lines[n] = da.line;
    types[n] = static_cast<uint8_t>(da.type);
    ++n;
  };

  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    if ((open || !known) && end - p >= 16) {
      DA da;
      if (const char* next = WholeLine(p, da)) {
        push(da);
        p = next;
        continue;
      }
    }
    if ((open || !known) && end - p > 3 && p[0] == 'D' && p[1] == 'A' && p[2] == ':') {
      DA da;
      if (const char* next = FastFields(p + 3, end, da)) {
        push(da);
        p = next;
        continue;
      }
    }
    const auto* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
    const char* stop = nl ? nl : end;
    std::string_view raw(p, stop - p);
    p = nl ? nl + 1 : end;
    if (raw.size() >= base::LineScanner::kMaxLine) {
      out.err = ReadError(base::LineTooLong());
      break;
    }
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string_view line = Trim(raw);
    if (line.empty()) continue;
    if (line == "end_of_record") {
      known = true;
      open = SetPath(out, {}, n);
    } else if (line.starts_with("SF:")) {
      known = true;
      open = SetPath(out, line.substr(3), n);
    } else if (line.starts_with("DA:")) {
      if (known && !open) {
        ++out.missing_sf;
        continue;
      }
      auto da = ParseFields(line.substr(3));
      if (!da) {
        out.err = std::move(da.error());
        out.err_inherited = !known;
        break;
      }
      push(*da);
    }
  }
  if (!out.runs.empty()) out.runs.back().end = n;
  out.records = n;
}

}  // namespace internal

// Where the blocks of a trace come from: read from a stream, or cut from bytes in memory.
class internal::Source {
 public:
  virtual ~Source() = default;
  // The next block of whole lines into `block`, or the claim to it that Fill makes good, with
  // its number in `ticket`; false once the trace ended or failed. Called by one thread at a time.
  virtual bool Next(base::LineBlocks::Block& block, size_t& ticket) = 0;
  // Reads the block that Next claimed as `ticket`, on any thread and beside other fills: the
  // error of that read, which ends the trace at the block. Sources that read in Next have
  // nothing left to do.
  virtual std::optional<base::Error> Fill(base::LineBlocks::Block&, size_t) { return std::nullopt; }
  virtual bool done() const = 0;
  // Why reading stopped early, or nullopt when the trace simply ended.
  virtual std::optional<base::Error> err() const = 0;
};

namespace {

class StreamSource final : public internal::Source {
 public:
  StreamSource(std::istream& in, size_t block) : blocks_(in, block) {}
  bool Next(base::LineBlocks::Block& block, size_t&) override { return blocks_.Next(block); }
  bool done() const override { return blocks_.done(); }
  std::optional<base::Error> err() const override { return blocks_.err(); }

 private:
  base::LineBlocks blocks_;
};

// Blocks are views of the text, each ending after a "\n" (the last one where the text ends):
// a line too long for a trace stays whole in its block, whose parse then stops at it.
class TextSource final : public internal::Source {
 public:
  TextSource(std::string_view text, size_t block)
      : text_(text), block_(std::max<size_t>(1, block)) {}
  bool Next(base::LineBlocks::Block& block, size_t&) override {
    if (done()) return false;
    size_t end = text_.size();
    if (text_.size() - at_ > block_) {
      const char* from = text_.data() + at_ + block_ - 1;
      const auto* nl = static_cast<const char*>(
          std::memchr(from, '\n', static_cast<size_t>(text_.data() + text_.size() - from)));
      if (nl) end = static_cast<size_t>(nl - text_.data()) + 1;
    }
    block.text = text_.substr(at_, end - at_);
    at_ = end;
    return true;
  }
  bool done() const override { return at_ >= text_.size(); }
  std::optional<base::Error> err() const override { return std::nullopt; }

 private:
  std::string_view text_;
  size_t block_;
  size_t at_ = 0;
};

// Blocks read at offsets, side by side: block k holds the lines that start in its `block` bytes
// [k * block, (k + 1) * block), each through its "\n" or the trace's end, so that its reader
// needs nothing from the blocks before it. A line too long for a trace is read only as far as
// its parse, which stops at it, looks.
class AtSource final : public internal::Source {
 public:
  AtSource(const ReadAt& read, uint64_t size, size_t block)
      : read_(read), size_(size), block_(std::max<size_t>(1, block)) {}

  bool Next(base::LineBlocks::Block& block, size_t& ticket) override {
    if (done()) return false;
    block.text = {};
    ticket = next_++;
    return true;
  }
  bool done() const override { return next_ * block_ >= size_; }
  std::optional<base::Error> err() const override { return std::nullopt; }

  std::optional<base::Error> Fill(base::LineBlocks::Block& block, size_t ticket) override {
    const uint64_t begin = ticket * block_;
    const uint64_t end = std::min<uint64_t>(size_, begin + block_);
    // From the byte before the block, whose "\n" would start a line at its first byte.
    const uint64_t from = begin == 0 ? 0 : begin - 1;
    std::string& buf = block.storage;
    buf.reserve(block_ + 1 + kTail);  // a tail read seldom has to move the block
    if (auto e = ReadInto(buf, 0, from, end - from)) return e;
    size_t start = 0;
    if (begin > 0) {
      // A "\n" at the block's last byte starts the next block's first line.
      const auto* nl = static_cast<const char*>(std::memchr(buf.data(), '\n', buf.size() - 1));
      if (!nl) return std::nullopt;  // no line starts here: an empty block
      start = static_cast<size_t>(nl - buf.data()) + 1;
    }
    // The last line runs on to its "\n" past the block, or to the trace's end.
    uint64_t at = end;
    while (at < size_ && buf.back() != '\n') {
      const auto* last =
          static_cast<const char*>(::memrchr(buf.data() + start, '\n', buf.size() - start));
      const size_t line = buf.size() - (last ? static_cast<size_t>(last - buf.data()) + 1 : start);
      if (line >= base::LineScanner::kMaxLine) break;
      const size_t had = buf.size();
      const size_t more = static_cast<size_t>(std::min<uint64_t>(size_ - at, kTail));
      if (auto e = ReadInto(buf, had, at, more)) return e;
      at += more;
      if (const auto* nl = static_cast<const char*>(std::memchr(buf.data() + had, '\n', more))) {
        buf.resize(static_cast<size_t>(nl - buf.data()) + 1);
        break;
      }
    }
    block.text = std::string_view(buf).substr(start);
    return std::nullopt;
  }

 private:
  static constexpr size_t kTail = 4096;

  // Reads `n` bytes at `offset` into `buf` from `keep` on; the trace ending early is an error.
  std::optional<base::Error> ReadInto(std::string& buf, size_t keep, uint64_t offset, size_t n) {
    std::optional<base::Error> failed;
    buf.resize_and_overwrite(keep + n, [&](char* p, size_t) {
      size_t got = 0;
      while (got < n) {
        auto r = read_(offset + got, p + keep + got, n - got);
        if (!r) {
          failed = r.error();
          break;
        }
        if (*r == 0) {
          failed = base::Error("unexpected end of file");
          break;
        }
        got += *r;
      }
      return keep + got;
    });
    return failed;
  }

  const ReadAt& read_;
  const uint64_t size_;
  const size_t block_;
  size_t next_ = 0;
};

// A block of the trace and its records.
struct Piece {
  base::LineBlocks::Block text;
  internal::Block block;
  size_t ticket = 0;  // the source's number of the block
};

// The blocks of one trace, read and parsed by a pool of workers: each worker reads the next block
// under the lock, so reading goes on while others parse, and parses it outside; the caller takes
// the parsed blocks in the order they were read.
class Blocks {
 public:
  using ParseFn =
      std::function<void(std::string_view, const std::optional<std::string>&, internal::Block&)>;

  Blocks(internal::Source& source, size_t workers, ParseFn parse)
      : parse_(std::move(parse)), blocks_(source), depth_(workers + 3) {}

  ~Blocks() { Stop(); }  // the pool, destroyed first, then joins workers that see the stop

  // Reads the first block here; when it is the whole trace no thread is started.
  void Start(size_t workers) {
    auto first = std::make_shared<Piece>();
    if (!blocks_.Next(first->text, first->ticket)) {
      ended_ = true;
      return;
    }
    next_ = 1;
    if (workers <= 1 || blocks_.done()) {
      inline_ = workers <= 1;
      Parse(*first);
      ready_.emplace(0, std::move(first));
      if (blocks_.done()) ended_ = true;
      return;
    }
    pool_.emplace(workers, "lcov-parse");
    pool_->Submit([this, first] { Work(first, 0); });
    for (size_t i = 1; i < workers; ++i) pool_->Submit([this] { Work(nullptr, 0); });
  }

  // The block read as number `seq`, parsed; nullptr when the trace has no more.
  std::shared_ptr<Piece> Take(size_t seq) {
    if (inline_ && seq > 0) return ReadInline();
    std::unique_lock lock(mu_);
    produced_.wait(lock,
                   [&] { return failure_ || ready_.contains(seq) || (ended_ && next_ <= seq); });
    if (failure_) std::rethrow_exception(failure_);
    auto it = ready_.find(seq);
    if (it == ready_.end()) return nullptr;
    auto piece = std::move(it->second);
    ready_.erase(it);
    return piece;
  }

  // Hands a merged block's memory back; the workers may read one more.
  void Done(std::shared_ptr<Piece> piece) {
    {
      std::lock_guard lock(mu_);
      --in_flight_;
      spare_.push_back(std::move(piece));
    }
    consumed_.notify_one();  // room for one more block: one worker reads it
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    consumed_.notify_all();
  }

  // Why reading stopped early; read once every block was taken.
  std::optional<base::Error> err() {
    std::lock_guard lock(read_mu_);
    return blocks_.err();
  }

 private:
  // A block's memory for the next read: a merged block's, or new. Under the lock when the
  // workers run.
  std::shared_ptr<Piece> TakeSpare() {
    if (spare_.empty()) return std::make_shared<Piece>();
    auto piece = std::move(spare_.back());
    spare_.pop_back();
    return piece;
  }

  // One thread alone reads, parses and merges in turn.
  std::shared_ptr<Piece> ReadInline() {
    if (ended_) return nullptr;
    auto piece = TakeSpare();
    if (!blocks_.Next(piece->text, piece->ticket)) {
      ended_ = true;
      return nullptr;
    }
    ++in_flight_;
    Parse(*piece);
    return piece;
  }

  // Reads what the source left to read of the piece, and parses it; a failed read ends the
  // trace at the piece, with none of its records.
  void Parse(Piece& piece) {
    if (auto failed = blocks_.Fill(piece.text, piece.ticket)) {
      parse_({}, std::nullopt, piece.block);
      piece.block.err = ReadError(*failed);
      return;
    }
    parse_(piece.text.text, std::nullopt, piece.block);
  }

  void Work(std::shared_ptr<Piece> piece, size_t seq) {
    try {
      for (;;) {
        if (piece) {
          Parse(*piece);
          {
            std::lock_guard lock(mu_);
            ready_.emplace(seq, std::move(piece));
          }
          produced_.notify_all();
        }
        {
          std::unique_lock lock(mu_);
          consumed_.wait(lock, [&] { return stop_ || ended_ || in_flight_ < depth_; });
          if (stop_ || ended_) return;
          ++in_flight_;
          piece = TakeSpare();
        }
        // Reading has a lock of its own, so that the caller never waits for a read to take or
        // hand back a block; the numbers follow the order of the reads.
        std::lock_guard reading(read_mu_);
        const bool got = blocks_.Next(piece->text, piece->ticket);
        std::lock_guard lock(mu_);
        if (!got || stop_) {
          ended_ = ended_ || !got;
          --in_flight_;
          produced_.notify_all();
          return;
        }
        seq = next_++;
      }
    } catch (...) {
      {
        std::lock_guard lock(mu_);
        if (!failure_) failure_ = std::current_exception();
        ended_ = true;
      }
      produced_.notify_all();
      consumed_.notify_all();
    }
  }

  const ParseFn parse_;
  std::mutex mu_;
  std::condition_variable produced_, consumed_;
  std::mutex read_mu_;  // held while a block is read, and taken before mu_
  internal::Source& blocks_;
  const size_t depth_;    // blocks read and not yet merged, at most
  size_t next_ = 0;       // the number of the next block read
  size_t in_flight_ = 1;  // blocks being read, parsed or merged: at first the one Start reads
  bool ended_ = false;    // no block after next_ - 1
  bool stop_ = false;
  bool inline_ = false;
  std::map<size_t, std::shared_ptr<Piece>> ready_;
  std::vector<std::shared_ptr<Piece>> spare_;
  std::exception_ptr failure_;
  std::optional<base::sync::WorkerPool> pool_;  // last: joined first
};

// A block whose parse threw is a failure of the whole report, wherever it was parsed.
template <class Parse>
base::Result<void> Guarded(Parse&& parse) {
  try {
    return parse();
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("lcov-parse: %s", e.what()));
  } catch (...) {
    return base::Fail("lcov-parse: unknown exception");
  }
}

}  // namespace

base::Result<void> Format::ParseRuns(std::istream& in, const RunYield& yield) {
  return Guarded([&] {
    StreamSource source(in, tuning_.block);
    return Runs(source, yield);
  });
}

base::Result<void> Format::ParseRunsText(std::string_view text, const RunYield& yield) {
  return Guarded([&] {
    TextSource source(text, tuning_.block);
    return Runs(source, yield);
  });
}

base::Result<void> Format::ParseRunsAt(const ReadAt& read, uint64_t size, const RunYield& yield) {
  return Guarded([&] {
    AtSource source(read, size, tuning_.block);
    return Runs(source, yield);
  });
}

base::Result<void> Format::Runs(internal::Source& source, const RunYield& yield) {
  const size_t workers = tuning_.workers > 0 ? tuning_.workers : base::sync::Cores();
  Blocks::ParseFn parse = tuning_.parse ? tuning_.parse : Blocks::ParseFn(internal::ParseBlock);
  Blocks blocks(source, workers, parse);
  blocks.Start(workers);

  std::string open;  // the path that the blocks so far left open
  for (size_t seq = 0;; ++seq) {
    auto piece = blocks.Take(seq);
    if (!piece) break;
    internal::Block& b = piece->block;
    if (b.inherited && open.empty() && b.err_inherited) {
      // The bad line is a "DA:" line without a path, which is passed over, not a failure.
      parse(piece->text.text, std::string(), b);
    }
    size_t begin = 0;
    size_t run = 0;
    if (b.inherited) {
      if (!open.empty()) {
        b.runs[0].path = open;
      } else {
        LogMissingSF(b.runs[0].end);
        begin = b.runs[0].end;
        run = 1;
      }
    }
    const std::span<const uint32_t> lines(b.lines.data(), b.records);
    const std::span<const uint8_t> types(b.types.data(), b.records);
    for (; run < b.runs.size(); ++run) {
      const size_t end = b.runs[run].end;
      if (end > begin && !yield(b.runs[run].path, lines.subspan(begin, end - begin),
                                types.subspan(begin, end - begin))) {
        return {};
      }
      begin = end;
    }
    LogMissingSF(b.missing_sf);
    if (b.err) {
      err_ = std::move(b.err);
      return {};
    }
    if (b.open_path) open = std::move(*b.open_path);
    blocks.Done(std::move(piece));
  }
  if (auto e = blocks.err()) err_ = ReadError(*e);
  return {};
}

}  // namespace zorv::cov::format::lcov
