#include "pkg/ymr/storage/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include "base/env.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/json_fields.h"
#include "base/json_scan.h"
#include "base/scope.h"
#include "base/sync.h"
#include "pkg/log/log.h"

namespace zorv::ymr::storage {

using base::Errorf;
using base::Fail;
using base::Result;
namespace json = base::json;

namespace {

constexpr const char* kFilterFile = "bloom_filter.bin";
constexpr const char* kHashesFile = "hashes.json";
constexpr const char* kDataFile = "data.json";

// Stored files beyond these sizes are not ours to read: a session that has one is skipped
// rather than allowed to take the machine's memory.
constexpr size_t kMaxHashesBytes = size_t{512} << 20;
constexpr size_t kMaxDataBytes = size_t{64} << 20;

// What the sessions examined at once may hold by default. A claim is made from the file sizes:
// the decoded batch takes several times its text (kTreeFactor), the hashes about their text, as
// the canonical compare reads it. What an examination then takes is counted as it goes and
// never passes the budget.
constexpr uint64_t kExamineBudget = uint64_t{1} << 30;
constexpr uint64_t kTreeFactor = 12;
// What an examination that outgrows its claim takes from the budget at a time.
constexpr uint64_t kGrowStep = uint64_t{16} << 20;
// An examination that took this much hands the heap's free pages back when it ends.
constexpr uint64_t kTrimAfter = uint64_t{64} << 20;

// Bytes shared by the examinations in flight. A claim beyond the whole budget is cut to it, so
// a session larger than its estimate waits until it is alone.
class Budget {
 public:
  explicit Budget(uint64_t cap) : cap_(cap) {}

  uint64_t cap() const { return cap_; }

  uint64_t Acquire(uint64_t want) {
    want = std::min(want, cap_);
    std::unique_lock lock(mu_);
    freed_.wait(lock, [&] { return used_ + want <= cap_; });
    used_ += want;
    return want;
  }
  // More for a claim already held, at once or not at all: waiting for it while holding the
  // claim could wait for another that waits the same way.
  bool TryGrow(uint64_t more) {
    const std::lock_guard lock(mu_);
    if (used_ + more > cap_) return false;
    used_ += more;
    return true;
  }
  void Release(uint64_t got) {
    {
      const std::lock_guard lock(mu_);
      used_ -= got;
    }
    freed_.notify_all();
  }

 private:
  const uint64_t cap_;
  std::mutex mu_;
  std::condition_variable freed_;
  uint64_t used_ = 0;
};

// What one examination holds of the budget: its claim, grown while the budget has room. When
// others hold the room it needs, it stops (crowded) and the session is examined again alone;
// alone, a need beyond the whole budget stops it for good.
class ExaminationMeter final : public json::Meter {
 public:
  ExaminationMeter(Budget& budget, uint64_t want) : Meter(budget.Acquire(want)), budget_(budget) {}
  ~ExaminationMeter() override { budget_.Release(limit_); }
  ExaminationMeter(const ExaminationMeter&) = delete;
  ExaminationMeter& operator=(const ExaminationMeter&) = delete;

  // Whether a Take was refused, and whether only because others held the room.
  bool refused() const { return refused_; }
  bool crowded() const { return crowded_; }

 protected:
  bool Raise() override {
    const uint64_t cap = budget_.cap();
    if (used() <= cap) {
      const uint64_t more = std::min(cap - limit_, std::max(used() - limit_, kGrowStep));
      if (budget_.TryGrow(more)) {
        limit_ += more;
        return true;
      }
      crowded_ = true;
    }
    refused_ = true;
    return false;
  }

