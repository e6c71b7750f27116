#include "pkg/cov/parquet/parquet.h"

#include <snappy.h>

#include <algorithm>
#include <bit>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <limits>

#include "base/fmt.h"
#include "base/sync.h"
#include "pkg/cov/parquet/parquet_internal.h"

namespace zorv::cov::parquet {
namespace internal {

int BitWidth(uint32_t max_value) {
  return std::max(1, static_cast<int>(std::bit_width(max_value)));
}

void AppendVarint(uint64_t value, std::string& out) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

namespace {

// Packs `count` values (the missing ones as zeros) at `width` bits, lowest bit first.
void Pack(std::span<const uint32_t> values, size_t count, int width, std::string& out) {
  size_t k = 0;
  if (width <= 8) {
    // Eight values of up to 8 bits fill `width` whole bytes: packed a group at a time, they
    // leave nothing over for the values after them.
    const size_t groups = std::min(count, values.size()) / 8;
    const size_t at = out.size();
    out.resize(at + groups * static_cast<size_t>(width));
    char* dst = out.data() + at;
    for (size_t g = 0; g < groups; ++g, k += 8) {
      uint64_t acc = 0;
      for (int j = 0; j < 8; ++j) acc |= uint64_t{values[k + j]} << (j * width);
      for (int b = 0; b < width; ++b) *dst++ = static_cast<char>(acc >> (8 * b));
    }
  }
  uint64_t acc = 0;
  int bits = 0;
  for (; k < count; ++k) {
    const uint64_t v = k < values.size() ? values[k] : 0;
    acc |= v << bits;
    bits += width;
    while (bits >= 8) {
      out.push_back(static_cast<char>(acc & 0xff));
      acc >>= 8;
      bits -= 8;
    }
  }
  if (bits > 0) out.push_back(static_cast<char>(acc & 0xff));
}

// At most 63 groups per bit-packed run keeps every run header one byte, which some readers
// assume.
constexpr size_t kMaxGroupsPerRun = 63;

void BitPackedRuns(std::span<const uint32_t> values, int width, std::string& out) {
  while (!values.empty()) {
    const size_t groups = std::min(kMaxGroupsPerRun, (values.size() + 7) / 8);
    const size_t take = std::min(values.size(), groups * 8);
    AppendVarint((groups << 1) | 1, out);
    Pack(values.first(take), groups * 8, width, out);
    values = values.subspan(take);
  }
}

void RleRun(uint32_t value, size_t count, int width, std::string& out) {
  AppendVarint(static_cast<uint64_t>(count) << 1, out);
  for (int b = 0; b < (width + 7) / 8; ++b)
    out.push_back(static_cast<char>((value >> (8 * b)) & 0xff));
}

}  // namespace

void EncodeHybrid(std::span<const uint32_t> values, int bit_width, std::string& out) {
  const size_t n = values.size();
  size_t pending = 0;  // values[i - pending, i) wait to be bit-packed
  size_t i = 0;
  while (i < n) {
    // Pages of one repeated value are common (the repository, a file's path), so the run's
    // end is looked for eight values at a time.
    const uint32_t v = values[i];
    size_t j = i + 1;
    while (j + 8 <= n) {
      uint32_t differ = 0;
      for (size_t k = 0; k < 8; ++k) differ |= values[j + k] ^ v;
      if (differ != 0) break;
      j += 8;
    }
    while (j < n && values[j] == v) ++j;
    const size_t run = j - i;
    // The run's first values complete the last bit-packed group; a run only becomes an RLE run
    // when at least 8 repeats are left after that.
    const size_t fill = (8 - pending % 8) % 8;
    if (run >= fill + 8) {
      BitPackedRuns(values.subspan(i - pending, pending + fill), bit_width, out);
      RleRun(values[i], run - fill, bit_width, out);
      pending = 0;
    } else {
      pending += run;
    }
    i = j;
  }
  BitPackedRuns(values.subspan(n - pending, pending), bit_width, out);
}

namespace {

void AppendZigZag(int64_t value, std::string& out) {
  AppendVarint((static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63), out);
}

constexpr size_t kDeltaBlock = 128;
constexpr size_t kMiniblocks = 4;
constexpr size_t kMiniblockValues = kDeltaBlock / kMiniblocks;

}  // namespace

void EncodeDelta(std::span<const uint32_t> values, std::string& out) {
  AppendVarint(kDeltaBlock, out);
  AppendVarint(kMiniblocks, out);
  AppendVarint(values.size(), out);
  if (values.empty()) {
    AppendZigZag(0, out);
    return;
  }
  AppendZigZag(static_cast<int32_t>(values[0]), out);
  uint32_t residuals[kDeltaBlock];
  for (size_t start = 1; start < values.size(); start += kDeltaBlock) {
    const size_t n = std::min(kDeltaBlock, values.size() - start);
    // Deltas are differences modulo 2^32 read as INT32; the block's smallest one is its base
    // and each residual above it fits in 32 bits.
    int32_t min_delta = std::numeric_limits<int32_t>::max();
    for (size_t k = 0; k < n; ++k) {
      const auto d = static_cast<int32_t>(values[start + k] - values[start + k - 1]);
      min_delta = std::min(min_delta, d);
    }
    AppendZigZag(min_delta, out);
    // A miniblock's width is that of its largest residual, which is that of all of them or-ed.
    uint32_t any[kMiniblocks] = {};
    for (size_t k = 0; k < n; ++k) {
      residuals[k] = values[start + k] - values[start + k - 1] - static_cast<uint32_t>(min_delta);
      any[k / kMiniblockValues] |= residuals[k];
    }
    uint8_t widths[kMiniblocks];
    for (size_t m = 0; m < kMiniblocks; ++m)
      widths[m] = static_cast<uint8_t>(std::bit_width(any[m]));
    // Miniblocks past the last value have no body; their widths stay 0.
    for (uint8_t w : widths) out.push_back(static_cast<char>(w));
    for (size_t m = 0; m * kMiniblockValues < n; ++m) {
      const size_t first = m * kMiniblockValues;
      const size_t count = std::min(kMiniblockValues, n - first);
      if (widths[m] == 0) continue;
      Pack(std::span<const uint32_t>(residuals + first, count), kMiniblockValues, widths[m], out);
    }
  }
}

void PackBools(std::span<const uint32_t> values, std::string& out) {
  Pack(values, values.size(), 1, out);
}

void CompactWriter::FieldHeader(int16_t id, Type type) {
  const int delta = id - last_.back();
  if (delta > 0 && delta <= 15) {
    out_.push_back(static_cast<char>((delta << 4) | type));
  } else {
    out_.push_back(static_cast<char>(type));
    AppendVarint(static_cast<uint16_t>((id << 1) ^ (id >> 15)), out_);
  }
  last_.back() = id;
}

void CompactWriter::EndStruct() {
  out_.push_back(0);
  last_.pop_back();
}

void CompactWriter::FieldBool(int16_t id, bool value) { FieldHeader(id, value ? kTrue : kFalse); }

void CompactWriter::FieldI8(int16_t id, int8_t value) {
  FieldHeader(id, kByte);
  out_.push_back(static_cast<char>(value));
}

void CompactWriter::FieldI16(int16_t id, int16_t value) {
  FieldHeader(id, kI16);
  AppendVarint(static_cast<uint16_t>((value << 1) ^ (value >> 15)), out_);
}

void CompactWriter::FieldI32(int16_t id, int32_t value) {
  FieldHeader(id, kI32);
  I32(value);
}

void CompactWriter::FieldI64(int16_t id, int64_t value) {
  FieldHeader(id, kI64);
  AppendVarint((static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63), out_);
}

void CompactWriter::FieldBinary(int16_t id, std::string_view value) {
  FieldHeader(id, kBinary);
  Binary(value);
}

void CompactWriter::FieldStruct(int16_t id) {
  FieldHeader(id, kStruct);
  BeginStruct();
}

void CompactWriter::FieldList(int16_t id, Type element, size_t size) {
  FieldHeader(id, kList);
  if (size < 15) {
    out_.push_back(static_cast<char>((size << 4) | element));
  } else {
    out_.push_back(static_cast<char>(0xf0 | element));
    AppendVarint(size, out_);
  }
}

void CompactWriter::I32(int32_t value) {
  AppendVarint(static_cast<uint32_t>((static_cast<uint32_t>(value) << 1) ^ (value >> 31)), out_);
}

void CompactWriter::Binary(std::string_view value) {
  AppendVarint(value.size(), out_);
  out_.append(value);
}

}  // namespace internal

namespace {

using internal::CompactWriter;

// Values of the file format's enums.
enum PhysicalType : int32_t { kBoolean = 0, kInt32 = 1, kByteArray = 6 };
enum Encoding : int32_t { kPlain = 0, kRle = 3, kDeltaBinaryPacked = 5, kRleDictionary = 8 };
enum PageType : int32_t { kDataPage = 0, kDictionaryPage = 2 };
enum ConvertedType : int32_t { kUtf8 = 0, kUint32 = 13 };
constexpr int32_t kRequired = 0;
constexpr int32_t kSnappy = 1;
constexpr std::string_view kMagic = "PAR1";

int32_t Physical(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::utf8_dictionary:
      return kByteArray;
    case ColumnKind::uint32_delta:
    case ColumnKind::uint32_rle:
      return kInt32;
    case ColumnKind::boolean:
      return kBoolean;
  }
  return kInt32;
}

int32_t DataEncoding(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::utf8_dictionary:
      return kRleDictionary;
    case ColumnKind::uint32_rle:
      return kRle;
    case ColumnKind::uint32_delta:
      return kDeltaBinaryPacked;
    default:
      return kPlain;
  }
}

