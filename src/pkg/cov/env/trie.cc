#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "base/strings.h"
#include "pkg/cov/env/git.h"

namespace zorv::cov::env {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;

// Zeroed memory straight from the kernel. A large trie is mostly the cost of first touching its
// pages, so a block asked for in huge pages (granted where the system allows them on request)
// takes one fault per 2 MB instead of 512; blocks are aligned to allow it.
class Pages {
 public:
  Pages() = default;
  Pages(size_t bytes, bool huge) {
    size_ = huge ? (bytes + kHugePage - 1) / kHugePage * kHugePage : bytes;
    const size_t slack = huge ? kHugePage : 0;
    void* p =
        ::mmap(nullptr, size_ + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    auto* start = static_cast<char*>(p);
    if (huge) {
      const auto at = reinterpret_cast<uintptr_t>(start);
      char* aligned = start + ((kHugePage - at % kHugePage) % kHugePage);
      if (aligned > start) ::munmap(start, static_cast<size_t>(aligned - start));
      const size_t tail = slack - static_cast<size_t>(aligned - start);
      if (tail > 0) ::munmap(aligned + size_, tail);
      start = aligned;
      (void)::madvise(start, size_, MADV_HUGEPAGE);
    }
    data_ = start;
  }
  Pages(Pages&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  Pages& operator=(Pages&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    return *this;
  }
  ~Pages() {
    if (data_) ::munmap(data_, size_);
  }

  char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
};

// A growing array of plain records in fixed blocks: growth never moves what is stored.
template <class T>
class Blocks {
 public:
  T& operator[](uint32_t i) { return At(i); }
  const T& operator[](uint32_t i) const { return const_cast<Blocks*>(this)->At(i); }
  uint32_t size() const { return size_; }
  uint32_t push_back(const T& value) {
    if ((size_ & kMask) == 0) blocks_.emplace_back(kPer * sizeof(T), !blocks_.empty());
    At(size_) = value;
    return size_++;
  }
  size_t bytes() const { return blocks_.size() * kPer * sizeof(T); }

 private:
  static constexpr uint32_t kShift = [] {
    uint32_t s = 0;
    while ((size_t{2} << s) * sizeof(T) <= kHugePage) ++s;
    return s;
  }();
  static constexpr uint32_t kPer = uint32_t{1} << kShift;
  static constexpr uint32_t kMask = kPer - 1;
  T& At(uint32_t i) { return reinterpret_cast<T*>(blocks_[i >> kShift].data())[i & kMask]; }

  std::vector<Pages> blocks_;
  uint32_t size_ = 0;
};

}  // namespace

// Paths are stored along their components from the last to the first, so a node stands for a
// path suffix. Each node knows how many paths end at or below it (saturating at 2) and one of
// them, so whether a suffix names exactly one path is known at its node.
//
// Most suffixes soon name a single path (a file name is usually unique), and the chain of nodes
// below such a suffix carries nothing new: every one of them names that path. So the chain is
// not built: a leaf stands for it and knows how much of its path lies below, and it is unfolded
// one component only when a second path comes through. Half a million paths then make about as
// many nodes as paths, instead of one per component. A node knows its parent and its component
// (a view into the arena of stored paths), and the edges are one open-addressing table of node
// numbers keyed by (parent, component).
struct Tree::Impl {
  // Sixteen bytes. The component lies in the text of the node's path, which is the path that
  // made the node, and what of that path lies below a leaf is everything before its component.
  struct Node {
    uint32_t path;    // a path ending at or below this node (a leaf's only one)
    uint32_t parent;  // the node above, and the component that leads here from it
    uint32_t offset;
    uint16_t size;  // kLongComponent for a component at least that long
    uint8_t count;  // how many paths end at or below, capped at 2
    bool leaf;
  };
  static constexpr uint16_t kLongComponent = 0xffff;
  struct Path {
    uint32_t offset, size;
  };
  struct Slot {
    uint32_t child;  // 0 for an empty slot: the root is nobody's child
    uint32_t hash;
  };
  // Paths go into blocks of the arena whole; an offset is the block's number and the place in
  // it. No real path comes near a block's size, and 1,024 blocks hold 4 GiB of names.
  static constexpr uint32_t kBlockShift = 22;
  static constexpr uint32_t kBlockSize = uint32_t{1} << kBlockShift;
  static constexpr size_t kMaxBlocks = 1024;

  std::vector<Pages> arena;
  uint32_t arena_used = kBlockSize;  // of the last block
  Blocks<Path> paths;
  Blocks<Node> nodes;
  Pages table;
  size_t slots = 0;
  size_t used = 0;
  size_t given = 0;

  Impl() {
    nodes.push_back(Node{});  // the root
    Grow();
  }

  Slot* Table() const { return reinterpret_cast<Slot*>(table.data()); }

  std::string_view Text(uint32_t offset, uint32_t size) const {
    return std::string_view(arena[offset >> kBlockShift].data() + (offset & (kBlockSize - 1)),
                            size);
  }

