// Docker layer-cache metrics reported with the time saved by a step.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/json.h"

namespace zorv::qvd_client::types::cache::dlc {

// One layer: {"status","time"}, the time a float in the shortest form.
struct LayerStatus {
  std::string Status{};
  double Time = 0;

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

// {"total_layers","done","cached","error","canceled","layers"}; the layer map is keyed by
// layer number, written as text and sorted as text; absent layers are null.
struct Metrics {
  int64_t TotalLayers = 0;
  int64_t Done = 0;
  int64_t Cached = 0;
  int64_t Error = 0;
  int64_t Canceled = 0;
  std::optional<std::map<int64_t, LayerStatus>> Layers{};

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

}  // namespace zorv::qvd_client::types::cache::dlc