// The distinct texts of a dictionary column in the order they came: the texts back to back, and
// an open-addressing table of entry numbers by text. A report of many files holds a large one,
// so it takes no allocation per entry.
class Dictionary {
 public:
  size_t size() const { return starts_.size() - 1; }
  std::string_view operator[](uint32_t i) const {
    return std::string_view(texts_).substr(starts_[i], starts_[i + 1] - starts_[i]);
  }

  // The entry of `text`, added when it is new.
  uint32_t Add(std::string_view text) {
    if (slots_.empty()) Rebuild(1024);
    size_t at = Hash(text) & (slots_.size() - 1);
    for (; slots_[at] != kEmpty; at = (at + 1) & (slots_.size() - 1)) {
      if ((*this)[slots_[at]] == text) return slots_[at];
    }
    const auto entry = static_cast<uint32_t>(size());
    texts_.append(text);
    starts_.push_back(texts_.size());
    slots_[at] = entry;
    if (2 * size() > slots_.size()) Rebuild(2 * slots_.size());
    return entry;
  }

  // Forgets every entry and gives the memory back: a row group's dictionary can be large.
  void Clear() {
    texts_ = {};
    starts_ = {0};
    slots_ = {};
  }

  // Gives back the memory of the lookup table; the entries stay, and Add builds it again.
  void DropIndex() { slots_ = {}; }

