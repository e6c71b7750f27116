#include "pkg/ymr/hashing/java.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <tree_sitter/api.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/scope.h"
#include "pkg/ymr/hashing/hashing_internal.h"

extern "C" const TSLanguage* tree_sitter_java();

namespace zorv::ymr::hashing {
namespace {

// What the walk needs to know of the grammar, looked up once by name: a grammar may give
// several symbol ids one name (aliases), so every id is classified.
struct Grammar {
  enum Kind : uint8_t { other, method, constructor, member_parent };
  std::vector<uint8_t> kinds;
  TSFieldId name = 0, body = 0;

  Grammar() {
    const TSLanguage* lang = tree_sitter_java();
    const uint32_t count = ts_language_symbol_count(lang);
    kinds.assign(count + 1, other);
    for (uint32_t id = 0; id < count; ++id) {
      const char* n = ts_language_symbol_name(lang, static_cast<TSSymbol>(id));
      if (!n) continue;
      if (std::strcmp(n, "method_declaration") == 0) {
        kinds[id] = method;
      } else if (std::strcmp(n, "constructor_declaration") == 0) {
        kinds[id] = constructor;
      } else if (std::strcmp(n, "class_body") == 0 || std::strcmp(n, "interface_body") == 0) {
        kinds[id] = member_parent;
      }
    }
    name = ts_language_field_id_for_name(lang, "name", 4);
    body = ts_language_field_id_for_name(lang, "body", 4);
  }

  Kind KindOf(TSSymbol s) const { return s < kinds.size() ? static_cast<Kind>(kinds[s]) : other; }
};

const Grammar& JavaGrammar() {
  static const Grammar* grammar = new Grammar;  // read by every worker; never torn down
  return *grammar;
}

struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};
using TreePtr = std::unique_ptr<TSTree, TreeDeleter>;

// Tree-sitter allocates every node of a tree on its own, and a parse frees and allocates its
// stack entries all along: a 10 KB source costs thousands of small blocks, all of which die with
// the tree. While an arena is active on a thread, the library's allocations on that thread are
// cut from it, frees cost nothing, and the next source reuses the same memory; the parser and
// the tree made in it are dropped with it, never block by block. Other threads, and a source
// too large for an arena, keep the C library's allocator.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    for (const Chunk& c : chunks_) std::free(c.data);
  }

  void* Alloc(size_t n) {
    const size_t need = sizeof(Header) + RoundUp(n);
    if (need < n) OutOfMemory();
    if (static_cast<size_t>(end_ - cur_) < need) Grow(need);
    auto* h = reinterpret_cast<Header*>(cur_);
    h->size = n;
    last_ = cur_;
    cur_ += need;
    return h + 1;
  }

  void* Realloc(void* p, size_t n) {
    if (!p) return Alloc(n);
    Header* h = static_cast<Header*>(p) - 1;
    const size_t old = h->size;
    // The last block grows or shrinks where it is: the stacks that a parse keeps growing are
    // usually the block cut last.
    if (reinterpret_cast<char*>(h) == last_) {
      const size_t need = sizeof(Header) + RoundUp(n);
      if (need >= n && static_cast<size_t>(end_ - last_) >= need) {
        h->size = n;
        cur_ = last_ + need;
        return p;
      }
    }
    void* q = Alloc(n);
    std::memcpy(q, p, std::min(old, n));
    return q;
  }

  void Free(void* p) {
    Header* h = static_cast<Header*>(p) - 1;
    if (reinterpret_cast<char*>(h) == last_) {
      cur_ = last_;
      last_ = nullptr;
    }
  }

  bool Owns(const void* p) const {
    const char* c = static_cast<const char*>(p);
    for (const Chunk& k : chunks_) {
      if (c >= k.data && c < k.data + k.size) return true;
    }
    return false;
  }

  // Everything cut so far is gone. One chunk as large as this parse needed stays for the
  // next, unless it was a large one.
  void Reset() {
    size_t used = 0;
    for (const Chunk& c : chunks_) used += c.size;
    if (chunks_.size() > 1 || used > kKeepBytes) {
      for (const Chunk& c : chunks_) std::free(c.data);
      chunks_.clear();
      cur_ = end_ = nullptr;
      if (used <= kKeepBytes) Grow(used);
    }
    if (!chunks_.empty()) cur_ = chunks_.front().data;
    last_ = nullptr;
  }

 private:
  struct alignas(16) Header {
    size_t size;
  };
  struct Chunk {
    char* data;
    size_t size;
  };
  static constexpr size_t kChunkBytes = size_t{256} << 10;
  static constexpr size_t kKeepBytes = size_t{8} << 20;

  static size_t RoundUp(size_t n) { return (n + 15) & ~size_t{15}; }

  void Grow(size_t need) {
    size_t size = chunks_.empty() ? kChunkBytes : chunks_.back().size * 2;
    size = std::max(size, need);
    char* data = static_cast<char*>(std::malloc(size));
    if (!data) OutOfMemory();
    chunks_.push_back({data, size});
    cur_ = data;
    end_ = data + size;
    last_ = nullptr;
  }

  [[noreturn]] static void OutOfMemory() {
    std::fputs("tree-sitter: out of memory\n", stderr);
    std::abort();
  }

  std::vector<Chunk> chunks_;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  char* last_ = nullptr;  // the header of the block cut last, while it is still the last
};

