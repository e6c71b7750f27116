#include "pkg/agents/callgraph/callgraph.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/glob.h"
#include "base/json_scan.h"
#include "base/mem.h"
#include "base/out.h"
#include "base/parse.h"
#include "base/scope.h"
#include "base/strings.h"
#include "pkg/agents/callgraph/callgraph_internal.h"
#include "pkg/log/log.h"

namespace zorv::agents::callgraph {
namespace {

namespace json = base::json;
using base::Errorf;
using base::Result;
using internal::kInputFields;
using internal::kNodeFields;

// A FIFO in the folder must not hold the command.
Result<int> OpenRead(const std::string& path) { return base::fs::OpenInput(path); }

// Calls `line` for each line of the file: split at LF, one CR before it dropped, a last line
// without LF included. `limit` (0 for none) is the longest line the reader takes, counted as a
// bounded line scanner counts it; a longer one ends the file with "bufio.Scanner: token too
// long". Read errors end the file; with `report_read_errors` they are returned.
template <class F>
Result<void> ForEachLine(int fd, const std::string& path, size_t limit, bool report_read_errors,
                         F&& line) {
  // The file is read straight into `buf` behind the partial line left by the last read, so
  // each byte is copied once; only that partial line moves to the front.
  constexpr size_t kRead = 1 << 20;
  std::string buf(kRead, '\0');
  size_t have = 0;
  auto emit = [&](std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    line(l);
  };
  for (;;) {
    if (buf.size() - have < kRead / 2) buf.resize(std::max(buf.size() * 2, have + kRead));
    const ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (report_read_errors) return base::Fail(base::SysError("read", path, errno));
      break;
    }
    if (n == 0) break;
    const size_t filled = have + static_cast<size_t>(n);
    size_t start = 0, from = have;  // the partial line holds no LF
    while (const void* p = std::memchr(buf.data() + from, '\n', filled - from)) {
      const size_t end = static_cast<const char*>(p) - buf.data();
      if (limit && end - start + 1 > limit) return base::Fail("bufio.Scanner: token too long");
      emit(std::string_view(buf.data() + start, end - start));
      start = from = end + 1;
    }
    have = filled - start;
    if (start > 0) std::memmove(buf.data(), buf.data() + start, have);
    if (limit && have >= limit) return base::Fail("bufio.Scanner: token too long");
  }
  if (have > 0) emit(std::string_view(buf.data(), have));
  return {};
}

// Decodes one call-graph line: the fast parser first; the project's decoder on refusal (and for
// a line nested past the limit), so that the error reads as the decoder's and input it mends
// (invalid UTF-8) still decodes.
Result<nlohmann::json> DecodeLine(std::string_view line) {
  if (json::TooDeep(line)) return json::Parse(line);
  nlohmann::json j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!j.is_discarded()) return j;
  return json::Parse(line);
}

// One node of a line as read: the texts view the line itself, or the reader's buffers when the
// text held escapes, and stay valid until the next line is read.
static_assert(kNodeFields.size() == 11, "a node member the views and the fast road do not hold");
struct NodeView {
  std::string_view Package, Method, Params, Class, Type, File;
  int64_t ID = 0;
  int64_t ClassID = 0;
  bool CallsReflection = false;
  bool AlwaysRun = false;
  bool HasFailed = false;

  static NodeView Of(const Node& n) {
    return {n.Package, n.Method,  n.Params,          n.Class,     n.Type,     n.File,
            n.ID,      n.ClassID, n.CallsReflection, n.AlwaysRun, n.HasFailed};
  }
  bool IsZero() const {
    return Package.empty() && Method.empty() && ID == 0 && ClassID == 0 && Params.empty() &&
           Class.empty() && Type.empty() && !CallsReflection && !AlwaysRun && File.empty() &&
           !HasFailed;
  }
  // A node of these members, with `type` as its Type; each text made to its own size.
  Node Make(std::string_view type) const {
    return Node{std::string(Package),
                std::string(Method),
                ID,
                ClassID,
                std::string(Params),
                std::string(Class),
                std::string(type),
                CallsReflection,
                AlwaysRun,
                std::string(File),
                HasFailed};
  }
  // Writes every member into `n` (reusing the capacity of its texts), with `type` as its Type.
  void AssignTo(Node& n, std::string_view type) const {
    n.Package.assign(Package);
    n.Method.assign(Method);
    n.ID = ID;
    n.ClassID = ClassID;
    n.Params.assign(Params);
    n.Class.assign(Class);
    n.Type.assign(type);
    n.CallsReflection = CallsReflection;
    n.AlwaysRun = AlwaysRun;
    n.File.assign(File);
    n.HasFailed = HasFailed;
  }
};

struct LineView {
  NodeView Test, Source, Resource;
};

// JSON white space.
inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline bool IsStop(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }

