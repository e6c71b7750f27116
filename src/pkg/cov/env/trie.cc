#include <algorithm>
#include <optional>
#include <unordered_map>

#include "base/strings.h"
#include "pkg/cov/env/git.h"

namespace zorv::cov::env {

// Paths are stored along their components from the last to the first, so a node stands for a
// path suffix. Half a million paths make a few million nodes, so nodes are two integers, edges
// live in one open-addressing table keyed by (parent, component id), and each node keeps how many
// paths end at or below it (saturating at 2) with one of them: whether a suffix names exactly one
// path is then known at the node, without visiting what lies below.
struct Tree::Impl {
  struct Node {
    uint32_t path = 0;   // a path ending at or below this node
    uint32_t count = 0;  // how many do, capped at 2
  };
  struct Slot {
    uint64_t key = kEmpty;
    uint32_t child = 0;
  };
  static constexpr uint64_t kEmpty = ~uint64_t{0};

  std::string arena;                                   // every stored path, back to back
  std::vector<std::pair<uint32_t, uint32_t>> paths;    // offset and length in the arena
  std::unordered_map<std::string_view, uint32_t> ids;  // component text -> id (views into arena)
  std::vector<Node> nodes;
  std::vector<Slot> slots;
  size_t used = 0;

  static uint64_t Mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
  }
  static uint64_t Key(uint32_t parent, uint32_t id) { return uint64_t{parent} << 32 | id; }

  // The slot of `key`: its own, or the empty one where it would go.
  size_t Find(uint64_t key) const {
    const size_t mask = slots.size() - 1;
    size_t i = Mix(key) & mask;
    while (slots[i].key != kEmpty && slots[i].key != key) i = (i + 1) & mask;
    return i;
  }

  void Grow() {
    std::vector<Slot> old = std::move(slots);
    slots.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
    for (const Slot& s : old) {
      if (s.key != kEmpty) slots[Find(s.key)] = s;
    }
  }

  uint32_t Child(uint32_t parent, uint32_t id) {
    if ((used + 1) * 2 > slots.size()) Grow();
    const uint64_t key = Key(parent, id);
    Slot& s = slots[Find(key)];
    if (s.key == key) return s.child;
    s.key = key;
    s.child = static_cast<uint32_t>(nodes.size());
    nodes.emplace_back();
    ++used;
    return s.child;
  }

  // The child, or nothing.
  std::optional<uint32_t> Lookup(uint32_t parent, std::string_view component) const {
    auto id = ids.find(component);
    if (id == ids.end() || slots.empty()) return std::nullopt;
    const Slot& s = slots[Find(Key(parent, id->second))];
    if (s.key == kEmpty) return std::nullopt;
    return s.child;
  }

  void Count(uint32_t node, uint32_t path) {
    Node& n = nodes[node];
    if (n.count == 0) n.path = path;
    if (n.count < 2) ++n.count;
  }

  void Insert(std::string_view path) {
    const uint32_t index = static_cast<uint32_t>(paths.size());
    const size_t offset = arena.size();
    arena.append(path);  // reserved up front: views into the arena stay valid
    paths.emplace_back(static_cast<uint32_t>(offset), static_cast<uint32_t>(path.size()));
    const std::string_view stored(arena.data() + offset, path.size());

    uint32_t node = 0;
    Count(node, index);
    size_t end = stored.size();
    while (true) {
      const size_t slash = end == 0 ? std::string_view::npos : stored.rfind('/', end - 1);
      const size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
      if (end > begin) {
        const std::string_view component = stored.substr(begin, end - begin);
        auto [it, added] = ids.try_emplace(component, static_cast<uint32_t>(ids.size()));
        node = Child(node, it->second);
        Count(node, index);
      }
      if (slash == std::string_view::npos) break;
      end = slash;
    }
  }

  std::string PathAt(uint32_t index) const {
    return arena.substr(paths[index].first, paths[index].second);
  }
};

Tree::Tree(const std::vector<std::string>& paths) : impl_(std::make_unique<Impl>()) {
  size_t bytes = 0;
  for (const auto& p : paths) bytes += base::TrimSpace(p).size();
  impl_->arena.reserve(bytes);
  impl_->paths.reserve(paths.size());
  impl_->ids.reserve(paths.size());
  impl_->nodes.reserve(paths.size() * 2 + 1);
  impl_->nodes.emplace_back();  // the root
  for (const auto& p : paths) {
    const std::string_view trimmed = base::TrimSpace(p);
    if (!trimmed.empty()) impl_->Insert(trimmed);
  }
}

Tree::Tree(Tree&&) noexcept = default;
Tree& Tree::operator=(Tree&&) noexcept = default;
Tree::~Tree() = default;

std::string Tree::Resolve(std::string_view path) const {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string_view rest = p;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  if (rest.empty()) return "";

  // Walk from the last component as deep as the trie goes. The suffixes that start before
  // the first missing component all fail; the longest one after it ends at the deepest node
  // reached, and every shorter one ends at that node or above it, where there are at least as
  // many paths. So the answer is that node's path when it is the only one.
  const std::vector<std::string_view> components = base::Split(rest, '/');
  uint32_t node = 0;
  for (size_t j = components.size(); j-- > 0;) {
    if (components[j].empty()) continue;
    auto child = impl_->Lookup(node, components[j]);
    if (!child) {
      if (j == components.size() - 1) return "";
      break;
    }
    node = *child;
  }
  const Impl::Node& n = impl_->nodes[node];
  return n.count == 1 ? impl_->PathAt(n.path) : "";
}

size_t Tree::MemoryBytes() const {
  const Impl& i = *impl_;
  // An unordered_map entry holds its key, value and next pointer, plus a bucket pointer.
  const size_t id_bytes = i.ids.size() * (sizeof(std::string_view) + 2 * sizeof(void*) + 8) +
                          i.ids.bucket_count() * sizeof(void*);
  return sizeof(Impl) + i.arena.capacity() + i.paths.capacity() * sizeof(i.paths[0]) +
         i.nodes.capacity() * sizeof(Impl::Node) + i.slots.capacity() * sizeof(Impl::Slot) +
         id_bytes;
}

}  // namespace zorv::cov::env