 private:
  static constexpr uint32_t kEmpty = std::numeric_limits<uint32_t>::max();
  static size_t Hash(std::string_view text) { return std::hash<std::string_view>{}(text); }

  // A table of at least `slots` slots (a power of two) at most half full of the entries.
  void Rebuild(size_t slots) {
    while (slots < 2 * size() + 2) slots *= 2;
    slots_.assign(slots, kEmpty);
    for (uint32_t e = 0; e < size(); ++e) {
      size_t at = Hash((*this)[e]) & (slots_.size() - 1);
      while (slots_[at] != kEmpty) at = (at + 1) & (slots_.size() - 1);
      slots_[at] = e;
    }
  }

  std::string texts_;
  std::vector<size_t> starts_{0};  // entry i is texts_[starts_[i], starts_[i + 1])
  std::vector<uint32_t> slots_;    // a power of two of them, at most half in use
};

// Scratch buffers of the encoding of one page.
struct Scratch {
  std::string body;
  std::string packed;
  std::vector<uint32_t> pending;  // of EncodeHybridRepeats
};

// Compresses `s.body` and appends the page with its header to `to`; answers the page's size
// before compression, header included.
int64_t AppendPage(std::string& to, int32_t type, int32_t count, int32_t encoding, Scratch& s) {
  s.packed.clear();
  snappy::Compress(s.body.data(), s.body.size(), &s.packed);
  std::string header;
  CompactWriter w(header);
  w.BeginStruct();
  w.FieldI32(1, type);
  w.FieldI32(2, static_cast<int32_t>(s.body.size()));
  w.FieldI32(3, static_cast<int32_t>(s.packed.size()));
  w.FieldStruct(type == kDictionaryPage ? 7 : 5);
  w.FieldI32(1, count);
  w.FieldI32(2, encoding);
  if (type == kDataPage) {
    // Required columns carry no levels; the fields are mandatory all the same.
    w.FieldI32(3, kRle);
    w.FieldI32(4, kRle);
  }
  w.EndStruct();
  w.EndStruct();
  to.append(header);
  to.append(s.packed);
  return static_cast<int64_t>(header.size() + s.body.size());
}

