#include "pkg/agents/callgraph/callgraph.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/glob.h"
#include "base/json_scan.h"
#include "base/out.h"
#include "base/parse.h"
#include "base/scope.h"
#include "base/strings.h"
#include "pkg/log/log.h"

namespace zorv::agents::callgraph {
namespace {

namespace json = base::json;
using base::Errorf;
using base::Result;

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

// Empties a node for the next line, keeping the capacity of its texts.
void Reset(Node& n) {
  n.Package.clear();
  n.Method.clear();
  n.ID = 0;
  n.ClassID = 0;
  n.Params.clear();
  n.Class.clear();
  n.Type.clear();
  n.CallsReflection = false;
  n.AlwaysRun = false;
  n.File.clear();
  n.HasFailed = false;
}

// The fast road for the usual line: an object of "Test", "Source" and "Resource" nodes whose
// members are the known names, each once, with plain values. It gives what DecodeLine and
// Input::ReadJSON give, or false for anything else (another shape, a repeated or unknown name,
// a value of another type, text the decoder would mend), which then takes that road and its
// error texts. One reader serves every line, so its buffers are made once.
class FastLine {
 public:
  bool Read(std::string_view line, Input& in) {
    s_ = json::Scanner(line);
    if (!s_.Consume('{')) return false;
    unsigned seen = 0;
    if (!s_.Consume('}')) {
      do {
        std::string_view key;
        if (!s_.String(key, key_buf_) || !s_.Consume(':')) return false;
        const int which = InputFieldOf(key);
        if (which < 0 || (seen & (1u << which))) return false;
        seen |= 1u << which;
        if (!ReadNode(which == 0 ? in.Test : which == 1 ? in.Source : in.Resource)) return false;
      } while (s_.Consume(','));
      if (!s_.Consume('}')) return false;
    }
    return s_.AtEnd();
  }

 private:
  bool ReadNode(Node& n) {
    if (s_.Null()) return true;  // null leaves the node as it was
    if (!s_.Consume('{')) return false;
    if (s_.Consume('}')) return true;
    unsigned seen = 0;
    do {
      std::string_view key;
      if (!s_.String(key, key_buf_) || !s_.Consume(':')) return false;
      const int field = NodeFieldOf(key);
      if (field < 0 || (seen & (1u << field))) return false;
      seen |= 1u << field;
      if (s_.Null()) continue;
      bool ok = false;
      switch (field) {
        case 0:
          ok = Text(n.Package);
          break;
        case 1:
          ok = Text(n.Method);
          break;
        case 2:
          ok = s_.Int64(n.ID);
          break;
        case 3:
          ok = s_.Int64(n.ClassID);
          break;
        case 4:
          ok = Text(n.Params);
          break;
        case 5:
          ok = Text(n.Class);
          break;
        case 6:
          ok = Text(n.Type);
          break;
        case 7:
          ok = s_.Bool(n.CallsReflection);
          break;
        case 8:
          ok = s_.Bool(n.AlwaysRun);
          break;
        case 9:
          ok = Text(n.File);
          break;
        case 10:
          ok = s_.Bool(n.HasFailed);
          break;
      }
      if (!ok) return false;
    } while (s_.Consume(','));
    return s_.Consume('}');
  }

  // The member a key names, letter case ignored: its index, or -1. The length and the first
  // letter leave at most one candidate, which is then compared whole.
  static int InputFieldOf(std::string_view key) {
    if (key.empty()) return -1;
    int i = -1;
    switch (key.size()) {
      case 4:
        i = 0;  // Test
        break;
      case 6:
        i = 1;  // Source
        break;
      case 8:
        i = 2;  // Resource
        break;
      default:
        return -1;
    }
    static constexpr std::string_view kNames[] = {"test", "source", "resource"};
    return SameName(key, kNames[i]) ? i : -1;
  }