 private:
  Budget& budget_;
  bool refused_ = false;
  bool crowded_ = false;
};

// The memory a session's examination may take, from its file sizes (unknown files cost 0;
// their reading fails anyway).
uint64_t ExaminationCost(const std::string& dir) {
  auto size = [&](const char* name) -> uint64_t {
    struct stat st {};
    if (::stat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<uint64_t>(st.st_size);
  };
  return std::min<uint64_t>(size(kDataFile), kMaxDataBytes) * kTreeFactor +
         std::min<uint64_t>(size(kHashesFile), kMaxHashesBytes) + BloomFilter::kSize;
}

// Tries for a free session name before giving up; each try is the next microsecond.
constexpr int kSessionNameTries = 100000;

enum class Oversize { fail, cut };

// Reads at most `limit` + 1 bytes of a regular file, so a caller can tell that it is longer;
// with Oversize::fail a file known to be longer is not read at all. Opened without blocking, so
// a FIFO planted in a session cannot hang the lookup. The bytes are taken from `meter` before
// they are read.
Result<std::string> ReadBounded(const std::string& path, size_t limit, json::Meter& meter,
                                Oversize oversize = Oversize::fail) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(base::SysError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(base::SysError("read", path, EINVAL));
  }
  if (oversize == Oversize::fail && static_cast<uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return Fail(base::SysError("read", path, EFBIG));
  }
  if (!meter.Take(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), limit) + 1)) {
    ::close(fd);
    return Fail(base::SysError("read", path, ENOMEM));
  }
  auto data = base::fs::ReadAtMost(fd, path, limit);
  ::close(fd);
  return data;
}

// The current map as a sorted list of views, for merge walks and binary searches.
using Entry = std::pair<std::string_view, std::string_view>;

std::vector<Entry> SortedEntries(const SymbolHashes& hashes) {
  std::vector<Entry> entries;
  entries.reserve(hashes.size());
  for (const auto& [k, v] : hashes) entries.emplace_back(k, v);
  if (!std::is_sorted(entries.begin(), entries.end())) std::sort(entries.begin(), entries.end());
  return entries;
}

const std::string_view* FindHash(const std::vector<Entry>& entries, std::string_view key) {
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const Entry& e, std::string_view k) { return e.first < k; });
  return it != entries.end() && it->first == key ? &it->second : nullptr;
}

// The keys of a stored map that the current map lacks or hashes differently.
struct Changes {
  size_t count = 0;
  std::vector<std::string> first;  // at most five

  void Add(std::string_view key) {
    ++count;
    if (first.size() < 5) first.emplace_back(key);
  }
};

// The fast road: a stored map written as we write it (an object of strings, keys strictly
// ascending) is compared in one merge walk without building it. nullopt when the text is of
// another shape; the decoder then decides.
std::optional<Changes> CompareCanonical(std::string_view text, const std::vector<Entry>& current) {
  json::Scanner s(text);
  Changes changes;
  if (!s.Consume('{')) return std::nullopt;
  if (s.Consume('}')) {
    if (!s.AtEnd()) return std::nullopt;
    return changes;
  }
  std::string key_buffer, value_buffer, previous;
  std::string_view key, value;
  size_t at = 0;
  bool first = true;
  while (true) {
    if (!s.String(key, key_buffer) || !s.Consume(':') || !s.String(value, value_buffer)) {
      return std::nullopt;
    }
    // A repeated or out-of-order key would need the decoder's last-one-wins reading.
    if (!first && !(std::string_view(previous) < key)) return std::nullopt;
    first = false;
    previous.assign(key);
    while (at < current.size() && current[at].first < key) ++at;
    if (at == current.size() || current[at].first != key || current[at].second != value) {
      changes.Add(key);
    }
    if (s.Consume(',')) continue;
    if (s.Consume('}')) break;
    return std::nullopt;
  }
  if (!s.AtEnd()) return std::nullopt;
  return changes;
}

// The changed keys of a stored "hashes.json", or nullopt when it is not a valid map. Text of
// another shape is decoded into a tree counted by `meter`, and read from the tree as the map's
// decoder reads it (null is no entries, each value a string or null, keys in order), so that the
// map is never built beside it.
std::optional<Changes> CompareHashes(std::string_view text, const std::vector<Entry>& current,
                                     json::Meter& meter) {
  if (auto fast = CompareCanonical(text, current)) return fast;
  const uint64_t before = meter.used();
  auto parsed = json::Parse(text, meter);
  const base::Defer freed([&] { meter.Give(meter.used() - before); });
  if (!parsed) return std::nullopt;
  Changes changes;
  if (parsed->is_null()) return changes;
  if (!parsed->is_object()) return std::nullopt;
  std::string value;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    value.clear();
    if (!json::Read(it.value(), value)) return std::nullopt;
    const std::string_view* now = FindHash(current, it.key());
    if (!now || *now != value) changes.Add(it.key());
  }
  return changes;
}