// A forward reader of one line, inline for the usual tokens: plain ASCII strings, integers,
// booleans, null. A string with escapes, multi-byte text or control bytes is handed to the
// shared scanner, so that what is accepted and how it reads stays the scanner's.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool Consume(char c) {
    SkipSpace();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  bool AtEnd() {
    SkipSpace();
    return p_ == end_;
  }

  bool String(std::string_view& out, std::string& buffer) {
    SkipSpace();
    if (p_ == end_ || *p_ != '"') return false;
    const char* const start = p_ + 1;
    const char* q = start;
    if constexpr (std::endian::native == std::endian::little) {
      for (uint64_t w; end_ - q >= 8; q += 8) {
        std::memcpy(&w, q, 8);
        if (const uint64_t m = json::StopMask(w)) {
          q += std::countr_zero(m) >> 3;
          goto stopped;
        }
      }
    }
    while (q < end_ && !IsStop(static_cast<unsigned char>(*q))) ++q;
  stopped:
    if (q < end_ && *q == '"') {
      out = std::string_view(start, static_cast<size_t>(q - start));
      p_ = q + 1;
      return true;
    }
    json::Scanner s(std::string_view(p_, static_cast<size_t>(end_ - p_)));
    if (!s.String(out, buffer)) return false;
    p_ = s.rest().data();
    return true;
  }

  // An integer token (no fraction or exponent) that fits 64 bits, as the shared scanner reads
  // it: no leading zero before another digit.
  bool Int64(int64_t& out) {
    SkipSpace();
    return json::ReadInt64(p_, end_, out);
  }

  bool Bool(bool& out) {
    SkipSpace();
    const size_t left = static_cast<size_t>(end_ - p_);
    if (left >= 4 && std::memcmp(p_, "true", 4) == 0) {
      out = true;
      p_ += 4;
      return true;
    }
    if (left >= 5 && std::memcmp(p_, "false", 5) == 0) {
      out = false;
      p_ += 5;
      return true;
    }
    return false;
  }

  // Skips white space; then consumes `text` when it comes next.
  bool Literal(std::string_view text) {
    SkipSpace();
    if (static_cast<size_t>(end_ - p_) < text.size() ||
        std::memcmp(p_, text.data(), text.size()) != 0) {
      return false;
    }
    p_ += text.size();
    return true;
  }

  // Consumes "null" when it comes next.
  bool Null() {
    SkipSpace();
    if (end_ - p_ < 4 || std::memcmp(p_, "null", 4) != 0) return false;
    p_ += 4;
    return true;
  }

 private:
  void SkipSpace() {
    while (p_ < end_ && IsSpace(*p_)) ++p_;
  }

  const char* p_;
  const char* end_;
};

// Appends a default element to `v`, growing it fourfold into room that asks for huge pages.
// The node and relation tables of a large parse are written once, front to back; each page of
// them costs a fault and its clearing, which on a virtual machine is much of the parse, and
// room never written costs nothing. So the table grows seldom (its elements are moved a third
// as often as by doubling) and in large pages.
template <class T>
T& Append(std::vector<T>& v) {
  if (v.size() == v.capacity()) {
    std::vector<T> bigger;
    bigger.reserve(std::max<size_t>(v.capacity() * 4, 1024));
    base::mem::AdviseHuge(bigger.data(), bigger.capacity() * sizeof(T));
    std::move(v.begin(), v.end(), std::back_inserter(bigger));
    v.swap(bigger);
  }
  return v.emplace_back();
}

// Elements that never move once made, in slabs of 2 MiB: a table that grew by doubling would
// write its elements twice over and leave the old copies' pages behind. Every slab past the
// first asks for huge pages; the first, for the small parse, takes only the pages it uses.
template <class T>
class Pool {
  static_assert(std::is_trivially_destructible_v<T>);

 public:
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    for (void* slab : slabs_) ::operator delete (slab, kSlabBytes, std::align_val_t{kSlabBytes});
  }

  // The index of a new default element.
  uint32_t New() {
    if (size_ == slabs_.size() * kPerSlab) {
      slabs_.reserve(slabs_.size() + 1);
      void* slab = ::operator new (kSlabBytes, std::align_val_t{kSlabBytes});
      if (!slabs_.empty()) base::mem::AdviseHuge(slab, kSlabBytes);
      slabs_.push_back(static_cast<T*>(slab));
    }
    ::new (&(*this)[size_]) T();
    return size_++;
  }
  T& operator[](uint32_t i) { return slabs_[i / kPerSlab][i % kPerSlab]; }
  uint32_t size() const { return size_; }

 private:
  static constexpr size_t kSlabBytes = size_t{2} << 20;
  static constexpr uint32_t kPerSlab = kSlabBytes / sizeof(T);
  std::vector<T*> slabs_;
  uint32_t size_ = 0;
};

