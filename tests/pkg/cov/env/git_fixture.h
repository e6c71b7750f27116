// Real git repositories made on the spot for the git context tests.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/git_repo.h"
#include "support/scoped_env.h"
#include "support/testing.h"

namespace zorv::cov::env {

// Keeps the machine's own git configuration out of the tests.
class GitEnv : public testing::ScopedEnv {
 public:
  GitEnv() {
    Set("GIT_CONFIG_NOSYSTEM", "1");
    Set("GIT_CONFIG_GLOBAL", "/dev/null");
    Set("GIT_AUTHOR_NAME", "t");
    Set("GIT_AUTHOR_EMAIL", "t@example.com");
    Set("GIT_COMMITTER_NAME", "t");
    Set("GIT_COMMITTER_EMAIL", "t@example.com");
  }
};

// Runs git in `dir` and answers its trimmed output; a failure fails the test.
inline std::string Git(const std::filesystem::path& dir, std::vector<std::string> args) {
  std::string out = testing::Git(dir.string(), std::move(args));
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A repository with one commit on "main".
inline void InitRepo(const testing::TempDir& dir, const std::string& rel = "") {
  const auto path = rel.empty() ? dir.path() : dir.path() / rel;
  std::filesystem::create_directories(path);
  Git(path, {"init", "-q", "-b", "main"});
  Git(path, {"commit", "-q", "--allow-empty", "-m", "root"});
}

}  // namespace zorv::cov::env
