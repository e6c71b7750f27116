// Shared helpers for the test suite: temporary directories and running programs.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zorv::testing {

// A fresh directory, removed when the test passed and kept (with its path printed) otherwise.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // Writes `content` to `relative` (parents created) and returns the full path.
  std::filesystem::path Write(const std::string& relative, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& path);

struct ProcessResult {
  int status = -1;  // exit status, or 128+signal
  std::string out;
  std::string err;
};

struct RunOptions {
  std::vector<std::string> argv;
  // The whole environment of the child (nothing is inherited).
  std::map<std::string, std::string> env;
  std::string cwd;
  std::optional<std::string> stdin_text;
  int timeout_seconds = 60;
};

// Runs a program and collects its output.
ProcessResult Run(const RunOptions& options);

// Runs the built zorv with `args` in `cwd`, with exactly `env` as its environment
// (PATH is added when missing).
ProcessResult RunZorv(const std::vector<std::string>& args,
                      std::map<std::string, std::string> env = {}, const std::string& cwd = "");

}  // namespace zorv::testing
