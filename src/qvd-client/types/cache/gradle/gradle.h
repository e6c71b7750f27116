// Gradle build-cache metrics reported with the time saved by a step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace zorv::qvd_client::types::cache::gradle {

// One task of a project: {"name","time_ms","state"}.
struct Task {
  std::string Name{};
  int64_t TimeMs = 0;
  std::string State{};

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

// One project of a build: {"name","time_ms","tasks"}; absent tasks are null.
struct Project {
  std::string Name{};
  int64_t TimeMs = 0;
  std::optional<std::vector<Task>> Tasks{};

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

// One build profile: {"projects","command","build_time_ms","task_execution_time_ms"}.
struct Profile {
  std::optional<std::vector<Project>> Projects{};
  std::string Command{};
  int64_t BuildTimeMs = 0;
  int64_t TaskExecutionTimeMs = 0;

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

// {"profiles": [...]} with null for absent profiles.
struct Metrics {
  std::optional<std::vector<Profile>> Profiles{};

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

}  // namespace zorv::qvd_client::types::cache::gradle
