// The per-repository hash cache: its JSON document, its file and the background save.
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/fs.h"
#include "base/gzip.h"
#include "base/hash.h"
#include "base/sync.h"
#include "pkg/log/log.h"
#include "pkg/ymr/hashing/hashing.h"
#include "pkg/ymr/hashing/hashing_internal.h"

namespace zorv::ymr::hashing {

namespace json = base::json;

void CacheEntry::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("mtime", static_cast<long long>(ModTime));
  w.Field("last_seen", static_cast<long long>(LastSeen));
  w.Key("hashes");
  json::Write(w, Hashes);
  w.EndObject();
}

base::Result<void> CacheEntry::ReadJSON(const nlohmann::json& v) {
  if (!v.is_object()) return base::Fail(json::TypeError(v, kGoTypeName));
  long long mtime = ModTime, last_seen = LastSeen;
  ZORV_CHECK(json::ReadField(v, "mtime", mtime));
  ZORV_CHECK(json::ReadField(v, "last_seen", last_seen));
  ZORV_CHECK(json::ReadField(v, "hashes", Hashes));
  ModTime = mtime;
  LastSeen = last_seen;
  return {};
}

void HashCache::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("entries");
  json::Write(w, Entries);
  w.EndObject();
}

base::Result<void> HashCache::ReadJSON(const nlohmann::json& v) {
  if (!v.is_object()) return base::Fail(json::TypeError(v, kGoTypeName));
  return json::ReadField(v, "entries", Entries);
}

std::optional<SymbolHashMap> HashCache::Lookup(const std::string& path,
                                               std::optional<int64_t> mtime, int64_t now) {
  auto it = Entries.find(path);
  if (it == Entries.end()) return std::nullopt;
  dirty_ = true;
  if (mtime && *mtime == it->second.ModTime) {
    it->second.LastSeen = now;
    return it->second.Hashes;
  }
  Entries.erase(it);
  return std::nullopt;
}

void HashCache::Store(const std::string& path, int64_t mtime, SymbolHashMap hashes, int64_t now) {
  Entries.insert_or_assign(path, CacheEntry{mtime, now, std::move(hashes)});
  dirty_ = true;
}

std::optional<SymbolHashMap> HashCache::GetCachedHashes(std::string_view path,
                                                        std::string_view root) {
  const std::string key(path);
  if (!Entries.contains(key)) return std::nullopt;
  auto st = internal::StatMtime(internal::JoinRoot(root, path));
  return Lookup(key, st ? std::optional<int64_t>(*st) : std::nullopt, std::time(nullptr));
}

base::Result<void> HashCache::SetCachedHashes(std::string_view path, std::string_view root,
                                              SymbolHashMap hashes) {
  const int64_t mtime = ZORV_TRY(internal::StatMtime(internal::JoinRoot(root, path)));
  Store(std::string(path), mtime, std::move(hashes), std::time(nullptr));
  return {};
}

base::Result<void> HashCache::Save(const std::string& file) {
  if (!dirty_) return {};
  // The directory will also hold stored command lines, which may carry secrets.
  ZORV_CHECK(base::fs::MkdirAll(base::fs::Dir(file), 0700));
  const std::string data = base::gzip::Compress(json::Encode(*this));
  ZORV_CHECK(base::fs::WriteFileAtomic(file, data, 0600, "hashes.*.tmp"));
  dirty_ = false;
  return {};
}

base::Result<std::string> CacheFilePath(std::string_view root) {
  const std::string home = base::env::Get("HOME");
  if (home.empty()) return base::Fail("$HOME is not defined");
  const std::string abs = ZORV_TRY(base::fs::Abs(root));
  const std::string digest = base::hash::Sha256Hex(abs).substr(0, 16);
  return base::fs::Join({home, ".ymr", "hashcache-" + digest + ".json.gz"});
}

base::Result<HashCache> LoadCacheFile(const std::string& file) {
  HashCache cache;
  auto data = base::fs::ReadFile(file);
  if (!data) {
    if (data.error().Is(base::ErrorKind::not_exist)) return cache;
    return base::Fail(data.error());
  }
  const std::string text = ZORV_TRY(base::gzip::Decompress(*data));
  const nlohmann::json doc = ZORV_TRY(json::Parse(text));
  if (!doc.is_null()) ZORV_CHECK(cache.ReadJSON(doc));
  return cache;
}

// --- the background save ---------------------------------------------------------------------

namespace {

// Saves still running or not yet joined. Never destroyed: an exit path may still wait for a
// save after static destruction has begun elsewhere.
struct Saves {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  std::vector<base::sync::Thread> threads;
};

Saves& PendingSaves() {
  static Saves* saves = new Saves;
  return *saves;
}

}  // namespace

void internal::StartBackgroundSave(HashCache cache, std::string file) {
  struct Job {
    HashCache cache;
    std::string file;
  };
  auto job = std::make_shared<Job>(Job{std::move(cache), std::move(file)});
  auto body = [job] {
    struct Done {
      ~Done() {
        Saves& s = PendingSaves();
        std::lock_guard lock(s.mu);
        --s.running;
        s.cv.notify_all();
      }
    } done;
    if (auto r = job->cache.Save(job->file); !r) log::Warnf("error saving cache: %v", r.error());
  };
  Saves& s = PendingSaves();
  std::unique_lock lock(s.mu);
  ++s.running;
  // Started and recorded under the lock, so a waiter never misses a thread that has just ended.
  auto thread = base::sync::Thread::Start("hash-cache-save", body);
  if (thread) {
    s.threads.push_back(std::move(*thread));
    return;
  }
  lock.unlock();
  // No thread to be had: save on the caller's thread rather than lose the cache.
  body();
}

bool WaitForCacheSave(std::chrono::milliseconds limit) {
  Saves& s = PendingSaves();
  std::vector<base::sync::Thread> finished;
  {
    std::unique_lock lock(s.mu);
    if (!s.cv.wait_for(lock, limit, [&] { return s.running == 0; })) return false;
    finished = std::move(s.threads);
    s.threads.clear();
  }
  for (auto& t : finished) t.Join();
  return true;
}

}  // namespace zorv::ymr::hashing
