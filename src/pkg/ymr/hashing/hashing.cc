#include "pkg/ymr/hashing/hashing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <deque>
#include <initializer_list>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/mem.h"
#include "base/proc.h"
#include "base/scope.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/utf8.h"
#include "pkg/log/log.h"
#include "pkg/ymr/hashing/hashing_internal.h"

namespace zorv::ymr::hashing {

namespace internal {

std::string JoinRoot(std::string_view root, std::string_view path) {
  std::string joined;
  joined.reserve(root.size() + 1 + path.size());
  joined.append(root);
  joined.push_back('/');
  joined.append(path);
  return joined;
}

base::Result<int64_t> StatMtime(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::SysError("lstat", path, errno));
  return static_cast<int64_t>(st.st_mtim.tv_sec);
}

std::vector<StagedEntry> ParseStage(std::string_view listing) {
  std::vector<StagedEntry> entries;
  // Sized once: a list grown by doubling writes every entry again into fresh memory.
  entries.reserve(static_cast<size_t>(std::count(listing.begin(), listing.end(), '\0')) + 1);
  for (size_t start = 0; start < listing.size();) {
    size_t end = listing.find('\0', start);
    if (end == std::string_view::npos) end = listing.size();
    const std::string_view record = listing.substr(start, end - start);
    start = end + 1;
    // "<mode> <object id> <stage>\t<path>"; the path may hold blanks and tabs of its own.
    const size_t tab = record.find('\t');
    if (tab == std::string_view::npos || tab + 1 == record.size()) continue;
    const std::string_view meta = record.substr(0, tab);
    const size_t sp1 = meta.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : meta.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || sp1 == 0 || sp2 == sp1 + 1 || sp2 + 1 == meta.size()) {
      continue;
    }
    entries.push_back(StagedEntry{meta.substr(0, sp1), meta.substr(sp1 + 1, sp2 - sp1 - 1),
                                  record.substr(tab + 1)});
  }
  return entries;
}

std::string StdinPathLine(std::string_view path) {
  if (path.find_first_of("\n\r") == std::string_view::npos && !path.starts_with('"')) {
    return std::string(path);
  }
  std::string quoted = "\"";
  for (const char c : path) {
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\t':
        quoted += "\\t";
        break;
      default:
        quoted.push_back(c);
    }
  }
  quoted.push_back('"');
  return quoted;
}

std::vector<std::span<const HashPairs::Pair>> InKeyOrder(
    std::vector<std::span<const HashPairs::Pair>> runs, std::vector<HashPairs::Pair>& sorted) {
  using Pair = HashPairs::Pair;
  using Run = std::span<const Pair>;
  auto ordered = [](const std::vector<Run>& list) {
    for (size_t i = 1; i < list.size(); ++i) {
      if (!(list[i - 1].back().first < list[i].front().first)) return false;
    }
    return true;
  };
  if (ordered(runs)) return runs;
  // The files come as the working-tree changes (untracked, then modified, each in git's
  // order) followed by the index: a few ascending sequences of runs, merged by their first
  // keys in one pass rather than sorting every pair. The sequences are where the first keys
  // step back.
  struct Head {
    size_t at, end;
  };
  std::vector<Head> heads;
  for (size_t i = 0, begin = 0; i < runs.size(); ++i) {
    if (i + 1 == runs.size() || runs[i + 1].front().first < runs[i].front().first) {
      heads.push_back({begin, i + 1});
      begin = i + 1;
    }
  }
  // Of equal first keys the run of the earlier sequence goes first: the merge is stable. The
  // sequence in front gives runs while they come before every other sequence's next one, so
  // that a long stretch of the index costs a comparison per run.
  auto before = [&](size_t a, size_t b) {
    const std::string_view ka = runs[heads[a].at].front().first;
    const std::string_view kb = runs[heads[b].at].front().first;
    return ka < kb || (ka == kb && a < b);
  };
  std::vector<Run> merged;
  merged.reserve(runs.size());
  bool in_order = true;
  auto give = [&](Run run) {
    if (!merged.empty() && !(merged.back().back().first < run.front().first)) in_order = false;
    merged.push_back(run);
  };
  if (heads.size() <= 8) {
    constexpr size_t kNone = ~size_t{0};
    while (true) {
      size_t first = kNone, second = kNone;
      for (size_t k = 0; k < heads.size(); ++k) {
        if (heads[k].at == heads[k].end) continue;
        if (first == kNone || before(k, first)) {
          second = first;
          first = k;
        } else if (second == kNone || before(k, second)) {
          second = k;
        }
      }
      if (first == kNone) break;
      Head& head = heads[first];
      give(runs[head.at++]);
      while (head.at < head.end && (second == kNone || before(first, second))) {
        give(runs[head.at++]);
      }
    }
  } else {
    // Many sequences (keys of paths that are prefixes of others step back often): a heap.
    auto later = [&](size_t a, size_t b) { return before(b, a); };
    std::vector<size_t> heap(heads.size());
    for (size_t k = 0; k < heads.size(); ++k) heap[k] = k;
    std::make_heap(heap.begin(), heap.end(), later);
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), later);
      Head& head = heads[heap.back()];
      give(runs[head.at++]);
      if (head.at == head.end) {
        heap.pop_back();
      } else {
        std::push_heap(heap.begin(), heap.end(), later);
      }
    }
  }
  // Runs whose keys interleave or repeat (paths that name keys of other paths) are sorted pair
  // by pair, from the order the files came in.
  if (in_order) return merged;
  for (const Run run : runs) sorted.insert(sorted.end(), run.begin(), run.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Pair& a, const Pair& b) { return a.first < b.first; });
  // Of equal keys the last one wins, as assigning them to a map one after another does.
  size_t kept = 0;
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i + 1 < sorted.size() && sorted[i].first == sorted[i + 1].first) continue;
    sorted[kept++] = sorted[i];
  }
  sorted.resize(kept);
  return {Run(sorted)};
}

}  // namespace internal