bool ContainsFoldedAscii(std::string_view text, std::string_view lower_needle) {
  if (lower_needle.empty() || text.size() < lower_needle.size()) return lower_needle.empty();
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (size_t i = 0; i + lower_needle.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < lower_needle.size() && lower(text[i + k]) == lower_needle[k]) ++k;
    if (k == lower_needle.size()) return true;
  }
  return false;
}

// Lists of test results are stored as null when empty, as a batch built by appending to an
// empty list has always been stored.
struct NullWhenEmpty {
  static void Write(json::Writer& w, const std::vector<TestResult>& v) {
    if (v.empty()) {
      w.Null();
    } else {
      json::Write(w, v);
    }
  }
  static Result<void> Read(const nlohmann::json& j, std::vector<TestResult>& out) {
    return json::Read(j, out);
  }
};

constexpr json::Fields kTestResultFields{
    "storage.TestResult", json::Member("test_name", &TestResult::TestName),
    json::Member("status", &TestResult::Status), json::Member("duration", &TestResult::DurationNs)};

constexpr json::Fields kCoverageResultFields{
    "storage.CoverageResult",
    json::Member("total_lines_covered", &CoverageResult::TotalLinesCovered),
    json::Member("total_lines", &CoverageResult::TotalLines),
    json::Member("total_branches_covered", &CoverageResult::TotalBranchesCovered),
    json::Member("total_branches", &CoverageResult::TotalBranches),
    json::Member("files", &CoverageResult::Files)};

constexpr json::Fields kTestBatchResultFields{
    "storage.TestBatchResult", json::Member("command_args", &TestBatchResult::CommandArgs),
    json::Member<NullWhenEmpty>("test_results", &TestBatchResult::TestResults),
    json::Member("coverage", &TestBatchResult::Coverage)};

// The key the quick check looks for first, as the table names it.
constexpr std::string_view kCommandArgs = kTestBatchResultFields.key<0>();

enum class ArgsCheck { differ, maybe };

// Whether a stored "data.json" is certainly of other command arguments, from the list it
// begins with, so that such a session costs no more than reading that file. Anything less
// plain (another first key, a later key that might stand for the same field) is left to the
// full decode.
ArgsCheck QuickArgsCheck(std::string_view data, const std::vector<std::string>& args) {
  json::Scanner s(data);
  std::string buffer;
  std::string_view token;
  if (!s.Consume('{') || !s.String(token, buffer) || token != kCommandArgs || !s.Consume(':') ||
      !s.Consume('[')) {
    return ArgsCheck::maybe;
  }
  bool same = true;
  size_t n = 0;
  if (!s.Consume(']')) {
    while (true) {
      if (!s.String(token, buffer)) return ArgsCheck::maybe;
      if (n >= args.size() || args[n] != token) same = false;
      ++n;
      if (s.Consume(',')) continue;
      if (s.Consume(']')) break;
      return ArgsCheck::maybe;
    }
  }
  if (n != args.size()) same = false;
  if (same || !s.Consume(',')) return ArgsCheck::maybe;
  // The decoder takes the last key that matches the field ignoring case; its last letter is left
  // out of the search, so a key that spells it with an escape is not missed either.
  if (ContainsFoldedAscii(s.rest(), kCommandArgs.substr(0, kCommandArgs.size() - 1))) {
    return ArgsCheck::maybe;
  }
  return ArgsCheck::differ;
}

struct Outcome {
  enum class Kind { none, matching, non_matching } kind = Kind::none;
  TestBatchResult batch;
  int64_t count = 0;
  std::vector<std::string> changed;
};