// Room for `n` elements of a trivial type, left unwritten; once it spans a huge page it is
// aligned to one, so that the advice to back it with huge pages covers all of it.
template <class T>
class HugeArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  HugeArray() = default;
  explicit HugeArray(size_t n) : size_(n), align_(n * sizeof(T) >= kHuge ? kHuge : alignof(T)) {
    data_ = static_cast<T*>(::operator new (n * sizeof(T), std::align_val_t{align_}));
    if (align_ == kHuge) base::mem::AdviseHuge(data_, n * sizeof(T));
  }
  HugeArray(HugeArray&& o) noexcept { Swap(o); }
  HugeArray& operator=(HugeArray&& o) noexcept {
    HugeArray gone(std::move(*this));
    Swap(o);
    return *this;
  }
  ~HugeArray() {
    if (data_) ::operator delete (data_, size_ * sizeof(T), std::align_val_t{align_});
  }

  T* data() { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }

 private:
  static constexpr size_t kHuge = size_t{2} << 20;
  void Swap(HugeArray& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(align_, o.align_);
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t align_ = alignof(T);
};

// From node id to the index of its node and of its relation, open addressing in one flat
// table: a line looks up two ids, and a table of linked entries would cost an allocation per
// id and a pointer chase per look-up.
class IdIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Entry {
    int64_t id;
    uint32_t node;  // kNone: a free slot
    uint32_t relation;
  };

  // Starts loading the slot where the search for `id` begins. A line names its ids long before
  // it is added, and the table is reached at random, so the load is best begun on reading them.
  void Prefetch(int64_t id) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[Home(id)]);
  }

  // The entry of `id`; a new one has `node` kNone, which the caller fills before the next call.
  Entry& Find(int64_t id) {
    if ((count_ + 1) * 2 > slots_.size()) Grow();
    for (size_t i = Home(id);; i = (i + 1) & mask_) {
      Entry& e = slots_[i];
      if (e.node == kNone) {
        ++count_;
        e = Entry{id, kNone, kNone};
        return e;
      }
      if (e.id == id) return e;
    }
  }

 private:
  size_t Home(int64_t id) const {
    return static_cast<size_t>((static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  void Grow() {
    HugeArray<Entry> old = std::move(slots_);
    const size_t size = old.empty() ? 1024 : old.size() * 2;
    slots_ = HugeArray<Entry>(size);
    std::fill_n(slots_.data(), size, Entry{0, kNone, kNone});
    mask_ = size - 1;
    shift_ = 64 - std::countr_zero(size);
    for (size_t j = 0; j < old.size(); ++j) {
      const Entry& e = old[j];
      if (e.node == kNone) continue;
      size_t i = Home(e.id);
      while (slots_[i].node != kNone) i = (i + 1) & mask_;
      slots_[i] = e;
    }
  }

  HugeArray<Entry> slots_;
  size_t mask_ = 0;
  int shift_ = 64;
  size_t count_ = 0;
};

// The members' names with their colon as the agents write them, in the order they write
// them: as the field table spells them or in camel case ("ClassID", "classID"); and in lower
// case without quotes, for a name in any other case. Made from the tables when compiled.
struct Spelling {
  char text[32] = {};
  size_t size = 0;
  constexpr std::string_view view() const { return {text, size}; }
};

struct Spellings {
  Spelling pascal, camel, lower;
};

enum class Form { as_table, camel, lower };

// Camel case lowers the leading capitals, all of them for a name that is one initialism ("ID"
// becomes "id") and all but the one that starts the next word otherwise ("ClassID" becomes
// "classID", "HTTPCode" would become "httpCode").
constexpr Spelling Spell(std::string_view key, Form form) {
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  size_t lead = 0;
  while (lead < key.size() && upper(key[lead])) ++lead;
  if (lead > 1 && lead < key.size()) --lead;
  Spelling out;
  if (form != Form::lower) out.text[out.size++] = '"';
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    const bool lower = form == Form::lower || (form == Form::camel && i < lead);
    if (lower && upper(c)) c = static_cast<char>(c + ('a' - 'A'));
    out.text[out.size++] = c;
  }
  if (form != Form::lower) {
    out.text[out.size++] = '"';
    out.text[out.size++] = ':';
  }
  return out;
}

template <class Table>
constexpr auto SpellingsOf(const Table& table) {
  return [&]<size_t... I>(std::index_sequence<I...>) {
    return std::array<Spellings, sizeof...(I)>{Spellings{
        Spell(table.template key<I>(), Form::as_table), Spell(table.template key<I>(), Form::camel),
        Spell(table.template key<I>(), Form::lower)}...};
  }
  (std::make_index_sequence<Table::size()>());
}

// Whether every name is letters alone, as the reader's case-blind comparison needs.
template <size_t N>
constexpr bool OnlyLetters(const std::array<Spellings, N>& keys) {
  for (const Spellings& k : keys) {
    if (k.lower.size == 0) return false;
    for (char c : k.lower.view()) {
      if (c < 'a' || c > 'z') return false;
    }
  }
  return true;
}

// The members' names of one table: their spellings, and, for a name in another case, the one
// member that its length and first letter leave (-1 for none, -2 for several), so that it is
// compared with that member's name alone.
template <size_t N>
struct Names {
  std::array<Spellings, N> keys;
  std::array<std::array<int8_t, 26>, sizeof(Spelling::text)> by_shape;
};

template <class Table>
constexpr auto NamesOf(const Table& table) {
  Names<Table::size()> out{SpellingsOf(table), {}};
  for (auto& row : out.by_shape) row.fill(-1);
  for (size_t i = 0; i < out.keys.size(); ++i) {
    const std::string_view k = out.keys[i].lower.view();
    if (k.empty() || k[0] < 'a' || k[0] > 'z') continue;  // refused by OnlyLetters
    int8_t& at = out.by_shape[k.size()][k[0] - 'a'];
    at = at == -1 ? static_cast<int8_t>(i) : int8_t{-2};
  }
  return out;
}

// The fast road for the usual line: an object of "Test", "Source" and "Resource" nodes whose
// members are the known names, each once, with plain values. It reads what DecodeLine and
// Input::ReadJSON give, or false for anything else (another shape, a repeated or unknown name,
// a value of another type, text the decoder would mend), which then takes that road and its
// error texts. One reader serves every line, so its buffers are made once.
class FastLine {
 public:
  // `ids`, when given, is told of each id as it is read.
  explicit FastLine(const IdIndex* ids) : ids_(ids) {}

  // Inlined where the parse calls it, as it is when that is its only caller.
  [[gnu::always_inline]] inline bool Read(std::string_view line, LineView& in) {
    static_assert(kInputFields.size() == 3, "a line member the fast road does not read");
    in = LineView{};
    Cursor s(line);
    if (!s.Consume('{')) return false;
    unsigned seen = 0;
    if (!s.Consume('}')) {
      int next = 0;
      do {
        const int which = Key(s, next, kInputKeys);
        if (which < 0 || (seen & (1u << which))) return false;
        next = which + 1;
        seen |= 1u << which;
        NodeView& n = which == 0 ? in.Test : which == 1 ? in.Source : in.Resource;
        if (!ReadNode(s, n, bufs_[which])) return false;
      } while (s.Consume(','));
      if (!s.Consume('}')) return false;
    }
    return s.AtEnd();
  }

 private:
  // Buffers for the texts of one node that hold escapes, one per text member.
  struct Buffers {
    std::string texts[6];
  };

  bool ReadNode(Cursor& s, NodeView& n, Buffers& b) {
    if (s.Null()) return true;  // null leaves the node as it was
    if (!s.Consume('{')) return false;
    if (s.Consume('}')) return true;
    unsigned seen = 0;
    int next = 0;
    do {
      const int field = Key(s, next, kNodeKeys);
      if (field < 0 || (seen & (1u << field))) return false;
      seen |= 1u << field;
      next = field + 1;
      if (s.Null()) continue;
      bool ok = false;
      switch (field) {
        case 0:
          ok = s.String(n.Package, b.texts[0]);
          break;
        case 1:
          ok = s.String(n.Method, b.texts[1]);
          break;
        case 2:
          ok = s.Int64(n.ID);
          if (ids_) ids_->Prefetch(n.ID);
          break;
        case 3:
          ok = s.Int64(n.ClassID);
          break;
        case 4:
          ok = s.String(n.Params, b.texts[2]);
          break;
        case 5:
          ok = s.String(n.Class, b.texts[3]);
          break;
        case 6:
          ok = s.String(n.Type, b.texts[4]);
          break;
        case 7:
          ok = s.Bool(n.CallsReflection);
          break;
        case 8:
          ok = s.Bool(n.AlwaysRun);
          break;
        case 9:
          ok = s.String(n.File, b.texts[5]);
          break;
        case 10:
          ok = s.Bool(n.HasFailed);
          break;
        default:
          break;  // a member this road does not read: the decoder's
      }
      if (!ok) return false;
    } while (s.Consume(','));
    return s.Consume('}');
  }

  static constexpr auto kInputKeys = NamesOf(kInputFields);
  static constexpr auto kNodeKeys = NamesOf(kNodeFields);
  static_assert(OnlyLetters(kInputKeys.keys) && OnlyLetters(kNodeKeys.keys));
  static_assert(kNodeKeys.keys[2].camel.view() == R"("id":)" &&
                kNodeKeys.keys[3].camel.view() == R"("classID":)");

  // Reads a member's name and its colon: the index of the member it names, or -1. The member
  // after the last one is tried first as the agents spell it; any other name is read as a
  // string and looked up in any letter case.
  template <size_t N>
  int Key(Cursor& s, int next, const Names<N>& names) {
    if (next < static_cast<int>(N) &&
        (s.Literal(names.keys[next].pascal.view()) || s.Literal(names.keys[next].camel.view()))) {
      return next;
    }
    std::string_view key;
    if (!s.String(key, key_buf_) || !s.Consume(':')) return -1;
    return FieldOf(key, names);
  }

  // The member a key names, letter case ignored: its index, or -1.
  template <size_t N>
  static int FieldOf(std::string_view key, const Names<N>& names) {
    if (key.empty() || key.size() >= names.by_shape.size()) return -1;
    const unsigned letter = static_cast<unsigned char>(key[0] | 0x20) - 'a';
    if (letter >= 26) return -1;
    const int at = names.by_shape[key.size()][letter];
    if (at >= 0) return SameName(key, names.keys[at].lower.view()) ? at : -1;
    if (at == -1) return -1;
    for (size_t i = 0; i < N; ++i) {
      const std::string_view lower = names.keys[i].lower.view();
      if (key.size() == lower.size() && SameName(key, lower)) return static_cast<int>(i);
    }
    return -1;
  }

  // Whether `key` spells `lower` (all lower-case letters, of the same length) in any case: a
  // byte that becomes a lower-case letter when 0x20 is set is that letter in one of its cases.
  static bool SameName(std::string_view key, std::string_view lower) {
    for (size_t i = 0; i < lower.size(); ++i) {
      if ((key[i] | 0x20) != lower[i]) return false;
    }
    return true;
  }

  const IdIndex* ids_;
  std::string key_buf_;
  Buffers bufs_[3];
};

// Decodes call-graph lines: the fast road into views, else the decoder into a record that the
// views then show.
class LineDecoder {
 public:
  explicit LineDecoder(const IdIndex* ids = nullptr) : fast_(ids) {}

  // `in` becomes the line's nodes, or the error that names the line.
  Result<void> Decode(std::string_view line, LineView& in) {
    if (fast_.Read(line, in)) return {};
    slow_ = Input{};
    auto j = DecodeLine(line);
    Result<void> read = j ? slow_.ReadJSON(*j) : Result<void>(base::Fail(j.error()));
    if (!read) {
      return base::Fail(
          Errorf("data unmarshalling to json failed for line [%s]: %w", line, read.error()));
    }
    in = LineView{NodeView::Of(slow_.Test), NodeView::Of(slow_.Source),
                  NodeView::Of(slow_.Resource)};
    return {};
  }

 private:
  FastLine fast_;
  Input slow_;
};

// Nodes and test relations, built line by line as the lines are decoded: a test node takes
// the last line's values, a partner node its first line's. Nodes and relations are kept in the
// order their ids were first seen, so that output order is stable.
class GraphBuilder {
 public:
  void Add(const LineView& in) {
    {
      IdIndex::Entry& t = index_.Find(in.Test.ID);
      if (t.node == IdIndex::kNone) {
        t.node = static_cast<uint32_t>(nodes_.size());
        Append(nodes_) = in.Test.Make("test");
      } else {
        in.Test.AssignTo(nodes_[t.node], "test");
      }
    }
    const bool source = !in.Source.IsZero();
    const NodeView& partner = source ? in.Source : in.Resource;
    IdIndex::Entry& p = index_.Find(partner.ID);
    if (p.node == IdIndex::kNone) {
      p.node = static_cast<uint32_t>(nodes_.size());
      Append(nodes_) = partner.Make(source ? "source" : "resource");
    }
    if (p.relation == IdIndex::kNone) {
      p.relation = static_cast<uint32_t>(relations_.size());
      Append(relations_).Source = partner.ID;
      Append(counts_) = 0;
    }
    ++counts_[p.relation];
    pairs_[pairs_.New()] = Pair{p.relation, in.Test.ID};
  }

  const IdIndex& index() const { return index_; }

  // Each relation's tests go into a list of its exact size, in line order: grown one test at a
  // time, the lists would cost an allocation for each doubling and leave the old ones behind.
  void Finish(Callgraph& cg) {
    for (size_t r = 0; r < relations_.size(); ++r) relations_[r].Tests.reserve(counts_[r]);
    for (uint32_t i = 0; i < pairs_.size(); ++i) {
      const Pair& pair = pairs_[i];
      relations_[pair.relation].Tests.push_back(pair.test);
    }
    cg.Nodes = std::move(nodes_);
    cg.TestRelations = std::move(relations_);
  }

 private:
  struct Pair {
    uint32_t relation;
    int64_t test;
  };

  IdIndex index_;
  std::vector<Node> nodes_;
  std::vector<Relation> relations_;
  std::vector<uint32_t> counts_;  // per relation, its tests
  Pool<Pair> pairs_;              // (relation, test) per line, in line order
};

// A decimal id as ParseInt(text, 10, 64) reads it; the usual short run of digits without the
// call, anything else through it.
Result<int64_t> ParseId(std::string_view text) {
  const bool minus = !text.empty() && text[0] == '-';
  const std::string_view digits = minus ? text.substr(1) : text;
  if (!digits.empty() && digits.size() <= 18) {
    int64_t v = 0;
    size_t i = 0;
    for (; i < digits.size(); ++i) {
      const unsigned d = static_cast<unsigned char>(digits[i]) - '0';
      if (d > 9) break;
      v = v * 10 + d;
    }
    if (i == digits.size()) return minus ? -v : v;
  }
  return base::ParseInt(text, 10, 64);
}

// The usual visibility line, "<digits>,<digits>" with an optional minus and at most 18 digits
// each, read in one pass; false for anything else, which the general road then judges.
inline bool ReadPair(std::string_view line, int64_t& a, int64_t& b) {
  const char* p = line.data();
  const char* const end = p + line.size();
  auto number = [&](int64_t& out, char stop) {
    const bool minus = p < end && *p == '-';
    if (minus) ++p;
    const char* const first = p;
    uint64_t v = 0;  // wraps only past 19 digits, which are refused below
    for (unsigned d; p < end && (d = static_cast<unsigned>(*p - '0')) <= 9; ++p) v = v * 10 + d;
    const ptrdiff_t n = p - first;
    if (n == 0 || n > 18) return false;
    if (stop ? (p == end || *p != stop) : p != end) return false;
    out = minus ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    return true;
  };
  if (!number(a, ',')) return false;
  ++p;
  return number(b, '\0');
}

// Visibility lines grouped by their first id as they come, each read in place, so that a line
// costs no allocation of its own. A group's second ids are kept as they come and made distinct
// once all are read, group by group in a table that fits the group: one table for all pairs
// would be reached at random for every line.
class VisBuilder {
 public:
  Result<void> Add(std::string_view line) {
    int64_t a, b;
    if (!ReadPair(line, a, b)) ZORV_CHECK(ReadSlow(line, a, b));
    // The lines of one group mostly come together, so the last group is looked up first.
    if (groups_.empty() || groups_[last_].source != a) {
      auto [it, fresh] = index_.try_emplace(a, groups_.size());
      if (fresh) {
        const uint32_t block = NewBlock();
        groups_.push_back(Group{a, block, block});
      }
      last_ = it->second;
    }
    Group& g = groups_[last_];
    if (blocks_[g.tail].used == Block::kIds) {
      const uint32_t block = NewBlock();
      blocks_[g.tail].next = block;
      g.tail = block;
    }
    Block& tail = blocks_[g.tail];
    tail.ids[tail.used++] = b;
    return {};
  }

  // The groups, each with its distinct ids in the order first seen.
  std::vector<Relation> Take() {
    std::vector<Relation> relations;
    relations.reserve(groups_.size());
    std::vector<int64_t> ids;
    for (const Group& g : groups_) {
      ids.clear();
      for (uint32_t b = g.head; b != kNoBlock; b = blocks_[b].next) {
        ids.insert(ids.end(), blocks_[b].ids, blocks_[b].ids + blocks_[b].used);
      }
      Distinct(ids);
      // Sized to fit: the groups are the result, and spare room in each would be most of it.
      relations.push_back(Relation{g.source, std::vector<int64_t>(ids.begin(), ids.end())});
    }
    groups_.clear();
    return relations;
  }

 private:
  static constexpr uint32_t kNoBlock = UINT32_MAX;
  // A group's second ids as they come, in a chain of blocks that all groups share one table
  // of: one growing list per group would leave spare room and freed lists behind in every
  // group, and on a virtual machine each page that memory takes costs a fault.
  struct Block {
    static constexpr uint32_t kIds = 30;
    int64_t ids[kIds];
    uint32_t next = kNoBlock;
    uint32_t used = 0;
  };
  struct Group {
    int64_t source;
    uint32_t head, tail;
  };

  uint32_t NewBlock() { return blocks_.New(); }

  static Result<void> ReadSlow(std::string_view line, int64_t& a, int64_t& b) {
    const size_t comma = line.find(',');
    if (comma == std::string_view::npos || line.find(',', comma + 1) != std::string_view::npos) {
      return base::Fail(
          Errorf("parsing failed: string format is not correct %v", base::Split(line, ',')));
    }
    const std::string_view first = line.substr(0, comma), second = line.substr(comma + 1);
    auto x = ParseId(first);
    auto y = ParseId(second);
    if (!x || !y) {
      return base::Fail(Errorf("parsing failed: Id format is not correct %s %s", first, second));
    }
    a = *x;
    b = *y;
    return {};
  }

  void Distinct(std::vector<int64_t>& ids) {
    if (ids.size() < 2) return;
    size_t size = 16;
    while (size < ids.size() * 2) size *= 2;
    if (slots_.size() < size) {
      slots_.assign(size, 0);
      marks_.assign(size, 0);
      mark_ = 0;
    }
    // A slot is taken in this group when its mark is this group's; no clearing between groups.
    if (++mark_ == 0) {
      std::fill(marks_.begin(), marks_.end(), 0);
      mark_ = 1;
    }
    const size_t mask = size - 1;
    size_t kept = 0;
    for (const int64_t id : ids) {
      uint64_t h = static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ull;
      for (size_t i = (h ^ (h >> 29)) & mask;; i = (i + 1) & mask) {
        if (marks_[i] != mark_) {
          marks_[i] = mark_;
          slots_[i] = id;
          ids[kept++] = id;
          break;
        }
        if (slots_[i] == id) break;
      }
    }
    ids.resize(kept);
  }

  std::unordered_map<int64_t, size_t> index_;
  std::vector<Group> groups_;
  Pool<Block> blocks_;
  size_t last_ = 0;  // the group of the last line
  std::vector<int64_t> slots_;
  std::vector<uint32_t> marks_;
  uint32_t mark_ = 0;
};

// The files below `dir` whose names end in "." + ext, links to directories not followed.
// A directory that cannot be examined is an error of the search, not an empty result.
// The agents' folder is named with a trailing "/": the pattern joins the directory without
// its trailing slashes, or "cg//**" would hold an empty element that no walked path has.
Result<std::vector<std::string>> FindByExtension(const std::string& dir, const std::string& ext) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return base::Fail(base::SysError("lstat", dir, errno));
  std::string_view root = dir;
  while (root.size() > 1 && root.ends_with('/')) root.remove_suffix(1);
  const std::string pattern = root == "/" ? "/**/*." + ext : std::string(root) + "/**/*." + ext;
  return base::fs::GlobStar(pattern);
}