  // Components are short: eight bytes at a time, then one final mix with the parent.
  static uint32_t Hash(uint32_t parent, std::string_view component) {
    constexpr uint64_t kMul = 0x9e3779b97f4a7c15ULL;
    const char* p = component.data();
    size_t n = component.size();
    uint64_t h = n * kMul;
    for (; n >= 8; p += 8, n -= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      h = (h ^ word) * kMul;
      h ^= h >> 29;
    }
    if (n > 0) {
      uint64_t word = 0;
      std::memcpy(&word, p, n);
      h = (h ^ word) * kMul;
    }
    h ^= uint64_t{parent} << 32 | parent;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return static_cast<uint32_t>(h);
  }

  // The slot of the edge from `parent` by `component`: its own, or the empty one where it
  // would go.
  size_t Find(uint32_t parent, std::string_view component, uint32_t hash) const {
    const Slot* t = Table();
    const size_t mask = slots - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      if (t[i].child == 0) return i;
      if (t[i].hash != hash) continue;
      const Node& n = nodes[t[i].child];
      if (n.parent == parent && SizeOf(n) == component.size() &&
          std::memcmp(Text(n.offset, 0).data(), component.data(), component.size()) == 0) {
        return i;
      }
    }
  }

  // The length of a node's component: up to the next "/" of its path, or the path's end.
  uint32_t SizeOf(const Node& n) const {
    if (n.size != kLongComponent) return n.size;
    const Path& p = paths[n.path];
    const std::string_view rest = Text(n.offset, p.offset + p.size - n.offset);
    return static_cast<uint32_t>(std::min(rest.find('/'), rest.size()));
  }

  // The length of the part of a leaf's path that lies below it.
  uint32_t Below(const Node& n) const {
    const uint32_t before = n.offset - paths[n.path].offset;
    return before == 0 ? 0 : before - 1;
  }

  void Grow() {
    const size_t old_slots = slots;
    Pages old = std::move(table);
    slots = old_slots == 0 ? 4096 : old_slots * 2;
    table = Pages(slots * sizeof(Slot), slots * sizeof(Slot) >= kHugePage);
    Slot* t = Table();
    const auto* from = reinterpret_cast<const Slot*>(old.data());
    for (size_t i = 0; i < old_slots; ++i) {
      if (from[i].child == 0) continue;
      size_t at = from[i].hash & (slots - 1);
      while (t[at].child != 0) at = (at + 1) & (slots - 1);
      t[at] = from[i];
    }
  }

  // The last non-empty component of the first `end` bytes of `path`, as an offset into the
  // arena and a length; `end` moves to where the components before it end. False when none is
  // left.
  bool Next(const Path& path, uint32_t& end, uint32_t& offset, uint32_t& size) const {
    const std::string_view text = Text(path.offset, path.size);
    while (end > 0) {
      const size_t slash = text.rfind('/', end - 1);
      const size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
      const uint32_t stop = end;
      end = slash == std::string_view::npos ? 0 : static_cast<uint32_t>(slash);
      if (stop > begin) {
        offset = path.offset + static_cast<uint32_t>(begin);
        size = stop - static_cast<uint32_t>(begin);
        return true;
      }
    }
    return false;
  }

  // Room for the two edges that placing one path can add at one step.
  void Reserve() {
    if ((used + 2) * 4 > slots * 3) Grow();
  }

  // Fills the empty slot `at` with the edge from `parent` by the component at `offset` (of
  // `hash`) to a new leaf of path `index`.
  void AddLeaf(size_t at, uint32_t parent, uint32_t offset, uint32_t size, uint32_t index,
               uint32_t hash) {
    const auto stored = static_cast<uint16_t>(std::min<uint32_t>(size, kLongComponent));
    const uint32_t child = nodes.push_back(Node{index, parent, offset, stored, 1, true});
    Table()[at] = Slot{child, hash};
    ++used;
  }

  // Copies `path` into the arena; false when it cannot take it.
  bool Store(std::string_view path, uint32_t& offset) {
    if (path.size() > kBlockSize) return false;
    if (kBlockSize - arena_used < path.size()) {
      if (arena.size() == kMaxBlocks) return false;
      arena.emplace_back(kBlockSize, !arena.empty());
      arena_used = 0;
    }
    offset = static_cast<uint32_t>(arena.size() - 1) << kBlockShift | arena_used;
    std::memcpy(arena.back().data() + arena_used, path.data(), path.size());
    arena_used += static_cast<uint32_t>(path.size());
    return true;
  }

  // A path waiting for its place, with its last component and that component's hash at the
  // root. Paths are placed a few behind their arrival, so that the table slot each one needs
  // first is fetched from memory while the ones before are placed.
  struct Pending {
    uint32_t index, end, at, size, hash;
  };
  static constexpr size_t kAhead = 8;
  Pending pending[kAhead];
  size_t pending_first = 0, pending_count = 0;