// Everything the examination holds is taken from `meter` first; when it refuses, the
// examination ends as for a session that cannot be read.
Outcome ExamineSession(const std::string& dir, const std::vector<std::string>& args,
                       const std::vector<Entry>& current, std::string_view filter,
                       json::Meter& meter) {
  Outcome out;
  auto data = ReadBounded(dir + "/" + kDataFile, kMaxDataBytes, meter);
  if (!data || data->size() > kMaxDataBytes) return out;
  if (QuickArgsCheck(*data, args) == ArgsCheck::differ) return out;

  auto stored_filter = ReadBounded(dir + "/" + kFilterFile, filter.size(), meter, Oversize::cut);
  if (!stored_filter) return out;
  const int64_t count = internal::DifferenceCount(*stored_filter, filter);

  const uint64_t before_hashes = meter.used();
  auto hashes = ReadBounded(dir + "/" + kHashesFile, kMaxHashesBytes, meter);
  if (!hashes || hashes->size() > kMaxHashesBytes) return out;
  std::optional<Changes> changes = CompareHashes(*hashes, current, meter);
  if (!changes) return out;
  hashes->clear();
  hashes->shrink_to_fit();
  meter.Give(meter.used() - before_hashes);

  const uint64_t before_tree = meter.used();
  auto parsed = json::Parse(*data, meter);
  if (!parsed) return out;
  // The batch is read beside its tree, and takes at most about what the tree takes.
  if (!meter.Take(meter.used() - before_tree)) return out;
  TestBatchResult batch;
  if (!json::Read(*parsed, batch)) return out;
  if (batch.CommandArgs != args) return out;

  out.batch = std::move(batch);
  if (count == 0 && changes->count == 0) {
    out.kind = Outcome::Kind::matching;
  } else {
    out.kind = Outcome::Kind::non_matching;
    out.count = count;
    out.changed = std::move(changes->first);
  }
  return out;
}

// What the batch's text may gather before it goes to the file.
constexpr size_t kWriteChunk = size_t{256} << 10;

// "data.json" as the batch's field tables write it, made from the parts in place and sent to
// the file in chunks: a large coverage is neither copied into a batch nor held whole as text.
Result<void> WriteBatch(const std::string& path, const std::vector<std::string>& args,
                        const std::vector<TestResult>& results, const CoverageResult& coverage) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) {
    return Fail(Errorf("failed to write data.json: %w", base::SysError("open", path, errno)));
  }
  std::string text;
  json::Writer w(text);
  bool marshal_failed = false;
  // Sends what gathered; a value that could not be written ends the file, which is removed
  // then, as no data.json was ever written from a batch that cannot be encoded.
  auto flush = [&]() -> Result<void> {
    if (w.error()) {
      marshal_failed = true;
      return Fail(Errorf("failed to marshal stored data: %w", *w.error()));
    }
    for (std::string_view rest = text; !rest.empty();) {
      const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        return Fail(Errorf("failed to write data.json: %w", base::SysError("write", path, errno)));
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    text.clear();
    return {};
  };
  auto written = [&]() -> Result<void> {
    w.BeginObject();
    w.Key(kTestBatchResultFields.key<0>());
    json::Write(w, args);
    w.Key(kTestBatchResultFields.key<1>());
    NullWhenEmpty::Write(w, results);
    w.Key(kTestBatchResultFields.key<2>());
    w.BeginObject();
    w.Key(kCoverageResultFields.key<0>());
    json::Write(w, coverage.TotalLinesCovered);
    w.Key(kCoverageResultFields.key<1>());
    json::Write(w, coverage.TotalLines);
    w.Key(kCoverageResultFields.key<2>());
    json::Write(w, coverage.TotalBranchesCovered);
    w.Key(kCoverageResultFields.key<3>());
    json::Write(w, coverage.TotalBranches);
    w.Key(kCoverageResultFields.key<4>());
    if (!coverage.Files) {
      w.Null();
    } else {
      w.BeginObject();
      // A list goes out in pieces too: one file may hold most of a post.
      auto list = [&](std::string_view key, const auto& values) -> Result<void> {
        w.Key(key);
        if (!values) {
          w.Null();
          return {};
        }
        w.BeginArray();
        for (const auto& v : *values) {
          json::Write(w, v);
          if (text.size() >= kWriteChunk) ZORV_CHECK(flush());
        }
        w.EndArray();
        return {};
      };
      for (const auto& [name, file] : *coverage.Files) {
        w.Key(name);
        w.BeginObject();
        ZORV_CHECK(list(kFileCoverageFields.key<0>(), file.LineNumbers));
        ZORV_CHECK(list(kFileCoverageFields.key<1>(), file.CoveredLineNumbers));
        ZORV_CHECK(list(kFileCoverageFields.key<2>(), file.Branches));
        ZORV_CHECK(list(kFileCoverageFields.key<3>(), file.CoveredBranches));
        w.EndObject();
      }
      w.EndObject();
    }
    w.EndObject();
    w.EndObject();
    return flush();
  }();
  if (!written) {
    if (marshal_failed) ::unlink(path.c_str());
    return written;
  }
  if (::close(fd.release()) != 0) {
    return Fail(Errorf("failed to write data.json: %w", base::SysError("close", path, errno)));
  }
  return {};
}

