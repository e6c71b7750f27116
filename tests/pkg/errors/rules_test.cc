/*
 * Tests ParseErrorsYAML, which loads an errors YAML file in three stages. It first checks the
 * file's raw structure, then decodes it into ErrorRulesConfig, then validates the rules, and each
 * stage puts its own prefix on the error. OneGroup, Leaf and ParseText build one-group files and
 * parse them from a temp directory. The cases pin each error message exactly and in the order the
 * checks run. They also cover the path text for nested failures, the depth limit, value kinds and
 * defaults, the cap on rule groups, the alias-expansion limit and how syntax errors are wrapped.
 */
#include "pkg/errors/rules.h"

#include <gtest/gtest.h>

#include <string>

#include "support/testing.h"

namespace zorv::errors {
namespace {

using testing::TempDir;

// A file with one group around `condition` (already indented as the group's
// conditionExpression) and the given actions.
std::string OneGroup(const std::string& condition, const std::string& actions =
                                                       "      - type: setErrorCategory\n"
                                                       "        value: build\n") {
  // The version is quoted so that it is always a YAML string. `condition` and `actions` must
  // already be indented to sit under the group's keys.
  return "version: \"1\"\nruleGroups:\n  - name: g\n    conditionExpression:\n" + condition +
         "    actions:\n" + actions;
}

std::string Leaf(const std::string& key, const std::string& operand, const std::string& value) {
  // Six spaces of indent place the three keys inside the group's conditionExpression mapping.
  return "      key: " + key + "\n      operand: " + operand + "\n      value: " + value + "\n";
}

base::Result<ErrorRules> ParseText(const std::string& text) {
  TempDir dir;
  return ParseErrorsYAML(dir.Write("errors.yaml", text).string());
}

// Each check of the file, in the order the checks run, with its exact text.
TEST(ErrorRules, EveryCheckFailsWithItsOwnMessage) {
  // kPre prefixes errors from the raw-structure stage, "failed to parse errors YAML" those from
  // decoding, and kRules those from validating the rules.
  const std::string kPre = "failed to validate errors YAML: ";
  const std::string kRules = "failed to validate parsed rules: ";
  const std::string kCtx = "ruleGroup 'g' ";
  struct Case {
    std::string name, text, error;
  };
  const Case cases[] = {
      {"empty", "", kPre + "errors YAML file is empty"},
      {"comment then list", "# rules\n- a\n- b\n",
       kPre + "invalid YAML structure: root element is a list/array but must be a map/object "
              "with 'version' and 'ruleGroups' keys"},
      {"marker then list", "---\n- a\n",
       kPre + "invalid YAML structure: file starts with a list item ('-') but root must be a map "
              "with 'version' and 'ruleGroups' keys"},
      {"dash first", "  - a\n",
       kPre + "invalid YAML structure: file starts with a list item ('-') but root must be a map "
              "with 'version' and 'ruleGroups' keys"},
      {"flow list", "[1, 2]\n",
       kPre + "invalid YAML structure: root element is a list/array but must be a map/object "
              "with 'version' and 'ruleGroups' keys"},
      {"scalar root", "hello\n",
       kPre + "invalid YAML syntax: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str "
              "`hello` into map[string]interface {}"},
      {"comments only", "# nothing\n",
       kPre + "missing required 'version' key at root level of YAML file"},
      {"no groups key", "version: 1\n",
       kPre + "missing required 'ruleGroups' key at root level of YAML file"},
      {"duplicate key", "version: 1\nruleGroups: []\nversion: 2\n",
       kPre + "invalid YAML syntax: yaml: unmarshal errors:\n  line 3: mapping key \"version\" "
              "already defined at line 1"},
      {"wrong kind", "version: [1]\nruleGroups: []\n",
       "failed to parse errors YAML: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq "
       "into string"},
      {"quoted false", OneGroup(Leaf("stepId", "is", "s")) + "    enabled: \"false\"\n",
       "failed to parse errors YAML: yaml: unmarshal errors:\n  line 11: cannot unmarshal !!str "
       "`false` into bool"},
      {"empty version", "version: \"\"\nruleGroups: []\n", kRules + "version is required"},
      {"bad mode", "version: 1\nsettings:\n  evaluationMode: allMatch\nruleGroups: []\n",
       kRules + "settings.evaluationMode must be 'firstMatch', got 'allMatch'"},
      {"no groups", "version: 1\nruleGroups: []\n", kRules + "at least one ruleGroup is required"},
      {"empty name", "version: 1\nruleGroups:\n  - enabled: true\n",
       kRules + "ruleGroup at index 0 has empty name"},
      {"no expression", "version: 1\nruleGroups:\n  - name: g\n",
       kRules + "ruleGroup 'g' at index 0 is missing required 'conditionExpression' field"},
      {"leaf with operator", OneGroup(Leaf("stepId", "is", "s") + "      operator: AND\n"),
       kRules + kCtx + "leaf condition cannot have operator"},
      {"leaf with children",
       OneGroup(Leaf("stepId", "is", "s") + "      conditions:\n        - key: stepId\n"),
       kRules + kCtx + "leaf condition cannot have nested conditions"},
      {"node without children", OneGroup("      operator: AND\n"),
       kRules + kCtx +
           "conditionExpression must be either a leaf condition (with key/operand/value) or a "
           "node (with operator and nested conditions)"},
      {"lower-case operator",
       OneGroup("      operator: and\n      conditions:\n        - key: stepId\n"),
       kRules + kCtx + "conditionExpression has invalid operator 'and', must be 'AND' or 'OR'"},
      {"nil child", OneGroup("      operator: OR\n      conditions:\n        -\n"),
       kRules + kCtx + "nested condition at index 0 conditionExpression is nil"},
      {"empty key", OneGroup("      operand: is\n      value: x\n      operator: OR\n"),
       kRules + kCtx +
           "conditionExpression must be either a leaf condition (with key/operand/value) or a "
           "node (with operator and nested conditions)"},
      {"bad key", OneGroup(Leaf("exitCode", "is", "1")),
       kRules + kCtx +
           "has invalid key 'exitCode', must be one of: standardOutput, standardErrorOutput, "
           "errorCode, stepId, stageId, pipelineId"},
      {"empty operand", OneGroup("      key: stepId\n      value: s\n"),
       kRules + kCtx + "has empty operand"},
      {"bad operand", OneGroup(Leaf("stepId", "equals", "s")),
       kRules + kCtx +
           "has invalid operand 'equals', must be one of: contains, is, regex, isNot, "
           "doesNotMatch"},
      {"nil value", OneGroup(Leaf("stepId", "is", "~")), kRules + kCtx + "has nil value"},
      {"regex not text", OneGroup(Leaf("standardOutput", "regex", "[1, 2]")),
       kRules + kCtx + "with operand 'regex' must have string value, got []interface {}"},
      {"regex empty", OneGroup(Leaf("standardOutput", "regex", "\"\"")),
       kRules + kCtx + "with operand 'regex' must have non-empty pattern"},
      {"regex too long", OneGroup(Leaf("standardOutput", "regex", std::string(1001, 'a'))),
       kRules + kCtx + "regex pattern length 1001 exceeds maximum 1000"},
      {"regex back-reference", OneGroup(Leaf("standardOutput", "regex", "'(a)\\1'")),
       kRules + kCtx + "has invalid regex pattern '(a)\\1': invalid escape sequence: \\1"},
      {"errorCode quoted", OneGroup(Leaf("errorCode", "is", "\"1\"")),
       kRules + kCtx + "with key 'errorCode' must have numeric value, got string"},
      // The regex check passes for a text; the numeric check then refuses it.
      {"errorCode regex", OneGroup(Leaf("errorCode", "regex", "\"1\"")),
       kRules + kCtx + "with key 'errorCode' must have numeric value, got string"},
      {"stepId number", OneGroup(Leaf("stepId", "is", "42")),
       kRules + kCtx + "with key 'stepId' must have string value, got int"},
      {"stepId map", OneGroup(Leaf("stepId", "is", "{a: 1}")),
       kRules + kCtx + "with key 'stepId' must have string value, got map[string]interface {}"},
      {"no actions", OneGroup(Leaf("stepId", "is", "s"), "      []\n"),
       kRules + "ruleGroup 'g' at index 0 is missing required 'actions' field"},
      {"empty action type", OneGroup(Leaf("stepId", "is", "s"), "      - value: x\n"),
       kRules + "ruleGroup 'g' action at index 0 has empty type"},
      {"bad action type",
       OneGroup(Leaf("stepId", "is", "s"),
                "      - type: setErrorCategory\n      - type: setCategory\n"),
       kRules + "ruleGroup 'g' action at index 1 has invalid type 'setCategory', must be one of: "
                "setErrorCategory, setErrorSubcategory, setErrorMessage"},
  };
  for (const Case& c : cases) {
    // Each text must fail with exactly its message, which pins both the wording and which check
    // fires first.
    auto r = ParseText(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

TEST(ErrorRules, MissingFileIsNamed) {
  TempDir dir;
  const std::string path = (dir.path() / "none.yaml").string();
  auto r = ParseErrorsYAML(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to load errors YAML file: errors YAML file not found at path: " + path);
}

TEST(ErrorRules, NestedFailureNamesItsWholePath) {
  const std::string text =
      "version: 1\nruleGroups:\n  - name: build\n    conditionExpression:\n      operator: OR\n"
      "      conditions:\n        - key: stepId\n          operand: is\n          value: a\n"
      "        - operator: AND\n          conditions:\n            - key: stepId\n"
      "              operand: equals\n              value: b\n"
      "    actions:\n      - type: setErrorCategory\n";
  auto r = ParseText(text);
  ASSERT_FALSE(r);
  // Each level appends "nested condition at index i" outermost first, so the path reads the OR's
  // second child, then that AND's first child.
  EXPECT_EQ(r.error().message(),
            "failed to validate parsed rules: ruleGroup 'build' nested condition at index 1 nested "
            "condition at index 0 has invalid operand 'equals', must be one of: contains, is, "
            "regex, isNot, doesNotMatch");
}

// A chain of single-child OR nodes whose leaf lies at `leaf_depth`.
std::string Chain(int leaf_depth) {
  std::string cond;
  // The OR wrappers open before the leaf and close after it, one pair per level, so the leaf sits
  // `leaf_depth` levels below the root.
  for (int d = 0; d < leaf_depth; ++d) cond += "{operator: OR, conditions: [";
  cond += "{key: stepId, operand: is, value: s}";
  for (int d = 0; d < leaf_depth; ++d) cond += "]}";
  return "version: 1\nruleGroups:\n  - name: g\n    conditionExpression: " + cond +
         "\n    actions: [{type: setErrorCategory}]\n";
}

TEST(ErrorRules, DepthTwentyPassesAndTwentyOneFails) {
  EXPECT_TRUE(ParseText(Chain(20))) << ParseText(Chain(20)).error().message();
  auto r = ParseText(Chain(21));
  ASSERT_FALSE(r);
  std::string ctx = "ruleGroup 'g'";
  // The failing path names all 21 levels, each through index 0.
  for (int i = 0; i < 21; ++i) ctx += " nested condition at index 0";
  EXPECT_EQ(r.error().message(),
            "failed to validate parsed rules: " + ctx + " exceeds maximum condition depth of 20");
}

TEST(ErrorRules, ValuesKeepTheirKindsAndDefaultsAreApplied) {
  const std::string text =
      "---\nversion: 1\nunknown: [ignored]\nruleGroups:\n"
      "  - name: a\n    conditionExpression:\n      operator: OR\n      conditions:\n"
      "        - {key: errorCode, operand: is, value: 1}\n"
      "        - {key: errorCode, operand: isNot, value: 1.5}\n"
      "        - {key: errorCode, operand: is, value: 0x1F}\n"
      "        - {key: standardOutput, operand: regex, value: \"x{1000}\"}\n"
      "        - {key: stepId, operand: is, value: '7'}\n"
      "    actions: [{type: setErrorCategory, value: build}]\n"
      "  - name: b\n    enabled: no\n    conditionExpression: {key: stageId, operand: is, value: "
      "s}\n"
      "    actions: [{type: setErrorMessage}]\n";
  auto r = ParseText(text);
  ASSERT_TRUE(r) << r.error().message();
  const ErrorRulesConfig& c = r->config;
  EXPECT_EQ(c.version, "1");
  EXPECT_EQ(c.settings.evaluationMode, "firstMatch");
  ASSERT_EQ(c.ruleGroups.size(), 2u);
  EXPECT_EQ(c.ruleGroups[0].enabled, std::optional<bool>(true));
  EXPECT_EQ(c.ruleGroups[1].enabled, std::optional<bool>(false));
  const auto& kids = c.ruleGroups[0].conditionExpression->conditions;
  ASSERT_EQ(kids.size(), 5u);
  EXPECT_EQ(kids[0]->value->kind, YamlValue::Kind::integer);
  EXPECT_EQ(kids[1]->value->kind, YamlValue::Kind::floating);
  EXPECT_EQ(kids[1]->value->floating, 1.5);
  EXPECT_EQ(kids[2]->value->integer, 31);
  EXPECT_EQ(kids[4]->value->kind, YamlValue::Kind::string);
  // Counts leaves only: five children under one OR give 5, not 6.
  EXPECT_EQ(countConditionsInExpression(c.ruleGroups[0].conditionExpression.get()), 5);
}

TEST(ErrorRules, OnlyTheFirstHundredGroupsAreKeptOrChecked) {
  std::string text = "version: v2\nruleGroups:\n";
  for (int i = 0; i < 100; ++i) {
    text += "  - name: g" + std::to_string(i) +
            "\n    conditionExpression: {key: stepId, operand: is, value: s}\n"
            "    actions: [{type: setErrorCategory}]\n";
  }
  // The 101st group would fail validation, but it is dropped unread, so parsing succeeds with only
  // the first 100 groups. "v2" shows that any non-empty version text is accepted.
  text += "  - name: broken\n";  // no condition, no actions: never looked at
  auto r = ParseText(text);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->config.ruleGroups.size(), 100u);
  EXPECT_EQ(r->config.ruleGroups.back().name, "g99");
}

TEST(ErrorRules, AliasBombFailsAsInvalidYaml) {
  // a0 holds 10 items, and each later anchor lists the previous one 10 times, so a8 would expand
  // to 10^9 nodes. The parser stops at its 100000-node limit instead.
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int k = 0; k < 9; ++k) text += ", " + prev;
    text += "]\n";
  }
  text += "version: 1\nruleGroups: []\n";
  auto r = ParseText(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to validate errors YAML: invalid YAML syntax: yaml: document expands to more "
            "than 100000 nodes (aliases included)");
}

TEST(ErrorRules, SyntaxErrorIsWrapped) {
  auto r = ParseText("version: 1\nruleGroups: [a\n");
  ASSERT_FALSE(r);
  // The unclosed flow list gives a syntax error. Only the prefix up to "line " is pinned, so the
  // line number and detail that follow can change without breaking the test.
  EXPECT_TRUE(r.error().message().starts_with(
      "failed to validate errors YAML: invalid YAML syntax: yaml: line "))
      << r.error().message();
}

}  // namespace
}  // namespace zorv::errors