thread_local Arena* active_arena = nullptr;

void* ArenaMalloc(size_t n) {
  if (Arena* a = active_arena) return a->Alloc(n);
  return std::malloc(n);
}
void* ArenaCalloc(size_t count, size_t n) {
  Arena* a = active_arena;
  if (!a) return std::calloc(count, n);
  if (n != 0 && count > SIZE_MAX / n) return nullptr;
  void* p = a->Alloc(count * n);
  std::memset(p, 0, count * n);
  return p;
}
void* ArenaRealloc(void* p, size_t n) {
  Arena* a = active_arena;
  if (a && (!p || a->Owns(p))) return a->Realloc(p, n);
  return std::realloc(p, n);
}
void ArenaFree(void* p) {
  if (!p) return;
  Arena* a = active_arena;
  if (a && a->Owns(p)) {
    a->Free(p);
  } else {
    std::free(p);
  }
}

// The largest source parsed in an arena: past it, the garbage that an arena keeps costs more
// memory than the allocator's work is worth.
constexpr size_t kArenaSourceBytes = size_t{256} << 10;

// The smallest source whose parse gives its memory back to the system at once (a parse takes
// about fifty times its source).
constexpr size_t kTrimSourceBytes = size_t{1} << 20;

// Makes `arena` (may be nullptr) the thread's arena for its lifetime, and empties it at the end.
class ArenaScope {
 public:
  explicit ArenaScope(Arena* arena) : arena_(arena) { active_arena = arena; }
  ~ArenaScope() {
    active_arena = nullptr;
    if (arena_) arena_->Reset();
  }
  ArenaScope(const ArenaScope&) = delete;
  ArenaScope& operator=(const ArenaScope&) = delete;

 private:
  Arena* arena_;
};

Arena& ThreadArena() {
  thread_local Arena arena;
  return arena;
}

// Pre-order over every node, named or not, with a cursor: deeply nested expressions would
// overflow a recursive walk, and the cursor knows each node's parent without a search.
//
// A node whose text holds no "{" and whose subtree has no syntax error holds no class or
// interface body (each begins with that token), so no declaration that is kept: the walk
// does not go below it. The offsets of every "{" in the source answer that for any node.
class Walker {
 public:
  Walker(const Grammar& g, std::string_view source) : g_(g), source_(source) {
    for (const char *p = source.data(), *end = p + source.size();
         (p = static_cast<const char*>(std::memchr(p, '{', static_cast<size_t>(end - p)))); ++p) {
      braces_.push_back(static_cast<uint32_t>(p - source.data()));
    }
  }

