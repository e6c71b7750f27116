// Report paths to test records, whole and streaming, and the class-map enrichment.
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

#include "base/env.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/glob.h"
#include "base/json.h"
#include "base/mem.h"
#include "pkg/log/log.h"
#include "pkg/test-reports/test_reports_internal.h"

namespace zorv::test_reports {
namespace {

namespace junit = util::junit;
using base::Result;

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

// The files one expanded pattern names: brace alternatives, each walked with "**" elements.
// A pattern without wildcards or braces names one file, which must exist.
Result<std::vector<std::string>> Resolve(const std::string& pattern) {
  const std::vector<std::string> alternatives = base::fs::ExpandBraces(pattern);
  if (alternatives.size() == 1 && !base::fs::HasMeta(pattern)) {
    struct stat st;
    if (::lstat(pattern.c_str(), &st) != 0) {
      return base::Fail(base::SysError("lstat", pattern, errno));
    }
    return std::vector<std::string>{pattern};
  }
  std::vector<std::string> files;
  for (const std::string& alt : alternatives) {
    std::vector<std::string> matched = ZORV_TRY(base::fs::GlobStar(alt));
    for (std::string& m : matched) files.push_back(std::move(m));
  }
  return files;
}

// Faults in, on a thread of its own, the memory just ahead of where the body is written. On a
// virtual machine a fault of fresh memory costs about as much as the encoding that fills it;
// done here it overlaps the encoding instead of stalling it.
class PagesAhead {
 public:
  PagesAhead() = default;
  ~PagesAhead() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    asked_.notify_one();
    thread_.Join();
  }
  PagesAhead(const PagesAhead&) = delete;
  PagesAhead& operator=(const PagesAhead&) = delete;

  // Asks for the whole pages of [begin, end) to be faulted in for writing, in place of what an
  // earlier call asked and is not yet under way. Their contents never change. Returns at once.
  void Ask(const char* begin, const char* end) {
    const uintptr_t from = (reinterpret_cast<uintptr_t>(begin) + kPage - 1) & ~(kPage - 1);
    const uintptr_t to = reinterpret_cast<uintptr_t>(end) & ~(kPage - 1);
    if (to <= from || !Started()) return;
    {
      std::lock_guard lock(mu_);
      from_ = from;
      to_ = to;
    }
    asked_.notify_one();
  }
  // Drops what was asked and waits for the fault-in under way, if any: memory that was asked
  // for may be given back after it.
  void Drop() {
    std::unique_lock lock(mu_);
    from_ = to_ = 0;
    idle_.wait(lock, [&] { return !busy_; });
  }

 private:
  static constexpr uintptr_t kPage = 4096;

  // The thread, started at the first request.
  bool Started() {
    if (!tried_) {
      tried_ = true;
      auto started = base::sync::Thread::Start(
          "body_pages", [this] { Run(); },
          [](std::string_view, std::string_view what) {
            log::Debugf("faulting in the request body ahead stopped: %v", what);
          });
      // Without the thread the encoder faults its pages in itself, as it always could.
      if (started) thread_ = std::move(*started);
    }
    return thread_.Joinable();
  }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      asked_.wait(lock, [&] { return stop_ || from_ < to_; });
      if (stop_) return;
      const uintptr_t from = std::exchange(from_, 0), to = std::exchange(to_, 0);
      busy_ = true;
      lock.unlock();
      const bool refused =
          ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) != 0 &&
          errno == EINVAL;
      lock.lock();
      busy_ = false;
      idle_.notify_all();
      // A kernel without the request refuses every one: the encoder faults on its own.
      if (refused) return;
    }
  }

  std::mutex mu_;
  std::condition_variable asked_, idle_;
  uintptr_t from_ = 0, to_ = 0;
  bool busy_ = false, stop_ = false;
  bool tried_ = false;         // of the encoding thread alone
  base::sync::Thread thread_;  // last: it stops before what it uses goes
};

