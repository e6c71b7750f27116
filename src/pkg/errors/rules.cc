/*
 * Turns an errors YAML file into a checked rules config. ParseErrorsYAML runs four stages in
 * order: LoadErrorsYAMLFromPath reads the bytes, ReadDocument parses them and checks the root's
 * shape, ReadConfig walks the parsed tree into typed records, and ValidateParsedRules checks the
 * rules and fills defaults in place. Each stage's failure is wrapped with its own prefix, so the
 * message tells which stage stopped. The typed readers share one policy: a missing field or a null
 * leaves the zero value, and a node of the wrong kind fails with a type error naming its line.
 */
#include "pkg/errors/rules.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"
#include "pkg/errors/yaml_internal.h"

namespace zorv::errors {
namespace {

using internal::YamlNode;

// Exact, case-sensitive comparison against each entry; an empty set gives false.
bool In(std::span<const std::string_view> set, std::string_view v) {
  for (std::string_view s : set) {
    if (s == v) return true;
  }
  return false;
}

// --- typed reading of the parsed tree ---------------------------------------------------------

base::Error TypeError(const YamlNode& node, std::string_view type) {
  // The message carries the node's line and its Describe text, plus the type that was expected.
  return base::Errorf("yaml: unmarshal errors:\n  line %d: cannot unmarshal %s into %s", node.line,
                      internal::Describe(node), type);
}

// The first scalar key equal to `key` wins, so a later duplicate key is never read; non-scalar
// keys are skipped.
const YamlNode* Member(const YamlNode& map, std::string_view key) {
  for (const auto& [k, v] : map.entries) {
    if (k.kind == YamlNode::Kind::scalar && k.text == key) return &v;
  }
  return nullptr;
}

// A text field takes any scalar as written; null leaves it empty.
base::Result<void> ReadText(const YamlNode* node, std::string& out) {
  // An absent or null field does not clear `out`, which keeps whatever value it already held.
  if (!node || node->kind == YamlNode::Kind::null) return {};
  if (node->kind != YamlNode::Kind::scalar) return base::Fail(TypeError(*node, "string"));
  // Only a plain scalar that resolves to null is dropped; a quoted one is stored as its text.
  if (node->plain && internal::Resolve(*node).kind == YamlValue::Kind::null) return {};
  out = node->text;
  return {};
}

// A boolean field takes true/false, and the YAML 1.1 words (yes, on, n, ...) in any style; a
// quoted "false" is not one of them.
base::Result<void> ReadBool(const YamlNode* node, std::optional<bool>& out) {
  if (!node || node->kind == YamlNode::Kind::null) return {};
  if (node->kind == YamlNode::Kind::scalar) {
    const YamlValue v = internal::Resolve(*node);
    if (v.kind == YamlValue::Kind::null) return {};
    if (v.kind == YamlValue::Kind::boolean) {
      out = v.boolean;
      return {};
    }
    // These words are matched against the resolved string, so any scalar that resolves to one of
    // them is accepted. Numbers, other words and non-scalar nodes fall through to the type error.
    if (v.kind == YamlValue::Kind::string) {
      static constexpr std::string_view kYes[] = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
      static constexpr std::string_view kNo[] = {"n", "N", "no", "No", "NO", "off", "Off", "OFF"};
      if (In(kYes, v.string)) {
        out = true;
        return {};
      }
      if (In(kNo, v.string)) {
        out = false;
        return {};
      }
    }
  }
  return base::Fail(TypeError(*node, "bool"));
}

// A record or list field: null is the zero value, any other kind than `kind` is an error.
base::Result<bool> Expect(const YamlNode* node, YamlNode::Kind kind, std::string_view type) {
  // False means there is nothing to read and the zero value stays; true means the node has the
  // expected kind and the caller may walk it.
  if (!node || node->kind == YamlNode::Kind::null) return false;
  if (node->kind == YamlNode::Kind::scalar && node->plain &&
      internal::Resolve(*node).kind == YamlValue::Kind::null) {
    return false;
  }
  if (node->kind != kind) return base::Fail(TypeError(*node, type));
  return true;
}

// Nesting is read to any depth here; the depth limit is applied later by
// ValidateConditionExpression.
base::Result<std::shared_ptr<ConditionExpression>> ReadExpression(const YamlNode* node) {
  if (!ZORV_TRY(Expect(node, YamlNode::Kind::map, "errors.ConditionExpression"))) return nullptr;
  auto e = std::make_shared<ConditionExpression>();
  ZORV_CHECK(ReadText(Member(*node, "operator"), e->operator_));
  if (const YamlNode* list = Member(*node, "conditions");
      ZORV_TRY(Expect(list, YamlNode::Kind::sequence, "[]*errors.ConditionExpression"))) {
    for (const YamlNode& item : list->items)
      e->conditions.push_back(ZORV_TRY(ReadExpression(&item)));
  }
  ZORV_CHECK(ReadText(Member(*node, "key"), e->key));
  ZORV_CHECK(ReadText(Member(*node, "operand"), e->operand));
  // The value is kept as whatever kind it resolves to, whether a number, list or map. A null
  // leaves the optional empty, which ValidateCondition later reports as a nil value.
  if (const YamlNode* value = Member(*node, "value")) {
    YamlValue v = internal::Resolve(*value);
    if (v.kind != YamlValue::Kind::null) e->value = std::move(v);
  }
  return e;
}

base::Result<RuleGroup> ReadGroup(const YamlNode& node) {
  RuleGroup g;
  if (!ZORV_TRY(Expect(&node, YamlNode::Kind::map, "errors.RuleGroup"))) return g;
  ZORV_CHECK(ReadText(Member(node, "name"), g.name));
  ZORV_CHECK(ReadBool(Member(node, "enabled"), g.enabled));
  // An absent expression gives a null pointer here; ValidateParsedRules rejects that group
  // afterwards.
  g.conditionExpression = ZORV_TRY(ReadExpression(Member(node, "conditionExpression")));
  if (const YamlNode* list = Member(node, "actions");
      ZORV_TRY(Expect(list, YamlNode::Kind::sequence, "[]errors.Action"))) {
    for (const YamlNode& item : list->items) {
      // The Action is added before the kind check, so a null list item still yields an empty
      // Action, which validation then rejects for its empty type.
      Action& a = g.actions.emplace_back();
      if (!ZORV_TRY(Expect(&item, YamlNode::Kind::map, "errors.Action"))) continue;
      ZORV_CHECK(ReadText(Member(item, "type"), a.type));
      ZORV_CHECK(ReadText(Member(item, "value"), a.value));
    }
  }
  return g;
}

base::Result<ErrorRulesConfig> ReadConfig(const internal::YamlDocument& doc) {
  // ReadDocument already fails on a document with a problem; this check stops ReadConfig from
  // walking a partial tree when it is called directly.
  if (doc.problem) return base::Fail(*doc.problem);
  ErrorRulesConfig c;
  const YamlNode& root = doc.root;
  // A null root gives an empty config rather than an error.
  if (!ZORV_TRY(Expect(&root, YamlNode::Kind::map, "errors.ErrorRulesConfig"))) return c;
  ZORV_CHECK(ReadText(Member(root, "version"), c.version));
  if (const YamlNode* s = Member(root, "settings");
      ZORV_TRY(Expect(s, YamlNode::Kind::map, "errors.Settings"))) {
    ZORV_CHECK(ReadText(Member(*s, "evaluationMode"), c.settings.evaluationMode));
  }
  if (const YamlNode* list = Member(root, "ruleGroups");
      ZORV_TRY(Expect(list, YamlNode::Kind::sequence, "[]errors.RuleGroup"))) {
    for (const YamlNode& item : list->items) c.ruleGroups.push_back(ZORV_TRY(ReadGroup(item)));
  }
  return c;
}

// The list check runs before the parse-problem check, so a list root reports the structure message
// even when parsing also failed. Example: "  - a" trims to text starting with "-" and gets the
// first message, while "[a, b]" gets the second.
base::Result<void> CheckStructure(std::string_view bytes, const internal::YamlDocument& doc) {
  if (doc.root.kind == YamlNode::Kind::sequence) {
    if (base::TrimSpace(bytes).starts_with("-")) {
      return base::Fail(
          "invalid YAML structure: file starts with a list item ('-') but root must be a map "
          "with 'version' and 'ruleGroups' keys");
    }
    return base::Fail(
        "invalid YAML structure: root element is a list/array but must be a map/object with "
        "'version' and 'ruleGroups' keys");
  }
  if (doc.problem) return base::Fail(base::Errorf("invalid YAML syntax: %w", *doc.problem));
  // A null scalar root is allowed through this check and then fails on the missing 'version' key.
  if (doc.root.kind == YamlNode::Kind::scalar) {
    const YamlValue v = internal::Resolve(doc.root);
    if (v.kind != YamlValue::Kind::null) {
      return base::Fail(
          base::Errorf("invalid YAML syntax: %w", TypeError(doc.root, "map[string]interface {}")));
    }
  }
  // Only the key's presence is checked here. A null 'version' passes, and ReadText then leaves the
  // field empty, so ValidateParsedRules reports "version is required".
  if (!Member(doc.root, "version")) {
    return base::Fail("missing required 'version' key at root level of YAML file");
  }
  if (!Member(doc.root, "ruleGroups")) {
    return base::Fail("missing required 'ruleGroups' key at root level of YAML file");
  }
  return {};
}

base::Result<internal::YamlDocument> ReadDocument(std::string_view bytes) {
  // Only zero-length input is caught here; whitespace-only input goes on to the parser.
  if (bytes.empty()) return base::Fail("errors YAML file is empty");
  auto doc = internal::ParseYaml(bytes);
  if (!doc) return base::Fail(base::Errorf("invalid YAML syntax: %w", doc.error()));
  ZORV_CHECK(CheckStructure(bytes, *doc));
  return std::move(*doc);
}

// Booleans and numeric-looking strings do not count as numbers.
bool IsNumber(const YamlValue& v) {
  return v.kind == YamlValue::Kind::integer || v.kind == YamlValue::Kind::unsigned_integer ||
         v.kind == YamlValue::Kind::floating;
}

}  // namespace

// These names appear in the "got %s" validation messages; an unknown kind falls back to "<nil>".
std::string YamlValue::TypeName() const {
  switch (kind) {
    case Kind::null:
      return "<nil>";
    case Kind::boolean:
      return "bool";
    case Kind::integer:
      return "int";
    case Kind::unsigned_integer:
      return "uint64";
    case Kind::floating:
      return "float64";
    case Kind::string:
      return "string";
    case Kind::list:
      return "[]interface {}";
    case Kind::map:
      return "map[string]interface {}";
  }
  return "<nil>";
}

// Kinds must match first, so integer 1, unsigned 1 and floating 1.0 are all unequal.
bool YamlValue::operator==(const YamlValue& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::null:
      return true;
    case Kind::boolean:
      return boolean == o.boolean;
    case Kind::integer:
      return integer == o.integer;
    case Kind::unsigned_integer:
      return unsigned_integer == o.unsigned_integer;
    case Kind::floating:
      // NaN equals itself here: the question is whether two values came from the same text.
      return floating == o.floating || (std::isnan(floating) && std::isnan(o.floating));
    case Kind::string:
      return string == o.string;
    case Kind::list:
      return list == o.list;
    case Kind::map:
      return map == o.map;
  }
  return false;
}

