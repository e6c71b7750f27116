// The error rules file: a user's YAML file of rule groups that categorise a failed step by its
// logs, exit code and identifiers. Loading, the structural pre-check, the typed parse and every
// check applied to the parsed rules live here; evaluation and the parsed-rules cache build on it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zorv::errors {

// A condition's value with the kind the file gave it (a plain 1 is an integer, "1" a text).
struct YamlValue {
  enum class Kind { null, boolean, integer, unsigned_integer, floating, string, list, map };
  Kind kind = Kind::null;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t unsigned_integer = 0;  // an integer beyond the signed 64-bit range
  double floating = 0;
  std::string string;
  std::vector<YamlValue> list;
  std::vector<std::pair<std::string, YamlValue>> map;  // in the file's order

  // The type name that messages print for the value ("int", "float64", "string", ...).
  std::string TypeName() const;
  bool operator==(const YamlValue&) const;
};

struct Settings {
  std::string evaluationMode;
  bool operator==(const Settings&) const = default;
};

// Either a node (operator and nested conditions) or a leaf (key, operand and value). A null
// entry in `conditions` stands for a nested condition the file left empty. Trees are read-only
// once parsed, so copies of a config share them.
struct ConditionExpression {
  std::string operator_;
  std::vector<std::shared_ptr<ConditionExpression>> conditions;
  std::string key;
  std::string operand;
  std::optional<YamlValue> value;  // nullopt when absent or null

  bool operator==(const ConditionExpression&) const;
};

struct Action {
  std::string type;
  std::string value;
  bool operator==(const Action&) const = default;
};

struct RuleGroup {
  std::string name;
  std::optional<bool> enabled;  // nullopt until ValidateParsedRules sets the default
  std::shared_ptr<ConditionExpression> conditionExpression;
  std::vector<Action> actions;

  bool Enabled() const { return enabled.value_or(true); }
  bool operator==(const RuleGroup&) const;
};

struct ErrorRulesConfig {
  std::string version;
  Settings settings;
  std::vector<RuleGroup> ruleGroups;
  bool operator==(const ErrorRulesConfig&) const = default;
};

// The outcome of parsing: a parsed and checked config.
struct ErrorRules {
  ErrorRulesConfig config;
};

// At most this many rule groups are kept; the rest are dropped without a message.
inline constexpr size_t kMaxRuleGroups = 100;
// No condition expression may lie deeper than this (the root of a group's tree is at 0).
inline constexpr int kMaxConditionDepth = 20;
// A regular expression's longest accepted text, in bytes.
inline constexpr size_t kMaxRegexLength = 1000;
// YAML nodes a file may expand to, aliases counted at every use: an alias bomb fails as
// invalid YAML instead of exhausting time and memory.
inline constexpr size_t kMaxYamlNodes = 100000;

// The file's bytes; "errors YAML file not found at path: %s" or "failed to read ...: %w".
base::Result<std::string> LoadErrorsYAMLFromPath(const std::string& path);

// The structural pre-check of the root: a map with `version` and `ruleGroups` keys.
base::Result<void> ValidateErrorsYAML(std::string_view bytes);

// Loads, pre-checks, parses and checks the file, reading it afresh on every call.
base::Result<ErrorRules> ParseErrorsYAML(const std::string& path);

// Checks a parsed config and completes it in place: the default evaluation mode, `enabled`
// set on every group, and at most kMaxRuleGroups groups. Stops at the first failure.
base::Result<void> ValidateParsedRules(ErrorRulesConfig* config);

// Checks one expression at `depth`; every message begins with `context`.
base::Result<void> ValidateConditionExpression(const ConditionExpression* expression,
                                               const std::string& context, int depth);

// Checks one leaf's key, operand and value.
base::Result<void> ValidateCondition(std::string_view key, std::string_view operand,
                                     const std::optional<YamlValue>& value,
                                     const std::string& context);

// The number of leaves in a tree: 0 for none, 1 for a leaf, the children's sum for a node.
int countConditionsInExpression(const ConditionExpression* expression);

// The fixed sets, in the order the messages list them.
inline constexpr std::string_view kKeys[] = {
    "standardOutput", "standardErrorOutput", "errorCode", "stepId", "stageId", "pipelineId"};
inline constexpr std::string_view kOperands[] = {"contains", "is", "regex", "isNot",
                                                 "doesNotMatch"};
inline constexpr std::string_view kActionTypes[] = {"setErrorCategory", "setErrorSubcategory",
                                                    "setErrorMessage"};

}  // namespace zorv::errors
