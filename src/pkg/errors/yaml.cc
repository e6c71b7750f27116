/*
 * Reads one YAML document with yaml-cpp and copies it into a plain YamlNode tree, counting every
 * node built against kMaxYamlNodes, stopping past kMaxNesting and catching repeated scalar keys in
 * a map. Syntax errors from the loader make ParseYaml fail, while problems found during the copy
 * are kept in the document's `problem`, so the caller still sees the root's kind. Resolve then
 * types the tree: plain scalars go through ResolvePlain's null, boolean, infinity, NaN, integer
 * and float checks, and every other scalar becomes text. Describe reuses Resolve to name a node in
 * type errors.
 */
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "base/fmt.h"
#include "base/parse.h"
#include "pkg/errors/yaml_internal.h"

namespace zorv::errors::internal {
namespace {

// Deeper trees come only from hostile input (or an alias that contains itself); stopping here
// keeps the recursion of this reader and of everything after it short.
constexpr int kMaxNesting = 1000;

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

class Builder {
 public:
  std::optional<base::Error> problem;

  // Fills `out` from `in`; stops (leaving `problem`) at the first duplicate key, at the node
  // budget or past kMaxNesting.
  void Build(const YAML::Node& in, YamlNode& out, int depth) {
    if (problem) return;
    // Counted before anything else on every call, keys included: a map with one entry costs three
    // nodes.
    if (++nodes_ > kMaxYamlNodes) {
      problem = base::Errorf("yaml: document expands to more than %d nodes (aliases included)",
                             kMaxYamlNodes);
      return;
    }
    if (depth > kMaxNesting) {
      problem = base::Errorf("yaml: document nests deeper than %d levels", kMaxNesting);
      return;
    }
    const YAML::Mark mark = in.Mark();
    // yaml-cpp counts lines from 0, so 1 is added; a node without a mark gets 0.
    out.line = mark.is_null() ? 0 : mark.line + 1;
    switch (in.Type()) {
      case YAML::NodeType::Scalar: {
        out.kind = YamlNode::Kind::scalar;
        out.text = in.Scalar();
        // yaml-cpp marks plain scalars "?" and quoted or block ones "!"; an explicit !!str
        // makes a text too, any other tag is typed like a plain scalar.
        const std::string& tag = in.Tag();
        out.plain = tag != "!" && tag != kStrTag;
        return;
      }
      case YAML::NodeType::Sequence:
        out.kind = YamlNode::Kind::sequence;
        for (const YAML::Node& item : in) {
          // The child is built in place in the slot just added, so no finished subtree is copied.
          Build(item, out.items.emplace_back(), depth + 1);
          if (problem) return;
        }
        return;
      case YAML::NodeType::Map: {
        out.kind = YamlNode::Kind::map;
        std::unordered_map<std::string, int> seen;  // scalar key text to its line
        for (auto it = in.begin(); it != in.end(); ++it) {
          auto& [key, value] = out.entries.emplace_back();
          Build(it->first, key, depth + 1);
          if (problem) return;
          // Only scalar keys are compared, by their text alone, so a quoted "1" and a plain 1
          // count as the same key.
          if (key.kind == YamlNode::Kind::scalar) {
            const auto [at, fresh] = seen.emplace(key.text, key.line);
            if (!fresh) {
              problem = base::Errorf(
                  "yaml: unmarshal errors:\n  line %d: mapping key %s already defined at line %d",
                  key.line, base::Quote(key.text), at->second);
              return;
            }
          }
          Build(it->second, value, depth + 1);
          if (problem) return;
        }
        return;
      }
      case YAML::NodeType::Null:
      case YAML::NodeType::Undefined:
        out.kind = YamlNode::Kind::null;
        return;
    }
  }