  std::vector<internal::MethodInfo> Walk(TSNode root) {
    std::vector<internal::MethodInfo> out;
    std::vector<Grammar::Kind> parents;
    TSTreeCursor cursor = ts_tree_cursor_new(root);
    while (true) {
      const TSNode node = ts_tree_cursor_current_node(&cursor);
      const Grammar::Kind kind = g_.KindOf(ts_node_symbol(node));
      if ((kind == Grammar::method || kind == Grammar::constructor) && !parents.empty() &&
          parents.back() == Grammar::member_parent) {
        Keep(node, kind, out);
      }
      if (MayHoldMembers(node) && ts_tree_cursor_goto_first_child(&cursor)) {
        parents.push_back(kind);
        continue;
      }
      bool more = true;
      while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
        if (!ts_tree_cursor_goto_parent(&cursor)) {
          more = false;
          break;
        }
        parents.pop_back();
      }
      if (!more) break;
    }
    ts_tree_cursor_delete(&cursor);
    return out;
  }

 private:
  bool MayHoldMembers(TSNode node) const {
    if (ts_node_child_count(node) == 0) return false;
    if (ts_node_has_error(node)) return true;
    const uint32_t start = ts_node_start_byte(node);
    auto brace = std::lower_bound(braces_.begin(), braces_.end(), start);
    return brace != braces_.end() && *brace < ts_node_end_byte(node);
  }

  void Keep(TSNode node, Grammar::Kind kind, std::vector<internal::MethodInfo>& out) const {
    internal::MethodInfo m;
    const TSNode name = ts_node_child_by_field_id(node, g_.name);
    if (!ts_node_is_null(name)) {
      m.name_start = ts_node_start_byte(name);
      m.name_end = ts_node_end_byte(name);
    }
    if (kind == Grammar::constructor) {
      m.name = "<init>";
      m.is_init = true;
    } else if (!ts_node_is_null(name)) {
      m.name = std::string(source_.substr(m.name_start, m.name_end - m.name_start));
    }
    const TSNode body = ts_node_child_by_field_id(node, g_.body);
    if (!ts_node_is_null(body)) {
      m.body_start = ts_node_start_byte(body);
      m.body_end = ts_node_end_byte(body);
    }
    if (m.body_start != 0 && m.body_start < m.body_end) out.push_back(std::move(m));
  }

  const Grammar& g_;
  std::string_view source_;
  std::vector<uint32_t> braces_;
};

}  // namespace

namespace {

// The parser's time and memory grow with the file; a source this large is generated, and its
// whole-file hash serves as well as a parse would.
base::Result<void> CheckParseSize(int64_t size) {
  if (size <= static_cast<int64_t>(kMaxParseBytes)) return {};
  return base::Fail(base::Sprintf("file is %d bytes, larger than the %d the Java parser takes",
                                  static_cast<long long>(size), kMaxParseBytes));
}

// Reads the whole file into the thread's buffer, which the next source reuses: a worker reads
// thousands of files, and each would otherwise cost an allocation and a zeroed copy. Reads one
// byte past the kMaxParseBytes so that a file that grew past it is told apart.
base::Result<std::string_view> ReadSource(int fd, const std::string& file, size_t expect) {
  thread_local std::string buffer;
  const size_t limit = kMaxParseBytes + 1;
  size_t got = 0;
  int error = 0;
  size_t want = std::min(expect + 1, limit);
  while (error == 0) {
    buffer.resize_and_overwrite(std::max(want, buffer.size()), [&](char* p, size_t n) {
      while (got < n) {
        const ssize_t r = ::read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) error = errno;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
      }
      return n;
    });
    if (error != 0 || got < buffer.size() || buffer.size() >= limit) break;
    want = std::min(buffer.size() * 2, limit);
  }
  if (error != 0) return base::Fail(base::SysError("read", file, error));
  return std::string_view(buffer).substr(0, got);
}

}  // namespace