// Child order matters, and a null child equals only a null child.
bool ConditionExpression::operator==(const ConditionExpression& o) const {
  if (operator_ != o.operator_ || key != o.key || operand != o.operand || value != o.value ||
      conditions.size() != o.conditions.size()) {
    return false;
  }
  for (size_t i = 0; i < conditions.size(); ++i) {
    const auto& a = conditions[i];
    const auto& b = o.conditions[i];
    if (static_cast<bool>(a) != static_cast<bool>(b) || (a && !(*a == *b))) return false;
  }
  return true;
}

// `enabled` is compared as an optional, so an unset value differs from an explicit true.
bool RuleGroup::operator==(const RuleGroup& o) const {
  if (name != o.name || enabled != o.enabled || actions != o.actions) return false;
  if (static_cast<bool>(conditionExpression) != static_cast<bool>(o.conditionExpression)) {
    return false;
  }
  return !conditionExpression || *conditionExpression == *o.conditionExpression;
}

// stat is used only to single out a missing file, which is tagged not_exist so callers can test
// for it. Any other stat failure falls through to ReadFile, which reports its own error.
base::Result<std::string> LoadErrorsYAMLFromPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return base::Fail(base::Errorf("errors YAML file not found at path: %s", path)
                          .WithKind(base::ErrorKind::not_exist));
  }
  auto data = base::fs::ReadFile(path);
  if (!data) return base::Fail(base::Errorf("failed to read errors YAML file: %w", data.error()));
  return std::move(*data);
}

