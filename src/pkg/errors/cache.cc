/*
 * Keeps the parse outcome of a rules file on disk and serves it back while the file's stamp is
 * unchanged. GetOrParseRules chooses and opens the directory through CacheDir, loads the entry
 * named by the path's hash, and on a miss parses, saves and returns the result. An entry is the
 * magic header followed by one tagged tree. ConfigTree and EncodeCachedResult turn a record into
 * YamlValue nodes that Put serialises. On the way back, Reader rebuilds the nodes and ConfigFrom
 * and ExpressionFrom turn them into rules again. Each cache failure is printed to standard error
 * and the call falls back to parsing.
 */
#include "pkg/errors/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/env.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/out.h"
#include "base/scope.h"

namespace zorv::errors {
namespace {

using Kind = YamlValue::Kind;

// Used only when neither the flag nor ZORV_CACHE_DIR names a directory; see ChooseDir.
constexpr std::string_view kDefaultDir = "/tmp/.zorv-cache";
// Magic and format version; any other start is not an entry of this program.
constexpr std::string_view kMagic{"ZORVRC\0\1", 8};
// An entry of valid rules is a few kilobytes to a few megabytes; anything far larger is not one.
constexpr size_t kMaxEntryBytes = 64u << 20;
// Valid rules nest about 2 levels per condition depth; the rest is hostile or corrupt.
constexpr int kMaxDecodeDepth = 64;

// One byte before every node says what follows: nothing for null and the booleans, eight bytes for
// the numbers, a length and bytes for a string, and a count then that many nodes (or key/node
// pairs) for a list or map. The values are part of the stored format, so changing one makes
// existing entries undecodable.
enum Tag : unsigned char {
  kNull = 0,
  kFalse = 1,
  kTrue = 2,
  kInt = 3,
  kUint = 4,
  kFloat = 5,
  kString = 6,
  kList = 7,
  kMap = 8,
};

// --- the tagged tree --------------------------------------------------------------------------

// Fixed-width integers are little-endian.
template <class T>
void PutFixed(std::string& out, T v) {
  // Byte i holds bits 8i to 8i+7, so 0x01020304 as a uint32_t is appended as 04 03 02 01.
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void PutU32(std::string& out, uint32_t v) { PutFixed(out, v); }
void PutU64(std::string& out, uint64_t v) { PutFixed(out, v); }
void PutText(std::string& out, std::string_view s) {
  // A u32 length prefix, then the raw bytes; Reader::Text reads the same layout back.
  PutU32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

void Put(std::string& out, const YamlValue& v) {
  switch (v.kind) {
    case Kind::null:
      out.push_back(kNull);
      return;
    case Kind::boolean:
      out.push_back(v.boolean ? kTrue : kFalse);
      return;
    // Signed integers are stored as their two's complement bits; Reader casts them back, so
    // negative values round-trip unchanged.
    case Kind::integer:
      out.push_back(kInt);
      PutU64(out, static_cast<uint64_t>(v.integer));
      return;
    case Kind::unsigned_integer:
      out.push_back(kUint);
      PutU64(out, v.unsigned_integer);
      return;
    // Doubles are stored as their raw bit pattern through memcpy, so every value, NaN and negative
    // zero included, comes back bit for bit.
    case Kind::floating: {
      out.push_back(kFloat);
      uint64_t bits = 0;
      std::memcpy(&bits, &v.floating, sizeof bits);
      PutU64(out, bits);
      return;
    }
    case Kind::string:
      out.push_back(kString);
      PutText(out, v.string);
      return;
    case Kind::list:
      out.push_back(kList);
      PutU32(out, static_cast<uint32_t>(v.list.size()));
      for (const auto& item : v.list) Put(out, item);
      return;
    // Pairs are written in the map's own order and a key may repeat; Field later returns only the
    // first pair with a matching key.
    case Kind::map:
      out.push_back(kMap);
      PutU32(out, static_cast<uint32_t>(v.map.size()));
      for (const auto& [key, value] : v.map) {
        PutText(out, key);
        Put(out, value);
      }
      return;
  }
}

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  // `depth` counts the enclosing lists and maps, so the limit bounds the recursion that a crafted
  // entry could drive.
  base::Result<YamlValue> Value(int depth) {
    if (depth > kMaxDecodeDepth) return base::Fail("entry nests too deeply");
    // The tag is read first; each case then reads exactly the payload that Put wrote for that tag.
    const unsigned char tag = ZORV_TRY(Byte());
    YamlValue v;
    switch (tag) {
      case kNull:
        return v;
      case kFalse:
      case kTrue:
        v.kind = Kind::boolean;
        v.boolean = tag == kTrue;
        return v;
      case kInt:
        v.kind = Kind::integer;
        v.integer = static_cast<int64_t>(ZORV_TRY(U64()));
        return v;
      case kUint:
        v.kind = Kind::unsigned_integer;
        v.unsigned_integer = ZORV_TRY(U64());
        return v;
      case kFloat: {
        v.kind = Kind::floating;
        const uint64_t bits = ZORV_TRY(U64());
        std::memcpy(&v.floating, &bits, sizeof bits);
        return v;
      }
      case kString:
        v.kind = Kind::string;
        v.string = ZORV_TRY(Text());
        return v;
      case kList: {
        v.kind = Kind::list;
        const uint32_t n = ZORV_TRY(Count());
        // Each element is read one level deeper; an error inside any element fails the whole
        // entry.
        for (uint32_t i = 0; i < n; ++i) v.list.push_back(ZORV_TRY(Value(depth + 1)));
        return v;
      }
      case kMap: {
        v.kind = Kind::map;
        const uint32_t n = ZORV_TRY(Count());
        for (uint32_t i = 0; i < n; ++i) {
          std::string key = ZORV_TRY(Text());
          v.map.emplace_back(std::move(key), ZORV_TRY(Value(depth + 1)));
        }
        return v;
      }
      default:
        // Byte() has already moved past the tag, so pos_ - 1 is the tag's own offset, counted from
        // just after the magic.
        return base::Fail(base::Errorf("unknown tag %d at offset %d", tag, pos_ - 1));
    }
  }

  // DecodeCachedResult calls this after the root node, so any bytes after the tree reject the
  // entry.
  bool AtEnd() const { return pos_ == data_.size(); }

 private:
  base::Result<unsigned char> Byte() {
    if (pos_ >= data_.size()) return base::Fail("entry ends early");
    return static_cast<unsigned char>(data_[pos_++]);
  }
  template <class T>
  base::Result<T> Fixed() {
    // pos_ never exceeds the size, so the subtraction cannot wrap.
    if (data_.size() - pos_ < sizeof(T)) return base::Fail("entry ends early");
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
      v |= static_cast<T>(static_cast<unsigned char>(data_[pos_ + i])) << (8 * i);
    }
    pos_ += sizeof(T);
    return v;
  }
  base::Result<uint64_t> U64() { return Fixed<uint64_t>(); }
  base::Result<uint32_t> U32() { return Fixed<uint32_t>(); }
  // A count of items, each at least one byte long: a larger count cannot be true.
  base::Result<uint32_t> Count() {
    const uint32_t n = ZORV_TRY(U32());
    if (n > data_.size() - pos_) return base::Fail("entry ends early");
    return n;
  }
  base::Result<std::string> Text() {
    const uint32_t n = ZORV_TRY(U32());
    // The length is checked against the bytes left before copying, so a false length fails instead
    // of reading past the end.
    if (n > data_.size() - pos_) return base::Fail("entry ends early");
    std::string s(data_.substr(pos_, n));
    pos_ += n;
    return s;
  }

  std::string_view data_;
  size_t pos_ = 0;
};

// --- records as trees -------------------------------------------------------------------------

YamlValue Str(std::string_view s) {
  // Small builders for the nodes that ConfigTree, ExpressionTree and EncodeCachedResult assemble.
  YamlValue v;
  v.kind = Kind::string;
  v.string = s;
  return v;
}
YamlValue Int(int64_t i) {
  YamlValue v;
  v.kind = Kind::integer;
  v.integer = i;
  return v;
}
YamlValue Bool(bool b) {
  YamlValue v;
  v.kind = Kind::boolean;
  v.boolean = b;
  return v;
}
YamlValue Map() {
  YamlValue v;
  v.kind = Kind::map;
  return v;
}
YamlValue List() {
  YamlValue v;
  v.kind = Kind::list;
  return v;
}

// A missing expression becomes a null node, which ExpressionFrom turns back into nullptr. Every
// present expression writes all five fields, with an absent value stored as null.
YamlValue ExpressionTree(const ConditionExpression* e) {
  if (!e) return {};
  YamlValue m = Map();
  m.map.emplace_back("operator", Str(e->operator_));
  YamlValue kids = List();
  for (const auto& c : e->conditions) kids.list.push_back(ExpressionTree(c.get()));
  m.map.emplace_back("conditions", std::move(kids));
  m.map.emplace_back("key", Str(e->key));
  m.map.emplace_back("operand", Str(e->operand));
  m.map.emplace_back("value", e->value ? *e->value : YamlValue{});
  return m;
}

// Writes every field of the rules, empty ones included, under the same names that ConfigFrom looks
// up.
YamlValue ConfigTree(const ErrorRulesConfig& c) {
  YamlValue m = Map();
  m.map.emplace_back("version", Str(c.version));
  YamlValue settings = Map();
  settings.map.emplace_back("evaluationMode", Str(c.settings.evaluationMode));
  m.map.emplace_back("settings", std::move(settings));
  YamlValue groups = List();
  for (const RuleGroup& g : c.ruleGroups) {
    YamlValue gm = Map();
    gm.map.emplace_back("name", Str(g.name));
    // An unset `enabled` is stored as null rather than false, so ConfigFrom leaves the optional
    // empty instead of setting it.
    gm.map.emplace_back("enabled", g.enabled ? Bool(*g.enabled) : YamlValue{});
    gm.map.emplace_back("conditionExpression", ExpressionTree(g.conditionExpression.get()));
    YamlValue actions = List();
    for (const Action& a : g.actions) {
      YamlValue am = Map();
      am.map.emplace_back("type", Str(a.type));
      am.map.emplace_back("value", Str(a.value));
      actions.list.push_back(std::move(am));
    }
    gm.map.emplace_back("actions", std::move(actions));
    groups.list.push_back(std::move(gm));
  }
  m.map.emplace_back("ruleGroups", std::move(groups));
  return m;
}

// Linear search that returns the first pair named `name`, or nullptr when the map has none.
const YamlValue* Field(const YamlValue& m, std::string_view name) {
  for (const auto& [k, v] : m.map) {
    if (k == name) return &v;
  }
  return nullptr;
}

base::Error WrongKind(std::string_view field) {
  return base::Errorf("field %s has the wrong kind", field);
}

// Fields of the wrong kind fail; absent ones keep their zero value.
base::Result<void> GetText(const YamlValue& m, std::string_view name, std::string& out) {
  const YamlValue* v = Field(m, name);
  if (!v) return {};
  if (v->kind != Kind::string) return base::Fail(WrongKind(name));
  out = v->string;
  return {};
}
// Absent and null fields both yield nullptr, so callers act only on a present field of the
// expected kind; any other kind is an error naming the field.
base::Result<const YamlValue*> Get(const YamlValue& m, std::string_view name, Kind kind) {
  const YamlValue* v = Field(m, name);
  if (!v || v->kind == Kind::null) return nullptr;
  if (v->kind != kind) return base::Fail(WrongKind(name));
  return v;
}

// Turns a node back into an expression. The nesting is bounded because the node came from Reader,
// which refuses more than kMaxDecodeDepth levels.
base::Result<std::shared_ptr<ConditionExpression>> ExpressionFrom(const YamlValue& v) {
  if (v.kind == Kind::null) return nullptr;
  if (v.kind != Kind::map) return base::Fail(WrongKind("conditionExpression"));
  auto e = std::make_shared<ConditionExpression>();
  ZORV_CHECK(GetText(v, "operator", e->operator_));
  // A null child in the list becomes a null child pointer, matching what ExpressionTree writes for
  // one.
  if (const YamlValue* kids = ZORV_TRY(Get(v, "conditions", Kind::list))) {
    for (const auto& k : kids->list) e->conditions.push_back(ZORV_TRY(ExpressionFrom(k)));
  }
  ZORV_CHECK(GetText(v, "key", e->key));
  ZORV_CHECK(GetText(v, "operand", e->operand));
  // The value keeps whatever non-null kind it was stored with; a null or missing value leaves
  // e->value empty.
  if (const YamlValue* value = Field(v, "value"); value && value->kind != Kind::null) {
    e->value = *value;
  }
  return e;
}

// Rebuilds the rules from the tree that ConfigTree produced. The root, each group and each action
// must be maps, and fields absent from the tree keep their defaults.
base::Result<ErrorRulesConfig> ConfigFrom(const YamlValue& v) {
  if (v.kind != Kind::map) return base::Fail(WrongKind("Config"));
  ErrorRulesConfig c;
  ZORV_CHECK(GetText(v, "version", c.version));
  if (const YamlValue* s = ZORV_TRY(Get(v, "settings", Kind::map))) {
    ZORV_CHECK(GetText(*s, "evaluationMode", c.settings.evaluationMode));
  }
  if (const YamlValue* groups = ZORV_TRY(Get(v, "ruleGroups", Kind::list))) {
    for (const YamlValue& gv : groups->list) {
      if (gv.kind != Kind::map) return base::Fail(WrongKind("ruleGroups"));
      // The group is appended before its fields are read, but any error returns without `c`, so a
      // half-filled config never leaves this function.
      RuleGroup& g = c.ruleGroups.emplace_back();
      ZORV_CHECK(GetText(gv, "name", g.name));
      if (const YamlValue* en = ZORV_TRY(Get(gv, "enabled", Kind::boolean)))
        g.enabled = en->boolean;
      if (const YamlValue* e = Field(gv, "conditionExpression")) {
        g.conditionExpression = ZORV_TRY(ExpressionFrom(*e));
      }
      if (const YamlValue* actions = ZORV_TRY(Get(gv, "actions", Kind::list))) {
        for (const YamlValue& av : actions->list) {
          if (av.kind != Kind::map) return base::Fail(WrongKind("actions"));
          Action& a = g.actions.emplace_back();
          ZORV_CHECK(GetText(av, "type", a.type));
          ZORV_CHECK(GetText(av, "value", a.value));
        }
      }
    }
  }
  return c;
}

// --- the directory and its entries ------------------------------------------------------------

// An open cache directory that is safe to use, or the reason it is not.
class CacheDir {
 public:
  // O_NOFOLLOW refuses a symbolic link at the directory's own name, and the privacy check runs on
  // the opened descriptor. The directory checked is therefore the one every later openat works in,
  // even if the path is replaced afterwards.
  static base::Result<CacheDir> Open(const std::string& path) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return base::Fail(base::SysError("open", path, errno));
    ZORV_CHECK(base::fs::CheckPrivateDir(fd.get(), path));
    return CacheDir(std::move(fd), path);
  }