// The values of a page being filled. While they come only in bulk repeats of one value (the
// repository, a file's path, the unmarked diff flags), the page holds the repeats alone, so the
// appending thread writes a few words where the page has thousands; the thread that encodes the
// page spells them out. At most one of `values` and `repeats` holds anything.
struct PageValues {
  struct Run {
    uint32_t value;
    size_t count;
  };
  // A shorter repeat takes more memory as a Run than as values, so it ends the page's repeats:
  // a page of tiny runs (a report of one-line files) costs no more than its values.
  static constexpr size_t kShortest = sizeof(Run) / sizeof(uint32_t);

  std::vector<uint32_t> values;
  std::vector<Run> repeats;
  size_t size = 0;

  bool empty() const { return size == 0; }

  void clear() {
    values.clear();
    repeats.clear();
    size = 0;
  }

  void Push(uint32_t value) {
    if (!repeats.empty()) [[unlikely]]
      Spell();
    values.push_back(value);
    ++size;
  }

  template <class T>
  void Insert(std::span<const T> more) {
    if (!repeats.empty()) Spell();
    values.insert(values.end(), more.begin(), more.end());
    size += more.size();
  }

  void Repeat(uint32_t value, size_t count) {
    if (!repeats.empty() && repeats.back().value == value) {
      repeats.back().count += count;
    } else if (values.empty() && count >= kShortest) {
      repeats.push_back({value, count});
    } else {
      if (!repeats.empty()) Spell();
      values.insert(values.end(), count, value);
    }
    size += count;
  }

  // Turns the repeats into values.
  void Spell() {
    for (const auto& r : repeats) values.insert(values.end(), r.count, r.value);
    repeats.clear();
  }
};

// A data page as it goes into the file.
struct EncodedPage {
  std::string bytes;
  int64_t uncompressed = 0;
};

// EncodeHybrid of the values that `repeats` spell out, adjacent repeats holding different
// values: each repeat is one of the runs EncodeHybrid finds, so only the values waiting to be
// bit-packed are spelled out, in `pending`.
void EncodeHybridRepeats(std::span<const PageValues::Run> repeats, int width,
                         std::vector<uint32_t>& pending, std::string& out) {
  pending.clear();
  for (const auto& [value, run] : repeats) {
    const size_t fill = (8 - pending.size() % 8) % 8;
    if (run >= fill + 8) {
      pending.insert(pending.end(), fill, value);
      internal::BitPackedRuns(pending, width, out);
      internal::RleRun(value, run - fill, width, out);
      pending.clear();
    } else {
      pending.insert(pending.end(), run, value);
    }
  }
  internal::BitPackedRuns(pending, width, out);
}

// Encodes, compresses and frames one data page of `kind`; a dictionary column's indices are
// packed at the width of `dictionary_size` entries. Pages of repeats are spelled out only where
// their encoding needs every value.
void EncodeDataPage(ColumnKind kind, PageValues& page, size_t dictionary_size, Scratch& s,
                    EncodedPage& out) {
  s.body.clear();
  const bool repeats = !page.repeats.empty();
  if (repeats && (kind == ColumnKind::uint32_delta || kind == ColumnKind::boolean)) page.Spell();
  const auto hybrid = [&](int width) {
    s.body.push_back(static_cast<char>(width));
    if (repeats) {
      EncodeHybridRepeats(page.repeats, width, s.pending, s.body);
    } else {
      internal::EncodeHybrid(page.values, width, s.body);
    }
  };
  switch (kind) {
    case ColumnKind::utf8_dictionary:
      hybrid(internal::BitWidth(static_cast<uint32_t>(dictionary_size - 1)));
      break;
    case ColumnKind::uint32_rle: {
      uint32_t top = 0;
      if (repeats) {
        for (const auto& r : page.repeats) top = std::max(top, r.value);
      } else {
        top = *std::max_element(page.values.begin(), page.values.end());
      }
      hybrid(internal::BitWidth(top));
      break;
    }
    case ColumnKind::uint32_delta:
      internal::EncodeDelta(page.values, s.body);
      break;
    case ColumnKind::boolean:
      internal::PackBools(page.values, s.body);
      break;
  }
  out.uncompressed +=
      AppendPage(out.bytes, kDataPage, static_cast<int32_t>(page.size), DataEncoding(kind), s);
}

}  // namespace

