#include "qvd-client/types/cache/dlc/dlc.h"

#include "qvd-client/types/intmap.h"

namespace zorv::qvd_client::types::cache::dlc {

namespace json = base::json;

void LayerStatus::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("status", Status);
  w.Field("time", Time);
  w.EndObject();
}

base::Result<void> LayerStatus::ReadJSON(const nlohmann::json& j) {
  if (!j.is_object()) return base::Fail(json::TypeError(j, "dlc.LayerStatus"));
  ZORV_CHECK(json::ReadField(j, "status", Status));
  return json::ReadField(j, "time", Time);
}

void Metrics::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("total_layers", TotalLayers);
  w.Field("done", Done);
  w.Field("cached", Cached);
  w.Field("error", Error);
  w.Field("canceled", Canceled);
  w.Key("layers");
  json::Write(w, Layers);
  w.EndObject();
}

base::Result<void> Metrics::ReadJSON(const nlohmann::json& j) {
  if (!j.is_object()) return base::Fail(json::TypeError(j, "dlc.Metrics"));
  ZORV_CHECK(json::ReadField(j, "total_layers", TotalLayers));
  ZORV_CHECK(json::ReadField(j, "done", Done));
  ZORV_CHECK(json::ReadField(j, "cached", Cached));
  ZORV_CHECK(json::ReadField(j, "error", Error));
  ZORV_CHECK(json::ReadField(j, "canceled", Canceled));
  if (const nlohmann::json* m = json::Find(j, "layers")) {
    return types::ReadIntKeyedMap(*m, Layers);
  }
  return {};
}

}  // namespace zorv::qvd_client::types::cache::dlc