  void Add(std::string_view text) {
    if (text.empty()) return;
    uint32_t offset = 0;
    if (!Store(text, offset)) return;
    const Path path{offset, static_cast<uint32_t>(text.size())};
    Pending p{paths.push_back(path), path.size, 0, 0, 0};
    if (Next(path, p.end, p.at, p.size)) {
      p.hash = Hash(0, Text(p.at, p.size));
      __builtin_prefetch(&Table()[p.hash & (slots - 1)]);
    } else {
      p.size = 0;  // nothing but separators: the path ends at the root
    }
    if (pending_count == kAhead) {
      Place(pending[pending_first]);
      pending_first = (pending_first + 1) % kAhead;
      --pending_count;
    }
    pending[(pending_first + pending_count++) % kAhead] = p;
  }

  void Drain() {
    for (; pending_count > 0; --pending_count) {
      Place(pending[pending_first]);
      pending_first = (pending_first + 1) % kAhead;
    }
  }

  void Place(Pending p) {
    Count(0, p.index);
    uint32_t node = 0;
    bool more = p.size != 0;
    while (more) {
      Reserve();
      const size_t at = Find(node, Text(p.at, p.size), p.hash);
      const uint32_t child = Table()[at].child;
      if (child == 0) {
        AddLeaf(at, node, p.at, p.size, p.index, p.hash);
        return;
      }
      Node& n = nodes[child];
      if (n.leaf) {
        // A second path comes through: the leaf becomes a node of both, and its own path
        // goes on below it as a leaf one component further down.
        const uint32_t other = n.path;
        uint32_t other_end = Below(n), other_at = 0, other_size = 0;
        n.count = 2;
        n.leaf = false;
        if (Next(paths[other], other_end, other_at, other_size)) {
          const std::string_view next = Text(other_at, other_size);
          const uint32_t hash = Hash(child, next);
          AddLeaf(Find(child, next, hash), child, other_at, other_size, other, hash);
        }
      } else {
        Count(child, p.index);
      }
      node = child;
      more = Next(paths[p.index], p.end, p.at, p.size);
      if (more) p.hash = Hash(node, Text(p.at, p.size));
    }
  }

  void Count(uint32_t node, uint32_t path) {
    Node& n = nodes[node];
    if (n.count == 0) n.path = path;
    if (n.count < 2) ++n.count;
  }

  // The child, or 0.
  uint32_t Lookup(uint32_t parent, std::string_view component) const {
    return Table()[Find(parent, component, Hash(parent, component))].child;
  }

  std::string PathAt(uint32_t index) const {
    return std::string(Text(paths[index].offset, paths[index].size));
  }
};

Tree::Tree() : impl_(std::make_unique<Impl>()) {}

Tree::Tree(const std::vector<std::string>& paths) : Tree() {
  for (const auto& p : paths) impl_->Add(Counted(p));
  impl_->Drain();
}

Tree Tree::Build(const std::function<void(const std::function<void(std::string_view)>&)>& fill) {
  Tree tree;
  Impl& impl = *tree.impl_;
  fill([&tree, &impl](std::string_view path) { impl.Add(tree.Counted(path)); });
  impl.Drain();
  return tree;
}

Tree::Tree(Tree&&) noexcept = default;
Tree& Tree::operator=(Tree&&) noexcept = default;
Tree::~Tree() = default;

std::string_view Tree::Counted(std::string_view path) {
  ++impl_->given;
  return base::TrimSpace(path);
}

void Tree::Insert(std::string_view path) {
  impl_->Add(Counted(path));
  impl_->Drain();
}

size_t Tree::size() const { return impl_->given; }

std::string Tree::Resolve(std::string_view path) const {
  // "\" counts as "/"; one leading separator goes.
  auto separator = [](char c) { return c == '/' || c == '\\'; };
  if (!path.empty() && separator(path.front())) path.remove_prefix(1);
  if (path.empty()) return "";

  // Walk from the last component as deep as the trie goes. The suffixes that start before
  // the first missing component all fail; the longest one after it ends at the deepest node
  // reached, and every shorter one ends at that node or above it, where there are at least as
  // many paths. So the answer is that node's path when it is the only one. Below a leaf there
  // is only its path.
  uint32_t node = 0;
  size_t end = path.size();
  bool last = true;
  while (true) {
    size_t begin = end;
    while (begin > 0 && !separator(path[begin - 1])) --begin;
    if (begin < end) {
      const uint32_t child = impl_->Lookup(node, path.substr(begin, end - begin));
      if (child == 0) {
        if (last) return "";
        break;
      }
      node = child;
      if (impl_->nodes[node].leaf) break;
    }
    last = false;
    if (begin == 0) break;
    end = begin - 1;
  }
  const Impl::Node& n = impl_->nodes[node];
  return n.count == 1 ? impl_->PathAt(n.path) : "";
}

size_t Tree::MemoryBytes() const {
  const Impl& i = *impl_;
  size_t arena = 0;
  for (const Pages& p : i.arena) arena += p.size();
  return sizeof(Impl) + arena + i.arena.capacity() * sizeof(Pages) + i.paths.bytes() +
         i.nodes.bytes() + i.table.size();
}

}  // namespace zorv::cov::env