namespace {

namespace proc = base::proc;
using internal::JoinRoot;

// Where a file's hashes come from.
enum class Source {
  cache,        // an entry whose modification time still holds
  strategy,     // a language strategy over the working-tree content
  staged,       // the object id of the index
  hash_object,  // `git hash-object` over the working-tree content
  link,         // a symbolic link: git's id of the link text
};

struct Item {
  std::string path;
  std::string_view staged;  // the index object id (in the run's listing), or empty for files
                            // from the working tree
  bool gitlink = false;
  int stat_errno = 0;  // 0 when lstat succeeded
  mode_t mode = 0;
  int64_t mtime = 0;
  Source source = Source::staged;
  const Strategy* strategy = nullptr;
  std::optional<base::Error> strategy_error;
  SymbolHashMap hashes;
  // Where the result is read from once the cache holds it (hashes then stays empty).
  const HashPairs* stored = nullptr;
  // A file that missed the cache, taken on before the rest of the run examined the cache.
  bool early = false;
  // The record of the file's parse in the run's Parses, once one has begun.
  size_t parse = kNone;
  // The file's place in the early `git hash-object` of untracked files (Run's pre_hash_), if any.
  size_t pre_hash = kNone;
  static constexpr size_t kNone = ~size_t{0};
};

// A file taken on before git has listed the changes, with the time it had then.
struct EarlyFile {
  std::string path;
  int64_t mtime = 0;
};

bool Missing(int err) { return err == ENOENT || err == ENOTDIR; }

// The cache's entries of paths that come mostly in its own (byte) order, as the index's do: the
// entry after the last one found is tried before a search.
class EntryCursor {
 public:
  using Entries = std::map<std::string, CacheEntry>;
  explicit EntryCursor(Entries& entries) : entries_(entries), next_(entries.begin()) {}
  // The entry of `path`, or nullptr.
  CacheEntry* Find(const std::string& path) {
    auto it = next_ != entries_.end() && next_->first == path ? next_ : entries_.find(path);
    if (it == entries_.end()) return nullptr;
    next_ = std::next(it);
    return &it->second;
  }

 private:
  Entries& entries_;
  Entries::iterator next_;
};

// Each non-empty path of a `git ls-files -z` listing once, in order, to `each`; `seen` gathers
// them.
template <class Each>
void ForEachListedPath(std::string_view listing, std::unordered_set<std::string_view>& seen,
                       Each&& each) {
  for (size_t start = 0; start < listing.size();) {
    size_t end = listing.find('\0', start);
    if (end == std::string_view::npos) end = listing.size();
    const std::string_view path = listing.substr(start, end - start);
    start = end + 1;
    if (!path.empty() && seen.insert(path).second) each(path);
  }
}

// lstat of `name` in the directory `dir` (AT_FDCWD: `name` is the whole path).
void StatItem(Item& item, int dir, const char* name) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    item.stat_errno = errno;
    return;
  }
  item.mode = st.st_mode;
  item.mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
}

// The command line of a git that reads files: git maps a file below its big-file threshold
// whole, so a large binary would cost its size in memory; above the threshold it streams the
// file through a deflater whose output it throws away when it writes no object. A low threshold
// with that deflater only storing keeps git's memory small and its pace that of the hash. A
// file whose attributes convert its content is still read whole, as git always does.
std::vector<std::string> GitArgv(std::initializer_list<std::string> args) {
  std::vector<std::string> argv = {"git", "-c", "core.bigFileThreshold=4m", "-c",
                                   "pack.compression=0"};
  argv.insert(argv.end(), args);
  return argv;
}

// A `git ls-files -z` listing run on a thread of its own, so that git walks the tree while
// this process reads the cache.
class Listing {
 public:
  using Blocks = std::function<void(std::string_view)>;
  // `size_hint`: about how long the listing is expected to be (see proc::Options). With
  // `blocks`, each block of the listing goes there as it is read, on the listing's thread, and
  // Take's text is empty.
  Listing(const base::Context& ctx, const std::string& root, std::vector<std::string> args,
          size_t size_hint = 0, Blocks blocks = nullptr) {
    auto run = [this, ctx, root, a = std::move(args), size_hint, b = std::move(blocks)]() mutable {
      text_ = ListFiles(ctx, root, std::move(a), size_hint, std::move(b));
      done_.store(true, std::memory_order_release);
    };
    auto thread = base::sync::Thread::Start("git-ls-files", run);
    if (thread) {
      thread_ = std::move(*thread);
    } else {
      run();
    }
  }

  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;
  ~Listing() { thread_.Join(); }

  base::Result<std::string> Take() {
    thread_.Join();
    return std::move(text_);
  }

  // Whether Take would return at once.
  bool Done() const { return done_.load(std::memory_order_acquire); }

 private:
  static base::Result<std::string> ListFiles(const base::Context& ctx, const std::string& root,
                                             std::vector<std::string> args, size_t size_hint,
                                             Blocks blocks);
  base::Result<std::string> text_ = std::string();
  std::atomic<bool> done_{false};
  base::sync::Thread thread_;
};

base::Result<std::string> Listing::ListFiles(const base::Context& ctx, const std::string& root,
                                             std::vector<std::string> args, size_t size_hint,
                                             Blocks blocks) {
  proc::Options o;
  // The listing of modified files reads a file whose status no longer matches the index, to
  // tell a change from a touch.
  o.argv = GitArgv({"ls-files", "-z"});
  o.argv.insert(o.argv.end(), std::make_move_iterator(args.begin()),
                std::make_move_iterator(args.end()));
  o.dir = root;
  o.err = proc::Stream::discard;
  o.out_size_hint = size_hint;
  o.on_out = std::move(blocks);
  auto out = proc::Output(ctx, o);
  if (!out) return base::Fail(base::Errorf("failed to get git file list: %w", out.error()));
  return out;
}

base::Error HashObjectError(const std::string& path, const base::Error& cause) {
  return base::Errorf("error `git hash-object` hashing %v: %w", path, cause);
}

// Runs `git hash-object` with `args` (and `input` on standard input) in `root`; its standard
// output alone, trimmed, is the id, so a warning on standard error never becomes a hash.
base::Result<std::string> HashObject(const base::Context& ctx, const std::string& root,
                                     std::vector<std::string> args,
                                     std::optional<std::string> input = std::nullopt) {
  proc::Options o;
  o.argv = GitArgv({"hash-object"});
  o.argv.insert(o.argv.end(), std::make_move_iterator(args.begin()),
                std::make_move_iterator(args.end()));
  o.dir = root;
  o.stdin_text = std::move(input);
  return proc::Output(ctx, o);
}

