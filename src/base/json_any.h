// JSON of untyped values: a parsed document written back the way the program's original
// encoder writes what its decoder produced for an untyped destination (every number a 64-bit
// float, every object a map with sorted keys).
#pragma once

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace zorv::base::json {

// Writes `v` through `w`: numbers as float64 (100 -> 100, 1.50 -> 1.5, 1e21 -> 1e+21, integers
// beyond 2^53 rounded), objects with their keys in ascending byte order, strings escaped as
// Writer does. A value the encoder cannot write leaves its error in w.error().
// Nesting costs heap, not stack.
void WriteUntyped(Writer& w, const nlohmann::json& v);

// A copy of `v` made without recursion (nlohmann::json's own copy recurses once per level).
nlohmann::json DeepCopy(const nlohmann::json& v);

}  // namespace zorv::base::json