  static int NodeFieldOf(std::string_view key) {
    static constexpr std::string_view kFields[] = {
        "package", "method",          "id",        "classid", "params",   "class",
        "type",    "callsreflection", "alwaysrun", "file",    "hasfailed"};
    if (key.empty()) return -1;
    const char c = static_cast<char>(key[0] | 0x20);
    int i = -1;
    switch (key.size()) {
      case 2:
        i = 2;  // ID
        break;
      case 4:
        i = c == 't' ? 6 : 9;  // Type, File
        break;
      case 5:
        i = 5;  // Class
        break;
      case 6:
        i = c == 'm' ? 1 : 4;  // Method, Params
        break;
      case 7:
        i = c == 'p' ? 0 : 3;  // Package, ClassID
        break;
      case 9:
        i = c == 'a' ? 8 : 10;  // AlwaysRun, HasFailed
        break;
      case 15:
        i = 7;  // CallsReflection
        break;
      default:
        return -1;
    }
    return SameName(key, kFields[i]) ? i : -1;
  }

  // Whether `key` spells `lower` (all lower-case letters, of the same length) in any case: a
  // byte that becomes a lower-case letter when 0x20 is set is that letter in one of its cases.
  static bool SameName(std::string_view key, std::string_view lower) {
    for (size_t i = 0; i < lower.size(); ++i) {
      if ((key[i] | 0x20) != lower[i]) return false;
    }
    return true;
  }

  bool Text(std::string& out) {
    std::string_view v;
    if (!s_.String(v, value_buf_)) return false;
    out.assign(v);
    return true;
  }

  json::Scanner s_{std::string_view()};
  std::string key_buf_, value_buf_;
};

// Decodes call-graph lines into one record that every line reuses.
class LineDecoder {
 public:
  // `in` becomes the line's record, or the error that names the line.
  Result<void> Decode(std::string_view line, Input& in) {
    Reset(in.Test);
    Reset(in.Source);
    Reset(in.Resource);
    if (fast_.Read(line, in)) return {};
    in = Input{};
    auto j = DecodeLine(line);
    Result<void> read = j ? in.ReadJSON(*j) : Result<void>(base::Fail(j.error()));
    if (!read) {
      return base::Fail(
          Errorf("data unmarshalling to json failed for line [%s]: %w", line, read.error()));
    }
    return {};
  }

 private:
  FastLine fast_;
};

// A value per id, in the order the ids were first seen, so that output order is stable. The
// values are kept in the vector the result takes over whole; a value that needs its id holds
// it itself.
template <class V>
struct OrderedIds {
  std::unordered_map<int64_t, size_t> index;
  std::vector<V> items;

  // The slot of `id` and whether it was new.
  std::pair<V*, bool> Slot(int64_t id) {
    auto [it, fresh] = index.try_emplace(id, items.size());
    if (fresh) items.emplace_back();
    return {&items[it->second], fresh};
  }
};

// Nodes and test relations, built line by line as the lines are decoded: a test node takes
// the last line's values, a partner node its first line's.
class GraphBuilder {
 public:
  // Takes one line's record; `in` is left for the next line to reuse.
  void Add(Input& in) {
    in.Test.Type = "test";
    *nodes_.Slot(in.Test.ID).first = in.Test;
    Node& partner = in.Source.IsZero() ? in.Resource : in.Source;
    partner.Type = &partner == &in.Resource ? "resource" : "source";
    const int64_t partner_id = partner.ID;
    if (auto [slot, fresh] = nodes_.Slot(partner_id); fresh) *slot = partner;
    auto [relation, fresh] = relations_.Slot(partner_id);
    if (fresh) relation->Source = partner_id;
    relation->Tests.push_back(in.Test.ID);
  }

  // A node is kept under its own ID, so the nodes and relations are the result as they stand.
  void Finish(Callgraph& cg) {
    cg.Nodes = std::move(nodes_.items);
    cg.TestRelations = std::move(relations_.items);
  }