// Reads every member of `j` whose name is a key of `table` (letter case ignored) into that
// field, in the object's order, so that differently cased repeats overwrite each other.
template <class Table, class Record>
Result<void> ReadEveryMatch(const Table& table, const nlohmann::json& j, Record& out) {
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    Result<void> read;
    [&]<size_t... I>(std::index_sequence<I...>) {
      (void)((base::EqualFoldAscii(k, table.template key<I>()) &&
              (read = json::Read(it.value(), out.*(table.template field<I>().member)), true)) ||
             ...);
    }
    (std::make_index_sequence<Table::size()>());
    ZORV_CHECK(read);
  }
  return {};
}

}  // namespace

bool Node::IsZero() const {
  return Package.empty() && Method.empty() && ID == 0 && ClassID == 0 && Params.empty() &&
         Class.empty() && Type.empty() && !CallsReflection && !AlwaysRun && File.empty() &&
         !HasFailed;
}

Result<void> Node::ReadJSON(const nlohmann::json& j) {
  if (!j.is_object()) return base::Fail(json::TypeError(j, "callgraph.Node"));
  return ReadEveryMatch(kNodeFields, j, *this);
}

Result<void> Input::ReadJSON(const nlohmann::json& j) {
  if (!j.is_object()) return base::Fail(json::TypeError(j, "callgraph.Input"));
  return ReadEveryMatch(kInputFields, j, *this);
}