// The request body in blocks that stay where they are once written: a record goes into the
// last block while it has room, else into a new one, so the body never copies itself as it
// grows (a body grown by doubling copies itself at every step and, at the last one, is held
// twice), and its size need not be known before the reports are read.
class BodyBlocks {
 public:
  // Where the body ended at some point, to roll back to.
  struct Position {
    size_t block = 0, size = 0;
  };

  BodyBlocks(std::vector<std::string>& blocks, size_t block)
      : blocks_(blocks),
        block_(std::max<size_t>(block, 1)),
        room_(std::min(kRecordRoom, block_ / 2)) {}

  // The block the next record goes into. A record larger than the room left grows that block
  // alone; the records are small next to a block, so that is rare and cheap.
  std::string& Room() {
    // By the block's own size, not its capacity: one that a large record grew past its size
    // takes no more records, so no block ever moves far beyond `block_`.
    if (blocks_.empty() || blocks_.back().size() + room_ > block_) {
      blocks_.push_back(std::exchange(spare_, std::string()));
      if (blocks_.back().capacity() < block_) base::mem::ReserveLarge(blocks_.back(), block_);
    }
    return blocks_.back();
  }
  void Append(std::string_view text) {
    Room().append(text);
    Wrote();
  }

  // After each record: once the writing enters a huge page of its block (or a new block),
  // the next page is asked for, so that it is ready when the writing gets there and no more
  // than about a page lies faulted in and unwritten when the body ends. Where the block takes
  // no records beyond that page, the next page is the first of the block to come, made now.
  void Wrote() {
    const std::string& b = blocks_.back();
    const char* end = b.data() + b.size();
    if (b.data() == followed_ && end < next_) return;
    // A body that fits a page or two is faulted in by its writing, as any small buffer is.
    if (blocks_.size() == 1 && b.size() < kHugePage) return;
    followed_ = b.data();
    const auto at = reinterpret_cast<uintptr_t>(end);
    const uintptr_t page = (at + kHugePage) & ~(kHugePage - 1);  // the next page's start
    next_ = reinterpret_cast<const char*>(page);
    const char* next = reinterpret_cast<const char*>(page);
    if (block_ > room_ && next < b.data() + (block_ - room_)) {
      ahead_.Ask(end, std::min(b.data() + b.capacity(), next + kHugePage));
      return;
    }
    // The rest of this block was asked for with the page before.
    if (spare_.capacity() < block_) base::mem::ReserveLarge(spare_, block_);
    ahead_.Ask(spare_.data(), spare_.data() + std::min<size_t>(kHugePage, spare_.capacity()));
  }

  Position Mark() const {
    return blocks_.empty() ? Position{} : Position{blocks_.size() - 1, blocks_.back().size()};
  }
  void Rewind(Position at) {
    if (blocks_.empty()) return;
    // The blocks given back may be the ones being faulted in.
    ahead_.Drop();
    followed_ = nullptr;
    blocks_.resize(at.block + 1);
    blocks_.back().resize(at.size);
  }

 private:
  static constexpr size_t kRecordRoom = size_t{64} << 10;
  static constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  std::vector<std::string>& blocks_;
  const size_t block_;
  const size_t room_;
  std::string spare_;  // the next block, made while the last page of the current one is written
  PagesAhead ahead_;
  const char* followed_ = nullptr;  // the block whose pages were last asked for
  const char* next_ = nullptr;      // where the writing asks again
};

// Appends the records of `suites` depth first: a suite's own tests, then its nested suites.
void processTestSuites(const std::vector<junit::Suite>& suites, std::vector<TestCase>& out) {
  for (const junit::Suite& suite : suites) {
    for (const junit::Test& test : suite.Tests) {
      TestCase tc = convert(test, suite.Name);
      if (!tc.Name.empty()) out.push_back(std::move(tc));
    }
    processTestSuites(suite.Suites, out);
  }
}

void LogFileList(const std::vector<std::string>& files) {
  log::Debugf("list of files to collect test reports from: %s", files);
  if (files.empty()) log::Errorf("could not find any files matching the provided report path");
}

void LogCounts(const std::map<std::string, int64_t>& per_file, int64_t total) {
  log::Debugf("Number of cases parsed in each file: %v", per_file);
  log::Infof("parsed %d test cases", total);
}

