/*
 * Binds the layer-cache records to their JSON keys; each record's reader and writer come from its
 * field table, and the layer map goes through the integer-key codec instead of the default one.
 */
#include "qvd-client/types/cache/dlc/dlc.h"

#include "base/json_fields.h"
#include "qvd-client/types/intmap.h"

namespace zorv::qvd_client::types::cache::dlc {

namespace json = base::json;
using json::Member;

namespace {

constexpr json::Fields kLayerStatusFields{"dlc.LayerStatus", Member("status", &LayerStatus::Status),
                                          Member("time", &LayerStatus::Time)};

// IntKeyedMap parses each key as a decimal: "12" reads as 12, while "1x", " 12" or one beyond
// int64 fails the whole read.
constexpr json::Fields kMetricsFields{"dlc.Metrics",
                                      Member("total_layers", &Metrics::TotalLayers),
                                      Member("done", &Metrics::Done),
                                      Member("cached", &Metrics::Cached),
                                      Member("error", &Metrics::Error),
                                      Member("canceled", &Metrics::Canceled),
                                      Member<types::IntKeyedMap>("layers", &Metrics::Layers)};

}  // namespace

ZORV_JSON_FIELDS(LayerStatus, kLayerStatusFields)
ZORV_JSON_FIELDS(Metrics, kMetricsFields)

}  // namespace zorv::qvd_client::types::cache::dlc