 private:
  OrderedIds<Node> nodes_;
  OrderedIds<Relation> relations_;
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

// Visibility lines grouped by their first id as they come, each read in place, so that a line
// costs no allocation of its own. A group's second ids are kept as they come and made distinct
// once all are read, group by group in a table that fits the group: one table for all pairs
// would be reached at random for every line.
class VisBuilder {
 public:
  Result<void> Add(std::string_view line) {
    const size_t comma = line.find(',');
    if (comma == std::string_view::npos || line.find(',', comma + 1) != std::string_view::npos) {
      return base::Fail(
          Errorf("parsing failed: string format is not correct %v", base::Split(line, ',')));
    }
    const std::string_view first = line.substr(0, comma), second = line.substr(comma + 1);
    auto a = ParseId(first);
    auto b = ParseId(second);
    if (!a || !b) {
      return base::Fail(Errorf("parsing failed: Id format is not correct %s %s", first, second));
    }
    // The lines of one group mostly come together, so the last group is looked up first.
    if (relations_.empty() || relations_[last_].Source != *a) {
      auto [it, fresh] = index_.try_emplace(*a, relations_.size());
      if (fresh) relations_.push_back(Relation{*a, {}});
      last_ = it->second;
    }
    relations_[last_].Tests.push_back(*b);
    return {};
  }

  // The groups, each with its distinct ids in the order first seen.
  std::vector<Relation> Take() {
    for (Relation& r : relations_) Distinct(r.Tests);
    return std::move(relations_);
  }

 private:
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
  std::vector<Relation> relations_;
  size_t last_ = 0;  // the group of the last line
  std::vector<int64_t> slots_;
  std::vector<uint32_t> marks_;
  uint32_t mark_ = 0;
};

// The files below `dir` whose names end in "." + ext, links to directories not followed.
// A directory that cannot be examined is an error of the search, not an empty result.
Result<std::vector<std::string>> FindByExtension(const std::string& dir, const std::string& ext) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return base::Fail(base::SysError("lstat", dir, errno));
  return base::fs::GlobStar(dir + "/**/*." + ext);
}

}  // namespace

bool Node::IsZero() const {
  return Package.empty() && Method.empty() && ID == 0 && ClassID == 0 && Params.empty() &&
         Class.empty() && Type.empty() && !CallsReflection && !AlwaysRun && File.empty() &&
         !HasFailed;
}

Result<void> Node::ReadJSON(const nlohmann::json& j) {
  if (!j.is_object()) return base::Fail(json::TypeError(j, "callgraph.Node"));
  // Every member whose name matches, so that differently cased repeats overwrite each other.
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const nlohmann::json& v = it.value();
    auto is = [&](std::string_view name) { return base::EqualFoldAscii(k, name); };
    if (is("Package")) {
      ZORV_CHECK(json::Read(v, Package));
    } else if (is("Method")) {
      ZORV_CHECK(json::Read(v, Method));
    } else if (is("ID")) {
      ZORV_CHECK(json::Read(v, ID));
    } else if (is("ClassID")) {
      ZORV_CHECK(json::Read(v, ClassID));
    } else if (is("Params")) {
      ZORV_CHECK(json::Read(v, Params));
    } else if (is("Class")) {
      ZORV_CHECK(json::Read(v, Class));
    } else if (is("Type")) {
      ZORV_CHECK(json::Read(v, Type));
    } else if (is("CallsReflection")) {
      ZORV_CHECK(json::Read(v, CallsReflection));
    } else if (is("AlwaysRun")) {
      ZORV_CHECK(json::Read(v, AlwaysRun));
    } else if (is("File")) {
      ZORV_CHECK(json::Read(v, File));
    } else if (is("HasFailed")) {
      ZORV_CHECK(json::Read(v, HasFailed));
    }
  }
  return {};
}

Result<void> Input::ReadJSON(const nlohmann::json& j) {
  if (!j.is_object()) return base::Fail(json::TypeError(j, "callgraph.Input"));
  // Every matching member, each decoded over what an earlier spelling left.
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (base::EqualFoldAscii(it.key(), "Test")) {
      ZORV_CHECK(json::Read(it.value(), Test));
    } else if (base::EqualFoldAscii(it.key(), "Source")) {
      ZORV_CHECK(json::Read(it.value(), Source));
    } else if (base::EqualFoldAscii(it.key(), "Resource")) {
      ZORV_CHECK(json::Read(it.value(), Resource));
    }
  }
  return {};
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
    LineDecoder decoder;
    Input in;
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
    if (const nlohmann::json* test = json::Find(*j, "Test")) {
      if (!test->is_null()) {
        if (!test->is_object()) return;
        if (!json::ReadField(*test, "Package", package) ||
            !json::ReadField(*test, "Class", klass) || !json::ReadField(*test, "File", path)) {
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

}  // namespace zorv::agents::callgraph
