// Maven build-cache metrics reported with the time saved by a step. The JSON keys are the
// field names themselves.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace zorv::qvd_client::types::cache::maven {

// An XML element name: {"Space","Local"}.
struct XMLName {
  std::string Space{};
  std::string Local{};

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

// One project of a cache report, under its field names.
struct Project {
  std::string GroupID{};
  std::string ArtifactID{};
  std::string Checksum{};
  bool ChecksumMatched = false;
  bool LifecycleMatched = false;
  std::string Source{};
  bool SharedToRemote = false;
  std::string URL{};

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

// {"XMLName":{...},"Projects":[...]} with null for absent projects.
struct CacheReport {
  maven::XMLName XMLName{};
  std::optional<std::vector<Project>> Projects{};

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

// {"cacheReport": [...]} with null for absent reports.
struct MavenMetrics {
  std::optional<std::vector<CacheReport>> CacheReports{};

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

}  // namespace zorv::qvd_client::types::cache::maven