int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// --- filter ----------------------------------------------------------------------------------

void BloomFilter::Add(std::string_view value) {
  const base::hash::Sha256Digest d = base::hash::Sha256(value);
  for (int i = 0; i < 3; ++i) {
    const uint32_t word = uint32_t{d[4 * i]} << 24 | uint32_t{d[4 * i + 1]} << 16 |
                          uint32_t{d[4 * i + 2]} << 8 | uint32_t{d[4 * i + 3]};
    const uint32_t p = word & 0x1FFF;
    bytes_[p / 8] |= static_cast<uint8_t>(1u << (p % 8));
  }
}

BloomFilter FilterOf(const SymbolHashes& hashes) {
  BloomFilter f;
  for (const auto& [key, value] : hashes) f.Add(value);
  return f;
}

// --- records ---------------------------------------------------------------------------------

ZORV_JSON_FIELDS(TestResult, kTestResultFields)
ZORV_JSON_FIELDS(FileCoverage, kFileCoverageFields)
ZORV_JSON_FIELDS(CoverageResult, kCoverageResultFields)
ZORV_JSON_FIELDS(TestBatchResult, kTestBatchResultFields)

// A pair is an array, which a field table cannot say: written as [line, count], and read as a
// two-element array is: missing elements stay 0, extra ones are dropped.
void BranchCount::WriteJSON(json::Writer& w) const {
  w.BeginArray();
  w.Int(line);
  w.Int(count);
  w.EndArray();
}

Result<void> BranchCount::ReadJSON(const nlohmann::json& j) {
  if (!j.is_array()) return Fail(json::TypeError(j, "[2]int"));
  int64_t* slots[] = {&line, &count};
  for (size_t i = 0; i < j.size() && i < 2; ++i) {
    long long v = *slots[i];
    ZORV_CHECK(json::Read(j[i], v));
    *slots[i] = v;
  }
  return {};
}

// --- merging ---------------------------------------------------------------------------------

namespace internal {

namespace {
template <class T, class Key, class Join>
std::optional<std::vector<T>> MergeSorted(const std::optional<std::vector<T>>& a,
                                          const std::optional<std::vector<T>>& b, Key key,
                                          Join join) {
  if (!a || a->empty()) return b;
  if (!b || b->empty()) return a;
  std::vector<T> out;
  out.reserve(a->size() + b->size());
  size_t i = 0, k = 0;
  while (i < a->size() && k < b->size()) {
    const auto ka = key((*a)[i]);
    const auto kb = key((*b)[k]);
    if (ka < kb) {
      out.push_back((*a)[i++]);
    } else if (kb < ka) {
      out.push_back((*b)[k++]);
    } else {
      out.push_back(join((*a)[i++], (*b)[k++]));
    }
  }
  out.insert(out.end(), a->begin() + static_cast<ptrdiff_t>(i), a->end());
  out.insert(out.end(), b->begin() + static_cast<ptrdiff_t>(k), b->end());
  return out;
}
}  // namespace

std::optional<std::vector<int64_t>> MergeSortedInts(const std::optional<std::vector<int64_t>>& a,
                                                    const std::optional<std::vector<int64_t>>& b) {
  return MergeSorted(
      a, b, [](int64_t v) { return v; }, [](int64_t x, int64_t) { return x; });
}

std::optional<std::vector<BranchCount>> MergeSortedBranches(
    const std::optional<std::vector<BranchCount>>& a,
    const std::optional<std::vector<BranchCount>>& b) {
  return MergeSorted(
      a, b, [](const BranchCount& p) { return p.line; },
      [](const BranchCount& x, const BranchCount& y) {
        return BranchCount{x.line, std::max(x.count, y.count)};
      });
}

int64_t DifferenceCount(std::string_view stored, std::string_view current) {
  int64_t count = stored.size() != current.size() ? 1 : 0;
  const size_t common = std::min(stored.size(), current.size());
  for (size_t i = 0; i < common; ++i) {
    count += static_cast<uint8_t>(stored[i]) & static_cast<uint8_t>(~current[i]);
  }
  return count;
}

}  // namespace internal

