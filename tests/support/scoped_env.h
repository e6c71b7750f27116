// Sets or unsets environment variables for one scope and puts every touched variable back.
// It changes the process environment itself, not base::env's overlay: the libraries under the
// program (gRPC's proxy settings, the C library's TZ) read it directly, and base::env reads
// through to it. Tests call it before they start threads.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace zorv::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Each pair sets a variable; a null value unsets it.
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      Set(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ScopedEnv(const std::string& name, std::optional<std::string> value) {
    Set(name, std::move(value));
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { Restore(); }

  // Sets `name` (nothing unsets it) until the end of the scope.
  void Set(const std::string& name, std::optional<std::string> value) {
    Save(name);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  void Unset(const std::string& name) { Set(name, std::nullopt); }

  // Puts every touched variable back now rather than at the end of the scope.
  void Restore() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    saved_.clear();
  }

 private:
  void Save(const std::string& name) {
    if (saved_.count(name)) return;
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace zorv::testing