// Relative report paths joined to the working directory, in place.
void MakeAbsolute(const std::string& working_dir, std::vector<std::string>& paths) {
  for (size_t i = 0; i < paths.size(); ++i) {
    std::string& p = paths[i];
    if (p.empty()) {
      log::Warnf("Empty path found at index %d, skipping", i);
      continue;
    }
    if (p[0] == '/' || p[0] == '\\' || p[0] == '~' || p.starts_with(working_dir)) continue;
    p = base::fs::Join({working_dir, p});
  }
}

std::string FileNameSample(const RecordView& r) {
  return base::Sprintf("name=%q class_name=%q file_name=%q", r.name, r.class_name, r.file_name);
}

void LogFileNameStats(std::string_view label, int64_t total, int64_t present,
                      const std::vector<std::string>& samples) {
  log::Debugf("%s: total_tests=%d file_name_present=%d missing_file_name=%d", label, total, present,
              total - present);
  log::Debugf("%s file_name samples: %v", label, samples);
}

constexpr size_t kFileNameSamples = 5;

void LogEnrichment(const ClassToFileMap* map, int64_t enriched, int64_t missing_after,
                   int64_t missing_class, int64_t unmatched,
                   const std::vector<std::string>& unmatched_samples) {
  log::Debugf(
      "JUnit report file_name enrichment completed: class_to_file_entries=%d enriched=%d "
      "missing_file_name_after=%d missing_class_name=%d unmatched_class_name=%d",
      map->size(), enriched, missing_after, missing_class, unmatched);
  log::Debugf("JUnit report file_name enrichment unmatched class samples: %v", unmatched_samples);
}

}  // namespace

// --- the queue and the producer ------------------------------------------------------------

TestCaseStream::TestCaseStream(std::vector<std::string> files) : queue_(kQueueCapacity) {
  auto started = base::sync::Thread::Start(
      "test_reports",
      [this, files = std::move(files)] {
        // Closed on every way out, so that the consumer's reading ends.
        struct CloseOnExit {
          base::sync::Channel<TestCase>& q;
          ~CloseOnExit() { q.Close(); }
        } closer{queue_};
        Produce(files);
      },
      [](std::string_view, std::string_view what) {
        log::Errorf("test report producer failed: %v", what);
      });
  if (!started) {
    // Without a producer the stream is simply empty.
    log::Errorf("failed to start test report producer: %v", started.error());
    queue_.Close();
    return;
  }
  producer_ = std::move(*started);
}

TestCaseStream::~TestCaseStream() {
  queue_.Cancel();
  producer_.Join();
}

std::optional<TestCase> TestCaseStream::Next() { return queue_.Receive(); }

void TestCaseStream::Cancel() { queue_.Cancel(); }

void TestCaseStream::Produce(const std::vector<std::string>& files) {
  const std::string root = getRootSuiteName();
  std::map<std::string, int64_t> per_file;
  int64_t total = 0;
  bool cancelled = false;
  for (const std::string& file : files) {
    int64_t count = 0;
    auto r = junit::IngestFileStream(file, root, [&](junit::TestEvent ev) -> Result<void> {
      TestCase tc = convert(std::move(ev.Test), std::move(ev.SuiteName));
      if (tc.Name.empty()) return {};
      if (!queue_.Send(std::move(tc))) {
        cancelled = true;
        return base::Fail("cancelled", base::ErrorKind::cancelled);
      }
      ++count;
      ++total;
      return {};
    });
    if (cancelled) return;
    if (!r) log::Errorf("could not parse file %s: %v", file, r.error());
    per_file[file] += count;
  }
  LogCounts(per_file, total);
}

// --- paths ---------------------------------------------------------------------------------

std::string getRootSuiteName() {
  std::string name = base::env::Get("KORVANE_JUNIT_ROOT_SUITE_NAME");
  return name.empty() ? "Root Suite" : name;
}