bool IsObjectId(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The standard input of a `git hash-object --stdin-paths` over the paths.
template <class Paths, class PathOf>
std::string StdinPaths(const std::string& abs_root, const Paths& paths, PathOf path_of) {
  std::string input;
  for (const auto& p : paths) {
    input += internal::StdinPathLine(JoinRoot(abs_root, path_of(p)));
    input.push_back('\n');
  }
  return input;
}

std::string StdinPaths(const std::string& abs_root, const std::vector<Item*>& items) {
  return StdinPaths(abs_root, items,
                    [](const Item* item) -> std::string_view { return item->path; });
}

// One `git hash-object --stdin-paths` over `input`; its output, or nullopt when git failed.
std::optional<std::string> HashBatch(const base::Context& ctx, const std::string& root,
                                     std::string input) {
  auto out = HashObject(ctx, root, {"--stdin-paths"}, std::move(input));
  if (!out) return std::nullopt;
  return std::move(*out);
}

// The same on a thread of its own, which touches nothing but the batch's input and output; the
// batch ends it when it goes.
class HashObjectBatch {
 public:
  // nullptr when no thread can be had; the files are then hashed with the rest.
  static std::unique_ptr<HashObjectBatch> Start(const base::Context& ctx, const std::string& root,
                                                std::string input) {
    std::unique_ptr<HashObjectBatch> batch(new HashObjectBatch);
    auto thread = base::sync::Thread::Start(
        "hash-object", [b = batch.get(), ctx, root, in = std::move(input)]() mutable {
          b->out_ = HashBatch(ctx, root, std::move(in));
        });
    if (!thread) return nullptr;
    batch->thread_ = std::move(*thread);
    return batch;
  }
  HashObjectBatch(const HashObjectBatch&) = delete;
  HashObjectBatch& operator=(const HashObjectBatch&) = delete;
  ~HashObjectBatch() { thread_.Join(); }

  // git's output once it is done; nullopt when git failed.
  const std::optional<std::string>& Out() {
    thread_.Join();
    return out_;
  }

 private:
  HashObjectBatch() = default;
  std::optional<std::string> out_;
  base::sync::Thread thread_;
};

// The object ids of a batch's output, one per input line; nullopt unless there are `n` and each
// is an object id.
std::optional<std::vector<std::string_view>> BatchIds(std::string_view out, size_t n) {
  std::vector<std::string_view> ids;
  for (std::string_view line : base::Split(out, '\n')) {
    if (!line.empty()) ids.push_back(line);
  }
  if (ids.size() != n || !std::all_of(ids.begin(), ids.end(), IsObjectId)) return std::nullopt;
  return ids;
}

void TakeId(const std::string& root, Item& item, std::string_view id) {
  log::Debugf("Running git hash-object '%v'", JoinRoot(root, item.path));
  item.hashes = {{item.path + ":file", std::string(id)}};
}

// Gives each item its id from the batch's output; false (nothing given) unless the output
// holds one object id per item.
bool TakeBatch(const std::string& root, std::string_view out, const std::vector<Item*>& items) {
  const auto ids = BatchIds(out, items.size());
  if (!ids) return false;
  for (size_t i = 0; i < items.size(); ++i) TakeId(root, *items[i], (*ids)[i]);
  return true;
}

// Hashes every item from the working tree with one `git hash-object --stdin-paths`. When that
// fails, each file is hashed on its own so that the error names the file that failed.
base::Result<void> HashWorkingTree(const base::Context& ctx, const std::string& root,
                                   const std::string& abs_root, const std::vector<Item*>& items) {
  if (items.empty()) return {};
  if (auto out = HashBatch(ctx, root, StdinPaths(abs_root, items));
      out && TakeBatch(root, *out, items)) {
    return {};
  }
  for (Item* item : items) {
    if (auto e = ctx.Err()) return base::Fail(*e);
    const std::string abs = JoinRoot(abs_root, item->path);
    auto out = HashObject(ctx, root, {"--", abs});
    if (!out) return base::Fail(HashObjectError(item->path, out.error()));
    log::Debugf("Running git hash-object '%v'", abs);
    item->hashes = {{item->path + ":file", std::string(base::TrimSpace(*out))}};
  }
  return {};
}

// A symbolic link is hashed as git stores it: the blob of the link text, never the target.
base::Result<void> HashLink(const base::Context& ctx, const std::string& root,
                            const std::string& abs_root, Item& item) {
  const std::string abs = JoinRoot(abs_root, item.path);
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(abs.c_str(), target.data(), target.size());
  if (n < 0) return base::Fail(HashObjectError(item.path, base::SysError("readlink", abs, errno)));
  target.resize(static_cast<size_t>(n));
  auto out = HashObject(ctx, root, {"--stdin"}, std::move(target));
  if (!out) return base::Fail(HashObjectError(item.path, out.error()));
  item.hashes = {{item.path + ":file", std::string(base::TrimSpace(*out))}};
  return {};
}

bool ValidKeys(const Item& item) {
  if (!base::utf8::Valid(item.path)) return false;
  for (const auto& [k, v] : item.hashes) {
    if (!base::utf8::Valid(k) || !base::utf8::Valid(v)) return false;
  }
  return true;
}

// Whether `cache` holds the item's hashes.
bool CacheHolds(const HashCache& cache, const Item& item) {
  if (item.stat_errno != 0) return false;
  auto it = cache.Entries.find(item.path);
  return it != cache.Entries.end() && it->second.Holds(item.mtime);
}

// The parts of a run below each own the threads they start and end them in their own
// destructor, before anything those threads touch goes; a thread touches only its part's own
// data and what it shares ownership of. So the order in which a run holds its parts decides
// nothing.

// One strategy's run over a file, and what came of it.
struct Parse {
  std::string path;
  int64_t mtime = 0;
  const Strategy* strategy = nullptr;
  SymbolHashMap hashes;
  std::optional<base::Error> error;
};

// The strategies on workers. Each parse writes into a record of the part's own, which stays
// where it is while more are added (a deque); the records are read once Wait has returned.
// Ending early leaves the queued files untouched.
class Parses {
 public:
  Parses(const base::Context& ctx, std::string root, size_t workers)
      : ctx_(ctx), root_(std::move(root)), workers_(workers) {}
  Parses(const Parses&) = delete;
  Parses& operator=(const Parses&) = delete;
  ~Parses() {
    stopping_ = true;
    pool_.reset();  // runs what is queued, which stops at once, and joins
  }

  // Starts `strategy` over `path` (its status taken at `mtime`); returns the record's number.
  size_t Start(const Strategy& strategy, std::string path, int64_t mtime) {
    if (!pool_) pool_ = std::make_unique<base::sync::WorkerPool>(workers_, "hash-strategy");
    Parse& parse = records_.emplace_back();
    parse.path = std::move(path);
    parse.mtime = mtime;
    parse.strategy = &strategy;
    pool_->Submit([this, &parse] {
      // Checked between files: a cancelled run leaves the rest of the queue untouched.
      if (ctx_.Done() || stopping_.load(std::memory_order_relaxed)) return;
      auto extracted = parse.strategy->ExtractHashes(parse.path, root_);
      if (extracted) {
        parse.hashes = std::move(*extracted);
      } else {
        parse.error = std::move(extracted.error());
      }
    });
    return records_.size() - 1;
  }

  // Every parse started so far has ended; the first exception that escaped a strategy fails.
  base::Result<void> Wait() {
    if (!pool_) return {};
    return pool_->Wait();
  }

  Parse& operator[](size_t i) { return records_[i]; }
  size_t size() const { return records_.size(); }

 private:
  base::Context ctx_;
  const std::string root_;
  const size_t workers_;
  std::deque<Parse> records_;
  std::atomic<bool> stopping_{false};
  std::unique_ptr<base::sync::WorkerPool> pool_;
};

// One lstat per file, spread over the cores: a large tree spends more time in the kernel's path
// lookups than anywhere else before the hashing starts. Files of one directory come one after
// another in the index, so each is examined by its name in the directory opened once for them,
// rather than by walking its whole path again. A directory that cannot be opened has its files
// examined by their whole paths, so that each error is the file's own.
constexpr size_t kStatSlice = 512;

void StatItems(const std::string& root, Item* items, size_t n) {
  std::string abs;
  std::string_view open_dir;  // the directory `dir` holds, relative to the root
  base::UniqueFd dir;
  bool opened = false;
  for (Item& item : std::span(items, n)) {
    if (item.gitlink) continue;
    const std::string_view path = item.path;
    const size_t slash = path.rfind('/');
    const std::string_view parent =
        slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    if (!opened || parent != open_dir) {
      abs.assign(root).push_back('/');
      abs.append(parent);
      dir.reset(::open(abs.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      open_dir = parent;
      opened = true;
    }
    if (dir) {
      StatItem(item, dir.get(), item.path.c_str() + (slash + 1));
    } else {
      abs.assign(root).push_back('/');
      abs.append(path);
      StatItem(item, AT_FDCWD, abs.c_str());
    }
  }
}

// Examines `items` on up to `workers` threads; returns once all are done.
base::Result<void> StatSpan(const base::Context& ctx, const std::string& root, size_t workers,
                            std::span<Item> items) {
  const size_t slices = (items.size() + kStatSlice - 1) / kStatSlice;
  return base::sync::ForEachIndex(
      slices, std::min(workers, slices),
      [&](size_t slice) {
        if (ctx.Done()) return;
        const size_t from = slice * kStatSlice;
        StatItems(root, items.data() + from, std::min(items.size(), from + kStatSlice) - from);
      },
      "hash-stat");
}

// The index listing, `git ls-files --stage`: its records become items while git writes them, and
// each slice of new items is examined on the workers at once. The listing's thread and the
// workers touch only the part's items and text.
class IndexStream {
 public:
  IndexStream(const base::Context& ctx, std::string root, size_t workers)
      : ctx_(ctx), root_(std::move(root)), workers_(workers) {}
  IndexStream(const IndexStream&) = delete;
  IndexStream& operator=(const IndexStream&) = delete;
  ~IndexStream() {
    if (listing_) (void)listing_->Take();
    stat_pool_.reset();  // runs what is queued and joins
  }

  void Start() {
    const size_t index_size = IndexFileSize();
    Listing::Blocks blocks;
    if (index_size > 0) {
      // Every index entry takes at least 62 bytes of the file, so this bounds their number: the
      // items then never move while the workers examine them. An index whose entries are
      // elsewhere (a split index) passes the bound, and the rest is taken once git is done.
      ReserveItems(index_size / 62 + 1);
      text_.emplace_back().reserve(index_size + (64 << 10));
      streamed_ = true;
      blocks = [this](std::string_view block) { Block(block); };
    }
    listing_ = std::make_unique<Listing>(ctx_, root_, std::vector<std::string>{"--stage"},
                                         index_size, std::move(blocks));
  }

  // The index's items, listed and examined, with room for the changes that may join them. Their
  // object ids view the part's text, which lives as long as the part.
  base::Result<std::vector<Item>> Take() {
    auto listed = listing_->Take();
    if (streamed_) {
      // What git wrote last, and the slices not yet examined; the workers hold items until
      // they are done, whatever the listing's end.
      std::string& text = text_.back();
      if (parsed_ < text.size()) {
        AddEntries(internal::ParseStage(std::string_view(text).substr(parsed_)));
        parsed_ = text.size();
      }
      if (examined_ < items_.size()) SubmitStat(examined_, items_.size());
      examined_ = items_.size();
      streamed_ = false;
      if (stat_pool_) ZORV_CHECK(stat_pool_->Wait());
    }
    // A listing that failed because its git was killed reports the cancellation, not git.
    if (auto e = ctx_.Err()) return base::Fail(*e);
    std::string text = ZORV_TRY(std::move(listed));
    const size_t examined = items_.size();
    if (text_.empty()) {
      const std::vector<internal::StagedEntry> entries =
          internal::ParseStage(text_.emplace_back(std::move(text)));
      ReserveItems(entries.size());
      AddEntries(entries);
    } else if (!late_.empty()) {
      std::vector<internal::StagedEntry> late = std::move(late_);
      late_.clear();
      ReserveItems(items_.size() + late.size());
      AddEntries(late);
    }
    ZORV_CHECK(StatSpan(ctx_, root_, workers_,
                        std::span(items_).subspan(examined, items_.size() - examined)));
    return std::move(items_);
  }

 private:
  // The size of the repository's index file (0 when there is none where a plain repository
  // keeps it): the index listing is about as long, since each entry holds the path, the id
  // and the mode, and only a hint is asked for.
  size_t IndexFileSize() const {
    struct stat st {};
    if (::stat(JoinRoot(root_, ".git/index").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return std::min(static_cast<size_t>(st.st_size), size_t{1} << 30);
  }

  // Room for `entries` items of the index and the changes that may join them: room never
  // written costs no memory, while growing the list would hold it twice.
  void ReserveItems(size_t entries) {
    items_.reserve(entries + entries / 8 + 64);
    base::mem::AdviseHuge(items_.data(), items_.capacity() * sizeof(Item));
  }

  // A block of the listing, on the listing's thread: the records it completes become items. The
  // text's blocks never move once items view them; a record cut by a full block is carried into
  // the next one.
  void Block(std::string_view block) {
    std::string* text = &text_.back();
    if (text->size() + block.size() > text->capacity()) {
      std::string next;
      next.reserve(std::max(text->capacity(), text->size() - parsed_ + block.size()));
      next.append(*text, parsed_);
      text->resize(parsed_);
      text = &text_.emplace_back(std::move(next));
      parsed_ = 0;
    }
    text->append(block);
    const size_t end = text->rfind('\0');
    if (end == std::string::npos || end < parsed_) return;
    AddEntries(internal::ParseStage(std::string_view(*text).substr(parsed_, end + 1 - parsed_)));
    parsed_ = end + 1;
  }

  // Items for the index's entries, in order; a conflict's stages give one item. While the
  // listing streams, entries past the room of the items wait in late_, and full slices of new
  // items go to the workers to be examined.
  void AddEntries(const std::vector<internal::StagedEntry>& entries) {
    for (const internal::StagedEntry& e : entries) {
      // The index is sorted: it repeats a path only for the stages of a conflict, one after
      // the other.
      if (!late_.empty()) {
        if (late_.back().path != e.path) late_.push_back(e);
        continue;
      }
      if (!items_.empty() && items_.back().path == e.path) continue;
      if (streamed_ && items_.size() == items_.capacity()) {
        late_.push_back(e);
        continue;
      }
      Item& item = items_.emplace_back();
      item.path = e.path;
      item.staged = e.object_id;
      item.gitlink = e.mode == "160000";
    }
    if (!streamed_) return;
    while (items_.size() - examined_ >= kStatSlice) {
      SubmitStat(examined_, examined_ + kStatSlice);
      examined_ += kStatSlice;
    }
  }

  void SubmitStat(size_t begin, size_t end) {
    if (!stat_pool_) stat_pool_ = std::make_unique<base::sync::WorkerPool>(workers_, "hash-stat");
    Item* const first = items_.data() + begin;
    stat_pool_->Submit([this, first, n = end - begin] {
      if (!ctx_.Done()) StatItems(root_, first, n);
    });
  }

  base::Context ctx_;
  const std::string root_;
  const size_t workers_;
  std::vector<Item> items_;
  // The listing, in blocks that never move: the items' object ids view it.
  std::deque<std::string> text_;
  bool streamed_ = false;                    // the listing becomes items as it is read
  size_t parsed_ = 0;                        // how much of the last block is in items
  size_t examined_ = 0;                      // the items handed to stat_pool_
  std::vector<internal::StagedEntry> late_;  // entries past the room of the streamed items
  std::unique_ptr<base::sync::WorkerPool> stat_pool_;
  std::unique_ptr<Listing> listing_;
};

using StrategyOf = std::function<const Strategy*(std::string_view path)>;

// The untracked files, `git ls-files --others`: once both the listing and the cache are there,
// each file is examined, the sources that miss the cache start on the parses and the other
// files that miss it are set aside to be hashed. Taken on the thread that reads the cache when
// git was quicker than the read, else by the run.
class Untracked {
 public:
  Untracked(const base::Context& ctx, std::string root, size_t workers, StrategyOf strategy_of)
      : ctx_(ctx),
        root_(std::move(root)),
        workers_(workers),
        strategy_of_(std::move(strategy_of)),
        listing_(ctx_, root_, std::vector<std::string>{"--others", "--exclude-standard"}) {}

  bool Listed() const { return listing_.Done(); }

  // Once; later calls change nothing. `cache` is read only.
  void Take(const HashCache& cache, Parses& parses) {
    if (text_ || error_) return;
    auto listed = listing_.Take();
    if (!listed) {
      error_ = std::move(listed.error());
      return;
    }
    text_ = std::move(*listed);
    if (auto started = Start(cache, parses); !started) error_ = std::move(started.error());
  }

  // The listing as git wrote it, and the files as examined then, in its order, each path once.
  std::optional<std::string>& text() { return text_; }
  std::optional<base::Error>& error() { return error_; }
  const std::vector<Item>& probes() const { return probes_; }
  // The files that no strategy serves and that miss the cache.
  std::vector<EarlyFile>& to_hash() { return to_hash_; }

 private:
  base::Result<void> Start(const HashCache& cache, Parses& parses) {
    std::unordered_set<std::string_view> seen;
    ForEachListedPath(*text_, seen,
                      [&](std::string_view path) { probes_.emplace_back().path = path; });
    ZORV_CHECK(StatSpan(ctx_, root_, workers_, probes_));
    for (const Item& probe : probes_) {
      if (probe.stat_errno != 0 || !S_ISREG(probe.mode) || CacheHolds(cache, probe)) continue;
      const Strategy* strategy = strategy_of_(probe.path);
      if (!strategy) {
        to_hash_.push_back({probe.path, probe.mtime});
        continue;
      }
      // The change of the same path takes the parse over (see Run::Collect).
      parses.Start(*strategy, probe.path, probe.mtime);
    }
    return {};
  }

  base::Context ctx_;
  const std::string root_;
  const size_t workers_;
  const StrategyOf strategy_of_;
  Listing listing_;
  std::optional<std::string> text_;
  std::optional<base::Error> error_;
  std::vector<Item> probes_;
  std::vector<EarlyFile> to_hash_;
};

// The cache, found and read on a thread of its own while the index's files are listed and
// examined, which needs no cache; its early save starts there too. The file's name is found
// there as well: its digest is the process's first use of the crypto library, whose set-up takes
// a while. What the part holds is the run's once Wait has returned, and not before.
class CacheLoad {
 public:
  using FileOf = std::function<base::Result<std::string>()>;
  // `then` runs on the same thread once the cache is there.
  void Start(FileOf file_of, size_t limit, int64_t now,
             std::function<void(const HashCache&)> then) {
    auto load = [this, file_of = std::move(file_of), limit, now, then = std::move(then)] {
      Load(file_of(), limit, now);
      then(*cache);
    };
    auto thread = base::sync::Thread::Start("hash-cache-load", load);
    if (thread) {
      thread_ = std::move(*thread);
    } else {
      load();
    }
  }
  CacheLoad() = default;
  CacheLoad(const CacheLoad&) = delete;
  CacheLoad& operator=(const CacheLoad&) = delete;
  ~CacheLoad() { thread_.Join(); }

  void Wait() { thread_.Join(); }

  // Shared with the saves, which may still read it while the result is built from it.
  std::shared_ptr<HashCache> cache = std::make_shared<HashCache>();
  std::string file;  // empty when there is none
  std::shared_ptr<internal::EarlySave> early;

 private:
  // A cache that cannot be read is no reason to fail: the run starts empty and its save
  // replaces the damaged file whole.
  void Load(base::Result<std::string> found, size_t limit, int64_t now) {
    base::Result<HashCache> loaded =
        found ? LoadCacheFile(*found, limit) : base::Result<HashCache>(base::Fail(found.error()));
    if (!loaded) {
      log::Infof("Not using hash cache (is it the first time running ymr for this repository?): %v",
                 loaded.error());
    } else {
      *cache = std::move(*loaded);
    }
    if (found) file = std::move(*found);
    // The save of an unchanged tree, nearly all of it compression, then overlaps the listings.
    if (!cache->Entries.empty() && !file.empty()) {
      early = internal::EarlySave::Start(cache, file, now);
    }
  }

  base::sync::Thread thread_;
};

// What the lookups change in the cache, as HashCache::Lookup would have: hits are used now, the
// entries of misses go. The early save must stop reading the cache first, so the changes are
// made on a thread of their own beside the strategies; the thread touches only the part's lists
// and the cache and early save, which it shares.
class CacheUse {
 public:
  struct Changes {
    std::vector<CacheEntry*> used;
    std::vector<std::string> dropped;
  };
  CacheUse() = default;
  CacheUse(const CacheUse&) = delete;
  CacheUse& operator=(const CacheUse&) = delete;
  ~CacheUse() { thread_.Join(); }

  void Start(std::shared_ptr<HashCache> cache, std::shared_ptr<internal::EarlySave> early,
             Changes changes, int64_t now) {
    if (changes.used.empty() && changes.dropped.empty()) return;
    auto apply = [cache = std::move(cache), early = std::move(early), c = std::move(changes), now] {
      if (early) early->WaitRead();
      for (CacheEntry* entry : c.used) cache->Use(*entry, now);
      for (const std::string& path : c.dropped) cache->Drop(path);
    };
    auto thread = base::sync::Thread::Start("hash-cache-use", apply);
    if (thread) {
      thread_ = std::move(*thread);
    } else {
      apply();
    }
  }

  // The changes are in the cache (or none were started).
  void Wait() { thread_.Join(); }

 private:
  base::sync::Thread thread_;
};

// The early `git hash-object` of the untracked files that the cache misses, begun before the
// changes are listed; the change of the same path takes the id over when its time has not moved.
struct EarlyHashes {
  std::vector<EarlyFile> files;
  std::unordered_map<std::string_view, size_t> at;  // path to its place in files
  std::unique_ptr<HashObjectBatch> batch;
};

// The `git hash-object` of the changed files that the cache misses, begun as soon as they are
// listed.
struct TreeBatch {
  std::vector<Item*> items;
  std::unique_ptr<HashObjectBatch> batch;
};

// A hashing run: it starts the parts above, takes what they found in the order the answer
// needs, and decides each file's source. It starts no thread of its own.
class Run {
 public:
  Run(const base::Context& ctx, std::string_view root, const Options& options)
      : ctx_(ctx),
        root_(root),
        now_(options.now ? options.now() : std::time(nullptr)),
        workers_(options.workers ? options.workers : base::sync::Cores()),
        strategy_of_(options.strategy_for_path ? options.strategy_for_path : StrategyForPath),
        index_(ctx_, root_, workers_),
        parses_(std::make_shared<Parses>(ctx_, root_, workers_)) {}
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Starts the listings; Hash takes their output. The working-tree changes are asked of two
  // gits side by side: one git asked for both walks the tree for untracked files only after
  // it has examined every index entry, one after the other.
  void StartListings() {
    untracked_ = std::make_shared<Untracked>(ctx_, root_, workers_, strategy_of_);
    modified_ = std::make_unique<Listing>(ctx_, root_, std::vector<std::string>{"--modified"});
    index_.Start();
  }

  // Reads the cache while the index is listed. Git has nearly always listed the untracked files
  // by the time the cache is read: their parses then start before the index is in.
  void StartLoadCache(const Options& options) {
    CacheLoad::FileOf file_of = [root = root_, path_of = options.cache_file_path] {
      return path_of ? path_of(root) : CacheFilePath(root);
    };
    load_.Start(std::move(file_of), options.cache_file_limit, now_,
                [untracked = untracked_, parses = parses_](const HashCache& cache) {
                  if (untracked && untracked->Listed()) untracked->Take(cache, *parses);
                });
  }

  base::Result<SymbolHashes> Hash() {
    abs_root_ = ZORV_TRY(base::fs::Abs(root_));
    ZORV_CHECK(Collect());
    ZORV_CHECK(Live());
    // The lookups wait for the early save, the strategies for their workers: side by side.
    use_.Start(load_.cache, load_.early, Classify(), now_);
    ZORV_CHECK(RunStrategies());
    ZORV_CHECK(Live());
    use_.Wait();
    // What is known so far goes into the cache before git runs again, so a failure later
    // does not throw the strategies' work away.
    for (Item& item : items_) {
      if (item.source != Source::hash_object && item.source != Source::link) Remember(item);
    }
    ZORV_CHECK(HashWorkingTree(ctx_, root_, abs_root_, FromTree()));
    for (Item& item : items_) {
      if (item.source != Source::link) continue;
      ZORV_CHECK(Live());
      ZORV_CHECK(HashLink(ctx_, root_, abs_root_, item));
    }
    ZORV_CHECK(Live());
    for (Item& item : items_) {
      if (item.source == Source::hash_object || item.source == Source::link) Remember(item);
    }
    // The cache is final: its save runs while the result is built and printed.
    StartSave();
    return Gathered();
  }

  // The save of the cache, started once the cache is final (once per run); a run whose context
  // has ended saves nothing, so the old file stays as it was.
  CacheSave TakeSave() {
    StartSave();
    return std::move(save_);
  }

 private:
  // Every item's pairs in key order, viewing the cache and the hashes the cache did not take.
  SymbolHashes Gathered() {
    using Pair = HashPairs::Pair;
    struct Owner {
      std::shared_ptr<const HashCache> cache;
      std::vector<HashPairs> kept;
      std::vector<Pair> sorted;
    };
    auto owner = std::make_shared<Owner>();
    owner->cache = load_.cache;
    size_t unstored = 0;
    for (const Item& item : items_) {
      if (!item.stored && !item.hashes.empty()) ++unstored;
    }
    // Reserved, so that no list moves once runs view it.
    owner->kept.reserve(unstored);
    std::vector<std::span<const Pair>> runs;
    runs.reserve(items_.size());
    for (Item& item : items_) {
      const HashPairs* pairs = item.stored;
      if (!pairs && !item.hashes.empty()) {
        pairs = &owner->kept.emplace_back(std::move(item.hashes));
      }
      if (pairs && !pairs->empty()) runs.emplace_back(pairs->begin(), pairs->size());
    }
    runs = internal::InKeyOrder(std::move(runs), owner->sorted);
    return SymbolHashes(std::move(owner), std::move(runs));
  }

  // The context's error once it has ended: the run then stops where it is.
  base::Result<void> Live() const {
    if (auto e = ctx_.Err()) return base::Fail(*e);
    return {};
  }

  HashCache& cache() { return *load_.cache; }

  // The two listings, in the order they decide: working-tree changes first, then the index.
  // The index listing nearly always ends long before the walk for untracked files, so its
  // files are built and examined while that walk goes on; the changes then take their place
  // in front of them.
  base::Result<void> Collect() {
    if (!untracked_) StartListings();
    items_ = ZORV_TRY(index_.Take());
    load_.Wait();
    StartIndexFiles();
    // Nearly always taken already, by the thread that read the cache.
    untracked_->Take(cache(), *parses_);
    ZORV_CHECK(Live());
    if (untracked_->error()) return base::Fail(std::move(*untracked_->error()));
    StartEarlyHashes(std::move(untracked_->to_hash()));
    auto modified_listed = modified_->Take();
    ZORV_CHECK(Live());
    // Untracked files first, then modified ones: the order of one git asked for both.
    std::string changed = std::move(*untracked_->text());
    changed += ZORV_TRY(std::move(modified_listed));
    if (changed.empty()) return {};
    std::unordered_set<std::string_view> seen;
    std::vector<std::string_view> paths;
    ForEachListedPath(changed, seen, [&](std::string_view path) { paths.push_back(path); });
    // A changed path is hashed from the working tree: its index entry goes, and the parse
    // begun for it passes to the change when the file has not moved on since.
    std::unordered_map<std::string_view, size_t> begun;
    for (size_t p = 0; p < parses_->size(); ++p) {
      if (seen.contains((*parses_)[p].path)) begun.emplace((*parses_)[p].path, p);
    }
    items_.erase(std::remove_if(items_.begin(), items_.end(),
                                [&](const Item& item) { return seen.contains(item.path); }),
                 items_.end());
    const size_t staged_count = items_.size();
    for (const std::string_view path : paths) items_.emplace_back().path = path;
    // The untracked files come first, as examined when they were listed.
    const std::vector<Item>& probes = untracked_->probes();
    size_t known = 0;
    for (; known < probes.size() && staged_count + known < items_.size(); ++known) {
      Item& item = items_[staged_count + known];
      const Item& probe = probes[known];
      if (item.path != probe.path) break;
      item.stat_errno = probe.stat_errno;
      item.mode = probe.mode;
      item.mtime = probe.mtime;
    }
    ZORV_CHECK(StatSpan(
        ctx_, root_, workers_,
        std::span(items_).subspan(staged_count + known, items_.size() - staged_count - known)));
    for (auto it = items_.begin() + staged_count; !begun.empty() && it != items_.end(); ++it) {
      auto b = begun.find(it->path);
      if (b == begun.end()) continue;
      const Parse& pre = (*parses_)[b->second];
      if (it->stat_errno == 0 && S_ISREG(it->mode) && it->mtime == pre.mtime) {
        it->parse = b->second;
        it->strategy = pre.strategy;
        it->early = true;
      }
    }
    // Deleted files have no key; directories (a nested repository, a link to a directory,
    // a changed submodule) are no file of this tree.
    auto unwanted = [](const Item& item) {
      return Missing(item.stat_errno) || (item.stat_errno == 0 && S_ISDIR(item.mode));
    };
    items_.erase(std::remove_if(items_.begin() + staged_count, items_.end(), unwanted),
                 items_.end());
    // In place, so that the list is never held twice.
    std::rotate(items_.begin(), items_.begin() + staged_count, items_.end());
    changed_count_ = items_.size() - staged_count;
    StartChangedFiles();
    return {};
  }

  // The tracked files whose strategy will run whatever the changes are (a regular file the cache
  // misses) are parsed while git still lists the modified files. Items move until the changes
  // are in, so each parse is known by its record, whose path the change finds it by.
  // The other tracked files wait for the listing: an unmodified one takes the index's id and is
  // never read, however large it is.
  void StartIndexFiles() {
    EntryCursor entries(cache().Entries);
    for (Item& item : items_) {
      if (item.gitlink || item.stat_errno != 0 || !S_ISREG(item.mode)) continue;
      if (const CacheEntry* e = entries.Find(item.path); e && e->Holds(item.mtime)) continue;
      const Strategy* strategy = strategy_of_(item.path);
      if (!strategy) continue;
      item.parse = parses_->Start(*strategy, item.path, item.mtime);
      item.strategy = strategy;
      item.early = true;
    }
  }

  // The working-tree changes that miss the cache are the run's real work: their strategies and
  // their `git hash-object` start as soon as they are listed, while the rest of the run checks
  // the index's files against the cache. Classify later decides the same for them from the same
  // status.
  void StartChangedFiles() {
    std::vector<Item*> from_tree;
    for (size_t i = 0; i < changed_count_; ++i) {
      Item& item = items_[i];
      if (item.parse != Item::kNone || CacheHolds(cache(), item)) continue;
      const bool stat_ok = item.stat_errno == 0;
      const Strategy* strategy = stat_ok && S_ISREG(item.mode) ? strategy_of_(item.path) : nullptr;
      if (strategy) {
        item.strategy = strategy;
        item.early = true;
        item.parse = parses_->Start(*strategy, item.path, item.mtime);
      } else if (!(stat_ok && S_ISLNK(item.mode))) {
        item.early = true;
        if (!TakeEarlyHash(item)) from_tree.push_back(&item);
      }
    }
    if (from_tree.empty()) return;
    auto batch = HashObjectBatch::Start(ctx_, root_, StdinPaths(abs_root_, from_tree));
    if (!batch) return;  // hashed with the rest later
    tree_batch_ = std::make_unique<TreeBatch>(TreeBatch{std::move(from_tree), std::move(batch)});
  }

  // Hashes the untracked `files` with one `git hash-object` in the background, before git has
  // listed the modified ones: the change of the same path takes the id over (TakeEarlyHash) as
  // a change takes an early parse over.
  void StartEarlyHashes(std::vector<EarlyFile> files) {
    if (files.empty()) return;
    auto early = std::make_unique<EarlyHashes>();
    early->files = std::move(files);
    for (size_t i = 0; i < early->files.size(); ++i) early->at.emplace(early->files[i].path, i);
    early->batch = HashObjectBatch::Start(
        ctx_, root_,
        StdinPaths(abs_root_, early->files,
                   [](const EarlyFile& f) -> std::string_view { return f.path; }));
    if (!early->batch) return;  // hashed with the rest later
    pre_hash_ = std::move(early);
  }

  // Whether the changed regular file is among the early hashes with the time it has now.
  bool TakeEarlyHash(Item& item) const {
    if (!pre_hash_ || item.stat_errno != 0 || !S_ISREG(item.mode)) return false;
    auto it = pre_hash_->at.find(item.path);
    if (it == pre_hash_->at.end() || pre_hash_->files[it->second].mtime != item.mtime) return false;
    item.pre_hash = it->second;
    return true;
  }

  // The items to hash from the working tree, less those that the early batches hashed.
  std::vector<Item*> FromTree() {
    std::vector<Item*> from_tree;
    for (Item& item : items_) {
      if (item.source == Source::hash_object) from_tree.push_back(&item);
    }
    if (pre_hash_) {
      // A failed batch leaves its files to be hashed with the rest.
      const std::optional<std::string>& out = pre_hash_->batch->Out();
      const auto ids = out ? BatchIds(*out, pre_hash_->files.size()) : std::nullopt;
      for (Item* item : from_tree) {
        if (ids && item->pre_hash != Item::kNone) TakeId(root_, *item, (*ids)[item->pre_hash]);
      }
    }
    if (tree_batch_) {
      const std::unique_ptr<TreeBatch> batch = std::move(tree_batch_);
      // A failed batch is run again with the rest, where a failure names its file.
      if (const std::optional<std::string>& out = batch->batch->Out()) {
        (void)TakeBatch(root_, *out, batch->items);
      }
    }
    std::erase_if(from_tree, [](const Item* item) { return !item->hashes.empty(); });
    return from_tree;
  }

  // Decides each file's source; the cache comes first, before the strategy and the index.
  // Reads the cache only, and returns what the lookups change in it, which waits for CacheUse
  // since the early save may still be reading it.
  CacheUse::Changes Classify() {
    if (load_.early) unchanged_ = EveryEntryHolds();
    const bool debug = log::Level() <= log::kLevelDebug;
    CacheUse::Changes changes;
    EntryCursor entries(cache().Entries);
    // A hit's last_seen moves on; a miss's stale entry goes, as any miss's does.
    auto look_up = [&](const Item& item) -> CacheEntry* {
      CacheEntry* entry = entries.Find(item.path);
      if (!entry) return nullptr;
      if (item.stat_errno == 0 && entry->Holds(item.mtime)) {
        changes.used.push_back(entry);
        return entry;
      }
      changes.dropped.push_back(item.path);
      return nullptr;
    };
    for (Item& item : items_) {
      if (item.gitlink) {
        item.source = Source::staged;
        continue;
      }
      const bool stat_ok = item.stat_errno == 0;
      if (item.early) {
        // A miss already.
        if (!unchanged_) (void)look_up(item);
        if (item.strategy) {
          UseStrategy(item, debug);
        } else {
          item.source = Source::hash_object;
        }
        continue;
      }
      const HashPairs* hit = item.stored;
      if (!unchanged_) {
        const CacheEntry* entry = look_up(item);
        hit = entry ? &entry->Hashes : nullptr;
      }
      if (hit) {
        if (debug) log::Debugf("Using cached hashes for '%v'", item.path);
        item.source = Source::cache;
        item.stored = hit;
        continue;
      }
      const bool regular = stat_ok && S_ISREG(item.mode);
      const bool link = stat_ok && S_ISLNK(item.mode);
      if (regular) item.strategy = strategy_of_(item.path);
      if (item.strategy) {
        UseStrategy(item, debug);
      } else {
        item.source = FallbackSource(item, link);
      }
    }
    return changes;
  }

  // Whether this run only uses the cache: every file has an entry whose time holds, and every
  // entry has its file. The cache then changes in nothing but the entries' last_seen, which the
  // early save's guess already holds. When it does, each item's `stored` points at its entry's
  // hashes.
  bool EveryEntryHolds() {
    EntryCursor entries(cache().Entries);
    size_t hits = 0;
    bool holds = true;
    for (Item& item : items_) {
      if (item.gitlink) continue;
      const CacheEntry* e = entries.Find(item.path);
      if (item.stat_errno != 0 || !e || !e->Holds(item.mtime)) {
        holds = false;
        break;
      }
      item.stored = &e->Hashes;
      ++hits;
    }
    if (holds && hits == cache().Entries.size()) return true;
    for (Item& item : items_) item.stored = nullptr;
    return false;
  }

  // A miss whose strategy runs.
  static void UseStrategy(Item& item, bool debug) {
    if (debug) {
      log::Debugf("Running %s strategy on '%v' (cache miss)", item.strategy->TypeName(), item.path);
    }
    item.source = Source::strategy;
  }

  static Source FallbackSource(const Item& item, bool link) {
    if (!item.staged.empty()) return Source::staged;
    return link ? Source::link : Source::hash_object;
  }

  base::Result<void> RunStrategies() {
    std::vector<Item*> work;
    for (Item& item : items_) {
      if (item.source != Source::strategy) continue;
      work.push_back(&item);
      if (item.parse == Item::kNone) {
        item.parse = parses_->Start(*item.strategy, item.path, item.mtime);
      }
    }
    ZORV_CHECK(parses_->Wait());
    ZORV_CHECK(Live());
    for (Item* item : work) {
      Parse& parse = (*parses_)[item->parse];
      item->hashes = std::move(parse.hashes);
      item->strategy_error = std::move(parse.error);
    }
    for (Item* item : work) {
      if (!item->strategy_error) continue;
      log::Warnf("Strategy failed for %v (invalid file?), falling back to git hash: %v", item->path,
                 *item->strategy_error);
      item->source = FallbackSource(*item, false);
    }
    for (Item& item : items_) {
      if (item.source == Source::staged)
        item.hashes = {{item.path + ":file", std::string(item.staged)}};
    }
    return {};
  }

  // Stores a computed result in the cache, with the status taken before the file was read and
  // the run's second, taken before that status: a file rewritten while it was hashed then no
  // longer matches its entry, or its time is not older than the entry's last_seen.
  void Remember(Item& item) {
    if (item.source == Source::cache || item.gitlink) return;
    if (item.stat_errno != 0) {
      log::Warnf("error setting cache for %v (was file deleted?): %v", item.path,
                 base::SysError("lstat", JoinRoot(root_, item.path), item.stat_errno));
      return;
    }
    // Keys that are not UTF-8 would come back from the cache's JSON changed.
    if (!ValidKeys(item)) return;
    item.stored = cache().Store(item.path, item.mtime, std::move(item.hashes), now_);
    item.hashes.clear();
  }

  // Starts the save once the cache is final (once per run); a run whose context has ended
  // saves nothing, so the old file stays as it was. The handle ends up in TakeSave.
  void StartSave() {
    load_.Wait();
    if (saving_) return;
    use_.Wait();
    saving_ = true;
    const bool drop = ctx_.Done() || load_.file.empty();
    if (const std::shared_ptr<internal::EarlySave> early = std::move(load_.early)) {
      using Verdict = internal::EarlySave::Verdict;
      if (drop || unchanged_) {
        save_ = early->Finish(drop ? Verdict::drop : Verdict::guess);
      } else {
        // Every entry the run touched but for a hit.
        std::vector<std::string> edited;
        for (const Item& item : items_) {
          if (item.source != Source::cache && !item.gitlink) edited.push_back(item.path);
        }
        save_ = early->Finish(Verdict::patch, std::move(edited));
      }
      return;
    }
    if (!drop) save_ = internal::StartBackgroundSave(load_.cache, load_.file);
  }

  const base::Context ctx_;
  const std::string root_;
  std::string abs_root_;
  // The run's second, taken before any file is examined: the last_seen of every entry it uses
  // or stores.
  const int64_t now_;
  const size_t workers_;
  const StrategyOf strategy_of_;

  IndexStream index_;
  std::shared_ptr<Parses> parses_;        // shared with the cache's thread, which may start parses
  std::shared_ptr<Untracked> untracked_;  // the same
  std::unique_ptr<Listing> modified_;
  CacheLoad load_;
  CacheUse use_;
  std::unique_ptr<EarlyHashes> pre_hash_;
  std::unique_ptr<TreeBatch> tree_batch_;

  std::vector<Item> items_;  // the working-tree changes first, then the index's files
  size_t changed_count_ = 0;
  bool unchanged_ = false;  // the run found the cache unchanged but for last_seen
  bool saving_ = false;
  CacheSave save_;
};

}  // namespace

base::Result<Hashed> GenerateContextHash(const base::Context& ctx, std::string_view root,
                                         const Options& options) {
  auto run = std::make_shared<Run>(ctx, root, options);
  run->StartListings();
  run->StartLoadCache(options);
  auto result = run->Hash();
  // On failure the save (what the run learnt, or nothing when cancelled) ends before the error
  // is returned, since there is no result to carry its handle.
  CacheSave save = run->TakeSave();
  if (!result) {
    if (auto e = ctx.Err()) return base::Fail(*e);
    return base::Fail(std::move(result.error()));
  }
  // The run's lists and workers, thousands of allocations for a large tree, are freed while
  // the caller prints the result; without a thread, here.
  auto cleanup =
      base::sync::Thread::Start("hash-cleanup", [run = std::move(run)]() mutable { run.reset(); });
  return Hashed{std::move(*result), std::move(save),
                cleanup ? std::move(*cleanup) : base::sync::Thread()};
}

}  // namespace zorv::ymr::hashing