// Stops after parsing and the root-shape checks; typed reading and rule validation are not run.
base::Result<void> ValidateErrorsYAML(std::string_view bytes) {
  ZORV_CHECK(ReadDocument(bytes));
  return {};
}

// Example: an empty file fails as "failed to validate errors YAML: errors YAML file is empty".
base::Result<ErrorRules> ParseErrorsYAML(const std::string& path) {
  auto bytes = LoadErrorsYAMLFromPath(path);
  if (!bytes) return base::Fail(base::Errorf("failed to load errors YAML file: %w", bytes.error()));
  auto doc = ReadDocument(*bytes);
  if (!doc) return base::Fail(base::Errorf("failed to validate errors YAML: %w", doc.error()));
  auto config = ReadConfig(*doc);
  if (!config) return base::Fail(base::Errorf("failed to parse errors YAML: %w", config.error()));
  if (auto ok = ValidateParsedRules(&*config); !ok) {
    return base::Fail(base::Errorf("failed to validate parsed rules: %w", ok.error()));
  }
  return ErrorRules{std::move(*config)};
}

// Mutates `config`: it fills the evaluation mode, trims the group list and sets `enabled`, so
// validating twice gives the same result.
base::Result<void> ValidateParsedRules(ErrorRulesConfig* config) {
  if (!config) return base::Fail("config cannot be nil");
  if (config->version.empty()) return base::Fail("version is required");
  // An empty mode becomes "firstMatch"; any other text, including a different letter case, is
  // rejected.
  if (config->settings.evaluationMode.empty()) config->settings.evaluationMode = "firstMatch";
  if (config->settings.evaluationMode != "firstMatch") {
    return base::Fail(base::Errorf("settings.evaluationMode must be '%s', got '%s'", "firstMatch",
                                   config->settings.evaluationMode));
  }
  if (config->ruleGroups.empty()) return base::Fail("at least one ruleGroup is required");
  // Groups past kMaxRuleGroups are dropped before they are checked, so errors inside them are
  // never reported.
  if (config->ruleGroups.size() > kMaxRuleGroups) config->ruleGroups.resize(kMaxRuleGroups);
  for (size_t i = 0; i < config->ruleGroups.size(); ++i) {
    RuleGroup& g = config->ruleGroups[i];
    if (g.name.empty()) return base::Fail(base::Errorf("ruleGroup at index %d has empty name", i));
    // Only an unset `enabled` becomes true; an explicit false is kept.
    if (!g.enabled) g.enabled = true;
    if (!g.conditionExpression) {
      return base::Fail(base::Errorf(
          "ruleGroup '%s' at index %d is missing required 'conditionExpression' field", g.name, i));
    }
    // The group's name becomes the prefix of every nested message, and the root starts at depth 0.
    ZORV_CHECK(ValidateConditionExpression(g.conditionExpression.get(),
                                           base::Sprintf("ruleGroup '%s'", g.name), 0));
    if (g.actions.empty()) {
      return base::Fail(base::Errorf(
          "ruleGroup '%s' at index %d is missing required 'actions' field", g.name, i));
    }
    for (size_t j = 0; j < g.actions.size(); ++j) {
      const Action& a = g.actions[j];
      if (a.type.empty()) {
        return base::Fail(
            base::Errorf("ruleGroup '%s' action at index %d has empty type", g.name, j));
      }
      if (!In(kActionTypes, a.type)) {
        return base::Fail(base::Errorf(
            "ruleGroup '%s' action at index %d has invalid type '%s', must be one of: %s, %s, %s",
            g.name, j, a.type, kActionTypes[0], kActionTypes[1], kActionTypes[2]));
      }
    }
  }
  return {};
}