struct Writer::Column {
  ColumnSpec spec;
  PageValues page;  // of the open page: dictionary indices, integers, 0/1

  Dictionary entries;  // of the open row group
  uint32_t last = 0;   // the previous row's index: reports repeat a path for many rows
  bool has_last = false;

  EncodedPage pages;  // the row group's encoded data pages, headers included
  int64_t values = 0;
  Scratch scratch;

  // The dictionary page of the open row group, which takes no more values.
  std::string DictionaryPage() {
    entries.DropIndex();  // the page is built at the file's peak of memory
    scratch.body.clear();
    for (uint32_t i = 0; i < entries.size(); ++i) {
      const std::string_view e = entries[i];
      const auto n = static_cast<uint32_t>(e.size());
      for (int b = 0; b < 4; ++b) scratch.body.push_back(static_cast<char>(n >> (8 * b)));
      scratch.body.append(e);
    }
    std::string out;
    pages.uncompressed +=
        AppendPage(out, kDictionaryPage, static_cast<int32_t>(entries.size()), kPlain, scratch);
    return out;
  }

  void Reset() {
    entries.Clear();
    has_last = false;
    pages = {};
    values = 0;
  }
};

// Full pages handed to a pool of threads and taken back in the order they were handed over,
// which keeps each column's pages in order.
struct Writer::Encoders {
  struct Job {
    Column* column = nullptr;
    PageValues values;
    EncodedPage page;
    std::promise<void> done;
  };

  Encoders(size_t n, Writer& w) : limit(4 * n), writer(w), pool(n, "parquet-encode") {}

  void Submit(Column& c, PageValues values, const std::function<void()>& before) {
    auto job = std::make_shared<Job>();
    job->column = &c;
    job->values = std::move(values);
    const ColumnKind kind = c.spec.kind;
    const size_t dictionary = c.entries.size();
    jobs.emplace_back(job, job->done.get_future());
    pool.Submit([job, kind, dictionary, before] {
      try {
        if (before) before();
        thread_local Scratch scratch;
        EncodeDataPage(kind, job->values, dictionary, scratch, job->page);
        job->done.set_value();
      } catch (...) {
        job->done.set_exception(std::current_exception());
      }
    });
    // A page waits in memory until it is taken back; a producer faster than the pool waits.
    while (jobs.size() > limit) TakeOldest();
  }

  void TakeOldest() {
    auto [job, ready] = std::move(jobs.front());
    jobs.pop_front();
    try {
      ready.get();
      job->column->pages.bytes.append(job->page.bytes);
      job->column->pages.uncompressed += job->page.uncompressed;
    } catch (...) {
      writer.Failed(std::current_exception());
    }
    job->values.clear();
    spare.push_back(std::move(job->values));
  }

  void TakeAll() {
    while (!jobs.empty()) TakeOldest();
  }

  // A cleared page buffer to fill next.
  PageValues Spare(size_t capacity) {
    if (spare.empty()) {
      PageValues v;
      v.values.reserve(capacity);
      return v;
    }
    auto v = std::move(spare.back());
    spare.pop_back();
    return v;
  }

  size_t limit;
  std::deque<std::pair<std::shared_ptr<Job>, std::future<void>>> jobs;
  std::vector<PageValues> spare;
  Writer& writer;
  base::sync::WorkerPool pool;  // last: joined before the jobs go
};

Writer::Writer(std::ostream& out, std::vector<ColumnSpec> columns, Options options)
    : out_(out), options_(std::move(options)) {
  if (options_.page_rows == 0) options_.page_rows = 1;
  for (auto& spec : columns) {
    auto c = std::make_unique<Column>();
    c->spec = std::move(spec);
    c->page.values.reserve(std::min<size_t>(options_.page_rows, 64 * 1024));
    columns_.push_back(std::move(c));
  }
  if (options_.encoders > 0) encoders_ = std::make_unique<Encoders>(options_.encoders, *this);
}