  // The record stored under `key`, none when there is no entry.
  base::Result<std::optional<CachedResult>> Load(const std::string& key) const {
    // Entries are named `<key>.bin` inside the directory; `shown` is used only in messages.
    const std::string name = key + ".bin";
    const std::string shown = base::fs::Join({path_, name});
    // Non-blocking, so that a FIFO planted at the entry's name cannot stall the command.
    base::UniqueFd fd(
        ::openat(fd_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
      // A missing entry is an ordinary miss, not an error.
      if (errno == ENOENT) return std::nullopt;
      return base::Fail(
          base::Errorf("failed to open cache file: %w", base::SysError("open", shown, errno)));
    }
    auto bytes = ReadAll(fd.get(), shown);
    // Closed as soon as the bytes are in memory; decoding needs only `bytes`.
    fd.reset();
    if (!bytes) return base::Fail(base::Errorf("failed to open cache file: %w", bytes.error()));
    auto record = DecodeCachedResult(*bytes);
    // An entry that does not decode is removed so that the next run writes a fresh one instead of
    // failing on it again; the result of the unlink is ignored.
    if (!record) {
      ::unlinkat(fd_.get(), name.c_str(), 0);
      return base::Fail(base::Errorf("cache decode failed (deleted): %w", record.error()));
    }
    return std::optional<CachedResult>(std::move(*record));
  }

  // Replaces the entry under `key` whole, so that a reader never sees half of it.
  base::Result<void> Save(const std::string& key, const CachedResult& record) const {
    const std::string name = key + ".bin";
    // The temporary name carries the process id, so two processes saving the same key write
    // separate files; O_TRUNC empties any leftover file with the same name.
    const std::string tmp = base::Sprintf("%s.%d.tmp", name, ::getpid());
    base::UniqueFd fd(::openat(fd_.get(), tmp.c_str(),
                               O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) {
      return base::Fail(base::Errorf("failed to create cache file: %w",
                                     base::SysError("open", base::fs::Join({path_, tmp}), errno)));
    }
    const std::string bytes = EncodeCachedResult(record);
    std::string_view rest = bytes;
    // write may accept fewer bytes than asked, so the loop continues from where it stopped; EINTR
    // retries the same call.
    while (!rest.empty()) {
      const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A zero-byte write makes no progress and is reported as EIO so the loop cannot spin.
        const int e = n < 0 ? errno : EIO;
        // The descriptor is closed and the temporary file removed, which leaves any existing entry
        // untouched.
        fd.reset();
        ::unlinkat(fd_.get(), tmp.c_str(), 0);
        return base::Fail(base::Errorf("failed to encode to cache: %w",
                                       base::SysError("write", base::fs::Join({path_, tmp}), e)));
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    fd.reset();
    // The rename replaces `name` in one step within the directory, so Load sees either the old
    // entry or the whole new one; it runs only after all bytes are written and the file is closed.
    if (::renameat(fd_.get(), tmp.c_str(), fd_.get(), name.c_str()) != 0) {
      const int e = errno;
      ::unlinkat(fd_.get(), tmp.c_str(), 0);
      return base::Fail(base::Errorf("failed to create cache file: %w",
                                     base::SysError("rename", base::fs::Join({path_, name}), e)));
    }
    return {};
  }

 private:
  CacheDir(base::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  // Works on the already opened descriptor, so the checks apply to the same file that is then
  // read.
  static base::Result<std::string> ReadAll(int fd, const std::string& shown) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return base::Fail(base::SysError("stat", shown, errno));
    // Anything but a regular file at the entry's name, such as a FIFO or a device, is refused
    // before reading.
    if (!S_ISREG(st.st_mode)) return base::Fail(base::Errorf("%s is not a regular file", shown));
    if (static_cast<uint64_t>(st.st_size) > kMaxEntryBytes) {
      return base::Fail(base::Errorf("%s is larger than %d bytes", shown, kMaxEntryBytes));
    }
    // Reads at most the size that fstat reported. If the file shrank meanwhile, the early end
    // leaves a shorter string; bytes added later are not read.
    std::string data(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < data.size()) {
      const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(base::SysError("read", shown, errno));
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    data.resize(got);
    return data;
  }

  base::UniqueFd fd_;
  std::string path_;
};

// The flag wins over ZORV_CACHE_DIR, which wins over the default; an empty value counts as unset
// at each step.
std::string ChooseDir(const std::string& flag) {
  if (!flag.empty()) return flag;
  std::string env = base::env::Get("ZORV_CACHE_DIR");
  if (!env.empty()) return env;
  return std::string(kDefaultDir);
}

// Gives direct and cached parse failures the same prefix.
base::Error WrapParse(const base::Error& e) { return base::Errorf("failed to parse YAML: %w", e); }

}  // namespace

// A stat failure, a missing file for example, yields the default stamp with exists false. The time
// is in nanoseconds: 2 s and 5 ns give 2000000005. stat follows symbolic links, so the stamp is
// that of the target.
FileStamp StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, static_cast<int64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// The key comes from the path text as given, so `a.yaml` and `./a.yaml` get separate entries.
std::string ComputePathHash(std::string_view path) { return base::hash::Sha256Hex(path); }

// The field names here must match the ones DecodeCachedResult looks up. A record without rules
// stores Config as null.
std::string EncodeCachedResult(const CachedResult& record) {
  YamlValue m = Map();
  m.map.emplace_back("Config", record.Config ? ConfigTree(*record.Config) : YamlValue{});
  m.map.emplace_back("Error", Str(record.Error));
  m.map.emplace_back("Path", Str(record.Path));
  YamlValue stamp = Map();
  stamp.map.emplace_back("exists", Bool(record.Stamp.exists));
  stamp.map.emplace_back("size", Int(record.Stamp.size));
  stamp.map.emplace_back("mtime_ns", Int(record.Stamp.mtime_ns));
  m.map.emplace_back("Stamp", std::move(stamp));
  // The magic goes first so that DecodeCachedResult can refuse a foreign or older file before
  // reading any tree.
  std::string out(kMagic);
  Put(out, m);
  return out;
}

base::Result<CachedResult> DecodeCachedResult(std::string_view bytes) {
  // Anything that does not start with the exact magic is rejected without reading further.
  if (!bytes.starts_with(kMagic)) return base::Fail("not a rules cache entry of this version");
  Reader reader(bytes.substr(kMagic.size()));
  const YamlValue m = ZORV_TRY(reader.Value(0));
  if (!reader.AtEnd()) return base::Fail("trailing bytes after the entry");
  if (m.kind != Kind::map) return base::Fail(WrongKind("record"));
  CachedResult r;
  // A null or missing Config means the entry holds no rules, as for a cached parse error.
  if (const YamlValue* c = Field(m, "Config"); c && c->kind != Kind::null) {
    r.Config = ZORV_TRY(ConfigFrom(*c));
    // The entry may be old or tampered with: its rules must pass the same checks as a parse.
    if (auto ok = ValidateParsedRules(&*r.Config); !ok) {
      return base::Fail(base::Errorf("cached rules are invalid: %w", ok.error()));
    }
  }
  ZORV_CHECK(GetText(m, "Error", r.Error));
  ZORV_CHECK(GetText(m, "Path", r.Path));
  // Stamp fields of the wrong kind fail the decode. A missing Stamp leaves the default stamp, and
  // that stamp must still equal the file's current one for a hit.
  if (const YamlValue* s = ZORV_TRY(Get(m, "Stamp", Kind::map))) {
    if (const YamlValue* v = ZORV_TRY(Get(*s, "exists", Kind::boolean)))
      r.Stamp.exists = v->boolean;
    if (const YamlValue* v = ZORV_TRY(Get(*s, "size", Kind::integer))) r.Stamp.size = v->integer;
    if (const YamlValue* v = ZORV_TRY(Get(*s, "mtime_ns", Kind::integer))) {
      r.Stamp.mtime_ns = v->integer;
    }
  }
  return r;
}

// Used when the cache is disabled; a successful parse always yields a present config.
base::Result<std::optional<ErrorRulesConfig>> parseWithoutCache(const std::string& path) {
  auto rules = ParseErrorsYAML(path);
  if (!rules) return base::Fail(WrapParse(rules.error()));
  return std::optional<ErrorRulesConfig>(std::move(rules->config));
}

base::Result<std::optional<ErrorRulesConfig>> GetOrParseRules(const std::string& path,
                                                              const std::string& cache_dir_flag) {
  namespace out = base::out;
  const std::string dir_path = ChooseDir(cache_dir_flag);
  // Creates the directory with 0777, less the umask, when it is missing. Whether it is private
  // enough is decided by CacheDir::Open, not here.
  if (auto made = base::fs::MkdirAll(dir_path, 0777); !made) {
    out::Err(base::Sprintf("cache disabled (mkdir failed): %v", made.error()));
    return parseWithoutCache(path);
  }
  auto dir = CacheDir::Open(dir_path);
  if (!dir) {
    out::Err(base::Sprintf("cache disabled (unsafe directory): %v", dir.error()));
    return parseWithoutCache(path);
  }
  const std::string key = ComputePathHash(path);
  // Taken before parsing: a file that changes while it is parsed is parsed again next time.
  const FileStamp stamp = StampOf(path);

  auto loaded = dir->Load(key);
  if (!loaded) {
    out::Err(base::Sprintf("cache load failed (will re-parse): %v", loaded.error()));
  } else if (*loaded && (*loaded)->Path == path && (*loaded)->Stamp == stamp) {
    CachedResult& hit = **loaded;
    // A cached failure is returned as a failure again. Its text already carries the parse prefix,
    // so the message reads "cached parse error: failed to parse YAML: …".
    if (!hit.Error.empty()) return base::Fail(base::Errorf("cached parse error: %s", hit.Error));
    return std::move(hit.Config);
  }

  // Parse failures are cached as well as successes, so an unchanged bad file is not parsed again
  // on the next call.
  auto rules = ParseErrorsYAML(path);
  CachedResult record;
  record.Path = path;
  record.Stamp = stamp;
  if (!rules) {
    base::Error e = WrapParse(rules.error());
    record.Error = e.message();
    // A failed save is only reported; the caller still gets the parse error.
    if (auto saved = dir->Save(key, record); !saved) {
      out::Err(base::Sprintf("cache save failed: %v", saved.error()));
    }
    return base::Fail(std::move(e));
  }
  record.Config = std::move(rules->config);
  // Likewise, the parsed rules are returned whether or not the save worked.
  if (auto saved = dir->Save(key, record); !saved) {
    out::Err(base::Sprintf("cache save failed (continuing without cache): %v", saved.error()));
  }
  return std::move(record.Config);
}

}  // namespace zorv::errors
