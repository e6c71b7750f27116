#include "base/json_any.h"

#include <cstdint>
#include <map>
#include <string>

namespace zorv::base::json {

void WriteUntyped(Writer& w, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      w.Null();
      return;
    case nlohmann::json::value_t::boolean:
      w.Bool(v.get<bool>());
      return;
    case nlohmann::json::value_t::number_integer:
      w.Float(static_cast<double>(v.get<int64_t>()));
      return;
    case nlohmann::json::value_t::number_unsigned:
      w.Float(static_cast<double>(v.get<uint64_t>()));
      return;
    case nlohmann::json::value_t::number_float:
      w.Float(v.get<double>());
      return;
    case nlohmann::json::value_t::string:
      w.String(v.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::array:
      w.BeginArray();
      for (const auto& item : v) WriteUntyped(w, item);
      w.EndArray();
      return;
    case nlohmann::json::value_t::object: {
      // The document's own key order is not relied upon: the decoder's map has none.
      std::map<std::string, const nlohmann::json*> sorted;
      for (auto it = v.begin(); it != v.end(); ++it) sorted[it.key()] = &it.value();
      w.BeginObject();
      for (const auto& [key, value] : sorted) {
        w.Key(key);
        WriteUntyped(w, *value);
      }
      w.EndObject();
      return;
    }
    case nlohmann::json::value_t::binary:
      w.Null();
      return;
  }
}

}  // namespace zorv::base::json