void FileCoverage::Merge(const FileCoverage& other) {
  LineNumbers = internal::MergeSortedInts(LineNumbers, other.LineNumbers);
  CoveredLineNumbers = internal::MergeSortedInts(CoveredLineNumbers, other.CoveredLineNumbers);
  Branches = internal::MergeSortedBranches(Branches, other.Branches);
  CoveredBranches = internal::MergeSortedBranches(CoveredBranches, other.CoveredBranches);
}

namespace {
template <class T, class MergeLists>
void MergeInto(std::optional<std::vector<T>>& mine, std::optional<std::vector<T>>& theirs,
               MergeLists merge) {
  // The same choices as the copying merge: an empty side gives way to the other.
  if (!mine || mine->empty()) {
    mine = std::move(theirs);
  } else if (theirs && !theirs->empty()) {
    mine = merge(mine, theirs);
  }
}
}  // namespace

void FileCoverage::Merge(FileCoverage&& other) {
  MergeInto(LineNumbers, other.LineNumbers, internal::MergeSortedInts);
  MergeInto(CoveredLineNumbers, other.CoveredLineNumbers, internal::MergeSortedInts);
  MergeInto(Branches, other.Branches, internal::MergeSortedBranches);
  MergeInto(CoveredBranches, other.CoveredBranches, internal::MergeSortedBranches);
}

void CoverageResult::Merge(CoverageResult&& other) {
  if (!other.Files) return;
  if (!Files) Files.emplace();
  while (!other.Files->empty()) {
    auto node = other.Files->extract(other.Files->begin());
    if (auto it = Files->find(node.key()); it != Files->end()) {
      it->second.Merge(std::move(node.mapped()));
    } else {
      Files->insert(std::move(node));
    }
  }
  other = CoverageResult{};
  RecalculateStatistics();
}

void CoverageResult::Merge(const CoverageResult& other) {
  if (!other.Files) return;
  if (!Files) Files.emplace();
  for (const auto& [path, file] : *other.Files) (*Files)[path].Merge(file);
  RecalculateStatistics();
}

void CoverageResult::RecalculateStatistics() {
  TotalLines = TotalLinesCovered = TotalBranches = TotalBranchesCovered = 0;
  if (!Files) return;
  for (const auto& [path, f] : *Files) {
    if (f.LineNumbers) TotalLines += static_cast<int64_t>(f.LineNumbers->size());
    if (f.CoveredLineNumbers) {
      TotalLinesCovered += static_cast<int64_t>(f.CoveredLineNumbers->size());
    }
    if (f.Branches) {
      for (const auto& b : *f.Branches) TotalBranches += b.count;
    }
    if (f.CoveredBranches) {
      for (const auto& b : *f.CoveredBranches) TotalBranchesCovered += b.count;
    }
  }
}

// --- the store -------------------------------------------------------------------------------

Result<EncodedHashes> EncodeHashes(const SymbolHashes& hashes) {
  EncodedHashes e;
  auto text = json::TryMarshal(hashes);
  if (!text) return Fail(Errorf("failed to marshal symbol hashes: %w", text.error()));
  e.json = std::move(*text);
  e.filter = FilterOf(hashes);
  return e;
}

LocalStorage::LocalStorage(std::string base_dir, LocalStorageOptions options)
    : base_dir_(std::move(base_dir)), options_(std::move(options)) {
  if (!options_.now_micros) options_.now_micros = NowMicros;
}

Result<LocalStorage> NewLocalStorage() {
  const std::string home = base::env::Get("HOME");
  if (home.empty()) {
    return Fail(
        Errorf("failed to get user home directory: %w", base::Error("$HOME is not defined")));
  }
  return LocalStorage(base::fs::Join({home, ".ymr"}));
}

// The leaf is made on its own, never "made if missing": a name already taken (two stores in
// one microsecond, or another process) moves on to the next microsecond, so no stored batch is
// ever written over.
Result<std::string> LocalStorage::CreateSessionDir() {
  // The base directory holds what the runs learned about the code: only its owner reads it.
  ZORV_CHECK(base::fs::MkdirAll(base_dir_, 0700));
  int64_t name = options_.now_micros();
  for (int i = 0; i < kSessionNameTries; ++i, ++name) {
    std::string dir = base_dir_ + "/" + std::to_string(name);
    if (::mkdir(dir.c_str(), 0755) == 0) return dir;
    if (errno != EEXIST) return Fail(base::SysError("mkdir", dir, errno));
  }
  return Fail(base::SysError("mkdir", base_dir_ + "/" + std::to_string(name), EEXIST));
}