 private:
  size_t nodes_ = 0;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool YamlStyleFloat(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i > start;
  };
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  // A leading dot needs digits after it: ".5" passes, "." fails.
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  } else {
    if (!digits()) return false;
    // Digits after the dot are optional, so "1." passes.
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  // An exponent needs digits: "1e3" passes, "1e" fails.
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

YamlValue Text(std::string s) {
  YamlValue v;
  v.kind = YamlValue::Kind::string;
  v.string = std::move(s);
  return v;
}

YamlValue ResolvePlain(const std::string& in) {
  YamlValue v;
  if (in.empty() || in == "~" || in == "null" || in == "Null" || in == "NULL") return v;
  if (in == "true" || in == "True" || in == "TRUE" || in == "false" || in == "False" ||
      in == "FALSE") {
    v.kind = YamlValue::Kind::boolean;
    v.boolean = in[0] == 't' || in[0] == 'T';
    return v;
  }
  if (in == ".inf" || in == ".Inf" || in == ".INF" || in == "+.inf" || in == "+.Inf" ||
      in == "+.INF" || in == "-.inf" || in == "-.Inf" || in == "-.INF") {
    v.kind = YamlValue::Kind::floating;
    v.floating = in[0] == '-' ? -std::numeric_limits<double>::infinity()
                              : std::numeric_limits<double>::infinity();
    return v;
  }
  if (in == ".nan" || in == ".NaN" || in == ".NAN") {
    v.kind = YamlValue::Kind::floating;
    v.floating = std::numeric_limits<double>::quiet_NaN();
    return v;
  }
  const char c = in[0];
  // Only a text starting with a digit, sign or dot can be a number; "yes" or "abc" stays text.
  if (!(IsDigit(c) || c == '-' || c == '+' || c == '.')) return Text(in);
  std::string plain;
  for (char ch : in) {
    // Underscores are dropped before any number parse, so "1_000" reads as 1000.
    if (ch != '_') plain.push_back(ch);
  }
  if (auto i = base::ParseInt(plain, 0, 64)) {
    v.kind = YamlValue::Kind::integer;
    v.integer = *i;
    return v;
  }
  // Reached only when the signed parse fails, for example 18446744073709551615, which exceeds the
  // signed 64-bit range.
  if (auto u = base::ParseUint(plain, 0, 64)) {
    v.kind = YamlValue::Kind::unsigned_integer;
    v.unsigned_integer = *u;
    return v;
  }
  // The pattern decides which texts may become floats at all; ParseFloat only gives the value.
  if (YamlStyleFloat(plain)) {
    if (auto f = base::ParseFloat(plain)) {
      v.kind = YamlValue::Kind::floating;
      v.floating = *f;
      return v;
    }
  }
  // The original text is returned, underscores kept.
  return Text(in);
}

}  // namespace

base::Result<YamlDocument> ParseYaml(std::string_view bytes) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(bytes));
  } catch (const YAML::Exception& e) {
    // Without a mark the message carries no line number.
    if (e.mark.is_null())
      return base::Fail(base::Error("yaml: " + e.msg, base::ErrorKind::invalid));
    // The mark's line is 0-based, hence the +1.
    return base::Fail(base::Errorf("yaml: line %d: %s", e.mark.line + 1, e.msg)
                          .WithKind(base::ErrorKind::invalid));
  } catch (const std::exception& e) {
    return base::Fail(base::Error(std::string("yaml: ") + e.what(), base::ErrorKind::invalid));
  }
  YamlDocument doc;
  Builder builder;
  try {
    // Build's own problems never throw; this catch turns an exception thrown while walking the
    // yaml-cpp nodes into the same kind of problem.
    builder.Build(root, doc.root, 0);
  } catch (const std::exception& e) {
    builder.problem = base::Error(std::string("yaml: ") + e.what(), base::ErrorKind::invalid);
  }
  doc.problem = std::move(builder.problem);
  // Returned even when `problem` is set, with the tree built up to the point of failure.
  return doc;
}

YamlValue Resolve(const YamlNode& node) {
  switch (node.kind) {
    case YamlNode::Kind::null:
      return {};
    case YamlNode::Kind::scalar:
      return node.plain ? ResolvePlain(node.text) : Text(node.text);
    case YamlNode::Kind::sequence: {
      YamlValue v;
      v.kind = YamlValue::Kind::list;
      for (const auto& item : node.items) v.list.push_back(Resolve(item));
      return v;
    }
    case YamlNode::Kind::map: {
      YamlValue v;
      v.kind = YamlValue::Kind::map;
      for (const auto& [key, value] : node.entries) {
        // Keys are taken as their text, so a key that is not a scalar contributes an empty name.
        v.map.emplace_back(key.text, Resolve(value));
      }
      return v;
    }
  }
  // Reached only for a kind outside the enum; gives a null value.
  return {};
}

std::string Describe(const YamlNode& node) {
  if (node.kind == YamlNode::Kind::sequence) return "!!seq";
  if (node.kind == YamlNode::Kind::map) return "!!map";
  std::string tag = "!!str";
  switch (Resolve(node).kind) {
    case YamlValue::Kind::null:
      tag = "!!null";
      break;
    case YamlValue::Kind::boolean:
      tag = "!!bool";
      break;
    case YamlValue::Kind::integer:
    case YamlValue::Kind::unsigned_integer:
      tag = "!!int";
      break;
    case YamlValue::Kind::floating:
      tag = "!!float";
      break;
    default:
      break;
  }
  // Text longer than 10 bytes is cut to 7 plus "...": "abcdefghijkl" shows as "abcdefg...", while
  // exactly 10 bytes show whole.
  const std::string shown = node.text.size() > 10 ? node.text.substr(0, 7) + "..." : node.text;
  return tag + " `" + shown + "`";
}

}  // namespace zorv::errors::internal
