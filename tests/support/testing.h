// Shared helpers for the test suite: temporary directories and running programs.
#pragma once

#include <chrono>
#include <cstdint>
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

// The processes of process group `group` that have not ended (a zombie has ended).
std::vector<int> LiveGroupMembers(int group);
// Whether every process of group `group` has ended within `limit`, looked at now and then.
bool GroupEnds(int group, std::chrono::milliseconds limit);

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

// Whether a child of this process (of any of its threads) has `path` open, or mapped: for a
// test that acts on a file while the program it started is reading it.
enum class Holds { open, mapped };
bool AChildHolds(const std::string& path, Holds how);
// Cuts `path` to `size` bytes as soon as a child holds it so; false when none did within some
// seconds.
bool CutOnceAChildHolds(const std::string& path, Holds how, uintmax_t size);

// What is typed on a terminal once its screen shows a text.
struct Keys {
  std::string after;  // typed once the screen holds this text (after earlier entries' texts)
  std::string keys;
};

// Runs the built zorv as a command typed into an interactive shell: the leader of a new
// session whose controlling terminal is a fresh pseudo-terminal, with its standard streams on
// it and the foreground its own. `typing` is played in order. ProcessResult::out is everything
// the terminal showed (the echo of the typed keys included). After `timeout_seconds` every
// process on the terminal is killed and the status is -1.
ProcessResult RunZorvOnTerminal(const std::vector<std::string>& args,
                                std::map<std::string, std::string> env, const std::string& cwd,
                                const std::vector<Keys>& typing, int timeout_seconds = 60);

}  // namespace zorv::testing