Result<void> LocalStorage::StoreTestResults(const std::vector<std::string>& args,
                                            const std::vector<TestResult>& results,
                                            const CoverageResult& coverage,
                                            const SymbolHashes& hashes) {
  auto encoded = EncodeHashes(hashes);
  if (!encoded) return Fail(encoded.error());
  return StoreEncodedTestResults(args, results, coverage, *encoded);
}

Result<void> LocalStorage::StoreEncodedTestResults(const std::vector<std::string>& args,
                                                   const std::vector<TestResult>& results,
                                                   const CoverageResult& coverage,
                                                   const EncodedHashes& hashes) {
  auto dir = CreateSessionDir();
  if (!dir) return Fail(Errorf("failed to create session directory: %w", dir.error()));
  if (auto w = base::fs::WriteFile(*dir + "/" + kFilterFile, hashes.filter.view(), 0644); !w) {
    return Fail(Errorf("failed to write bloom filter: %w", w.error()));
  }
  if (auto w = base::fs::WriteFile(*dir + "/" + kHashesFile, hashes.json, 0644); !w) {
    return Fail(Errorf("failed to write hashes.json: %w", w.error()));
  }
  return WriteBatch(*dir + "/" + kDataFile, args, results, coverage);
}

Result<MatchResults> LocalStorage::FindMatchingTestResults(const std::vector<std::string>& args,
                                                           const SymbolHashes& hashes,
                                                           std::string_view filter) {
  MatchResults results;
  DIR* d = ::opendir(base_dir_.c_str());
  if (!d) {
    if (errno == ENOENT) return results;
    return Fail(
        Errorf("failed to read base directory: %w", base::SysError("open", base_dir_, errno)));
  }
  std::vector<std::string> sessions;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::lstat((base_dir_ + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) sessions.push_back(name);
  }
  ::closedir(d);
  std::sort(sessions.begin(), sessions.end());

  const std::vector<Entry> current = SortedEntries(hashes);
  std::vector<Outcome> outcomes(sessions.size());
  const size_t workers = options_.workers ? options_.workers : base::sync::Cores();
  Budget budget(options_.examine_budget ? options_.examine_budget : kExamineBudget);
  // A session that cannot be examined is only one batch less to skip; nothing escapes a task,
  // so the lookup never depends on the pool's handling of escapes. One that outgrows its claim
  // while others hold the rest is examined again alone, so whether it fits depends on the
  // budget only, never on what ran beside it.
  auto examine = [&](size_t i) {
    const std::string dir = base_dir_ + "/" + sessions[i];
    const uint64_t estimate = ExaminationCost(dir);
    for (bool alone = false;; alone = true) {
      ExaminationMeter meter(budget, alone ? budget.cap() : estimate);
      try {
        if (options_.before_examine) options_.before_examine(dir);
        outcomes[i] = ExamineSession(dir, args, current, filter, meter);
      } catch (const std::exception& e) {
        outcomes[i] = Outcome{};
        log::Debugf("Skipping stored session %s: %s", dir, e.what());
        return;
      } catch (...) {
        outcomes[i] = Outcome{};
        log::Debugf("Skipping stored session %s: unknown failure", dir);
        return;
      }
      // What a large examination built is free now, but held in this thread's arena, where no
      // other worker's examination can use it.
      if (meter.used() >= kTrimAfter) ::malloc_trim(0);
      if (!meter.refused()) return;
      outcomes[i] = Outcome{};
      if (meter.crowded() && !alone) continue;
      log::Debugf("Skipping stored session %s: its examination needs more than %d bytes", dir,
                  budget.cap());
      return;
    }
  };
  ZORV_CHECK(base::sync::ForEachIndex(sessions.size(), workers, examine, "ymr-lookup"));

  for (auto& o : outcomes) {
    if (o.kind == Outcome::Kind::matching) {
      results.matching.push_back(std::move(o.batch));
    } else if (o.kind == Outcome::Kind::non_matching) {
      results.non_matching.push_back({std::move(o.batch), o.count, std::move(o.changed)});
    }
  }
  return results;
}

}  // namespace zorv::ymr::storage
