// The per-repository hash cache: its JSON document, its file and the background save.
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/gzip.h"
#include "base/hash.h"
#include "base/json_fields.h"
#include "base/json_scan.h"
#include "base/mem.h"
#include "base/scope.h"
#include "base/sync.h"
#include "pkg/log/log.h"
#include "pkg/ymr/hashing/hashing.h"
#include "pkg/ymr/hashing/hashing_internal.h"

namespace zorv::ymr::hashing {

namespace json = base::json;

namespace {

// The document's one key and the entry's keys, in the order the file holds them; the table,
// the writers and the fast reader all take them from here.
constexpr std::string_view kEntriesKey = "entries";
constexpr std::string_view kModTimeKey = "mtime";
constexpr std::string_view kLastSeenKey = "last_seen";
constexpr std::string_view kHashesKey = "hashes";

constexpr json::Fields kCacheEntryFields{CacheEntry::kGoTypeName,
                                         json::Member(kModTimeKey, &CacheEntry::ModTime),
                                         json::Member(kLastSeenKey, &CacheEntry::LastSeen),
                                         json::Member(kHashesKey, &CacheEntry::Hashes)};

}  // namespace

ZORV_JSON_FIELDS(CacheEntry, kCacheEntryFields)

HashPairs::HashPairs(SymbolHashMap hashes) {
  // A moved map keeps its nodes, so the views stay on the text they were taken from.
  auto owned = std::make_shared<const SymbolHashMap>(std::move(hashes));
  pairs_.reserve(owned->size());
  for (const auto& [k, v] : *owned) pairs_.emplace_back(k, v);
  owner_ = std::move(owned);
}

SymbolHashMap HashPairs::ToMap() const {
  SymbolHashMap map;
  for (const auto& [k, v] : pairs_) map.emplace_hint(map.end(), k, v);
  return map;
}

SymbolHashes::SymbolHashes(std::shared_ptr<const void> owner,
                           std::vector<std::span<const Pair>> runs)
    : owner_(std::move(owner)), runs_(std::move(runs)) {
  for (const std::span<const Pair> run : runs_) size_ += run.size();
}

SymbolHashMap SymbolHashes::ToMap() const {
  SymbolHashMap map;
  ForEach([&](std::string_view k, std::string_view v) { map.emplace_hint(map.end(), k, v); });
  return map;
}

void HashPairs::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  for (const auto& [k, v] : pairs_) {
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
}

base::Result<void> HashPairs::ReadJSON(const nlohmann::json& v) {
  // Read as the map it stands for, so that every shape and error is the map's.
  SymbolHashMap map = ToMap();
  ZORV_CHECK(json::Read(v, map));
  *this = HashPairs(std::move(map));
  return {};
}

void CacheEntry::WriteJSON(json::Writer& w, int64_t last_seen) const {
  w.BeginObject();
  w.Field(kModTimeKey, static_cast<long long>(ModTime));
  w.Field(kLastSeenKey, static_cast<long long>(last_seen));
  w.Key(kHashesKey);
  json::Write(w, Hashes);
  w.EndObject();
}

void HashCache::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key(kEntriesKey);
  json::Write(w, Entries);
  w.EndObject();
}

base::Result<void> HashCache::ReadJSON(const nlohmann::json& v) {
  if (!v.is_object()) return base::Fail(json::TypeError(v, kGoTypeName));
  return json::ReadField(v, kEntriesKey, Entries);
}

const HashPairs* HashCache::Lookup(const std::string& path, std::optional<int64_t> mtime,
                                   int64_t now) {
  auto it = Entries.find(path);
  if (it == Entries.end()) return nullptr;
  if (mtime && it->second.Holds(*mtime)) {
    Use(it->second, now);
    return &it->second.Hashes;
  }
  Entries.erase(it);
  dirty_ = true;
  return nullptr;
}

const HashPairs* HashCache::Store(const std::string& path, int64_t mtime, SymbolHashMap hashes,
                                  int64_t now) {
  auto [it, inserted] =
      Entries.insert_or_assign(path, CacheEntry{mtime, now, HashPairs(std::move(hashes))});
  dirty_ = true;
  return &it->second.Hashes;
}