Writer::~Writer() = default;

void Writer::EndPage(Column& c) {
  if (c.page.empty()) return;
  c.values += static_cast<int64_t>(c.page.size);
  if (!encoders_) {
    try {
      if (options_.before_encode) options_.before_encode();
      EncodeDataPage(c.spec.kind, c.page, c.entries.size(), c.scratch, c.pages);
    } catch (...) {
      Failed(std::current_exception());
    }
    c.page.clear();
    return;
  }
  auto next = encoders_->Spare(std::min<size_t>(options_.page_rows, 64 * 1024));
  std::swap(next, c.page);
  encoders_->Submit(c, std::move(next), options_.before_encode);
}

// A page lost to an exception leaves its column short: the file cannot be written, and the
// next flush says why rather than writing a file that lacks rows.
void Writer::Failed(std::exception_ptr e) {
  if (failed_) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& what) {
    failed_ = base::Errorf("parquet-encode: %s", what.what());
  } catch (...) {
    failed_ = base::Error("parquet-encode: unknown exception");
  }
}

uint32_t Writer::Index(Column& c, std::string_view value, bool same_as_last) {
  if (c.has_last && (same_as_last || c.entries[c.last] == value)) return c.last;
  const uint32_t idx = c.entries.Add(value);
  c.last = idx;
  c.has_last = true;
  return idx;
}

void Writer::AppendString(size_t column, std::string_view value, bool same_as_last) {
  Column& c = *columns_[column];
  c.page.Push(Index(c, value, same_as_last));
  if (c.page.size >= options_.page_rows) EndPage(c);
}

void Writer::AppendUint32(size_t column, uint32_t value) {
  Column& c = *columns_[column];
  c.page.Push(value);
  if (c.page.size >= options_.page_rows) EndPage(c);
}

void Writer::AppendBool(size_t column, bool value) { AppendUint32(column, value ? 1 : 0); }

void Writer::AppendStrings(size_t column, std::string_view value, size_t count) {
  // No value, no dictionary entry: the entries decide the width of the pages.
  if (count == 0) return;
  Column& c = *columns_[column];
  AppendRepeated(column, Index(c, value, false), count);
}

void Writer::AppendRepeated(size_t column, uint32_t value, size_t count) {
  Column& c = *columns_[column];
  while (count > 0) {
    const size_t take = std::min(count, options_.page_rows - c.page.size);
    c.page.Repeat(value, take);
    count -= take;
    if (c.page.size >= options_.page_rows) EndPage(c);
  }
}

template <class T>
void Writer::AppendSpan(size_t column, std::span<const T> values) {
  Column& c = *columns_[column];
  while (!values.empty()) {
    const size_t take = std::min(values.size(), options_.page_rows - c.page.size);
    c.page.Insert(values.first(take));
    values = values.subspan(take);
    if (c.page.size >= options_.page_rows) EndPage(c);
  }
}

void Writer::AppendUint32s(size_t column, std::span<const uint32_t> values) {
  AppendSpan(column, values);
}

void Writer::AppendUint32s(size_t column, std::span<const uint8_t> values) {
  AppendSpan(column, values);
}

base::Result<void> Writer::Emit(std::string_view bytes) {
  if (offset_ == 0) {
    out_.write(kMagic.data(), kMagic.size());
    offset_ = static_cast<int64_t>(kMagic.size());
  }
  out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out_) return base::Fail("parquet: failed to write output");
  offset_ += static_cast<int64_t>(bytes.size());
  return {};
}

