/*
 * Builds the errors command group and the two commands under it. validate reads, checks and parses
 * a rules file, prints a line for each stage, and ends with a summary of groups, conditions and
 * actions. evaluate packs its flags into a StepContext and prints the single JSON result of
 * Evaluate. Flag values live in heap objects shared between the flag set and the run closure. The
 * group's text and child commands are attached only when BuildErrorsCommand runs.
 */
#include "pkg/errors/cmd.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>

#include "base/fmt.h"
#include "base/out.h"
#include "pkg/errors/evaluate.h"
#include "pkg/errors/rules.h"

namespace zorv::errors {
namespace {

namespace cli = base::cli;
namespace out = base::out;

// The stages run in order and stop at the first failure, each printing its own ✗ line before
// returning the error: missing file, read error, syntax error, then parse error. Only ENOENT from
// stat is reported as not found; other stat failures fall through to the read, which reports them.
base::Result<void> runValidate(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    out::Out("✗ File not found: " + path);
    return base::Fail(base::Errorf("file not found: %s", path));
  }
  auto bytes = LoadErrorsYAMLFromPath(path);
  if (!bytes) {
    out::Out("✗ Failed to read file: " + bytes.error().message());
    return base::Fail(bytes.error());
  }
  if (auto ok = ValidateErrorsYAML(*bytes); !ok) {
    out::Out("✗ YAML syntax invalid:");
    out::Out("  " + ok.error().message());
    return base::Fail(ok.error());
  }
  out::Out("✓ YAML syntax valid");
  auto rules = ParseErrorsYAML(path);
  if (!rules) {
    out::Out("✗ Validation failed:");
    out::Out("  " + rules.error().message());
    return base::Fail(rules.error());
  }
  const ErrorRulesConfig& config = rules->config;
  // Totals over all groups, so the conditions and actions of disabled groups are counted too.
  int enabled = 0, conditions = 0, actions = 0;
  for (const RuleGroup& g : config.ruleGroups) {
    enabled += g.Enabled() ? 1 : 0;
    conditions += countConditionsInExpression(g.conditionExpression.get());
    actions += static_cast<int>(g.actions.size());
  }
  const int groups = static_cast<int>(config.ruleGroups.size());
  std::string report = "✓ Version: " + config.version + "\n";
  report += base::Sprintf("✓ Rule groups: %d (%d enabled, %d disabled)\n", groups, enabled,
                          groups - enabled);
  report += base::Sprintf("✓ Total conditions: %d\n", conditions);
  report += base::Sprintf("✓ Total actions: %d\n", actions);
  report += "\nRule groups:\n";
  for (int i = 0; i < groups; ++i) {
    const RuleGroup& g = config.ruleGroups[static_cast<size_t>(i)];
    report += base::Sprintf("  %d. %s (%s)\n", i + 1, g.name, g.Enabled() ? "enabled" : "disabled");
  }
  report += "\n✓ Validation successful!\n";
  // The summary is written in one call, and only after every check has passed.
  out::Write(out::Stream::out, report);
  return {};
}

std::unique_ptr<cli::Command> NewValidateCommand() {
  auto cmd = std::make_unique<cli::Command>("validate");
  cmd->SetShort("Validate errors.yaml syntax and structure");
  cmd->SetLong(
      "Validate an errors.yaml file for syntax and structural correctness.\n"
      "This command provides human-readable output suitable for customers to verify\n"
      "their error categorization rules before pipeline execution.\n"
      "\n"
      "Examples:\n"
      "  zorv errors validate --yaml-path=.korvane/errors.yaml\n"
      "  zorv errors validate --yaml-path=/path/to/errors.yaml");
  // Positional arguments are accepted and ignored; only --yaml-path is used.
  cmd->SetArgs(cli::ArbitraryArgs());
  // The flag writes into this string and the run closure reads it; shared ownership keeps it alive
  // while either one holds it.
  auto yaml_path = std::make_shared<std::string>();
  cmd->SetRun([yaml_path](const base::Context&, cli::Command&, const cli::Args&) {
    return runValidate(*yaml_path);
  });
  cmd->Flags()
      .String(yaml_path.get(), "yaml-path", "", "", "Path to errors.yaml file (required)")
      .MarkRequired();
  return cmd;
}

struct EvaluateFlags {
  std::string yaml_path, cache_dir, stdout_path, stderr_path, step_id, stage_id, pipeline_id;
  // 1 is used when --exit-code is not given, so a step counts as failed unless told otherwise.
  int64_t exit_code = 1;
};

// The step runner reads the one JSON line; every outcome, rules errors included, is in it.
base::Result<void> runEvaluate(const EvaluateFlags& f) {
  // Always returns success: rules and evaluation errors go into the printed JSON result, not into
  // the command's status.
  StepContext step;
  step.StdoutPath = f.stdout_path;
  step.StderrPath = f.stderr_path;
  step.ExitCode = f.exit_code;
  step.StepID = f.step_id;
  step.StageID = f.stage_id;
  step.PipelineID = f.pipeline_id;
  PrintEvaluation(Evaluate(f.yaml_path, f.cache_dir, step));
  return {};
}

std::unique_ptr<cli::Command> NewEvaluateCommand() {
  auto cmd = std::make_unique<cli::Command>("evaluate");
  cmd->SetShort("Evaluate error rules against step logs (internal)");
  cmd->SetLong(
      "Evaluate error rules from an errors.yaml file against step log files.\n"
      "\n"
      "This command is intended for internal use by sorvel-hub.\n"
      "\n"
      "Examples:\n"
      "  zorv errors evaluate \\\n"
      "    --yaml-path=/korvane/.korvane/errors.yaml \\\n"
      "    --cache-dir=/tmp/engine/.korvane-internal/cache \\\n"
      "    --stdout-path=/tmp/engine/.korvane-internal/logs/step1-stdout.log \\\n"
      "    --stderr-path=/tmp/engine/.korvane-internal/logs/step1-stderr.log \\\n"
      "    --exit-code=1 --step-id=step1 --stage-id=stage1 --pipeline-id=pipeline1");
  cmd->SetArgs(cli::ArbitraryArgs());
  // One shared struct backs every flag below and is read by the run closure.
  auto shared = std::make_shared<EvaluateFlags>();
  cmd->SetRun([shared](const base::Context&, cli::Command&, const cli::Args&) {
    return runEvaluate(*shared);
  });
  EvaluateFlags& f = *shared;
  auto& flags = cmd->Flags();
  flags.String(&f.yaml_path, "yaml-path", "", "", "Path to errors.yaml file (required)")
      .MarkRequired();
  flags.String(&f.cache_dir, "cache-dir", "", "",
               "Cache directory (default: $ZORV_CACHE_DIR or /tmp/.zorv-cache)");
  flags.String(&f.stdout_path, "stdout-path", "", "", "Path to stdout log file");
  flags.String(&f.stderr_path, "stderr-path", "", "", "Path to stderr log file");
  flags.Int(&f.exit_code, "exit-code", "", 1, "Exit code from step");
  flags.String(&f.step_id, "step-id", "", "", "Step identifier");
  flags.String(&f.stage_id, "stage-id", "", "", "Stage identifier");
  flags.String(&f.pipeline_id, "pipeline-id", "", "", "Pipeline identifier");
  return cmd;
}

// The rest of the record, built when a run or help reaches the command.
void BuildErrorsCommand(cli::Command& group) {
  group.SetLong(
      "Korvane Error Categorization utilities for parsing, validating, and evaluating\n"
      "custom error rules defined in errors.yaml files.\n"
      "\n"
      "Commands:\n"
      "  validate  - Validate errors.yaml syntax and structure (customer-facing)\n"
      "  evaluate  - Evaluate rules against step logs with internal caching (internal)\n"
      "\n"
      "Examples:\n"
      "  zorv errors validate --yaml-path=.korvane/errors.yaml\n"
      "  zorv errors evaluate --yaml-path=/korvane/.korvane/errors.yaml \\\n"
      "    --stdout-path=/tmp/stdout.log --stderr-path=/tmp/stderr.log \\\n"
      "    --exit-code=1 --step-id=step1 --stage-id=stage1 --pipeline-id=pipeline1");
  // The two commands are created only here, when the group itself is built.
  group.AddCommand(NewValidateCommand());
  group.AddCommand(NewEvaluateCommand());
}

}  // namespace

std::unique_ptr<cli::Command> NewErrorsCommand() {
  // The builder is passed, not called; BuildErrorsCommand fills in the group later.
  return cli::NewDeferredCommand("errors", "Error categorization utilities", BuildErrorsCommand);
}

}  // namespace zorv::errors