std::optional<SymbolHashMap> HashCache::GetCachedHashes(std::string_view path,
                                                        std::string_view root) {
  const std::string key(path);
  if (!Entries.contains(key)) return std::nullopt;
  auto st = internal::StatMtime(internal::JoinRoot(root, path));
  const HashPairs* hit =
      Lookup(key, st ? std::optional<int64_t>(*st) : std::nullopt, std::time(nullptr));
  if (!hit) return std::nullopt;
  return hit->ToMap();
}

base::Result<void> HashCache::SetCachedHashes(std::string_view path, std::string_view root,
                                              SymbolHashMap hashes) {
  const int64_t mtime = ZORV_TRY(internal::StatMtime(internal::JoinRoot(root, path)));
  Store(std::string(path), mtime, std::move(hashes), std::time(nullptr));
  return {};
}

namespace {

using Sink = std::function<void(std::string_view)>;

// The threads that compress a save: fewer than the cores, since a save runs while git lists the
// tree, which is what the run waits for.
size_t SaveWorkers() { return std::max<size_t>(1, base::sync::Cores() / 2); }

// The gzip stream of the cache's document (see HashCache::Compressed) handed to `sink` a member
// at a time; false when `stop` was set before it was done.
bool CompressTo(const HashCache& cache, std::optional<int64_t> last_seen,
                const std::atomic<bool>* stop, Sink sink) {
  // The document goes to the compressor a piece at a time: the whole text of a large tree is
  // several times the size of its gzip form and would only be built to be thrown away. The
  // pieces are compressed side by side as members of one gzip stream, at the fastest level:
  // the run waits for this save before it ends, and hash text gains little from a slower one.
  constexpr size_t kPiece = 256 << 10;
  base::gzip::ParallelWriter gz(std::move(sink),
                                {.workers = SaveWorkers(), .level = 1, .member_size = 256 << 10});
  std::string text;
  text.reserve(kPiece + 4096);
  json::Writer w(text);
  w.BeginObject();
  w.Key(kEntriesKey);
  w.BeginObject();
  for (const auto& [path, entry] : cache.Entries) {
    w.Key(path);
    entry.WriteJSON(w, last_seen.value_or(entry.LastSeen));
    if (text.size() >= kPiece) {
      if (stop && stop->load(std::memory_order_relaxed)) return false;
      gz.Write(text);
      text.clear();
    }
  }
  w.EndObject();
  w.EndObject();
  text.push_back('\n');
  gz.Write(text);
  gz.Finish();
  return true;
}

// A new temporary file beside the cache file, "hashes.*.tmp", that a save streams into; creates
// the directory first. The directory will also hold stored command lines, which may carry
// secrets.
base::Result<base::fs::TempBeside> CreateCacheTemp(const std::string& file) {
  ZORV_CHECK(base::fs::MkdirAll(base::fs::Dir(file), 0700));
  return base::fs::TempBeside::Create(file, 0600, "hashes.*.tmp");
}

// The cache is only a cache: the rename is not preceded by a sync, since a file that a crash
// left short or empty fails its gzip check on the next load, which then starts from an empty
// cache and replaces the file whole.
constexpr bool kSyncCacheFile = false;

}  // namespace

std::optional<std::string> HashCache::Compressed(std::optional<int64_t> last_seen,
                                                 const std::atomic<bool>* stop) const {
  std::string compressed;
  if (!CompressTo(*this, last_seen, stop,
                  [&compressed](std::string_view member) { compressed.append(member); })) {
    return std::nullopt;
  }
  return compressed;
}

