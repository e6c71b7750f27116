/*
 * Keeps a process-wide overlay of variable changes on top of the inherited environment and answers
 * every read from it first. Lookup and Environ read the overlay under a shared lock, while Set and
 * Unset replace entries under an exclusive lock, so the process environment itself is only read.
 * An overlay entry of nullopt hides an inherited variable, and Environ merges both views into
 * KEY=value strings.
 */
#include "base/env.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

extern char** environ;

namespace zorv::base::env {
namespace {

struct Overlay {
  std::shared_mutex mu;
  // nullopt marks a variable unset on top of the process environment.
  std::map<std::string, std::optional<std::string>, std::less<>> values;
};

Overlay& TheOverlay() {
  static Overlay* overlay = new Overlay;  // never destroyed: threads may read it at exit
  return *overlay;
}

}  // namespace

std::optional<std::string> Lookup(std::string_view name) {
  Overlay& o = TheOverlay();
  {
    std::shared_lock lock(o.mu);
    // An overlay entry wins even when it is nullopt, so after Unset the inherited value is not
    // reached through getenv.
    if (auto it = o.values.find(name); it != o.values.end()) return it->second;
  }
  // getenv needs a NUL-terminated name, which a string_view does not provide.
  const std::string key(name);
  const char* v = std::getenv(key.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string Get(std::string_view name) { return Lookup(name).value_or(""); }

void Set(std::string_view name, std::string_view value) {
  Overlay& o = TheOverlay();
  std::unique_lock lock(o.mu);
  o.values.insert_or_assign(std::string(name), std::string(value));
}

void Unset(std::string_view name) {
  Overlay& o = TheOverlay();
  std::unique_lock lock(o.mu);
  o.values.insert_or_assign(std::string(name), std::nullopt);
}

std::vector<std::string> Environ() {
  Overlay& o = TheOverlay();
  std::shared_lock lock(o.mu);
  std::vector<std::string> out;
  // Records overlay keys already written, so an inherited environment listing one key twice yields
  // one entry; the views point into overlay keys, which stay put while the shared lock is held.
  std::map<std::string_view, bool, std::less<>> seen;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const size_t eq = entry.find('=');
    // An entry with no '=' is taken whole as its key.
    const std::string_view key = entry.substr(0, eq == std::string_view::npos ? entry.size() : eq);
    if (auto it = o.values.find(key); it != o.values.end()) {
      if (!seen.emplace(it->first, true).second) continue;
      if (it->second) out.push_back(it->first + "=" + *it->second);
      continue;
    }
    out.emplace_back(entry);
  }
  // Overlay keys not met above come last, in the map's sorted order; unset ones are skipped.
  for (const auto& [key, value] : o.values) {
    if (value && !seen.contains(key)) out.push_back(key + "=" + *value);
  }
  return out;
}

}  // namespace zorv::base::env
