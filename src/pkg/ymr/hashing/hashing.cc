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
  // The tracked file's parse that began before the changes were listed (Run's pre_), if any.
  size_t pre = kNoPre;
  // The same for the `git hash-object` begun then (a file of Run's pre_hash_), if any.
  size_t pre_hash = kNoPre;
  // The cache's entry of the path as Classify found it: a hit's last_seen moves on, a miss's
  // entry goes, once the early save no longer reads the cache (Run::TakeLookups).
  CacheEntry* entry = nullptr;
  bool entry_holds = false;  // the entry's time is the file's: Lookup's hit
  static constexpr size_t kNoPre = ~size_t{0};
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

// One `git hash-object --stdin-paths` over the paths; its output, or nullopt when git failed.
template <class Paths, class PathOf>
std::optional<std::string> HashBatch(const base::Context& ctx, const std::string& root,
                                     const std::string& abs_root, const Paths& paths,
                                     PathOf path_of) {
  std::string input;
  for (const auto& p : paths) {
    input += internal::StdinPathLine(JoinRoot(abs_root, path_of(p)));
    input.push_back('\n');
  }
  auto out = HashObject(ctx, root, {"--stdin-paths"}, std::move(input));
  if (!out) return std::nullopt;
  return std::move(*out);
}

std::optional<std::string> HashBatch(const base::Context& ctx, const std::string& root,
                                     const std::string& abs_root, const std::vector<Item*>& items) {
  return HashBatch(ctx, root, abs_root, items,
                   [](const Item* item) -> std::string_view { return item->path; });
}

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
  if (auto out = HashBatch(ctx, root, abs_root, items); out && TakeBatch(root, *out, items)) {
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

class Run {
 public:
  Run(const base::Context& ctx, std::string_view root, const Options& options)
      : ctx_(ctx), root_(root), options_(options), now_(Now()) {}
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  // A run that ends early leaves the queued files untouched.
  ~Run() {
    stopping_ = true;
    WaitCache();
    lookups_.Join();
    // The index listing's thread and the workers it fed hold the items.
    if (staged_) (void)staged_->Take();
    if (stat_pool_) (void)stat_pool_->Wait();
  }

  // Starts the listings; Hash takes their output. The working-tree changes are asked of two
  // gits side by side: one git asked for both walks the tree for untracked files only after
  // it has examined every index entry, one after the other.
  void StartListings() {
    others_ = std::make_unique<Listing>(ctx_, root_,
                                        std::vector<std::string>{"--others", "--exclude-standard"});
    modified_ = std::make_unique<Listing>(ctx_, root_, std::vector<std::string>{"--modified"});
    const size_t index_size = IndexFileSize();
    Listing::Blocks blocks;
    if (index_size > 0) {
      // Every index entry takes at least 62 bytes of the file, so this bounds their number: the
      // items then never move while the workers examine them. An index whose entries are
      // elsewhere (a split index) passes the bound, and the rest is taken once git is done.
      ReserveItems(index_size / 62 + 1);
      stage_text_.emplace_back().reserve(index_size + (64 << 10));
      streamed_ = true;
      blocks = [this](std::string_view block) { IndexBlock(block); };
    }
    staged_ = std::make_unique<Listing>(ctx_, root_, std::vector<std::string>{"--stage"},
                                        index_size, std::move(blocks));
  }

  // Room for `entries` items of the index and the changes that may join them: room never
  // written costs no memory, while growing the list would hold it twice.
  void ReserveItems(size_t entries) {
    items_.reserve(entries + entries / 8 + 64);
    base::mem::AdviseHuge(items_.data(), items_.capacity() * sizeof(Item));
  }

  // A block of the index listing, on the listing's thread: the records it completes become
  // items, and each slice of new items is examined on the workers while git writes on. The
  // text's blocks never move once items view them; a record cut by a full block is carried
  // into the next one.
  void IndexBlock(std::string_view block) {
    std::string* text = &stage_text_.back();
    if (text->size() + block.size() > text->capacity()) {
      std::string next;
      next.reserve(std::max(text->capacity(), text->size() - parsed_ + block.size()));
      next.append(*text, parsed_);
      text->resize(parsed_);
      text = &stage_text_.emplace_back(std::move(next));
      parsed_ = 0;
    }
    text->append(block);
    const size_t end = text->rfind('\0');
    if (end == std::string::npos || end < parsed_) return;
    AddIndexEntries(
        internal::ParseStage(std::string_view(*text).substr(parsed_, end + 1 - parsed_)));
    parsed_ = end + 1;
  }

  // Items for the index's entries, in order; a conflict's stages give one item. While the
  // listing streams, entries past the room of the items wait in late_, and full slices of new
  // items go to the workers to be examined.
  void AddIndexEntries(const std::vector<internal::StagedEntry>& entries) {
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
    if (!stat_pool_) stat_pool_ = std::make_unique<base::sync::WorkerPool>(Workers(), "hash-stat");
    Item* const first = items_.data() + begin;
    stat_pool_->Submit([this, first, n = end - begin] {
      if (!ctx_.Done()) StatItems(first, n);
    });
  }

  // The index's items, listed and examined.
  base::Result<void> TakeIndex() {
    auto listed = staged_->Take();
    if (streamed_) {
      // What git wrote last, and the slices not yet examined; the workers hold items until
      // they are done, whatever the listing's end.
      std::string& text = stage_text_.back();
      if (parsed_ < text.size()) {
        AddIndexEntries(internal::ParseStage(std::string_view(text).substr(parsed_)));
        parsed_ = text.size();
      }
      if (examined_ < items_.size()) SubmitStat(examined_, items_.size());
      examined_ = items_.size();
      streamed_ = false;
      if (stat_pool_) ZORV_CHECK(stat_pool_->Wait());
    }
    // A listing that failed because its git was killed reports the cancellation, not git.
    ZORV_CHECK(Live());
    std::string text = ZORV_TRY(std::move(listed));
    const size_t examined = items_.size();
    if (stage_text_.empty()) {
      // Kept for the run: the items' object ids view it.
      const std::vector<internal::StagedEntry> entries =
          internal::ParseStage(stage_text_.emplace_back(std::move(text)));
      ReserveItems(entries.size());
      AddIndexEntries(entries);
    } else if (!late_.empty()) {
      std::vector<internal::StagedEntry> late = std::move(late_);
      late_.clear();
      ReserveItems(items_.size() + late.size());
      AddIndexEntries(late);
    }
    return StatRange(examined, items_.size());
  }

  // The size of the repository's index file (0 when there is none where a plain repository
  // keeps it): the index listing is about as long, since each entry holds the path, the id
  // and the mode, and only a hint is asked for.
  size_t IndexFileSize() const {
    struct stat st {};
    if (::stat(JoinRoot(root_, ".git/index").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return std::min(static_cast<size_t>(st.st_size), size_t{1} << 30);
  }

  base::Result<SymbolHashes> Hash() {
    abs_root_ = ZORV_TRY(base::fs::Abs(root_));
    ZORV_CHECK(Collect());
    ZORV_CHECK(Live());
    Classify();
    // The lookups wait for the early save, the strategies for their workers: side by side.
    auto lookups = base::sync::Thread::Start("hash-cache-use", [this] { TakeLookups(); });
    if (lookups) lookups_ = std::move(*lookups);
    ZORV_CHECK(RunStrategies());
    ZORV_CHECK(Live());
    lookups_.Join();
    TakeLookups();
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

 private:
  int64_t Now() const { return options_.now ? options_.now() : std::time(nullptr); }

  // Every item's pairs in key order, viewing the cache and the hashes the cache did not take.
  SymbolHashes Gathered() {
    using Pair = HashPairs::Pair;
    struct Owner {
      std::shared_ptr<const HashCache> cache;
      std::vector<HashPairs> kept;
      std::vector<Pair> sorted;
    };
    auto owner = std::make_shared<Owner>();
    owner->cache = cache_;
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

  const Strategy* StrategyFor(std::string_view path) const {
    return options_.strategy_for_path ? options_.strategy_for_path(path) : StrategyForPath(path);
  }

  // The two listings, in the order they decide: working-tree changes first, then the index.
  // The index listing nearly always ends long before the walk for untracked files, so its
  // files are built and examined while that walk goes on; the changes then take their place
  // in front of them.
  base::Result<void> Collect() {
    if (!staged_) StartListings();
    ZORV_CHECK(TakeIndex());
    WaitCache();
    StartIndexFiles();
    // Nearly always taken already, by the thread that read the cache (see LoadCache).
    TakeUntracked();
    ZORV_CHECK(Live());
    if (untracked_error_) return base::Fail(std::move(*untracked_error_));
    StartEarlyHashes(std::move(early_files_));
    auto modified_listed = modified_->Take();
    ZORV_CHECK(Live());
    // Untracked files first, then modified ones: the order of one git asked for both.
    std::string changed = std::move(*untracked_text_);
    changed += ZORV_TRY(std::move(modified_listed));
    if (changed.empty()) return {};
    std::unordered_set<std::string_view> seen;
    std::vector<std::string_view> paths;
    ForEachListedPath(changed, seen, [&](std::string_view path) { paths.push_back(path); });
    // A changed path is hashed from the working tree: its index entry goes, and the parse
    // begun for it passes to the change when the file has not moved on since.
    std::unordered_map<std::string_view, size_t> begun;
    for (size_t i = 0; i < pre_.size(); ++i) {
      if (seen.contains(pre_[i].path)) begun.emplace(pre_[i].path, i);
    }
    items_.erase(std::remove_if(items_.begin(), items_.end(),
                                [&](const Item& item) { return seen.contains(item.path); }),
                 items_.end());
    const size_t staged_count = items_.size();
    for (const std::string_view path : paths) items_.emplace_back().path = path;
    // The untracked files come first, as examined when they were listed.
    size_t known = 0;
    for (; known < untracked_.size() && staged_count + known < items_.size(); ++known) {
      Item& item = items_[staged_count + known];
      const Item& probe = untracked_[known];
      if (item.path != probe.path) break;
      item.stat_errno = probe.stat_errno;
      item.mode = probe.mode;
      item.mtime = probe.mtime;
    }
    ZORV_CHECK(StatRange(staged_count + known, items_.size()));
    for (auto it = items_.begin() + staged_count; !begun.empty() && it != items_.end(); ++it) {
      auto b = begun.find(it->path);
      if (b == begun.end()) continue;
      const EarlyParse& pre = pre_[b->second];
      if (it->stat_errno == 0 && S_ISREG(it->mode) && it->mtime == pre.mtime) {
        it->pre = b->second;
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
    // In place, so that the list is never held twice. Nothing may move the items after this:
    // the changed files' workers hold theirs.
    std::rotate(items_.begin(), items_.begin() + staged_count, items_.end());
    changed_count_ = items_.size() - staged_count;
    StartChangedFiles();
    return {};
  }

  size_t Workers() const { return options_.workers ? options_.workers : base::sync::Cores(); }

  // The tracked files whose strategy will run whatever the changes are (a regular file the cache
  // misses) are parsed while git still lists the modified files. Items move until the changes
  // are in, so each parse keeps its own record in pre_.
  // The other tracked files wait for the listing: an unmodified one takes the index's id and is
  // never read, however large it is.
  void StartIndexFiles() {
    EntryCursor cache(cache_->Entries);
    std::vector<size_t> misses;
    for (size_t i = 0; i < items_.size(); ++i) {
      const Item& item = items_[i];
      if (item.gitlink || item.stat_errno != 0 || !S_ISREG(item.mode)) continue;
      if (const CacheEntry* e = cache.Find(item.path); e && e->Holds(item.mtime)) continue;
      if (StrategyFor(item.path)) misses.push_back(i);
    }
    if (misses.empty()) return;
    const size_t first = pre_.size();
    for (const size_t i : misses) {
      Item& item = items_[i];
      EarlyParse& pre = pre_.emplace_back();
      pre.path = item.path;
      pre.mtime = item.mtime;
      pre.strategy = StrategyFor(item.path);
      item.pre = pre_.size() - 1;
      item.strategy = pre.strategy;
      item.early = true;
    }
    for (size_t i = first; i < pre_.size(); ++i) {
      EarlyParse& pre = pre_[i];
      Submit(*pre.strategy, pre.path, pre.hashes, pre.error);
    }
  }

  // The untracked sources that the cache misses start parsing as soon as they are listed, each
  // into a record of its own; the change of the same path takes the parse over as a tracked
  // file's (see Collect).
  // The other untracked files that the cache misses go to `to_hash`, for StartEarlyHashes.
  // Takes the untracked listing and starts its files, once; the cache must be there.
  void TakeUntracked() {
    if (untracked_text_ || untracked_error_) return;
    auto listed = others_->Take();
    if (!listed) {
      untracked_error_ = std::move(listed.error());
      return;
    }
    untracked_text_ = std::move(*listed);
    if (auto started = StartUntrackedFiles(*untracked_text_, early_files_); !started) {
      untracked_error_ = std::move(started.error());
    }
  }

  // The files are examined here, once: their changes take these statuses over (see Collect).
  base::Result<void> StartUntrackedFiles(std::string_view listing,
                                         std::vector<EarlyFile>& to_hash) {
    // Each path once, in the listing's order, as Collect takes them.
    std::unordered_set<std::string_view> seen;
    ForEachListedPath(listing, seen,
                      [&](std::string_view path) { untracked_.emplace_back().path = path; });
    ZORV_CHECK(StatSpan(untracked_));
    for (const Item& probe : untracked_) {
      if (probe.stat_errno != 0 || !S_ISREG(probe.mode) || Holds(probe)) continue;
      const Strategy* strategy = StrategyFor(probe.path);
      if (!strategy) {
        to_hash.push_back({probe.path, probe.mtime});
        continue;
      }
      EarlyParse& pre = pre_.emplace_back();
      pre.path = probe.path;
      pre.mtime = probe.mtime;
      pre.strategy = strategy;
      Submit(*pre.strategy, pre.path, pre.hashes, pre.error);
    }
    return {};
  }

  // Whether the cache holds the item's hashes; reads the cache only.
  bool Holds(const Item& item) const {
    if (item.stat_errno != 0) return false;
    auto it = cache_->Entries.find(item.path);
    return it != cache_->Entries.end() && it->second.Holds(item.mtime);
  }

  // The working-tree changes that miss the cache are the run's real work: their strategies and
  // their `git hash-object` start as soon as they are listed, while the rest of the run checks
  // the index's files against the cache. Classify later decides the same for them from the same
  // status.
  void StartChangedFiles() {
    std::vector<Item*> parse, from_tree;
    for (size_t i = 0; i < changed_count_; ++i) {
      Item& item = items_[i];
      if (item.pre != Item::kNoPre || Holds(item)) continue;
      const bool stat_ok = item.stat_errno == 0;
      const Strategy* strategy = stat_ok && S_ISREG(item.mode) ? StrategyFor(item.path) : nullptr;
      if (strategy) {
        item.strategy = strategy;
        item.early = true;
        parse.push_back(&item);
      } else if (!(stat_ok && S_ISLNK(item.mode))) {
        item.early = true;
        if (!TakeEarlyHash(item)) from_tree.push_back(&item);
      }
    }
    if (parse.empty() && from_tree.empty()) return;
    for (Item* item : parse) Parse(*item);
    if (from_tree.empty()) return;
    auto batch = std::make_unique<TreeBatch>();
    batch->items = std::move(from_tree);
    auto thread = base::sync::Thread::Start("hash-object", [this, b = batch.get()] {
      b->out = HashBatch(ctx_, root_, abs_root_, b->items);
    });
    if (!thread) return;  // hashed with the rest later
    batch->thread = std::move(*thread);
    tree_batch_ = std::move(batch);
  }

  // Hashes the untracked `files` with one `git hash-object` in the background, before git has
  // listed the modified ones: the change of the same path takes the id over (TakeEarlyHash) as
  // a change takes an early parse over.
  void StartEarlyHashes(std::vector<EarlyFile> files) {
    if (files.empty()) return;
    auto batch = std::make_unique<EarlyHashes>();
    batch->files = std::move(files);
    for (size_t i = 0; i < batch->files.size(); ++i) batch->at.emplace(batch->files[i].path, i);
    auto thread = base::sync::Thread::Start("hash-object", [this, b = batch.get()] {
      b->out = HashBatch(ctx_, root_, abs_root_, b->files,
                         [](const EarlyFile& f) -> std::string_view { return f.path; });
    });
    if (!thread) return;  // hashed with the rest later
    batch->thread = std::move(*thread);
    pre_hash_ = std::move(batch);
  }

  // Whether the changed regular file is among the early hashes with the time it has now.
  bool TakeEarlyHash(Item& item) const {
    if (!pre_hash_ || item.stat_errno != 0 || !S_ISREG(item.mode)) return false;
    auto it = pre_hash_->at.find(item.path);
    if (it == pre_hash_->at.end() || pre_hash_->files[it->second].mtime != item.mtime) return false;
    item.pre_hash = it->second;
    return true;
  }

  // Runs the item's strategy on a worker.
  void Parse(Item& item) { Submit(*item.strategy, item.path, item.hashes, item.strategy_error); }

  // Runs `strategy` over `path` on a worker, into `hashes` or `error`; all three stay where
  // they are until the workers are done.
  void Submit(const Strategy& strategy, const std::string& path, SymbolHashMap& hashes,
              std::optional<base::Error>& error) {
    if (!strategies_) {
      strategies_ = std::make_unique<base::sync::WorkerPool>(Workers(), "hash-strategy");
    }
    strategies_->Submit([this, &strategy, &path, &hashes, &error] {
      // Checked between files: a cancelled run leaves the rest of the queue untouched.
      if (ctx_.Done() || stopping_.load(std::memory_order_relaxed)) return;
      auto extracted = strategy.ExtractHashes(path, root_);
      if (extracted) {
        hashes = std::move(*extracted);
        error.reset();
      } else {
        error = std::move(extracted.error());
      }
    });
  }

  // The items to hash from the working tree, less those that the early batch hashed.
  std::vector<Item*> FromTree() {
    std::vector<Item*> from_tree;
    for (Item& item : items_) {
      if (item.source == Source::hash_object) from_tree.push_back(&item);
    }
    if (pre_hash_) {
      pre_hash_->thread.Join();
      // A failed batch leaves its files to be hashed with the rest.
      const auto ids =
          pre_hash_->out ? BatchIds(*pre_hash_->out, pre_hash_->files.size()) : std::nullopt;
      for (Item* item : from_tree) {
        if (ids && item->pre_hash != Item::kNoPre) TakeId(root_, *item, (*ids)[item->pre_hash]);
      }
    }
    if (tree_batch_) {
      tree_batch_->thread.Join();
      const std::unique_ptr<TreeBatch> batch = std::move(tree_batch_);
      // A failed batch is run again with the rest, where a failure names its file.
      if (batch->out) (void)TakeBatch(root_, *batch->out, batch->items);
    }
    std::erase_if(from_tree, [](const Item* item) { return !item->hashes.empty(); });
    return from_tree;
  }

  // One lstat per file, spread over the cores: a large tree spends more time in the kernel's
  // path lookups than anywhere else before the hashing starts. Files of one directory come
  // one after another in the index, so each is examined by its name in the directory opened
  // once for them, rather than by walking its whole path again. A directory that cannot be
  // opened has its files examined by their whole paths, so that each error is the file's own.
  static constexpr size_t kStatSlice = 512;

  base::Result<void> StatRange(size_t begin, size_t end) {
    return StatSpan(std::span(items_).subspan(begin, end - begin));
  }

  base::Result<void> StatSpan(std::span<Item> items) {
    const size_t slices = (items.size() + kStatSlice - 1) / kStatSlice;
    return base::sync::ForEachIndex(
        slices, std::min(Workers(), slices),
        [&](size_t slice) {
          if (ctx_.Done()) return;
          const size_t from = slice * kStatSlice;
          StatItems(items.data() + from, std::min(items.size(), from + kStatSlice) - from);
        },
        "hash-stat");
  }

  void StatItems(Item* items, size_t n) const {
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
        abs.assign(root_).push_back('/');
        abs.append(parent);
        dir.reset(::open(abs.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        open_dir = parent;
        opened = true;
      }
      if (dir) {
        StatItem(item, dir.get(), item.path.c_str() + (slash + 1));
      } else {
        abs.assign(root_).push_back('/');
        abs.append(path);
        StatItem(item, AT_FDCWD, abs.c_str());
      }
    }
  }

  // Decides each file's source; the cache comes first, before the strategy and the index.
  // Reads the cache only: what the lookups change in it waits for TakeLookups, since the
  // early save may still be reading it.
  void Classify() {
    if (early_) unchanged_ = EveryEntryHolds();
    const bool debug = log::Level() <= log::kLevelDebug;
    EntryCursor cache(cache_->Entries);
    for (Item& item : items_) {
      if (item.gitlink) {
        item.source = Source::staged;
        continue;
      }
      const bool stat_ok = item.stat_errno == 0;
      if (item.early) {
        // A miss already, whose stale entry goes as any miss's does.
        if (!unchanged_) item.entry = cache.Find(item.path);
        item.entry_holds = item.entry && stat_ok && item.entry->Holds(item.mtime);
        if (item.strategy) {
          UseStrategy(item, debug);
        } else {
          item.source = Source::hash_object;
        }
        continue;
      }
      const HashPairs* hit = item.stored;
      if (!unchanged_) {
        item.entry = cache.Find(item.path);
        item.entry_holds = item.entry && stat_ok && item.entry->Holds(item.mtime);
        hit = item.entry_holds ? &item.entry->Hashes : nullptr;
      }
      if (hit) {
        if (debug) log::Debugf("Using cached hashes for '%v'", item.path);
        item.source = Source::cache;
        item.stored = hit;
        continue;
      }
      const bool regular = stat_ok && S_ISREG(item.mode);
      const bool link = stat_ok && S_ISLNK(item.mode);
      if (regular) item.strategy = StrategyFor(item.path);
      if (item.strategy) {
        UseStrategy(item, debug);
      } else {
        item.source = FallbackSource(item, link);
      }
    }
  }

  // Whether this run only uses the cache: every file has an entry whose time holds, and every
  // entry has its file. The cache then changes in nothing but the entries' last_seen.
  // When it does, each item's `stored` points at its entry's hashes.
  bool EveryEntryHolds() {
    EntryCursor cache(cache_->Entries);
    size_t hits = 0;
    bool holds = true;
    for (Item& item : items_) {
      if (item.gitlink) continue;
      const CacheEntry* e = cache.Find(item.path);
      if (item.stat_errno != 0 || !e || !e->Holds(item.mtime)) {
        holds = false;
        break;
      }
      item.stored = &e->Hashes;
      ++hits;
    }
    if (holds && hits == cache_->Entries.size()) return true;
    for (Item& item : items_) item.stored = nullptr;
    return false;
  }

  // What Classify's lookups change in the cache, as HashCache::Lookup would have: hits are used
  // now, the entries of misses go. The early save must stop reading the cache first; its guess
  // stays, to be patched where the run changes it. Once per run.
  void TakeLookups() {
    if (lookups_taken_) return;
    lookups_taken_ = true;
    if (unchanged_) return;
    if (early_) early_->WaitRead();
    for (Item& item : items_) {
      if (!item.entry) continue;
      if (item.entry_holds) {
        cache_->Use(*item.entry, now_);
      } else {
        cache_->Drop(item.path);
      }
      item.entry = nullptr;
    }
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
      if (!item.early) Parse(item);
    }
    if (strategies_) {
      ZORV_CHECK(strategies_->Wait());
      ZORV_CHECK(Live());
    }
    for (Item* item : work) {
      if (item->pre == Item::kNoPre) continue;
      EarlyParse& pre = pre_[item->pre];
      item->hashes = std::move(pre.hashes);
      item->strategy_error = std::move(pre.error);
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
    item.stored = cache_->Store(item.path, item.mtime, std::move(item.hashes), now_);
    item.hashes.clear();
  }

 public:
  // Finds and reads the cache on a thread of its own while the index's files are listed and
  // examined, which needs no cache; WaitCache ends the read. The cache is the run's once
  // WaitCache returned, and not before. The file's name is found there too: its digest is the
  // process's first use of the crypto library, whose set-up takes a while.
  void StartLoadCache() {
    auto load = [this] {
      LoadCache(options_.cache_file_path ? options_.cache_file_path(root_) : CacheFilePath(root_),
                options_.cache_file_limit);
    };
    auto thread = base::sync::Thread::Start("hash-cache-load", load);
    if (thread) {
      cache_load_ = std::move(*thread);
    } else {
      load();
    }
  }

  void WaitCache() { cache_load_.Join(); }

  // A cache that cannot be read is no reason to fail: the run starts empty and its save
  // replaces the damaged file whole.
  void LoadCache(base::Result<std::string> file, size_t limit) {
    base::Result<HashCache> loaded =
        file ? LoadCacheFile(*file, limit) : base::Result<HashCache>(base::Fail(file.error()));
    if (!loaded) {
      log::Infof("Not using hash cache (is it the first time running ymr for this repository?): %v",
                 loaded.error());
    } else {
      *cache_ = std::move(*loaded);
    }
    if (file) cache_file_ = std::move(*file);
    // The save of an unchanged tree, nearly all of it compression, then overlaps the listings.
    if (!cache_->Entries.empty() && !cache_file_.empty()) {
      early_ = internal::EarlySave::Start(cache_, cache_file_, now_);
    }
    // Git has nearly always listed the untracked files by now: their parses start before the
    // index is in.
    if (others_ && others_->Done()) TakeUntracked();
  }

  // Starts the save once the cache is final (once per run); a run whose context has ended
  // saves nothing, so the old file stays as it was. The handle ends up in TakeSave.
  void StartSave() {
    WaitCache();
    if (saving_) return;
    lookups_.Join();
    TakeLookups();
    saving_ = true;
    const bool drop = ctx_.Done() || cache_file_.empty();
    if (early_) {
      using Verdict = internal::EarlySave::Verdict;
      if (drop || unchanged_) {
        save_ = early_->Finish(drop ? Verdict::drop : Verdict::guess);
      } else {
        // Every entry the run touched but for a hit.
        std::vector<std::string> edited;
        for (const Item& item : items_) {
          if (item.source != Source::cache && !item.gitlink) edited.push_back(item.path);
        }
        save_ = early_->Finish(Verdict::patch, std::move(edited));
      }
      early_.reset();
      return;
    }
    if (!drop) save_ = internal::StartBackgroundSave(cache_, cache_file_);
  }

  CacheSave TakeSave() {
    StartSave();
    return std::move(save_);
  }

 private:
  base::Context ctx_;
  std::string root_;
  std::string abs_root_;
  const Options& options_;
  // The run's second, taken before any file is examined: the last_seen of every entry it uses
  // or stores.
  int64_t now_;
  std::string cache_file_;
  // Shared with the save, which may still read it while the result is built from it.
  std::shared_ptr<HashCache> cache_ = std::make_shared<HashCache>();
  bool saving_ = false;
  std::unique_ptr<internal::EarlySave> early_;
  CacheSave save_;
  bool unchanged_ = false;  // the run found the cache unchanged but for last_seen
  bool lookups_taken_ = false;
  base::sync::Thread lookups_;  // TakeLookups beside the strategies
  std::unique_ptr<Listing> others_, modified_, staged_;
  // The index listing, in blocks that never move: the items' object ids view it.
  std::deque<std::string> stage_text_;
  bool streamed_ = false;                      // the index listing becomes items as it is read
  size_t parsed_ = 0;                          // how much of the last block is in items
  size_t examined_ = 0;                        // the items handed to stat_pool_
  std::vector<internal::StagedEntry> late_;    // entries past the room of the streamed items
  std::vector<Item> untracked_;                // the untracked files as listed and examined
  std::optional<std::string> untracked_text_;  // the untracked listing, once taken
  std::optional<base::Error> untracked_error_;
  std::vector<EarlyFile> early_files_;  // for StartEarlyHashes
  std::unique_ptr<base::sync::WorkerPool> stat_pool_;
  std::vector<Item> items_;
  size_t changed_count_ = 0;  // items_ begins with the working-tree changes
  // The workers and the early `git hash-object` hold items; declared after them, so they end
  // first on every way out.
  struct TreeBatch {
    std::vector<Item*> items;
    std::optional<std::string> out;
    base::sync::Thread thread;
  };
  struct EarlyHashes {
    std::vector<EarlyFile> files;
    std::unordered_map<std::string_view, size_t> at;  // path to its place in files
    std::optional<std::string> out;
    base::sync::Thread thread;
  };
  struct EarlyParse {
    std::string path;
    int64_t mtime = 0;
    const Strategy* strategy = nullptr;
    SymbolHashMap hashes;
    std::optional<base::Error> error;
  };
  // A deque: the workers hold their records while more are added.
  std::deque<EarlyParse> pre_;
  std::atomic<bool> stopping_{false};
  std::unique_ptr<base::sync::WorkerPool> strategies_;
  std::unique_ptr<TreeBatch> tree_batch_;
  std::unique_ptr<EarlyHashes> pre_hash_;
  base::sync::Thread cache_load_;
};

}  // namespace

base::Result<Hashed> GenerateContextHash(const base::Context& ctx, std::string_view root,
                                         const Options& options) {
  auto run = std::make_shared<Run>(ctx, root, options);
  run->StartListings();
  run->StartLoadCache();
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