base::Result<void> HashCache::Save(const std::string& file) {
  if (!dirty_) return {};
  base::fs::TempBeside temp = ZORV_TRY(CreateCacheTemp(file));
  CompressTo(*this, std::nullopt, nullptr, [&temp](std::string_view member) {
    // A failure is kept by the file and returned by Commit.
    (void)temp.Write(member);
  });
  ZORV_CHECK(temp.Commit(kSyncCacheFile));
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

namespace {

// The text a scanned cache views: the document and the decoded form of the strings that held
// escapes. Views into it stay valid while it lives.
class ScanStore {
 public:
  explicit ScanStore(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}

  std::string_view Keep(std::string_view decoded) {
    if (decoded.size() > left_) {
      const size_t size = std::max<size_t>(decoded.size(), 16 << 10);
      blocks_.push_back(std::make_unique<char[]>(size));
      next_ = blocks_.back().get();
      left_ = size;
    }
    std::copy(decoded.begin(), decoded.end(), next_);
    const std::string_view kept(next_, decoded.size());
    next_ += decoded.size();
    left_ -= decoded.size();
    return kept;
  }

 private:
  std::shared_ptr<const std::string> text_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  size_t left_ = 0;
};

// A string token whose view lasts as long as `store`: the document's own bytes, or a kept copy
// of what the scanner decoded into `buffer`.
bool StoredString(json::Scanner& s, std::string_view& out, std::string& buffer, ScanStore& store) {
  if (!s.String(out, buffer)) return false;
  if (!out.empty() && out.data() == buffer.data()) out = store.Keep(out);
  return true;
}

// An object of strings with strictly ascending keys, as the cache writes it, read into `out`
// (which starts empty).
bool ScanHashes(json::Scanner& s, std::vector<HashPairs::Pair>& out, ScanStore& store,
                std::string& key_buffer, std::string& value_buffer) {
  if (!s.Consume('{')) return false;
  if (s.Consume('}')) return true;
  std::string_view key, value;
  while (true) {
    if (!StoredString(s, key, key_buffer, store) || !s.Consume(':') ||
        !StoredString(s, value, value_buffer, store)) {
      return false;
    }
    // A repeated or out-of-order key would need the decoder's last-one-wins reading.
    if (!out.empty() && !(out.back().first < key)) return false;
    out.emplace_back(key, value);
    if (s.Consume(',')) continue;
    return s.Consume('}');
  }
}

bool ScanKey(json::Scanner& s, std::string_view name, std::string& buffer) {
  std::string_view key;
  return s.String(key, buffer) && key == name && s.Consume(':');
}

using EntryMap = std::map<std::string, CacheEntry>;

// Entries ("path":{...} pairs with commas between) from where the scanner stands into `out`
// (which starts empty); their hashes view `text`. Without `stop`, up to the first entry that no
// comma follows; with it, up to the comma that ends just before `stop`, which must come right
// after an entry.
bool ScanEntries(json::Scanner& s, EntryMap& out, const char* stop,
                 const std::shared_ptr<const std::string>& text) {
  auto store = std::make_shared<ScanStore>(text);
  std::string key_buffer, value_buffer, path_buffer;
  std::string_view path;
  std::vector<HashPairs::Pair> pairs;
  while (true) {
    if (!s.String(path, path_buffer) || !s.Consume(':') || !s.Consume('{')) return false;
    if (!out.empty() && !(std::string_view(out.rbegin()->first) < path)) return false;
    CacheEntry entry;
    if (!ScanKey(s, kModTimeKey, key_buffer) || !s.Int64(entry.ModTime) || !s.Consume(',') ||
        !ScanKey(s, kLastSeenKey, key_buffer) || !s.Int64(entry.LastSeen) || !s.Consume(',') ||
        !ScanKey(s, kHashesKey, key_buffer) ||
        !ScanHashes(s, pairs, *store, key_buffer, value_buffer) || !s.Consume('}')) {
      return false;
    }
    entry.Hashes = HashPairs(store, std::vector<HashPairs::Pair>(pairs.begin(), pairs.end()));
    pairs.clear();
    out.emplace_hint(out.end(), path, std::move(entry));
    if (!s.Consume(',')) return stop == nullptr;
    if (stop && s.rest().data() >= stop) return s.rest().data() == stop;
  }
}

// Where the entries may be cut for scanning side by side: just past the comma of each "}},\""
// found from evenly spread points. A cut that falls inside a string is harmless: the piece
// before it then does not end exactly there, and the whole is scanned in one piece instead.
std::vector<const char*> Cuts(std::string_view entries, size_t pieces) {
  std::vector<const char*> cuts;
  for (size_t k = 1; k < pieces; ++k) {
    const size_t at = entries.find("}},\"", entries.size() / pieces * k);
    if (at == std::string_view::npos) break;
    const char* cut = entries.data() + at + 3;
    if (cuts.empty() || cut > cuts.back()) cuts.push_back(cut);
  }
  return cuts;
}

// The entries of a large document scanned in pieces on several threads; `end` is where the
// scan stopped. false when any piece
// fails, or does not end where the next one starts; the caller then scans it whole. The first
// piece starts where the document's entries do, so a piece that ends exactly at a cut shows
// that the cut lies between two entries, and so on along the pieces: the result is the one
// scan's.
bool ScanEntriesInPieces(const std::shared_ptr<const std::string>& owned, const char* first,
                         size_t piece_bytes, EntryMap& entries, const char*& end) {
  const std::string_view text = *owned;
  const std::string_view rest(first, static_cast<size_t>(text.data() + text.size() - first));
  const size_t pieces =
      std::min(base::sync::Cores(), rest.size() / std::max<size_t>(piece_bytes, 1));
  if (pieces < 2) return false;
  std::vector<const char*> starts = Cuts(rest, pieces);
  if (starts.empty()) return false;
  starts.insert(starts.begin(), first);
  std::vector<EntryMap> maps(starts.size());
  std::vector<char> ok(starts.size(), 0);
  std::vector<const char*> ends(starts.size(), nullptr);
  auto scanned = base::sync::ForEachIndex(
      starts.size(), starts.size(),
      [&](size_t i) {
        json::Scanner s(std::string_view(
            starts[i], static_cast<size_t>(text.data() + text.size() - starts[i])));
        const char* stop = i + 1 < starts.size() ? starts[i + 1] : nullptr;
        ok[i] = ScanEntries(s, maps[i], stop, owned);
        ends[i] = s.rest().data();
      },
      "hash-cache-scan");
  if (!scanned) return false;
  for (size_t i = 0; i < starts.size(); ++i) {
    if (!ok[i] || maps[i].empty()) return false;
    if (i > 0 && !(maps[i - 1].rbegin()->first < maps[i].begin()->first)) return false;
  }
  // The last piece stopped where the entries end; the caller reads on from there.
  for (EntryMap& m : maps) {
    while (!m.empty()) entries.insert(entries.end(), m.extract(m.begin()));
  }
  end = ends.back();
  return true;
}

// The fast road for a document exactly as Save writes it. false for any other shape (other key
// order or case, null, a number of another form, unknown keys); the decoder then decides, so
// this never reads a file differently from it.
bool ScanCache(const std::shared_ptr<const std::string>& owned, size_t piece_bytes,
               HashCache& cache) {
  const std::string_view text = *owned;
  json::Scanner s(text);
  std::string key_buffer;
  if (!s.Consume('{') || !ScanKey(s, kEntriesKey, key_buffer) || !s.Consume('{')) return false;
  if (!s.Consume('}')) {
    const char* first = s.rest().data();
    const char* end = nullptr;
    if (ScanEntriesInPieces(owned, first, piece_bytes, cache.Entries, end)) {
      s = json::Scanner(
          std::string_view(end, static_cast<size_t>(text.data() + text.size() - end)));
    } else {
      cache.Entries.clear();
      if (!ScanEntries(s, cache.Entries, nullptr, owned)) return false;
    }
    if (!s.Consume('}')) return false;
  }
  return s.Consume('}') && s.AtEnd();
}

}  // namespace

namespace {

// The bytes of the cache file, opened so that nothing but a regular file of at most `limit`
// bytes is read: a link is not followed (a link to /dev/zero would never end), a FIFO is not
// waited on. An absent file is nullopt.
base::Result<std::optional<std::string>> ReadCacheBytes(const std::string& file, size_t limit) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return base::Fail(base::SysError("open", file, errno));
  }
  const base::UniqueFd closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::SysError("stat", file, errno));
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(base::Sprintf("%v is not a regular file", file), base::ErrorKind::invalid);
  }
  if (static_cast<uint64_t>(st.st_size) > limit) {
    return base::Fail(base::Sprintf("%v is %d bytes, more than the %d a cache may hold", file,
                                    static_cast<long long>(st.st_size), limit),
                      base::ErrorKind::invalid);
  }
  // Room for one byte past the size, to see a file that grew since fstat; read straight into
  // the string, without filling it first.
  std::string data;
  size_t have = 0;
  size_t room = std::min(limit, static_cast<size_t>(st.st_size)) + 1;
  std::optional<base::Error> failure;
  bool at_end = false;
  auto read_into = [&](char* p, size_t n) {
    // The pages are first touched by the read itself.
    base::mem::AdviseHuge(p + have, n - have);
    while (have < n) {
      const ssize_t got = ::read(fd, p + have, n - have);
      if (got < 0) {
        if (errno == EINTR) continue;
        failure = base::SysError("read", file, errno);
        break;
      }
      if (got == 0) {
        at_end = true;
        break;
      }
      have += static_cast<size_t>(got);
    }
    return have;
  };
  while (true) {
    data.resize_and_overwrite(room, read_into);
    if (failure) return base::Fail(*failure);
    if (at_end) break;
    if (have > limit) {
      return base::Fail(
          base::Sprintf("%v holds more than the %d bytes a cache may hold", file, limit),
          base::ErrorKind::invalid);
    }
    room = std::min(limit + 1, std::max<size_t>(have * 2, 4096));
  }
  data.resize(have);
  return std::optional<std::string>(std::move(data));
}

}  // namespace

