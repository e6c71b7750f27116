// Reading JSON objects whose keys are decimal integers, shared by the service-client records.
#pragma once

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "base/json.h"

namespace zorv::qvd_client::types {

// Reads an object with integer keys into `out`: null empties it (absent), a key that is not a
// decimal integer fails as "json: cannot unmarshal number <key> into Go value of type int".
template <class V>
base::Result<void> ReadIntKeyedMap(const nlohmann::json& v,
                                   std::optional<std::map<int64_t, V>>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_object()) return base::Fail(base::json::TypeError(v, "map[int]"));
  if (!out) out.emplace();
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    errno = 0;
    char* end = nullptr;
    const long long k = key.empty() ? 0 : std::strtoll(key.c_str(), &end, 10);
    if (key.empty() || *end != '\0' || errno == ERANGE ||
        std::isspace(static_cast<unsigned char>(key.front()))) {
      return base::Fail("json: cannot unmarshal number " + key + " into Go value of type int",
                        base::ErrorKind::invalid);
    }
    V value{};
    if (auto found = out->find(k); found != out->end()) value = found->second;
    ZORV_CHECK(base::json::Read(it.value(), value));
    (*out)[k] = std::move(value);
  }
  return {};
}

// The codec of a field table (base/json_fields.h) for such a map: written as json::Write writes
// integer keys, read with ReadIntKeyedMap.
struct IntKeyedMap {
  template <class V>
  static void Write(base::json::Writer& w, const std::optional<std::map<int64_t, V>>& v) {
    base::json::Write(w, v);
  }
  template <class V>
  static base::Result<void> Read(const nlohmann::json& v,
                                 std::optional<std::map<int64_t, V>>& out) {
    return ReadIntKeyedMap(v, out);
  }
};

}  // namespace zorv::qvd_client::types
