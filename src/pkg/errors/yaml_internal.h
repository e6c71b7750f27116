// The YAML reader under the rules file: one document read into a plain tree, with aliases
// expanded under a node budget, duplicate mapping keys found, and plain scalars typed by the
// YAML 1.2 core rules (with the 1.1 octal form and timestamps read as text).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "pkg/errors/rules.h"

namespace zorv::errors::internal {

struct YamlNode {
  enum class Kind { null, scalar, sequence, map };
  Kind kind = Kind::null;
  std::string text;    // a scalar's text as written (without quotes)
  bool plain = false;  // a plain scalar, typed by its text; any other scalar is a text
  int line = 0;        // 1-based
  std::vector<YamlNode> items;
  std::vector<std::pair<YamlNode, YamlNode>> entries;  // key and value, in the file's order
};

struct YamlDocument {
  YamlNode root;  // a null root for an empty document or one of comments only
  // A problem found while building the tree (duplicate key, budget, nesting); the root's kind
  // is still known, so that callers can report a sequence root first.
  std::optional<base::Error> problem;
};

// Reads the first document. Fails only on a syntax error ("yaml: line %d: %s").
base::Result<YamlDocument> ParseYaml(std::string_view bytes);

// The value a plain or quoted scalar (or any node) stands for, with its kind.
YamlValue Resolve(const YamlNode& node);

// "!!str `text`", "!!seq", ... as type errors name the node.
std::string Describe(const YamlNode& node);

}  // namespace zorv::errors::internal