Result<std::string> expandTilde(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  if (path.size() > 1 && path[1] != '/' && path[1] != '\\') {
    return base::Fail("cannot expand user-specific home dir");
  }
  const std::string home = base::env::Get("HOME");
  if (home.empty()) {
    return base::Fail(
        base::Errorf("failed to fetch home directory: %w", base::Error("$HOME is not defined")));
  }
  return base::fs::Join({home, std::string_view(path).substr(1)});
}

std::vector<std::string> getFiles(const std::vector<std::string>& patterns) {
  std::vector<std::string> files;
  std::unordered_set<std::string> seen;
  for (const std::string& pattern : patterns) {
    auto expanded = expandTilde(pattern);
    if (!expanded) {
      log::Errorf("errored while trying to expand path %s: %v", pattern, expanded.error());
      continue;
    }
    auto matched = Resolve(*expanded);
    if (!matched) {
      log::Errorf("errored while trying to resolve path regex %s: %v", *expanded, matched.error());
      continue;
    }
    for (std::string& f : *matched) {
      if (seen.insert(f).second) files.push_back(std::move(f));
    }
  }
  return files;
}

// --- conversion ----------------------------------------------------------------------------

std::string Tail(std::string_view text) {
  if (text.size() <= kMaxTextBytes) return std::string(text);
  return std::string(text.substr(text.size() - kMaxTextBytes));
}

TestCase convert(const junit::Test& test, const std::string& suite_name) {
  TestCase tc;
  tc.Name = test.Name;
  tc.ClassName = test.Classname;
  tc.FileName = test.Filename;
  tc.SuiteName = suite_name;
  tc.Result.Status = test.Result.Status;
  tc.Result.Message = Tail(test.Result.Message);
  tc.Result.Type = test.Result.Type;
  tc.Result.Desc = Tail(test.Result.Desc);
  tc.DurationMs = test.DurationMs;
  if (test.Result.Status != "passed") {
    tc.SystemOut = Tail(test.SystemOut);
    tc.SystemErr = Tail(test.SystemErr);
  }
  return tc;
}

// A text cut to its tail in place: only a text longer than the limit is copied.
void TailInPlace(std::string& text) {
  if (text.size() > kMaxTextBytes) text.erase(0, text.size() - kMaxTextBytes);
}

TestCase convert(junit::Test&& test, std::string suite_name) {
  TestCase tc;
  tc.Name = std::move(test.Name);
  tc.ClassName = std::move(test.Classname);
  tc.FileName = std::move(test.Filename);
  tc.SuiteName = std::move(suite_name);
  tc.Result.Status = std::move(test.Result.Status);
  tc.Result.Message = std::move(test.Result.Message);
  TailInPlace(tc.Result.Message);
  tc.Result.Type = std::move(test.Result.Type);
  tc.Result.Desc = std::move(test.Result.Desc);
  TailInPlace(tc.Result.Desc);
  tc.DurationMs = test.DurationMs;
  if (tc.Result.Status != "passed") {
    tc.SystemOut = std::move(test.SystemOut);
    TailInPlace(tc.SystemOut);
    tc.SystemErr = std::move(test.SystemErr);
    TailInPlace(tc.SystemErr);
  }
  return tc;
}

std::vector<TestCase> ParseJUnitReport(const std::vector<std::string>& paths) {
  const std::vector<std::string> files = getFiles(paths);
  LogFileList(files);
  std::vector<TestCase> tests;
  std::map<std::string, int64_t> per_file;
  for (const std::string& file : files) {
    auto suites = junit::IngestFile(file, getRootSuiteName());
    if (!suites) {
      log::Errorf("could not parse file %s: %v", file, suites.error());
      continue;
    }
    const size_t before = tests.size();
    processTestSuites(*suites, tests);
    per_file[file] += static_cast<int64_t>(tests.size() - before);
  }
  LogCounts(per_file, static_cast<int64_t>(tests.size()));
  return tests;
}

std::unique_ptr<TestCaseStream> ParseJUnitReportCh(const std::vector<std::string>& paths) {
  std::vector<std::string> files = getFiles(paths);
  LogFileList(files);
  return std::make_unique<TestCaseStream>(std::move(files));
}

