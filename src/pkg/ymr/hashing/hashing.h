// Content hashes of a git working tree: the symbol hash map that tells the test executor which
// inputs changed since a stored run, one entry per file and, for Java sources, one per method,
// per constructor name and for the rest of the file. Results are cached per file, by
// modification time, in a gzip file under ~/.ymr so that an unchanged tree is not hashed again.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"

namespace zorv::ymr::hashing {

// Key to hash text. Keys: "<path>:file" (the git object id as git prints it),
// "<path>@<name>:method", "<path>@<init>:constructor" and "<path>:rest" (lower-case SHA-1),
// where <path> is the file's path relative to the repository root with forward slashes.
using SymbolHashMap = std::map<std::string, std::string>;

// A per-language hasher that splits a file into several keys.
class Strategy {
 public:
  virtual ~Strategy() = default;
  // The file's part of the symbol hash map; `path` is relative to `root`. Safe to call from
  // several threads at once.
  virtual base::Result<SymbolHashMap> ExtractHashes(std::string_view path,
                                                    std::string_view root) const = 0;
  // The short name ("java").
  virtual std::string GetName() const = 0;
  // The name the debug messages give the strategy's type.
  virtual std::string TypeName() const = 0;
};

// The strategy that serves a path: the Java strategy for an extension of exactly ".java" (the
// text from the last "." of the last segment), nullptr for everything else.
const Strategy* StrategyForPath(std::string_view path);

// Key and hash pairs in strictly ascending key order, viewing text whose owners the list shares:
// copies are cheap, and a cache read from its file views the file's text instead of holding a
// string of its own per key.
class HashPairs {
 public:
  using Pair = std::pair<std::string_view, std::string_view>;
  HashPairs() = default;
  // The map's pairs; the map's text is taken over.
  explicit HashPairs(SymbolHashMap hashes);
  // `pairs` (ascending, unique keys) view text that `owner` keeps alive.
  HashPairs(std::shared_ptr<const void> owner, std::vector<Pair> pairs)
      : owner_(std::move(owner)), pairs_(std::move(pairs)) {}

  const Pair* begin() const { return pairs_.data(); }
  const Pair* end() const { return pairs_.data() + pairs_.size(); }
  size_t size() const { return pairs_.size(); }
  bool empty() const { return pairs_.empty(); }
  SymbolHashMap ToMap() const;
  bool operator==(const HashPairs& other) const { return pairs_ == other.pairs_; }

  // As a JSON object of strings, as a SymbolHashMap reads and writes.
  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& v);
  static constexpr std::string_view kGoTypeName = "map[string]string";

 private:
  std::shared_ptr<const void> owner_;
  std::vector<Pair> pairs_;
};

// One file's cached hashes.
struct CacheEntry {
  int64_t ModTime = 0;   // the file's modification time in whole Unix seconds
  int64_t LastSeen = 0;  // the Unix second the entry was last stored or used
  HashPairs Hashes;

  // Whether the hashes still stand for a file whose modification time is `mtime`: the time is
  // the entry's and lies before the second in which the file was last hashed or confirmed. A
  // file written in that second, or stamped later by a skewed clock, could have been written
  // again after it was read without its time moving on, so its entry is not trusted.
  bool Holds(int64_t mtime) const { return ModTime == mtime && ModTime < LastSeen; }

  void WriteJSON(base::json::Writer& w) const;
  // The same with another last_seen, without a copy of the hashes.
  void WriteJSON(base::json::Writer& w, int64_t last_seen) const;
  base::Result<void> ReadJSON(const nlohmann::json& v);
  static constexpr std::string_view kGoTypeName = "hashing.CacheEntry";
};

// The cache of one repository: relative path to entry.
class HashCache {
 public:
  std::map<std::string, CacheEntry> Entries;

  // Whether the entries changed since the cache was loaded or saved.
  bool dirty() const { return dirty_; }

  // The cached hashes of `path` when the entry holds for the file's modification time (whole
  // seconds, see CacheEntry::Holds); a hit moves the entry's LastSeen on. A miss on an entry
  // drops it.
  std::optional<SymbolHashMap> GetCachedHashes(std::string_view path, std::string_view root);
  // Stores `hashes` for `path` with the file's current modification time. Fails (nothing
  // stored) when the file cannot be examined.
  base::Result<void> SetCachedHashes(std::string_view path, std::string_view root,
                                     SymbolHashMap hashes);

  // The same two with a status the caller already took (lstat of the file), so one status
  // serves the whole decision about a file. `now` is the current Unix second.
  // A hit points into Entries and stays valid while that entry is neither replaced nor dropped.
  const HashPairs* Lookup(const std::string& path, std::optional<int64_t> mtime, int64_t now);
  // Returns the stored pairs (valid as a hit of Lookup is).
  const HashPairs* Store(const std::string& path, int64_t mtime, SymbolHashMap hashes, int64_t now);
  // Lookup's two changes of the cache, for a caller that found the entry itself: a hit's entry
  // is used at `now`; a miss drops the path's entry.
  void Use(CacheEntry& entry, int64_t now) {
    entry.LastSeen = now;
    dirty_ = true;
  }
  void Drop(const std::string& path) {
    if (Entries.erase(path) != 0) dirty_ = true;
  }