base::Result<HashCache> LoadCacheFile(const std::string& file, size_t limit) {
  return internal::LoadCacheFile(file, limit, internal::kCachePieceBytes);
}

namespace internal {

base::Result<HashCache> LoadCacheFile(const std::string& file, size_t limit, size_t piece_bytes) {
  HashCache cache;
  std::optional<std::string> data = ZORV_TRY(ReadCacheBytes(file, limit));
  if (!data) return cache;
  auto text = std::make_shared<const std::string>(ZORV_TRY(base::gzip::Decompress(*data, limit)));
  data->clear();
  data->shrink_to_fit();
  if (ScanCache(text, piece_bytes, cache)) return cache;
  cache = HashCache();
  const nlohmann::json doc = ZORV_TRY(json::Parse(*text));
  if (!doc.is_null()) ZORV_CHECK(cache.ReadJSON(doc));
  return cache;
}

}  // namespace internal

// --- the background save ---------------------------------------------------------------------

struct CacheSave::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

base::Result<CacheSave> CacheSave::TryStart(std::function<void()> body) {
  CacheSave save;
  auto state = std::make_shared<State>();
  auto counted = [state, body] {
    struct Done {
      State& s;
      ~Done() {
        std::lock_guard lock(s.mu);
        s.done = true;
        s.cv.notify_all();
      }
    } done{*state};
    body();
  };
  auto thread = base::sync::Thread::Start("hash-cache-save", counted);
  if (!thread) return base::Fail(thread.error());
  save.state_ = std::move(state);
  save.thread_ = std::move(*thread);
  return save;
}

