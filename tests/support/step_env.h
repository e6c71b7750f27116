// The identifiers of a pipeline step as its environment carries them, for command tests that
// play a step.
#pragma once

#include <initializer_list>
#include <map>
#include <string>

namespace zorv::testing {

// KORVANE_ACCOUNT_ID, _ORG_ID, _PROJECT_ID, _PIPELINE_ID, _BUILD_ID, _STAGE_ID, _STEP_ID and
// _EXECUTION_ID, less the names in `without`, with `extra` added (replacing any of them).
inline std::map<std::string, std::string> StepIdentifiers(
    const std::map<std::string, std::string>& extra = {},
    std::initializer_list<std::string> without = {}) {
  std::map<std::string, std::string> env = {
      {"KORVANE_ACCOUNT_ID", "acc"},  {"KORVANE_ORG_ID", "org"},
      {"KORVANE_PROJECT_ID", "proj"}, {"KORVANE_PIPELINE_ID", "pipe"},
      {"KORVANE_BUILD_ID", "7"},      {"KORVANE_STAGE_ID", "stage"},
      {"KORVANE_STEP_ID", "step"},    {"KORVANE_EXECUTION_ID", "exec"}};
  for (const auto& name : without) env.erase(name);
  for (const auto& [name, value] : extra) env[name] = value;
  return env;
}

}  // namespace zorv::testing