CgFiles getCgFiles(const std::string& dir, const std::string& cg_ext, const std::string& vis_ext) {
  auto cg = FindByExtension(dir, cg_ext);
  auto vis = FindByExtension(dir, vis_ext);
  if (!cg || !vis) {
    log::Errorf("error in getting files list in dir %s: %v, %v", dir,
                cg ? base::Arg() : base::Arg(cg.error()),
                vis ? base::Arg() : base::Arg(vis.error()));
  }
  CgFiles files;
  if (cg) files.cg = std::move(*cg);
  if (vis) files.vis = std::move(*vis);
  return files;
}

Result<std::vector<std::string>> readLines(const std::vector<std::string>& files) {
  std::vector<std::string> lines;
  for (const std::string& file : files) {
    auto fd = OpenRead(file);
    if (!fd) return base::Fail(Errorf("failed to open file %s: %w", file, fd.error()));
    base::UniqueFd owned(*fd);
    (void)ForEachLine(owned.get(), file, 0, false,
                      [&](std::string_view l) { lines.emplace_back(l); });
  }
  return lines;
}

Result<std::vector<Relation>> formatVG(const std::vector<std::string>& lines) {
  VisBuilder groups;
  for (const std::string& line : lines) ZORV_CHECK(groups.Add(line));
  return groups.Take();
}

