// `zorv errors validate` and `zorv errors evaluate` as a user and the step runner run them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "support/testing.h"

namespace zorv {
namespace {

using testing::RunZorv;
using testing::TempDir;

// Runs `zorv errors validate` and `zorv errors evaluate` as subprocesses over rules files written
// to temporary directories, and compares stdout, stderr and exit status exactly. kRules holds two
// rule groups, one enabled and one disabled, and several tests share it. Evaluate gives each test
// a private cache directory, so runs within one test can hit the cache and runs in different tests
// cannot. The last test reads the log through a FIFO to check the deadline on a log that never
// ends.
const char kRules[] =
    "version: 1\n"
    "ruleGroups:\n"
    "  - name: compile\n"
    "    conditionExpression:\n"
    "      operator: AND\n"
    "      conditions:\n"
    "        - {key: standardOutput, operand: contains, value: build failed}\n"
    "        - {key: errorCode, operand: is, value: 1}\n"
    "    actions:\n"
    "      - {type: setErrorCategory, value: build failure}\n"
    "      - {type: setErrorSubcategory, value: compile}\n"
    "      - {type: setErrorMessage, value: The build <failed> & stopped}\n"
    "  - name: off\n"
    "    enabled: false\n"
    "    conditionExpression: {key: stepId, operand: is, value: s}\n"
    "    actions: [{type: setErrorCategory, value: x}]\n";

TEST(ErrorsValidate, ReportsTheRuleGroups) {
  TempDir dir;
  dir.Write("errors.yaml", kRules);
  // The third argument runs the command in dir, so the relative --yaml-path resolves there.
  auto r = RunZorv({"errors", "validate", "--yaml-path=errors.yaml"}, {}, dir.str());
  EXPECT_EQ(r.status, 0) << r.err;
  // The totals follow from kRules: three conditions (two under AND in compile, one in off) and
  // four actions (three in compile, one in off), and disabled groups are counted too.
  EXPECT_EQ(r.out,
            "✓ YAML syntax valid\n"
            "✓ Version: 1\n"
            "✓ Rule groups: 2 (1 enabled, 1 disabled)\n"
            "✓ Total conditions: 3\n"
            "✓ Total actions: 4\n"
            "\n"
            "Rule groups:\n"
            "  1. compile (enabled)\n"
            "  2. off (disabled)\n"
            "\n"
            "✓ Validation successful!\n");
  EXPECT_EQ(r.err, "");
}

TEST(ErrorsValidate, FailuresPrintTheirLineThenTheError) {
  TempDir dir;
  // list.yaml is valid YAML, but its root is a list, so the structure check rejects it before any
  // version check.
  dir.Write("list.yaml", "- a\n");
  dir.Write("bad.yaml", "version: 1\nruleGroups: []\n");
  struct Case {
    std::string path, out, error;
  };
  const Case cases[] = {
      {"none.yaml", "✗ File not found: none.yaml\n", "file not found: none.yaml"},
      {"list.yaml",
       "✗ YAML syntax invalid:\n  invalid YAML structure: file starts with a list item ('-') but "
       "root must be a map with 'version' and 'ruleGroups' keys\n",
       "invalid YAML structure: file starts with a list item ('-') but root must be a map with "
       "'version' and 'ruleGroups' keys"},
      // The syntax line comes first: the file is a map with both keys.
      {"bad.yaml",
       "✓ YAML syntax valid\n✗ Validation failed:\n  failed to validate parsed rules: at least "
       "one ruleGroup is required\n",
       "failed to validate parsed rules: at least one ruleGroup is required"},
  };
  for (const Case& c : cases) {
    auto r = RunZorv({"errors", "validate", "--yaml-path", c.path}, {}, dir.str());
    EXPECT_EQ(r.status, 1) << c.path;
    EXPECT_EQ(r.out, c.out) << c.path;
    // Stderr holds the error and then the usage text; only the prefix up to "Usage:" is compared.
    EXPECT_TRUE(r.err.starts_with("Error: " + c.error + "\nUsage:")) << c.path << "\n" << r.err;
  }
}

TEST(ErrorsValidate, YamlPathIsRequired) {
  auto r = RunZorv({"errors", "validate"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: required flag(s) \"yaml-path\" not set\n")) << r.err;
}

TEST(CliErrors, GroupAlonePrintsHelpAndAnUnknownWordFails) {
  auto r = RunZorv({"errors"});
  // The group word alone is not an error: it prints help and exits 0, whereas an unknown word
  // under the group exits 1 with nothing on stdout.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(
      "Korvane Error Categorization utilities for parsing, validating, and evaluating\n"))
      << r.out;
  EXPECT_NE(r.out.find("  validate    Validate errors.yaml syntax and structure\n"),
            std::string::npos)
      << r.out;
  r = RunZorv({"errors", "nonsense"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: unknown command \"nonsense\" for \"zorv errors\"\nRun 'zorv errors --help' for "
            "usage.\n");
}

TEST(CliErrors, TheReadmeExampleRuns) {
  TempDir dir;
  // Reads the shipped example rules and log in place, so a change that breaks them fails here.
  const std::string examples = std::string(ZORV_SOURCE_DIR) + "/examples/";
  auto v = RunZorv({"errors", "validate", "--yaml-path=" + examples + "errors.yaml"});
  EXPECT_EQ(v.status, 0) << v.out << v.err;
  auto e = RunZorv({"errors", "evaluate", "--yaml-path=" + examples + "errors.yaml",
                    "--stdout-path=" + examples + "step-stdout.log", "--exit-code=1",
                    "--cache-dir=" + dir.str() + "/cache"});
  EXPECT_EQ(e.out, R"({"matched":true,"category":"BUILD","subcategory":"COMPILE",)"
                   R"("message":"The code does not compile","matched_rule":"compile-error",)"
                   R"("source":"custom","rule_count":3})"
                   "\n");
}

// Runs `errors evaluate` in `dir` with a private cache beside the rules.
testing::ProcessResult Evaluate(const TempDir& dir, std::vector<std::string> extra) {
  std::vector<std::string> args = {"errors", "evaluate", "--yaml-path=errors.yaml"};
  args.insert(args.end(), extra.begin(), extra.end());
  return RunZorv(args, {{"ZORV_CACHE_DIR", dir.str() + "/cache"}}, dir.str());
}

TEST(CliErrorsEvaluate, PrintsOneJsonLineForTheMatch) {
  TempDir dir;
  dir.Write("errors.yaml", kRules);
  // The log says "Build FAILED" while the rule looks for "build failed", so the match ignores
  // case; exit code 1 meets the errorCode condition.
  dir.Write("out.log", "step 1\nError: Build FAILED\n");
  ::mkdir((dir.str() + "/cache").c_str(), 0755);
  for (int run = 0; run < 2; ++run) {  // the second run is served from the cache
    auto r = Evaluate(dir, {"--stdout-path=out.log", "--exit-code", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              R"({"matched":true,"category":"BUILD FAILURE","subcategory":"COMPILE",)"
              R"("message":"The build \u003cfailed\u003e \u0026 stopped","matched_rule":"compile",)"
              R"("source":"custom","rule_count":2})"
              "\n")
        << run;
    EXPECT_EQ(r.err, "") << run;
  }
  // One cache entry after two runs: the second run reused the first entry instead of adding
  // another.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "cache"), {}), 1);

  // With exit code 2 the AND fails and nothing matches; rule_count still counts both groups, the
  // disabled one included.
  auto other = Evaluate(dir, {"--stdout-path=out.log", "--exit-code=2"});
  EXPECT_EQ(other.out, "{\"matched\":false,\"rule_count\":2}\n");
}

TEST(CliErrorsEvaluate, RulesErrorsAreReportedInTheLine) {
  TempDir dir;
  dir.Write("errors.yaml", "- not a map\n");
  const std::string reason =
      "failed to parse YAML: failed to validate errors YAML: invalid YAML structure: file starts "
      "with a list item ('-') but root must be a map with 'version' and 'ruleGroups' keys";
  auto first = Evaluate(dir, {});
  // A rules error still exits 0, because evaluate reports it inside the JSON line.
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, "{\"matched\":false,\"error\":\"" + reason + "\"}\n");
  auto second = Evaluate(dir, {});
  // The second run takes the failure from the cache, which puts "cached parse error: " in front of
  // the same reason.
  EXPECT_EQ(second.out, "{\"matched\":false,\"error\":\"cached parse error: " + reason + "\"}\n");
}

TEST(CliErrorsEvaluate, FlagErrorsFailTheCommand) {
  TempDir dir;
  auto missing = RunZorv({"errors", "evaluate"}, {}, dir.str());
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.starts_with("Error: required flag(s) \"yaml-path\" not set\n"))
      << missing.err;
  // An unparsable flag value is a command error with exit 1 and empty stdout, unlike a rules
  // error.
  auto bad = Evaluate(dir, {"--exit-code=one"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_TRUE(bad.err.starts_with("Error: invalid argument \"one\" for \"--exit-code\" flag"))
      << bad.err;
}

// A log that is a pipe whose writer stalls: the answer comes at the deadline. The writer holds
// the pipe open until the command has answered, so a reader that waited for it would never end.
TEST(CliErrorsEvaluate, StalledLogTimesOutAtTheDeadline) {
  TempDir dir;
  dir.Write("errors.yaml", kRules);
  const std::string fifo = dir.str() + "/out.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::promise<void> answered;
  // open blocks until the command opens the FIFO for reading. The writer then writes one line and
  // holds the pipe open until set_value below.
  std::thread writer([&, done = answered.get_future()] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    // If open or write fails the thread returns at once, so the join below cannot hang on it.
    if (fd < 0) return;
    const char line[] = "first line\n";
    if (::write(fd, line, sizeof line - 1) < 0) return;
    done.wait();
    ::close(fd);
  });
  auto r = Evaluate(dir, {"--stdout-path=out.log"});
  // set_value comes only after the command has returned, so the writer's end stays open for the
  // whole run; joining before it would wait forever.
  answered.set_value();
  writer.join();
  EXPECT_EQ(r.status, 0) << r.err;
  // Nothing matched, because the only line written does not contain "build failed", and timed_out
  // records that reading stopped at the deadline.
  EXPECT_EQ(r.out, "{\"matched\":false,\"rule_count\":2,\"timed_out\":true}\n");
}

}  // namespace
}  // namespace zorv