Result<std::vector<TestCase>> ParseTestCases(const std::string& working_dir,
                                             std::vector<std::string>& paths) {
  MakeAbsolute(working_dir, paths);
  return ParseJUnitReport(paths);
}

Result<std::vector<TestCase>> ParseTestCasesWhole(const std::string& working_dir,
                                                  std::vector<std::string>& paths,
                                                  std::chrono::system_clock::time_point since) {
  MakeAbsolute(working_dir, paths);
  const std::vector<std::string> files = getFiles(paths);
  LogFileList(files);
  std::vector<TestCase> tests;
  std::map<std::string, int64_t> per_file;
  for (const std::string& file : files) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
      return base::Fail(
          base::Errorf("could not parse file %s: %w", file, base::SysError("stat", file, errno)));
    }
    // The status-change time, not the modification time: the kernel stamps it from its own
    // clock whenever the file is written, copied or renamed into place, and no copy (`cp -p`),
    // archive or lagging remote clock can set it, so a report of this run is never taken for an
    // older one, nor a restored stale one for this run's.
    const auto changed = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_ctim.tv_sec) +
            std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
    if (changed < since) {
      log::Debugf("Leaving out %s: it was written before this run", file);
      continue;
    }
    auto suites = junit::IngestFile(file, getRootSuiteName());
    if (!suites)
      return base::Fail(base::Errorf("could not parse file %s: %w", file, suites.error()));
    const size_t before = tests.size();
    processTestSuites(*suites, tests);
    per_file[file] += static_cast<int64_t>(tests.size() - before);
  }
  LogCounts(per_file, static_cast<int64_t>(tests.size()));
  return tests;
}