Result<Callgraph> CallGraphParser::Parse(const std::vector<std::string>& cg_files,
                                         const std::vector<std::string>& vis_files) const {
  base::out::Write(base::out::Stream::out,
                   base::Sprintf("Parsing callgraph files: %v\n", cg_files));
  Callgraph cg;
  {
    // Every file must open before any is decoded, so that an open error still wins over a bad
    // line; the lines are then decoded and added as they are read, never all held.
    for (const std::string& file : cg_files) {
      auto fd = OpenRead(file);
      if (!fd) return base::Fail(Errorf("failed to open file %s: %w", file, fd.error()));
      base::UniqueFd checked(*fd);
    }
    GraphBuilder graph;
    LineDecoder decoder(&graph.index());
    LineView in;
    std::optional<base::Error> bad;
    for (const std::string& file : cg_files) {
      auto fd = OpenRead(file);
      if (!fd) return base::Fail(Errorf("failed to open file %s: %w", file, fd.error()));
      base::UniqueFd owned(*fd);
      (void)ForEachLine(owned.get(), file, 0, false, [&](std::string_view line) {
        if (bad) return;
        if (auto r = decoder.Decode(line, in); !r) {
          bad = std::move(r).error();
          return;
        }
        graph.Add(in);
      });
      if (bad) break;
    }
    if (bad) return base::Fail(std::move(*bad));
    graph.Finish(cg);
  }
  // As for the call-graph files, every file opens before any line is judged; the lines are
  // then grouped as they are read, never all held.
  for (const std::string& file : vis_files) {
    auto fd = OpenRead(file);
    if (!fd) return base::Fail(Errorf("failed to open file %s: %w", file, fd.error()));
    base::UniqueFd checked(*fd);
  }
  VisBuilder vis;
  std::optional<base::Error> bad;
  for (const std::string& file : vis_files) {
    auto fd = OpenRead(file);
    if (!fd) return base::Fail(Errorf("failed to open file %s: %w", file, fd.error()));
    base::UniqueFd owned(*fd);
    (void)ForEachLine(owned.get(), file, 0, false, [&](std::string_view line) {
      if (bad) return;
      if (auto r = vis.Add(line); !r) bad = std::move(r).error();
    });
    if (bad) break;
  }
  if (bad) {
    base::out::Write(base::out::Stream::out, base::Sprintf("Error parsing vis files: %v\n", *bad));
    return base::Fail(std::move(*bad));
  }
  cg.VisRelations = vis.Take();
  return cg;
}