base::Result<void> Writer::FlushRowGroup() {
  if (closed_) return base::Fail("parquet: writer is closed");
  for (auto& c : columns_) EndPage(*c);
  if (encoders_) {
    encoders_->TakeAll();
    encoders_->spare = {};  // the page buffers of a large file are no longer needed
  }
  if (failed_) return base::Fail(*failed_);
  const int64_t rows = columns_.empty() ? 0 : columns_[0]->values;
  for (auto& c : columns_) {
    if (c->values != rows) {
      return base::Fail("parquet: columns hold different numbers of values",
                        base::ErrorKind::invalid);
    }
  }
  if (rows == 0) return {};

  std::string group;
  CompactWriter g(group);
  g.BeginStruct();
  g.FieldList(1, CompactWriter::kStruct, columns_.size());
  int64_t total_uncompressed = 0;
  int64_t total_compressed = 0;
  int64_t group_start = -1;
  for (auto& c : columns_) {
    const bool dictionary = c->spec.kind == ColumnKind::utf8_dictionary;
    std::string dict_page = dictionary ? c->DictionaryPage() : std::string();
    const int64_t start = offset_ == 0 ? static_cast<int64_t>(kMagic.size()) : offset_;
    if (group_start < 0) group_start = start;
    ZORV_CHECK(Emit(dict_page));
    const int64_t data_start = offset_;
    ZORV_CHECK(Emit(c->pages.bytes));
    const int64_t compressed = offset_ - start;

    g.BeginStruct();  // ColumnChunk
    g.FieldI64(2, start);
    g.FieldStruct(3);  // ColumnMetaData
    g.FieldI32(1, Physical(c->spec.kind));
    if (dictionary) {
      g.FieldList(2, CompactWriter::kI32, 2);
      g.I32(kPlain);
      g.I32(kRleDictionary);
    } else {
      g.FieldList(2, CompactWriter::kI32, 1);
      g.I32(DataEncoding(c->spec.kind));
    }
    g.FieldList(3, CompactWriter::kBinary, 1);
    g.Binary(c->spec.name);
    g.FieldI32(4, kSnappy);
    g.FieldI64(5, c->values);
    g.FieldI64(6, c->pages.uncompressed);
    g.FieldI64(7, compressed);
    g.FieldI64(9, data_start);
    if (dictionary) g.FieldI64(11, start);
    g.EndStruct();
    g.EndStruct();
    total_uncompressed += c->pages.uncompressed;
    total_compressed += compressed;
    c->Reset();
  }
  g.FieldI64(2, total_uncompressed);
  g.FieldI64(3, rows);
  g.FieldI64(5, group_start);
  g.FieldI64(6, total_compressed);
  g.FieldI16(7, static_cast<int16_t>(row_groups_));
  g.EndStruct();
  footer_row_groups_.append(group);
  ++row_groups_;
  rows_written_ += rows;
  return {};
}

base::Result<void> Writer::Close() {
  if (closed_) return {};
  ZORV_CHECK(FlushRowGroup());
  closed_ = true;

  std::string meta;
  CompactWriter m(meta);
  m.BeginStruct();
  m.FieldI32(1, 1);
  m.FieldList(2, CompactWriter::kStruct, columns_.size() + 1);
  m.BeginStruct();
  m.FieldBinary(4, "schema");
  m.FieldI32(5, static_cast<int32_t>(columns_.size()));
  m.EndStruct();
  for (auto& c : columns_) {
    m.BeginStruct();
    m.FieldI32(1, Physical(c->spec.kind));
    m.FieldI32(3, kRequired);
    m.FieldBinary(4, c->spec.name);
    switch (c->spec.kind) {
      case ColumnKind::utf8_dictionary:
        m.FieldI32(6, kUtf8);
        m.FieldStruct(10);  // LogicalType
        m.FieldStruct(1);   // STRING
        m.EndStruct();
        m.EndStruct();
        break;
      case ColumnKind::uint32_delta:
      case ColumnKind::uint32_rle:
        m.FieldI32(6, kUint32);
        m.FieldStruct(10);  // LogicalType
        m.FieldStruct(10);  // INTEGER
        m.FieldI8(1, 32);
        m.FieldBool(2, false);
        m.EndStruct();
        m.EndStruct();
        break;
      case ColumnKind::boolean:
        break;
    }
    m.EndStruct();
  }
  m.FieldI64(3, rows_written_);
  m.FieldList(4, CompactWriter::kStruct, static_cast<size_t>(row_groups_));
  m.Raw(footer_row_groups_);
  m.FieldBinary(6, options_.created_by);
  m.EndStruct();

  const auto n = static_cast<uint32_t>(meta.size());
  for (int b = 0; b < 4; ++b) meta.push_back(static_cast<char>(n >> (8 * b)));
  meta.append(kMagic);
  ZORV_CHECK(Emit(meta));
  out_.flush();
  if (!out_) return base::Fail("parquet: failed to write output");
  return {};
}

}  // namespace zorv::cov::parquet
