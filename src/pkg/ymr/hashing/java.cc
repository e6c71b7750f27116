#include "pkg/ymr/hashing/java.h"

#include <sys/stat.h>
#include <tree_sitter/api.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/hash.h"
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

// One parser per thread: workers hash many files, and a parser is not safe to share.
TSParser* ThreadParser() {
  thread_local std::unique_ptr<TSParser, ParserDeleter> parser;
  if (!parser) {
    parser.reset(ts_parser_new());
    ts_parser_set_language(parser.get(), tree_sitter_java());
  }
  ts_parser_reset(parser.get());
  return parser.get();
}

base::Result<TreePtr> Parse(std::string_view source) {
  if (source.size() > UINT32_MAX) return base::Fail("the file is too large to parse");
  TreePtr tree(ts_parser_parse_string(ThreadParser(), nullptr, source.data(),
                                      static_cast<uint32_t>(source.size())));
  if (!tree) return base::Fail("the parser gave no syntax tree");
  return tree;
}

void Visit(const Grammar& g, TSNode node, Grammar::Kind kind, Grammar::Kind parent,
           std::string_view source, std::vector<internal::MethodInfo>& out) {
  if (kind != Grammar::method && kind != Grammar::constructor) return;
  if (parent != Grammar::member_parent) return;
  internal::MethodInfo m;
  const TSNode name = ts_node_child_by_field_id(node, g.name);
  if (!ts_node_is_null(name)) {
    m.name_start = ts_node_start_byte(name);
    m.name_end = ts_node_end_byte(name);
  }
  if (kind == Grammar::constructor) {
    m.name = "<init>";
    m.is_init = true;
  } else if (!ts_node_is_null(name)) {
    m.name = std::string(source.substr(m.name_start, m.name_end - m.name_start));
  }
  const TSNode body = ts_node_child_by_field_id(node, g.body);
  if (!ts_node_is_null(body)) {
    m.body_start = ts_node_start_byte(body);
    m.body_end = ts_node_end_byte(body);
  }
  if (m.body_start != 0 && m.body_start < m.body_end) out.push_back(std::move(m));
}

// Pre-order over every node, named or not, with a cursor: deeply nested expressions would
// overflow a recursive walk, and the cursor knows each node's parent without a search.
std::vector<internal::MethodInfo> Walk(TSNode root, std::string_view source) {
  const Grammar& g = JavaGrammar();
  std::vector<internal::MethodInfo> out;
  std::vector<Grammar::Kind> parents;
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  while (true) {
    const TSNode node = ts_tree_cursor_current_node(&cursor);
    const Grammar::Kind kind = g.KindOf(ts_node_symbol(node));
    Visit(g, node, kind, parents.empty() ? Grammar::other : parents.back(), source, out);
    if (ts_tree_cursor_goto_first_child(&cursor)) {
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

}  // namespace

namespace {

// The parser's time and memory grow with the file; a source this large is generated, and its
// whole-file hash serves as well as a parse would.
base::Result<void> CheckParseSize(int64_t size) {
  if (size <= static_cast<int64_t>(kMaxParseBytes)) return {};
  return base::Fail(base::Sprintf("file is %d bytes, larger than the %d the Java parser takes",
                                  static_cast<long long>(size), kMaxParseBytes));
}

}  // namespace

std::string HashContent(std::string_view bytes) { return base::hash::Sha1Hex(bytes); }

namespace internal {

base::Result<std::vector<MethodInfo>> ExtractMethods(std::string_view source) {
  TreePtr tree = ZORV_TRY(Parse(source));
  return Walk(ts_tree_root_node(tree.get()), source);
}

std::string CalculateRest(std::string_view source, const std::vector<MethodInfo>& methods) {
  if (methods.empty()) return std::string(source);
  struct Range {
    uint32_t start, end;
  };
  std::vector<Range> ranges;
  for (const MethodInfo& m : methods) {
    if (m.name_start < m.name_end) ranges.push_back({m.name_start, m.name_end});
    if (m.body_start < m.body_end) ranges.push_back({m.body_start, m.body_end});
  }
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const Range& a, const Range& b) { return a.start < b.start; });
  std::vector<Range> merged;
  for (const Range& r : ranges) {
    if (merged.empty() || r.start > merged.back().end) {
      merged.push_back(r);
    } else if (r.end > merged.back().end) {
      merged.back().end = r.end;
    }
  }
  std::string rest;
  size_t at = 0;
  for (const Range& r : merged) {
    const size_t start = std::min<size_t>(r.start, source.size());
    if (start > at) rest.append(source.substr(at, start - at));
    at = std::max<size_t>(at, std::min<size_t>(r.end, source.size()));
  }
  if (at < source.size()) rest.append(source.substr(at));
  return rest;
}

}  // namespace internal

base::Result<SymbolHashMap> JavaHashingStrategy::HashSource(std::string_view path,
                                                            std::string_view source) const {
  ZORV_CHECK(CheckParseSize(static_cast<int64_t>(source.size())));
  auto methods = internal::ExtractMethods(source);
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
  hashes.emplace(std::string(path) + ":rest",
                 HashContent(internal::CalculateRest(source, *methods)));
  return hashes;
}

base::Result<SymbolHashMap> JavaHashingStrategy::ExtractHashes(std::string_view path,
                                                               std::string_view root) const {
  const std::string file = internal::JoinRoot(root, path);
  // Checked before the read: a huge generated source would cost its size in memory for nothing.
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) ZORV_CHECK(CheckParseSize(st.st_size));
  auto source = base::fs::ReadFile(file);
  if (!source) return base::Fail(base::Errorf("failed to read file %s: %w", file, source.error()));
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