  // Writes the cache to `file` (gzip of the JSON document, mode 0600, through a temporary
  // file "hashes.*.tmp" beside it and a rename) when it is dirty; creates the directory with
  // mode 0700 when it is missing. The old file stays whole on any failure. The data is not
  // synced first: a file that a crash left short fails its load and is replaced whole.
  base::Result<void> Save(const std::string& file);
  // The gzip stream of the JSON document that Save writes; with `last_seen`, as if every entry
  // had been used at that second. nullopt when `stop` was set before it was done.
  std::string Compressed() const { return *Compressed(std::nullopt, nullptr); }
  std::optional<std::string> Compressed(std::optional<int64_t> last_seen,
                                        const std::atomic<bool>* stop) const;

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& v);
  static constexpr std::string_view kGoTypeName = "hashing.HashCache";

 private:
  bool dirty_ = false;
};

// The cache file of a repository: ~/.ymr/hashcache-<the first 16 hex digits of the SHA-256 of
// the cleaned absolute root>.json.gz. Fails without a home directory.
base::Result<std::string> CacheFilePath(std::string_view root);

// The most a cache file may hold, compressed or not: beyond it the file is taken as damaged.
inline constexpr size_t kCacheFileLimit = size_t{1} << 30;

// Reads a cache file: an empty cache when there is none; an error when it cannot be opened, is
// no regular file (a link is not followed, a FIFO is not waited on), holds more than `limit`
// bytes compressed or decompressed, or is no gzip stream of a cache document.
base::Result<HashCache> LoadCacheFile(const std::string& file, size_t limit = kCacheFileLimit);

// A background save of the hash cache; the handle owns its thread. Its owner joins it once the
// command's status is known: a save still writing after the wait ends the process with _exit
// and that status, so that no static is destroyed under it. The old file stays whole.
class CacheSave {
 public:
  static constexpr std::chrono::seconds kJoinLimit{10};

  // A handle with nothing to wait for.
  CacheSave() = default;
  // Runs `body` on a thread of the handle's; on the caller's thread when none can be had.
  static CacheSave Start(std::function<void()> body);
  // The same, but fails (nothing run) when no thread can be had.
  static base::Result<CacheSave> TryStart(std::function<void()> body);

  CacheSave(CacheSave&&) noexcept = default;
  // Joins the save that the handle held first, as the destructor does.
  CacheSave& operator=(CacheSave&& other) noexcept;
  // Join(1): a handle that no owner joined belongs to a command that failed.
  ~CacheSave();

  // Waits up to `limit`; true when the save has ended (its thread is then joined).
  [[nodiscard]] bool Wait(std::chrono::milliseconds limit);
  // Waits up to `limit`; a save still writing then ends the process with `exit_status`, after
  // the standard streams are flushed. Nothing is left to wait for afterwards.
  void Join(int exit_status, std::chrono::milliseconds limit = kJoinLimit);

 private:
  struct State;
  std::shared_ptr<State> state_;
  base::sync::Thread thread_;
};

// The seams of GenerateContextHash; each default is the real one.
struct Options {
  // The cache file of a root (default CacheFilePath); called once, on a thread of the run's.
  std::function<base::Result<std::string>(std::string_view root)> cache_file_path;
  // The strategy of a path (default StrategyForPath).
  std::function<const Strategy*(std::string_view path)> strategy_for_path;
  // The current Unix second (default the system clock).
  std::function<int64_t()> now;
  // Threads for the strategies; 0 uses every core.
  size_t workers = 0;
  // The bound of LoadCacheFile.
  size_t cache_file_limit = kCacheFileLimit;
};

// The symbol hash map of a run: runs of pairs that, one after another, are in strictly
// ascending key order, viewing the cache that they came from rather than copying it.
class SymbolHashes {
 public:
  using Pair = HashPairs::Pair;
  SymbolHashes() = default;
  // `runs` (in key order as a whole) view text and pairs that `owner` keeps alive.
  SymbolHashes(std::shared_ptr<const void> owner, std::vector<std::span<const Pair>> runs);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Calls f(key, hash) for each pair in key order.
  template <class F>
  void ForEach(F&& f) const {
    for (const std::span<const Pair> run : runs_) {
      for (const Pair& p : run) f(p.first, p.second);
    }
  }
  SymbolHashMap ToMap() const;

 private:
  std::shared_ptr<const void> owner_;
  std::vector<std::span<const Pair>> runs_;
  size_t size_ = 0;
};

// The result of a hashing run: the symbol hash map and the save of the cache that it started.
struct Hashed {
  SymbolHashes hashes;
  CacheSave save;
  // Frees what the run held besides the result, on a thread of its own while the result is
  // used; joined first when the result goes.
  base::sync::Thread cleanup;
};

// The symbol hash map of the working tree at `root`. Files that git reports modified or
// untracked (not ignored) are hashed from the working tree, deleted ones are left out, all
// other tracked files take their index object id; Java sources go through the Java strategy.
// On success the cache is being saved in the background (see Hashed::save); on failure what the
// run learnt is saved before it returns. Once `ctx` ends, its git processes are killed, the
// workers stop between files, nothing is saved and the error is the context's ("context
// canceled"). Errors: "failed to get git file list: %w", "error `git hash-object` hashing %v:
// %w", and "<pool>: <what>" for an exception that escaped a strategy or a status worker.
base::Result<Hashed> GenerateContextHash(const base::Context& ctx, std::string_view root,
                                         const Options& options = {});

}  // namespace zorv::ymr::hashing
