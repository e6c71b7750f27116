// Evaluation of the rules against a failed step: the first enabled rule group whose condition
// holds on the step's logs, exit code and identifiers gives the category, subcategory and
// message reported to the step runner. Each log is read once, for all of its conditions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "pkg/errors/rules.h"

namespace zorv::errors {

using Clock = std::chrono::steady_clock;

// The whole evaluation (both scans and the groups) must end within this time.
inline constexpr std::chrono::seconds kEvaluationTimeout{4};

struct StepContext {
  std::string StdoutPath;
  std::string StderrPath;
  int64_t ExitCode = 0;
  std::string StepID;
  std::string StageID;
  std::string PipelineID;
};

struct ErrorCategorization {
  std::string Category;
  std::string Subcategory;
  std::string Message;
  std::string MatchedRule;
  std::string Source;
};

// The one line `errors evaluate` prints.
struct EvaluationResult {
  bool matched = false;
  std::string category;
  std::string subcategory;
  std::string message;
  std::string matched_rule;
  std::string source;
  int64_t rule_count = 0;
  bool timed_out = false;
  std::string error;

  void WriteJSON(base::json::Writer& w) const;
};

// The first matching enabled group of the first kMaxRuleGroups, none when no group matches.
// Fails with "rules config is nil", or "evaluation timed out" when `deadline` passes before a
// group's turn (or during a scan).
base::Result<std::optional<ErrorCategorization>> evaluateRules(Clock::time_point deadline,
                                                               const ErrorRulesConfig* config,
                                                               const StepContext& step);

// The result line for the rules at `yaml_path` (through the cache in `cache_dir`) and a step.
EvaluationResult Evaluate(const std::string& yaml_path, const std::string& cache_dir,
                          const StepContext& step);

// Writes the result as one compact JSON line on standard output.
void PrintEvaluation(const EvaluationResult& result);

}  // namespace zorv::errors
