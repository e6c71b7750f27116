// Runs the rest of a scope in another working directory, with $PWD to match, and goes back.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/scoped_env.h"

namespace zorv::testing {

class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
    pwd_.Set("PWD", dir.string());
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
  ScopedEnv pwd_;
};

}  // namespace zorv::testing