namespace {

// Records of one report on their way from the reading thread to the encoding one.
//
// A batch holds its records' texts one after another in one buffer, which it keeps from one use
// to the next: a record in flight costs its texts and a few words, and no allocation.
struct RecordBatch {
  static constexpr size_t kFields = 10;
  struct Record {
    size_t begin = 0;
    std::array<size_t, kFields> ends{};  // where each text of the record ends in `text`
    int64_t duration_ms = 0;
  };
  std::string text;
  std::vector<Record> records;
  bool file_end = false;             // the last batch of its file
  std::optional<base::Error> error;  // with file_end: why the file could not be read
};

// A batch goes once it holds this many records or text bytes. Enough of them wait that the
// reading goes on through a stall of the encoder of some milliseconds (a page it faults in
// itself, a thread switch on a loaded machine), yet the records in flight stay about two MiB
// whatever the reports hold.
constexpr size_t kBatchRecords = 256;
constexpr size_t kBatchBytes = size_t{128} << 10;
constexpr size_t kBatchesAhead = 16;

std::string_view TailView(std::string_view text) {
  return text.size() <= kMaxTextBytes ? text : text.substr(text.size() - kMaxTextBytes);
}

// Adds the record convert() makes of `test` to `batch`.
void AddRecord(RecordBatch& batch, const junit::Test& test, std::string_view suite_name) {
  const bool passed = test.Result.Status == "passed";
  const std::array<std::string_view, RecordBatch::kFields> texts = {
      test.Name,
      test.Classname,
      test.Filename,
      suite_name,
      test.Result.Status,
      TailView(test.Result.Message),
      test.Result.Type,
      TailView(test.Result.Desc),
      passed ? std::string_view() : TailView(test.SystemOut),
      passed ? std::string_view() : TailView(test.SystemErr)};
  RecordBatch::Record& r = batch.records.emplace_back();
  r.begin = batch.text.size();
  for (size_t i = 0; i < texts.size(); ++i) {
    batch.text.append(texts[i]);
    r.ends[i] = batch.text.size();
  }
  r.duration_ms = test.DurationMs;
}

// The record `i` of `batch`, viewing its texts.
RecordView ViewOf(const RecordBatch& batch, size_t i) {
  const RecordBatch::Record& r = batch.records[i];
  const std::string_view all = batch.text;
  std::array<std::string_view, RecordBatch::kFields> f;
  size_t at = r.begin;
  for (size_t k = 0; k < f.size(); ++k) {
    f[k] = all.substr(at, r.ends[k] - at);
    at = r.ends[k];
  }
  return {.name = f[0],
          .class_name = f[1],
          .file_name = f[2],
          .suite_name = f[3],
          .status = f[4],
          .message = f[5],
          .type = f[6],
          .desc = f[7],
          .duration_ms = r.duration_ms,
          .system_out = f[8],
          .system_err = f[9]};
}

// Reads `file` whole, handing each test that makes a record (one with a name) to `take` in the
// order of the whole reading.
Result<void> ReadRecords(
    const std::string& file, const std::string& root,
    const std::function<Result<void>(std::string_view suite_name, const junit::Test&)>& take) {
  return junit::IngestFileInOrder(file, root,
                                  [&](std::string_view suite, junit::Test& test) -> Result<void> {
                                    if (test.Name.empty()) return {};
                                    return take(suite, test);
                                  });
}

// The reports read on a thread of their own while the caller encodes, so that reading and
// encoding, each about half the work, overlap. Without a thread the caller reads them itself.
class RecordReader {
 public:
  RecordReader(const std::vector<std::string>& files, std::string root)
      : files_(files), root_(std::move(root)), queue_(kBatchesAhead) {
    auto started = base::sync::Thread::Start(
        "test_reports",
        [this] {
          struct CloseOnExit {
            base::sync::Channel<RecordBatch>& q;
            ~CloseOnExit() { q.Close(); }
          } closer{queue_};
          Produce();
        },
        [](std::string_view, std::string_view what) {
          log::Errorf("test report reader failed: %v", what);
        });
    if (started) {
      thread_ = std::move(*started);
    } else {
      log::Debugf("reading the test reports on the encoding thread: %v", started.error());
    }
  }
  ~RecordReader() {
    queue_.Cancel();
    spent_.Cancel();
    thread_.Join();
  }
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // Hands the records of the next file to `take` and returns how its reading ended: with
  // `stopped` when the reading thread ended without finishing it.
  struct Outcome {
    Result<void> read;
    bool stopped = false;
  };
  Outcome Next(const std::string& file, const std::function<void(RecordView&)>& take) {
    if (!thread_.Joinable()) {
      RecordBatch one;
      return {ReadRecords(file, root_,
                          [&](std::string_view suite, const junit::Test& test) -> Result<void> {
                            AddRecord(one, test, suite);
                            RecordView r = ViewOf(one, 0);
                            take(r);
                            one.text.clear();
                            one.records.clear();
                            return {};
                          })};
    }
    for (;;) {
      std::optional<RecordBatch> batch = queue_.Receive();
      if (!batch) return {{}, true};
      for (size_t i = 0; i < batch->records.size(); ++i) {
        RecordView r = ViewOf(*batch, i);
        take(r);
      }
      const bool end = batch->file_end;
      std::optional<base::Error> error = std::move(batch->error);
      // Back to the reading thread, which fills it again where it made it: memory freed into
      // another thread's heap is given back to the system and faulted in again.
      (void)spent_.Send(std::move(*batch));
      if (end) {
        if (error) return {base::Fail(std::move(*error))};
        return {};
      }
    }
  }

 private:
  // An empty batch, made of one the encoder is done with where there is one. The others stay
  // for the next calls: a batch is made only while all are in flight, so there are never more
  // than the queue holds and three.
  RecordBatch Fresh() {
    RecordBatch batch;
    if (std::optional<RecordBatch> spent = spent_.TryReceive()) {
      batch.text = std::move(spent->text);
      batch.text.clear();
      batch.records = std::move(spent->records);
      batch.records.clear();
    }
    return batch;
  }

  void Produce() {
    for (const std::string& file : files_) {
      RecordBatch batch = Fresh();
      bool cancelled = false;
      auto r = ReadRecords(
          file, root_, [&](std::string_view suite, const junit::Test& test) -> Result<void> {
            AddRecord(batch, test, suite);
            if (batch.records.size() < kBatchRecords && batch.text.size() < kBatchBytes) return {};
            if (!queue_.Send(std::exchange(batch, Fresh()))) {
              cancelled = true;
              return base::Fail("cancelled", base::ErrorKind::cancelled);
            }
            return {};
          });
      if (cancelled) return;
      batch.file_end = true;
      if (!r) batch.error = std::move(r).error();
      if (!queue_.Send(std::move(batch))) return;
    }
  }