base::Result<void> ValidateConditionExpression(const ConditionExpression* e,
                                               const std::string& context, int depth) {
  // Depth is checked before the null check, and the root is depth 0. A node is rejected once its
  // depth exceeds kMaxConditionDepth, so leaves exactly at that depth still pass.
  if (depth > kMaxConditionDepth) {
    return base::Fail(
        base::Errorf("%s exceeds maximum condition depth of %d", context, kMaxConditionDepth));
  }
  if (!e) return base::Fail(base::Errorf("%s conditionExpression is nil", context));
  // A non-empty key alone makes a leaf. Its operand and value are checked only on this path, so
  // operand and value on an operator node are never examined.
  if (!e->key.empty()) {
    if (!e->operator_.empty()) {
      return base::Fail(base::Errorf("%s leaf condition cannot have operator", context));
    }
    if (!e->conditions.empty()) {
      return base::Fail(base::Errorf("%s leaf condition cannot have nested conditions", context));
    }
    return ValidateCondition(e->key, e->operand, e->value, context);
  }
  if (e->operator_.empty() || e->conditions.empty()) {
    return base::Fail(base::Errorf(
        "%s conditionExpression must be either a leaf condition (with key/operand/value) or a "
        "node (with operator and nested conditions)",
        context));
  }
  // The match is case-sensitive, so "and" is rejected.
  if (e->operator_ != "AND" && e->operator_ != "OR") {
    return base::Fail(
        base::Errorf("%s conditionExpression has invalid operator '%s', must be '%s' or '%s'",
                     context, e->operator_, "AND", "OR"));
  }
  for (size_t i = 0; i < e->conditions.size(); ++i) {
    ZORV_CHECK(ValidateConditionExpression(
        e->conditions[i].get(), base::Sprintf("%s nested condition at index %d", context, i),
        depth + 1));
  }
  return {};
}

