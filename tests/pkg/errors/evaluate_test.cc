/*
 * Tests evaluateRules, which takes a deadline, a rules config and a StepContext and returns either
 * an error or an optional match. A match carries the category, subcategory, message, source and
 * matched rule name. Each test writes rules YAML to a temp file, parses it with ParseErrorsYAML
 * and evaluates it against log files or step identifiers; Match reduces each result to the name of
 * the group that matched. The cases cover how each operand treats log lines, missing and empty
 * logs, and text case. They also cover group order and enabled flags, actions, exit-code
 * comparisons, the line limits from evaluate_internal, tail-only reading of large logs, many
 * patterns on one log, deadlines, and the JSON form of EvaluationResult.
 */
#include "pkg/errors/evaluate.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "pkg/errors/evaluate_internal.h"
#include "support/testing.h"

namespace zorv::errors {
namespace {

using testing::TempDir;

// A parse failure is reported through EXPECT, and an empty config is returned so that the test
// goes on. Every Match against it then gives "".
ErrorRulesConfig ParseRules(const TempDir& dir, const std::string& groups) {
  auto r = ParseErrorsYAML(dir.Write("errors.yaml", "version: 1\nruleGroups:\n" + groups).string());
  EXPECT_TRUE(r) << r.error().message();
  return r ? std::move(r->config) : ErrorRulesConfig{};
}

// The action's category is the group's name, so a match can be recognised by either.
std::string Group(const std::string& name, const std::string& condition) {
  return "  - name: " + name + "\n    conditionExpression: " + condition +
         "\n    actions: [{type: setErrorCategory, value: " + name + "}]\n";
}

StepContext Logs(std::string out, std::string err = "") {
  StepContext s;
  s.StdoutPath = std::move(out);
  s.StderrPath = std::move(err);
  return s;
}

StepContext Ids(std::string step, std::string stage = "", std::string pipeline = "") {
  StepContext s;
  s.StepID = std::move(step);
  s.StageID = std::move(stage);
  s.PipelineID = std::move(pipeline);
  return s;
}

StepContext WithStep(StepContext s, std::string step) {
  s.StepID = std::move(step);
  return s;
}

// A deadline 30 seconds ahead, far enough that none of these evaluations times out.
Clock::time_point Later() { return Clock::now() + std::chrono::seconds(30); }

// The matched rule's name, or "" when no group matched.
std::string Match(const ErrorRulesConfig& c, const StepContext& step) {
  // An evaluation error fails the test and counts as no match; an empty optional also gives "".
  auto r = evaluateRules(Later(), &c, step);
  EXPECT_TRUE(r) << r.error().message();
  return r && *r ? (*r)->MatchedRule : "";
}

// One leaf against a log, a missing log and an empty log.
TEST(ErrorsEvaluate, LeafOperandsOnLogs) {
  TempDir dir;
  const std::string log = dir.Write("out.log",
                                    "starting\r\n"
                                    "Error: Build FAILED\n"
                                    "\n"
                                    "exit 2 at step <a&b>")
                              .string();
  const std::string empty = dir.Write("empty.log", "").string();
  const std::string missing = (dir.path() / "missing.log").string();
  struct Case {
    std::string operand, value;
    bool on_log, on_missing, on_empty;
  };
  // From the table: contains ignores case, while is and regex respect it. A missing log, or no
  // path at all, still matches `contains ""` and `is ""`, but an empty file does not, because it
  // has no lines. isNot and doesNotMatch hold on both missing and empty logs.
  const Case cases[] = {
      {"contains", "build failed", true, false, false},
      {"contains", "\"\"", true, true, false},
      {"is", "'Error: Build FAILED'", true, false, false},
      {"is", "'error: build failed'", false, false, false},
      {"is", "starting", true, false, false},  // the "\r" before "\n" is not part of the line
      {"is", "\"\"", true, true, false},       // the blank line; no line at all in an empty file
      {"is", "exit 2 at step <a&b>", true, false, false},  // a last line without "\n"
      {"isNot", "'Error: Build FAILED'", false, true, true},
      {"isNot", "absent", true, true, true},
      {"doesNotMatch", "BUILD failed", false, true, true},
      {"doesNotMatch", "absent", true, true, true},
      {"regex", "'^Error: .*FAILED$'", true, false, false},
      {"regex", "'exit [0-9]+'", true, false, false},
      {"regex", "'x*'", true, true,
       false},  // matches the empty text, but an empty file has no line
      {"regex", "'error: build'", false, false, false},  // case counts for a regex
  };
  for (const Case& c : cases) {
    TempDir rules_dir;
    const auto config = ParseRules(
        rules_dir,
        Group("r", "{key: standardOutput, operand: " + c.operand + ", value: " + c.value + "}"));
    const std::string what = c.operand + " " + c.value;
    EXPECT_EQ(Match(config, Logs(log)) == "r", c.on_log) << what << " on the log";
    EXPECT_EQ(Match(config, Logs(missing)) == "r", c.on_missing) << what << " missing";
    // An empty path must behave exactly like a path to a file that does not exist.
    EXPECT_EQ(Match(config, Logs("")) == "r", c.on_missing) << what << " no path";
    EXPECT_EQ(Match(config, Logs(empty)) == "r", c.on_empty) << what << " empty";
  }
}

TEST(ErrorsEvaluate, BothLogsAreScannedAndTheFirstMatchingGroupWins) {
  TempDir dir;
  const std::string out = dir.Write("out.log", "compiling\nlinking\n").string();
  const std::string err = dir.Write("err.log", "ld: undefined reference to `main'\n").string();
  // The disabled group would match s1, but it is skipped. Groups are tried in file order, and the
  // first one that matches wins. The regex value is single-quoted YAML, so '' becomes one quote
  // and the pattern ends in "`\w+'".
  const auto config = ParseRules(
      dir, Group("disabled", "{key: stepId, operand: is, value: s1}") + "    enabled: false\n" +
               Group("both",
                     "{operator: AND, conditions: [{key: standardOutput, operand: contains, "
                     "value: LINKING}, {key: standardErrorOutput, operand: regex, value: "
                     "'undefined reference to `\\w+'''}]}") +
               Group("later", "{key: stepId, operand: is, value: s1}"));
  // "both" needs LINKING in stdout, matched without regard to case, and the undefined-reference
  // pattern in stderr.
  EXPECT_EQ(Match(config, WithStep(Logs(out, err), "s1")), "both");
  // The same condition on the other log does not hold there.
  EXPECT_EQ(Match(config, WithStep(Logs(err, out), "s1")), "later");
  EXPECT_EQ(Match(config, WithStep(Logs(err, out), "s2")), "");
}

TEST(ErrorsEvaluate, ActionsFillTheCategorization) {
  TempDir dir;
  const auto config = ParseRules(
      dir,
      "  - name: g\n    conditionExpression: {key: pipelineId, operand: contains, value: PIPE}\n"
      "    actions:\n      - {type: setErrorCategory, value: first}\n"
      "      - {type: setErrorMessage, value: Broke <here>}\n"
      "      - {type: setErrorCategory, value: build failure}\n");
  // Actions run in order: the second setErrorCategory replaces "first". The message is kept as
  // written, with no escaping. No action sets a subcategory, so it stays empty.
  auto r = evaluateRules(Later(), &config, Ids("", "", "my-pipe"));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->Category, "build failure");
  EXPECT_EQ((*r)->Subcategory, "");
  EXPECT_EQ((*r)->Message, "Broke <here>");
  EXPECT_EQ((*r)->Source, "custom");
}

TEST(ErrorsEvaluate, ExitCodeAndIdentifierLeaves) {
  struct Case {
    std::string condition;
    int64_t exit_code;
    bool matched;
  };
  // A fraction is cut toward zero before comparing, so 1.9 matches 1 and -1.9 matches -1. NaN,
  // infinities and 1e300 fail for both is and isNot. The maximum 64-bit unsigned value simply
  // differs from 1. An operand the key does not support, such as contains or doesNotMatch on
  // errorCode, makes the leaf an error.
  const Case cases[] = {
      {"{key: errorCode, operand: is, value: 1}", 1, true},
      {"{key: errorCode, operand: is, value: 1.9}", 1, true},
      {"{key: errorCode, operand: is, value: -1.9}", -1, true},
      {"{key: errorCode, operand: isNot, value: 2}", 1, true},
      {"{key: errorCode, operand: is, value: .nan}", 1, false},
      {"{key: errorCode, operand: isNot, value: .inf}", 1, false},
      {"{key: errorCode, operand: is, value: 1e300}", 1, false},
      {"{key: errorCode, operand: isNot, value: 18446744073709551615}", 1, true},
      {"{key: errorCode, operand: contains, value: 1}", 1, false},
      // An erroring child is false under OR and fails an AND.
      {"{operator: OR, conditions: [{key: errorCode, operand: contains, value: 1}, "
       "{key: errorCode, operand: is, value: 1}]}",
       1, true},
      {"{operator: AND, conditions: [{key: errorCode, operand: is, value: 1}, "
       "{key: errorCode, operand: doesNotMatch, value: 1}]}",
       1, false},
      {"{key: stepId, operand: is, value: Build}", 0, true},
      {"{key: stepId, operand: is, value: build}", 0, false},
      {"{key: stageId, operand: contains, value: STAGE}", 0, true},
      {"{key: stageId, operand: doesNotMatch, value: STAGE}", 0, false},
      {"{key: pipelineId, operand: regex, value: '^p-[0-9]+$'}", 0, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto config = ParseRules(dir, Group("r", c.condition));
    StepContext step = Ids("Build", "stage-1", "p-42");
    step.ExitCode = c.exit_code;
    EXPECT_EQ(Match(config, step) == "r", c.matched) << c.condition;
  }
}

// Pads `tail` with `filler` bytes of 'x', so it ends at byte filler + tail length.
std::string Tagged(size_t filler, const std::string& tail) {
  return std::string(filler, 'x') + tail;
}

TEST(ErrorsEvaluate, LongLinesAreCutAndOverlongLinesStopTheScan) {
  TempDir dir;
  using internal::kMatchBytes;
  using internal::kMaxLineBytes;
  // The first line is exactly kMatchBytes long with NEEDLE at its end. The second line is 2 bytes
  // longer, so "NEEDLE2" reaches past the cut and only part of it is compared.
  const std::string cut = dir.Write("cut.log", Tagged(kMatchBytes - 6, "NEEDLE") + "\n" +
                                                   Tagged(kMatchBytes - 5, "NEEDLE2") + "\n")
                              .string();
  // A line of kMaxLineBytes bytes stops the scan, so NEEDLE after it is never read. In fits.log
  // the line is one byte shorter, and the scan goes on to NEEDLE.
  const std::string stop =
      dir.Write("stop.log", "early\n" + Tagged(kMaxLineBytes, "") + "\nNEEDLE\n").string();
  const std::string fits =
      dir.Write("fits.log", Tagged(kMaxLineBytes - 1, "") + "\nNEEDLE\n").string();
  struct Case {
    std::string log, operand, value;
    bool matched;
  };
  const Case cases[] = {
      {cut, "contains", "needle", true},    // ends exactly at byte 65,536
      {cut, "contains", "needle2", false},  // runs past it
      {cut, "regex", "NEEDLE2", false},
      {cut, "is", Tagged(kMatchBytes - 5, "NEEDLE2"), false},
      {stop, "contains", "early", true},       // decided before the long line
      {stop, "contains", "needle", false},     // after it: never read
      {stop, "doesNotMatch", "needle", true},  // keeps its initial result
      {fits, "contains", "needle", true},
  };
  for (const Case& c : cases) {
    TempDir rules_dir;
    const auto config = ParseRules(
        rules_dir,
        Group("r", "{key: standardOutput, operand: " + c.operand + ", value: '" + c.value + "'}"));
    EXPECT_EQ(Match(config, Logs(c.log)) == "r", c.matched)
        << c.log << " " << c.operand << " " << c.value.substr(0, 20);
  }
}

TEST(ErrorsEvaluate, OnlyTheLastPartOfALargeLogIsRead) {
  TempDir dir;
  const std::string path = (dir.path() / "big.log").string();
  {
    std::ofstream f(path, std::ios::binary);
    f << "HEAD marker\n";
    const std::string line(99, 'a');
    // 300000 lines of 100 bytes put HEAD marker far from the end. Only a trailing part of the file
    // is read, so "tail" matches and "head" never does.
    for (int i = 0; i < 300000; ++i) f << line << '\n';  // 30,000,000 bytes
    f << "TAIL marker\n";
  }
  const auto config =
      ParseRules(dir, Group("head", "{key: standardOutput, operand: contains, value: head}") +
                          Group("tail", "{key: standardOutput, operand: contains, value: tail}"));
  EXPECT_EQ(Match(config, Logs(path)), "tail");
  const auto head_only =
      ParseRules(dir, Group("head", "{key: standardOutput, operand: contains, value: head}"));
  EXPECT_EQ(Match(head_only, Logs(path)), "");
}

TEST(ErrorsEvaluate, ManyRegexesOnOneLogDecideEachOnItsOwn) {
  TempDir dir;
  std::string log;
  // Only even event numbers appear in the log. The anchors keep "event 1 done" from matching lines
  // such as "event 10 done".
  for (int i = 0; i < 50; i += 2) log += "event " + std::to_string(i) + " done\n";
  const std::string path = dir.Write("out.log", log).string();
  std::string groups;
  // Each group ANDs its own anchored regex with its own step id, so every step id checks exactly
  // one regex against the shared log.
  for (int i = 0; i < 50; ++i) {
    groups += Group("g" + std::to_string(i),
                    "{operator: AND, conditions: [{key: standardOutput, "
                    "operand: regex, value: '^event " +
                        std::to_string(i) + " done$'}, {key: stepId, operand: is, value: s" +
                        std::to_string(i) + "}]}");
  }
  const auto config = ParseRules(dir, groups);
  for (int i = 0; i < 50; ++i) {
    const std::string want = i % 2 == 0 ? "g" + std::to_string(i) : "";
    EXPECT_EQ(Match(config, WithStep(Logs(path), "s" + std::to_string(i))), want) << i;
  }
}

// Texts scanned together are plain texts, not patterns: metacharacters stand for themselves.
TEST(ErrorsEvaluate, ManyTextsOnOneLogAreLiteralAndIgnoreCase) {
  TempDir dir;
  const std::string path =
      dir.Write("out.log", "total: $5 (Approx.)\nfile a+b.txt axb\n\xC3\x84RGER\n").string();
  struct Case {
    std::string operand, value;
    bool matched;
  };
  // "a.b" and "x+" fail because the dot and plus are taken literally: the log holds "a+b" and
  // "axb" but never "a.b" or "x+". "(approx" and "AXB" are present once case is ignored, so
  // doesNotMatch fails. "^total" holds because the caret is a plain character. A non-ASCII letter
  // given in the other case still matches.
  const Case cases[] = {
      {"contains", "$5 (APPROX.)", true}, {"contains", "a.b", false},
      {"contains", "A+B.TXT", true},      {"contains", "x+", false},
      {"contains", "\xC3\xA4rger", true}, {"doesNotMatch", "(approx", false},
      {"doesNotMatch", "^total", true},   {"doesNotMatch", "AXB", false},
  };
  std::string groups;
  for (size_t i = 0; i < std::size(cases); ++i) {
    groups +=
        Group("g" + std::to_string(i),
              "{operator: AND, conditions: [{key: standardOutput, operand: " + cases[i].operand +
                  ", value: '" + cases[i].value + "'}, {key: stepId, operand: is, value: s" +
                  std::to_string(i) + "}]}");
  }
  const auto config = ParseRules(dir, groups);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string want = cases[i].matched ? "g" + std::to_string(i) : "";
    EXPECT_EQ(Match(config, WithStep(Logs(path), "s" + std::to_string(i))), want)
        << cases[i].operand << " " << cases[i].value;
  }
}

TEST(ErrorsEvaluate, PassedDeadlineEndsTheEvaluation) {
  TempDir dir;
  const auto config = ParseRules(dir, Group("r", "{key: stepId, operand: is, value: s}"));
  // A deadline that has already passed ends evaluation with an error, even though the group would
  // match.
  auto r = evaluateRules(Clock::now() - std::chrono::seconds(1), &config, Ids("s"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "evaluation timed out");
  // A null config is an error of its own, reported before any step data is looked at.
  auto nil = evaluateRules(Later(), nullptr, {});
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().message(), "rules config is nil");
}

TEST(ErrorsEvaluate, ResultLineKeysAndEscaping) {
  EvaluationResult r;
  // Fields that are false, empty or zero are left out, so a result with nothing set keeps only
  // "matched".
  EXPECT_EQ(base::json::Marshal(r), R"({"matched":false})");
  r.matched = true;
  r.category = "BUILD";
  r.message = "a <b> & c";
  r.matched_rule = "g";
  r.source = "custom";
  r.rule_count = 3;
  EXPECT_EQ(base::json::Marshal(r),
            R"({"matched":true,"category":"BUILD","message":"a \u003cb\u003e \u0026 c",)"
            R"("matched_rule":"g","source":"custom","rule_count":3})");
  EvaluationResult t;
  t.rule_count = 2;
  t.timed_out = true;
  // timed_out appears only when set, after rule_count.
  EXPECT_EQ(base::json::Marshal(t), R"({"matched":false,"rule_count":2,"timed_out":true})");
}

}  // namespace
}  // namespace zorv::errors