  const std::vector<std::string>& files_;
  const std::string root_;
  base::sync::Channel<RecordBatch> queue_;
  base::sync::Channel<RecordBatch> spent_{base::sync::Channel<RecordBatch>::kUnbounded};
  base::sync::Thread thread_;  // last: it stops before what it uses goes
};

}  // namespace

Result<EncodedTestCases> EncodeTestCases(const std::string& working_dir,
                                         std::vector<std::string>& paths, const ClassToFileMap* map,
                                         size_t block_bytes) {
  MakeAbsolute(working_dir, paths);
  const std::vector<std::string> files = getFiles(paths);
  LogFileList(files);
  const bool enrich = map && !map->empty();
  // Everything the logs of the whole list tell, kept as the records go by. A file that fails
  // contributes nothing, so each file starts from a mark it can be rolled back to.
  struct Tally {
    int64_t count = 0, blank = 0, enriched = 0, missing_class = 0, unmatched = 0, present = 0;
    BodyBlocks::Position body;
    size_t samples = 0, unmatched_samples = 0;
  };
  Tally t;
  EncodedTestCases out;
  std::vector<std::string> unmatched_samples;
  std::map<std::string, int64_t> per_file;
  BodyBlocks body(out.body, block_bytes);
  body.Append("[");
  auto take = [&](RecordView& tc) {
    if (IsBlank(tc.file_name)) {
      ++t.blank;
      if (enrich) {
        const std::string klass(TrimSpace(tc.class_name));
        if (klass.empty()) {
          ++t.missing_class;
        } else if (auto it = map->find(klass); it != map->end()) {
          tc.file_name = it->second;
          ++t.enriched;
        } else {
          ++t.unmatched;
          if (unmatched_samples.size() < kFileNameSamples) unmatched_samples.push_back(klass);
        }
      }
    }
    t.present += !IsBlank(tc.file_name);
    if (out.samples.size() < kFileNameSamples) out.samples.push_back(FileNameSample(tc));
    std::string& block = body.Room();
    if (t.count > 0) block.push_back(',');
    AppendRecordJSON(block, tc);
    body.Wrote();
    ++t.count;
  };
  RecordReader reader(files, getRootSuiteName());
  for (const std::string& file : files) {
    t.body = body.Mark();
    t.samples = out.samples.size();
    t.unmatched_samples = unmatched_samples.size();
    const Tally mark = t;
    RecordReader::Outcome o = reader.Next(file, take);
    // A record list that misses some would be sent as if it were whole.
    if (o.stopped) return base::Fail(base::Errorf("reading %s stopped before its end", file));
    const Result<void>& r = o.read;
    if (!r) {
      log::Errorf("could not parse file %s: %v", file, r.error());
      t = mark;
      body.Rewind(mark.body);
      out.samples.resize(mark.samples);
      unmatched_samples.resize(mark.unmatched_samples);
      continue;
    }
    per_file[file] += t.count - mark.count;
  }
  LogCounts(per_file, t.count);
  if (t.count == 0) return EncodedTestCases{};
  body.Append("]\n");
  out.count = t.count;
  out.file_name_present = t.present;
  if (!enrich) {
    log::Debugf("JUnit report file_name enrichment skipped: empty class-to-file map");
  } else if (t.blank == 0) {
    log::Debugf("JUnit report file_name enrichment skipped: all tests already have file_name");
  } else {
    LogEnrichment(map, t.enriched, t.count - t.present, t.missing_class, t.unmatched,
                  unmatched_samples);
    LogFileNameStats("JUnit report file_name enrichment output", out.count, out.file_name_present,
                     out.samples);
  }
  return out;
}