CacheSave CacheSave::Start(std::function<void()> body) {
  auto save = TryStart(body);
  if (save) return std::move(*save);
  // No thread to be had: save here rather than lose the cache.
  body();
  return CacheSave();
}

bool CacheSave::Wait(std::chrono::milliseconds limit) {
  if (!thread_.Joinable()) return true;
  {
    std::unique_lock lock(state_->mu);
    if (!state_->cv.wait_for(lock, limit, [&] { return state_->done; })) return false;
  }
  thread_.Join();
  return true;
}

void CacheSave::Join(int exit_status, std::chrono::milliseconds limit) {
  if (Wait(limit)) return;
  // The save may be writing: destroying its thread would abort, and leaving it running would
  // let static destruction meet it. The rename has not happened, so the old file is whole.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(exit_status);
}

CacheSave& CacheSave::operator=(CacheSave&& other) noexcept {
  if (this != &other) {
    Join(1);
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

CacheSave::~CacheSave() { Join(1); }

CacheSave internal::StartBackgroundSave(std::shared_ptr<HashCache> cache, std::string file) {
  return CacheSave::Start([cache = std::move(cache), file = std::move(file)] {
    if (auto r = cache->Save(file); !r) log::Warnf("error saving cache: %v", r.error());
  });
}

namespace {

// The guess of the early save: the document in members that each hold whole entries and are
// compressed on their own, so that a run that changes some entries writes again only the
// members that hold them. Joined, the members are one gzip stream of the document.
struct GuessMember {
  std::string first;  // the first path of the member's range of keys ("" for the first member)
  std::string gz;
};

using EntryIt = std::map<std::string, CacheEntry>::const_iterator;

// The entries [from, to) as the document's text, its opening first when `from` is the first
// entry and its end when `to` is the last; each entry with `last_seen` when it is given.
void AppendEntries(const std::map<std::string, CacheEntry>& entries, EntryIt from, EntryIt to,
                   std::optional<int64_t> last_seen, std::string& text) {
  json::Writer w(text);
  w.BeginObject();
  w.Key(kEntriesKey);
  w.BeginObject();
  if (from != entries.begin()) text.assign(",");
  for (EntryIt it = from; it != to; ++it) {
    w.Key(it->first);
    it->second.WriteJSON(w, last_seen.value_or(it->second.LastSeen));
  }
  if (to == entries.end()) {
    w.EndObject();
    w.EndObject();
    text.push_back('\n');
  }
}

// The member of the entries [from, to), at the fastest level as the save writes.
std::string CompressEntries(const std::map<std::string, CacheEntry>& entries, EntryIt from,
                            EntryIt to, std::optional<int64_t> last_seen) {
  std::string text;
  AppendEntries(entries, from, to, last_seen, text);
  std::string gz;
  base::gzip::AppendSizedMember(text, 1, gz);
  return gz;
}

// The guess for a cache whose every entry is used at `now` (entries not empty): ranges of about
// `member_text` bytes of text, cut by what their pairs take, then written and compressed side
// by side. nullopt when `stop` was set or a member failed.
std::optional<std::vector<GuessMember>> Guess(const HashCache& cache, int64_t now,
                                              size_t member_text, const std::atomic<bool>& stop) {
  const auto& entries = cache.Entries;
  std::vector<EntryIt> starts;
  size_t text = member_text;
  for (EntryIt it = entries.begin(); it != entries.end(); ++it) {
    if (text >= member_text) {
      starts.push_back(it);
      text = 0;
    }
    text += it->first.size() + 48;
    for (const auto& [k, v] : it->second.Hashes) text += k.size() + v.size() + 6;
  }
  std::vector<GuessMember> members(starts.size());
  auto made = base::sync::ForEachIndex(
      starts.size(), SaveWorkers(),
      [&](size_t i) {
        if (stop.load(std::memory_order_relaxed)) return;
        if (i > 0) members[i].first = starts[i]->first;
        const EntryIt to = i + 1 < starts.size() ? starts[i + 1] : entries.end();
        members[i].gz = CompressEntries(entries, starts[i], to, now);
      },
      "hash-cache-guess");
  if (!made || stop.load()) return std::nullopt;
  return members;
}

// The guess made right for the final cache: the members whose range holds an `edited` key
// (sorted) or an entry not used at `now` are written again from the cache. nullopt when a
// member's range is left empty, which the whole save handles.
std::optional<std::vector<GuessMember>> Patched(std::vector<GuessMember> members,
                                                const HashCache& cache, int64_t now,
                                                const std::vector<std::string_view>& edited) {
  const auto& entries = cache.Entries;
  struct Range {
    EntryIt from, to;
  };
  std::vector<Range> ranges(members.size());
  std::vector<size_t> again;
  for (size_t i = 0; i < members.size(); ++i) {
    ranges[i].from = i == 0 ? entries.begin() : entries.lower_bound(members[i].first);
    ranges[i].to =
        i + 1 < members.size() ? entries.lower_bound(members[i + 1].first) : entries.end();
    if (ranges[i].from == ranges[i].to) return std::nullopt;
    auto key = std::lower_bound(edited.begin(), edited.end(), std::string_view(members[i].first));
    bool changed = key != edited.end() &&
                   (i + 1 == members.size() || *key < std::string_view(members[i + 1].first));
    for (EntryIt it = ranges[i].from; !changed && it != ranges[i].to; ++it) {
      changed = it->second.LastSeen != now;
    }
    if (changed) again.push_back(i);
  }
  auto made = base::sync::ForEachIndex(
      again.size(), base::sync::Cores(),
      [&](size_t k) {
        const size_t i = again[k];
        members[i].gz = CompressEntries(entries, ranges[i].from, ranges[i].to, std::nullopt);
      },
      "hash-cache-patch");
  if (!made) return std::nullopt;
  return members;
}

// Replaces the cache file whole with `members`, one after another.
base::Result<void> WriteCacheMembers(const std::string& file,
                                     const std::vector<GuessMember>& members) {
  base::fs::TempBeside temp = ZORV_TRY(CreateCacheTemp(file));
  for (const GuessMember& m : members) ZORV_CHECK(temp.Write(m.gz));
  return temp.Commit(kSyncCacheFile);
}

}  // namespace

struct internal::EarlySave::State {
  std::shared_ptr<HashCache> cache;
  std::string file;
  int64_t now = 0;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable cv;
  bool reading = true;              // the thread may still read the cache
  std::optional<Verdict> verdict;   // once the cache is final
  std::vector<std::string> edited;  // with the verdict patch, sorted
};

std::unique_ptr<internal::EarlySave> internal::EarlySave::Start(std::shared_ptr<HashCache> cache,
                                                                std::string file, int64_t now,
                                                                size_t member_text) {
  auto state = std::make_shared<State>();
  state->cache = std::move(cache);
  state->file = std::move(file);
  state->now = now;
  auto body = [state, member_text] {
    std::optional<std::vector<GuessMember>> guess =
        Guess(*state->cache, state->now, member_text, state->stop);
    std::unique_lock lock(state->mu);
    state->reading = false;
    state->cv.notify_all();
    state->cv.wait(lock, [&] { return state->verdict.has_value(); });
    const Verdict verdict = *state->verdict;
    if (state->stop) guess.reset();
    lock.unlock();
    if (verdict == Verdict::drop) return;
    std::optional<std::vector<GuessMember>> members;
    if (guess && verdict == Verdict::guess) {
      members = std::move(guess);
    } else if (guess && verdict == Verdict::patch) {
      // Nothing to write, as Save would, for a cache that the run left as it was.
      if (!state->cache->dirty()) return;
      const std::vector<std::string_view> edited(state->edited.begin(), state->edited.end());
      members = Patched(std::move(*guess), *state->cache, state->now, edited);
    }
    auto r = members ? WriteCacheMembers(state->file, *members) : state->cache->Save(state->file);
    if (!r) log::Warnf("error saving cache: %v", r.error());
  };
  auto save = CacheSave::TryStart(body);
  if (!save) return nullptr;
  return std::unique_ptr<EarlySave>(new EarlySave(std::move(state), std::move(*save)));
}

void internal::EarlySave::WaitRead() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return !state_->reading; });
}

CacheSave internal::EarlySave::Finish(Verdict verdict, std::vector<std::string> edited) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->verdict) return CacheSave();
    if (verdict == Verdict::drop) state_->stop = true;
    std::sort(edited.begin(), edited.end());
    state_->edited = std::move(edited);
    state_->verdict = verdict;
    state_->cv.notify_all();
  }
  return std::move(save_);
}

internal::EarlySave::~EarlySave() { Finish(Verdict::drop); }

}  // namespace zorv::ymr::hashing
