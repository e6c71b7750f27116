// The pieces of the evaluation that tests reach directly: the per-log conditions and the one
// pass over a log that decides them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "pkg/errors/evaluate.h"

namespace re2 {
class RE2;
}

namespace zorv::errors::internal {

// A line is matched on its first 64 KiB only.
inline constexpr size_t kMatchBytes = 65536;
// A line this long (without its "\n") ends the reading of its log.
inline constexpr size_t kMaxLineBytes = 524288;
// Of a larger log only the last this many bytes are read.
inline constexpr int64_t kTailBytes = 26214400;
// The deadline is looked at before every this many lines.
inline constexpr int64_t kDeadlineEveryLines = 10000;

// One distinct condition on a log.
struct LogCondition {
  std::string operand;
  std::string value;
  std::string cacheKey;                   // key:operand:value
  std::shared_ptr<const re2::RE2> regex;  // `regex` only; null when the pattern is unusable
  std::string valueLower;                 // `contains` and `doesNotMatch` only
};

// The log conditions of the enabled groups' trees, each once (by cache key), in tree order.
void collectLogConditions(const ConditionExpression* expression,
                          std::vector<LogCondition>& stdout_list,
                          std::vector<LogCondition>& stderr_list);

// Results by cache key; a condition whose log could not be read has none.
using ConditionResults = std::unordered_map<std::string, bool>;

// One pass over the log at `path` deciding every condition, into `results`. False when the
// deadline passed during the pass (nothing is stored then).
bool scanFileForConditions(Clock::time_point deadline, const std::string& path,
                           const std::vector<LogCondition>& conditions, ConditionResults& results);

// A condition judged against a log that is not there.
base::Result<bool> evaluateEmptyContent(const std::string& operand, const std::string& value);

}  // namespace zorv::errors::internal