base::Result<void> ValidateCondition(std::string_view key, std::string_view operand,
                                     const std::optional<YamlValue>& value,
                                     const std::string& context) {
  if (key.empty()) return base::Fail(base::Errorf("%s has empty key", context));
  if (!In(kKeys, key)) {
    return base::Fail(
        base::Errorf("%s has invalid key '%s', must be one of: %s, %s, %s, %s, %s, %s", context,
                     key, kKeys[0], kKeys[1], kKeys[2], kKeys[3], kKeys[4], kKeys[5]));
  }
  if (operand.empty()) return base::Fail(base::Errorf("%s has empty operand", context));
  if (!In(kOperands, operand)) {
    return base::Fail(base::Errorf(
        "%s has invalid operand '%s', must be one of: %s, %s, %s, %s, %s", context, operand,
        kOperands[0], kOperands[1], kOperands[2], kOperands[3], kOperands[4]));
  }
  if (!value || value->kind == YamlValue::Kind::null) {
    return base::Fail(base::Errorf("%s has nil value", context));
  }
  // The pattern is compiled only to prove it is valid, and the compiled object is discarded. Error
  // logging is off so a bad pattern produces only the returned error.
  if (operand == "regex") {
    if (value->kind != YamlValue::Kind::string) {
      return base::Fail(base::Errorf("%s with operand 'regex' must have string value, got %s",
                                     context, value->TypeName()));
    }
    const std::string& pattern = value->string;
    if (pattern.empty()) {
      return base::Fail(
          base::Errorf("%s with operand 'regex' must have non-empty pattern", context));
    }
    // The length is measured in bytes.
    if (pattern.size() > kMaxRegexLength) {
      return base::Fail(base::Errorf("%s regex pattern length %d exceeds maximum %d", context,
                                     pattern.size(), kMaxRegexLength));
    }
    RE2::Options options;
    options.set_log_errors(false);
    const RE2 re(pattern, options);
    if (!re.ok()) {
      return base::Fail(base::Errorf("%s has invalid regex pattern '%s': %w", context, pattern,
                                     base::Error(re.error())));
    }
  }
  // A regex value must be a string while an errorCode value must be a number, so errorCode
  // combined with the regex operand always fails.
  if (key == "errorCode") {
    if (!IsNumber(*value)) {
      return base::Fail(base::Errorf("%s with key '%s' must have numeric value, got %s", context,
                                     key, value->TypeName()));
    }
    return {};
  }
  // Every other key needs a string, so a value of 1 for one of them fails with "got int".
  if (value->kind != YamlValue::Kind::string) {
    return base::Fail(base::Errorf("%s with key '%s' must have string value, got %s", context, key,
                                   value->TypeName()));
  }
  return {};
}

// Counts leaves only. A null child counts 0, and a node with a key counts 1 without looking at any
// children it has.
int countConditionsInExpression(const ConditionExpression* e) {
  if (!e) return 0;
  if (!e->key.empty()) return 1;
  int n = 0;
  for (const auto& c : e->conditions) n += countConditionsInExpression(c.get());
  return n;
}

}  // namespace zorv::errors