std::string HashContent(std::string_view bytes) { return base::hash::Sha1Hex(bytes); }

namespace internal {

ParseBudget::Lease ParseBudget::Take(size_t bytes) {
  bytes = std::min(bytes, capacity_);
  std::unique_lock lock(mu_);
  const uint64_t ticket = next_++;
  cv_.wait(lock, [&] { return serving_ == ticket && in_use_ + bytes <= capacity_; });
  in_use_ += bytes;
  ++serving_;
  cv_.notify_all();  // the next in line may fit as well
  return Lease(*this, bytes);
}

size_t ParseBudget::Waiting() {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(next_ - serving_);
}

void ParseBudget::Give(size_t bytes) {
  {
    std::lock_guard lock(mu_);
    in_use_ -= bytes;
  }
  cv_.notify_all();
}

ParseBudget& JavaParseBudget() {
  // A source near the strategy's limit costs hundreds of megabytes to parse; several of them
  // side by side would cost gigabytes. Every thread of the process shares it; never torn down.
  static ParseBudget* budget = new ParseBudget(kMaxParseBytes);
  return *budget;
}

base::Result<std::vector<MethodInfo>> ExtractMethods(std::string_view source) {
  if (source.size() > UINT32_MAX) return base::Fail("the file is too large to parse");
  // Set before the first parser exists; the hooks hand everything outside an arena to the C
  // library, so they serve every thread and every size of source.
  static const bool hooked = [] {
    ts_set_allocator(ArenaMalloc, ArenaCalloc, ArenaRealloc, ArenaFree);
    return true;
  }();
  (void)hooked;
  const Grammar& g = JavaGrammar();
  const bool pooled = source.size() <= kArenaSourceBytes;
  ArenaScope scope(pooled ? &ThreadArena() : nullptr);
  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  ts_parser_set_language(parser.get(), tree_sitter_java());
  TreePtr tree(ts_parser_parse_string(parser.get(), nullptr, source.data(),
                                      static_cast<uint32_t>(source.size())));
  const bool parsed = tree != nullptr;
  std::vector<MethodInfo> methods;
  if (parsed) methods = Walker(g, source).Walk(ts_tree_root_node(tree.get()));
  if (pooled) {
    // The arena drops both whole when the scope ends.
    (void)tree.release();
    (void)parser.release();
  }
  if (!parsed) return base::Fail("the parser gave no syntax tree");
  return methods;
}

void ForEachRestPiece(std::string_view source, const std::vector<MethodInfo>& methods,
                      const std::function<void(std::string_view)>& piece) {
  if (methods.empty()) {
    piece(source);
    return;
  }
  struct Range {
    uint32_t start, end;
  };
  std::vector<Range> ranges;
  ranges.reserve(methods.size() * 2);
  for (const MethodInfo& m : methods) {
    if (m.name_start < m.name_end) ranges.push_back({m.name_start, m.name_end});
    if (m.body_start < m.body_end) ranges.push_back({m.body_start, m.body_end});
  }
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const Range& a, const Range& b) { return a.start < b.start; });
  std::vector<Range> merged;
  merged.reserve(ranges.size());
  for (const Range& r : ranges) {
    if (merged.empty() || r.start > merged.back().end) {
      merged.push_back(r);
    } else if (r.end > merged.back().end) {
      merged.back().end = r.end;
    }
  }
  size_t at = 0;
  for (const Range& r : merged) {
    const size_t start = std::min<size_t>(r.start, source.size());
    if (start > at) piece(source.substr(at, start - at));
    at = std::max<size_t>(at, std::min<size_t>(r.end, source.size()));
  }
  if (at < source.size()) piece(source.substr(at));
}