Result<std::optional<Callgraph>> ParseCallgraphFiles(const std::string& data_dir) {
  log::Debugf("Parsing callgraph files from: %s", data_dir);
  if (data_dir.empty()) return base::Fail("dataDir not present in request");
  CgFiles files = getCgFiles(data_dir, "json", "csv");
  if (files.cg.empty()) {
    log::Debugf("No callgraph files found in: %s", data_dir);
    return std::optional<Callgraph>();
  }
  auto cg = CallGraphParser().Parse(files.cg, files.vis);
  if (!cg) return base::Fail(Errorf("failed to parse visgraph: %w", cg.error()));
  log::Debugf("Successfully parsed callgraph files");
  return std::optional<Callgraph>(std::move(*cg));
}

Result<void> streamClassToFileMap(const std::string& file,
                                  std::map<std::string, std::string>& map) {
  auto fd = OpenRead(file);
  if (!fd) return base::Fail(Errorf("open %s: %w", file, fd.error()));
  base::UniqueFd owned(*fd);
  constexpr size_t kMaxLine = 4 * 1024 * 1024;
  return ForEachLine(owned.get(), file, kMaxLine, true, [&](std::string_view line) {
    if (line.empty()) return;
    auto j = DecodeLine(line);
    if (!j || !j->is_object()) return;
    std::string package, klass, path;
    if (const nlohmann::json* test = json::Find(*j, kInputFields.key<0>())) {
      if (!test->is_null()) {
        if (!test->is_object()) return;
        if (!json::ReadField(*test, kNodeFields.key<0>(), package) ||
            !json::ReadField(*test, kNodeFields.key<5>(), klass) ||
            !json::ReadField(*test, kNodeFields.key<9>(), path)) {
          return;
        }
      }
    }
    if (base::IsBlank(path)) return;
    if (!package.empty() && !klass.empty()) {
      map[package + "." + klass] = path;
    } else if (!klass.empty()) {
      map[klass] = path;
    }
    if (klass.ends_with(".py")) {
      std::string key = path;
      for (char& c : key) {
        if (c == '/') c = '.';
      }
      if (key.ends_with(".py")) key.resize(key.size() - 3);
      if (!key.empty()) map[key] = path;
    }
  });
}

Result<std::optional<std::map<std::string, std::string>>> BuildClassToFileMapFromDir(
    const std::string& dir) {
  using Map = std::map<std::string, std::string>;
  if (base::IsBlank(dir)) return std::optional<Map>();
  CgFiles files = getCgFiles(dir, "json", "csv");
  if (files.cg.empty()) return std::optional<Map>();
  Map map;
  for (const std::string& file : files.cg) {
    if (auto r = streamClassToFileMap(file, map); !r) {
      log::Warnf("failed to stream class-to-file map from %s: %v", file, r.error());
    }
  }
  return std::optional<Map>(std::move(map));
}

namespace internal {

std::optional<Input> ReadLineFast(std::string_view line) {
  FastLine fast(nullptr);
  LineView v;
  if (!fast.Read(line, v)) return std::nullopt;
  return Input{v.Test.Make(v.Test.Type), v.Source.Make(v.Source.Type),
               v.Resource.Make(v.Resource.Type)};
}

}  // namespace internal

}  // namespace zorv::agents::callgraph