RecordView ViewOf(const TestCase& tc) {
  return {.name = tc.Name,
          .class_name = tc.ClassName,
          .file_name = tc.FileName,
          .suite_name = tc.SuiteName,
          .status = tc.Result.Status,
          .message = tc.Result.Message,
          .type = tc.Result.Type,
          .desc = tc.Result.Desc,
          .duration_ms = tc.DurationMs,
          .system_out = tc.SystemOut,
          .system_err = tc.SystemErr,
          .flaky = tc.Flaky,
          .quarantine = tc.Quarantine,
          .problematic = tc.Problematic};
}

void AppendRecordJSON(std::string& out, const RecordView& r) {
  // The keys need no escaping, so each run of them between two values is one literal; only
  // the texts go through the string encoder.
  auto text = [&](std::string_view before, std::string_view value) {
    out.append(before);
    base::json::AppendString(out, value);
  };
  text(R"({"name":)", r.name);
  text(R"(,"class_name":)", r.class_name);
  text(R"(,"file_name":)", r.file_name);
  text(R"(,"suite_name":)", r.suite_name);
  text(R"(,"result":{"status":)", r.status);
  text(R"(,"message":)", r.message);
  text(R"(,"type":)", r.type);
  text(R"(,"desc":)", r.desc);
  out.append(R"(},"duration_ms":)");
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, r.duration_ms).ptr);
  text(R"(,"stdout":)", r.system_out);
  text(R"(,"stderr":)", r.system_err);
  out.append(R"(,"flaky":)");
  out.append(r.flaky ? "true" : "false");
  out.append(R"(,"quarantine":)");
  out.append(r.quarantine ? "true" : "false");
  out.append(R"(,"problematic":)");
  out.append(r.problematic ? "true" : "false");
  out.push_back('}');
}

// --- enrichment ----------------------------------------------------------------------------

void enrichTestCaseWithClassMap(TestCase* tc, const ClassToFileMap* map) {
  if (!tc || !map || map->empty() || !IsBlank(tc->FileName)) return;
  const std::string_view klass = TrimSpace(tc->ClassName);
  if (klass.empty()) return;
  if (auto it = map->find(std::string(klass)); it != map->end()) tc->FileName = it->second;
}

void enrichTestCasesWithClassMap(std::vector<TestCase>& tests, const ClassToFileMap* map) {
  if (!map || map->empty()) {
    log::Debugf("JUnit report file_name enrichment skipped: empty class-to-file map");
    return;
  }
  int64_t blank = 0;
  for (const TestCase& tc : tests) blank += IsBlank(tc.FileName);
  if (blank == 0) {
    log::Debugf("JUnit report file_name enrichment skipped: all tests already have file_name");
    return;
  }
  int64_t enriched = 0, missing_class = 0, unmatched = 0;
  std::vector<std::string> samples;
  for (TestCase& tc : tests) {
    if (!IsBlank(tc.FileName)) continue;
    const std::string klass(TrimSpace(tc.ClassName));
    if (klass.empty()) {
      ++missing_class;
      continue;
    }
    if (auto it = map->find(klass); it != map->end()) {
      tc.FileName = it->second;
      ++enriched;
    } else {
      ++unmatched;
      if (samples.size() < 5) samples.push_back(klass);
    }
  }
  int64_t missing_after = 0;
  for (const TestCase& tc : tests) missing_after += IsBlank(tc.FileName);
  LogEnrichment(map, enriched, missing_after, missing_class, unmatched, samples);
  logTestFileNameStats("JUnit report file_name enrichment output", tests);
}

void logTestFileNameStats(std::string_view label, const std::vector<TestCase>& tests) {
  int64_t present = 0;
  for (const TestCase& tc : tests) present += !IsBlank(tc.FileName);
  std::vector<std::string> samples;
  for (size_t i = 0; i < tests.size() && i < kFileNameSamples; ++i) {
    samples.push_back(FileNameSample(ViewOf(tests[i])));
  }
  LogFileNameStats(label, static_cast<int64_t>(tests.size()), present, samples);
}

void logTestFileNameStats(std::string_view label, const EncodedTestCases& tests) {
  LogFileNameStats(label, tests.count, tests.file_name_present, tests.samples);
}

}  // namespace zorv::test_reports