std::string CalculateRest(std::string_view source, const std::vector<MethodInfo>& methods) {
  std::string rest;
  ForEachRestPiece(source, methods, [&](std::string_view p) { rest.append(p); });
  return rest;
}

}  // namespace internal

base::Result<SymbolHashMap> JavaHashingStrategy::HashSource(std::string_view path,
                                                            std::string_view source) const {
  ZORV_CHECK(CheckParseSize(static_cast<int64_t>(source.size())));
  // Held until the tree is gone, which ExtractMethods ensures before it returns.
  auto methods = [&] {
    const internal::ParseBudget::Lease lease = internal::JavaParseBudget().Take(source.size());
    auto extracted = internal::ExtractMethods(source);
    // The tree of a large source is freed into the worker's own malloc arena, which keeps the
    // pages: the next large source, parsed on another worker, would add its own to them. They
    // go back to the system before the budget lets the next one in.
    if (source.size() >= kTrimSourceBytes) ::malloc_trim(0);
    return extracted;
  }();
  if (!methods)
    return base::Fail(base::Errorf("failed to parse Java file %s: %w", path, methods.error()));
  // Declarations that share a key (overloads, every constructor, a name repeated in a nested
  // class) all count: keeping only one body would let an edit to another go unseen.
  std::map<std::string, std::vector<const internal::MethodInfo*>> by_key;
  for (const internal::MethodInfo& m : *methods) {
    std::string key(path);
    if (m.is_init) {
      key += "@<init>:constructor";
    } else {
      key += "@" + m.name + ":method";
    }
    by_key[std::move(key)].push_back(&m);
  }
  SymbolHashMap hashes;
  for (auto& [key, list] : by_key) {
    if (list.size() == 1) {
      hashes.emplace(key, HashContent(source.substr(list[0]->body_start,
                                                    list[0]->body_end - list[0]->body_start)));
      continue;
    }
    base::hash::Hasher h(base::hash::Hasher::Algorithm::sha1);
    for (const internal::MethodInfo* m : list) {
      const std::string_view body = source.substr(m->body_start, m->body_end - m->body_start);
      h.Update(std::to_string(body.size()));
      h.Update(":");
      h.Update(body);
    }
    hashes.emplace(key, h.HexDigest());
  }
  // The rest is hashed piece by piece, never copied out of the source.
  base::hash::Hasher rest(base::hash::Hasher::Algorithm::sha1);
  internal::ForEachRestPiece(source, *methods, [&](std::string_view p) { rest.Update(p); });
  hashes.emplace(std::string(path) + ":rest", rest.HexDigest());
  return hashes;
}

base::Result<SymbolHashMap> JavaHashingStrategy::ExtractHashes(std::string_view path,
                                                               std::string_view root) const {
  const std::string file = internal::JoinRoot(root, path);
  const base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return base::Fail(
        base::Errorf("failed to read file %s: %w", file, base::SysError("open", file, errno)));
  }
  // Checked before the read: a huge generated source would cost its size in memory for nothing.
  struct stat st {};
  size_t expect = 0;
  if (::fstat(fd.get(), &st) == 0) {
    ZORV_CHECK(CheckParseSize(st.st_size));
    expect = static_cast<size_t>(st.st_size);
  }
  auto source = ReadSource(fd.get(), file, expect);
  if (!source) return base::Fail(base::Errorf("failed to read file %s: %w", file, source.error()));
  ZORV_CHECK(CheckParseSize(static_cast<int64_t>(source->size())));
  return HashSource(path, *source);
}

const Strategy* StrategyForPath(std::string_view path) {
  static const JavaHashingStrategy* java = new JavaHashingStrategy;  // stateless, shared
  const size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = last.rfind('.');
  if (dot != std::string_view::npos && last.substr(dot) == ".java") return java;
  return nullptr;
}

}  // namespace zorv::ymr::hashing
