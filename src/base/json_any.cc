#include "base/json_any.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zorv::base::json {

void WriteUntyped(Writer& w, const nlohmann::json& root) {
  // An explicit stack of open containers, so that a deeply nested value costs heap, not stack.
  struct Open {
    bool object = false;
    // The members in writing order; a null key for an array's items.
    std::vector<std::pair<const std::string*, const nlohmann::json*>> members;
    size_t next = 0;
  };
  std::vector<Open> open;
  // Writes a scalar, or opens a container whose members the loop below then writes.
  auto visit = [&](const nlohmann::json& v) {
    switch (v.type()) {
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::discarded:
      case nlohmann::json::value_t::binary:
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
      case nlohmann::json::value_t::array: {
        Open o;
        o.members.reserve(v.size());
        for (const auto& item : v) o.members.emplace_back(nullptr, &item);
        w.BeginArray();
        open.push_back(std::move(o));
        return;
      }
      case nlohmann::json::value_t::object: {
        // The document's own key order is not relied upon: the decoder's map has none.
        Open o;
        o.object = true;
        o.members.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) o.members.emplace_back(&it.key(), &*it);
        std::sort(o.members.begin(), o.members.end(),
                  [](const auto& a, const auto& b) { return *a.first < *b.first; });
        w.BeginObject();
        open.push_back(std::move(o));
        return;
      }
    }
  };
  visit(root);
  while (!open.empty()) {
    Open& top = open.back();
    if (top.next == top.members.size()) {
      if (top.object) {
        w.EndObject();
      } else {
        w.EndArray();
      }
      open.pop_back();
      continue;
    }
    const auto [key, value] = top.members[top.next++];
    if (key) w.Key(*key);
    visit(*value);  // may grow `open`: `top` is not used after it
  }
}

nlohmann::json DeepCopy(const nlohmann::json& root) {
  nlohmann::json out;
  // Pairs of a value still to copy and its place in the copy. Places stay put: an array's
  // items are sized once and an object's members live in a node-based map.
  std::vector<std::pair<const nlohmann::json*, nlohmann::json*>> todo{{&root, &out}};
  while (!todo.empty()) {
    const auto [from, to] = todo.back();
    todo.pop_back();
    if (from->is_array()) {
      *to = nlohmann::json::array();
      auto& items = to->get_ref<nlohmann::json::array_t&>();
      items.resize(from->size());
      for (size_t i = 0; i < items.size(); ++i) todo.emplace_back(&(*from)[i], &items[i]);
    } else if (from->is_object()) {
      *to = nlohmann::json::object();
      auto& members = to->get_ref<nlohmann::json::object_t&>();
      for (auto it = from->begin(); it != from->end(); ++it) {
        todo.emplace_back(&*it, &members[it.key()]);
      }
    } else {
      *to = *from;
    }
  }
  return out;
}

}  // namespace zorv::base::json
