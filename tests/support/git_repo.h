// A git repository in a fresh temporary directory, for tests that read a real working tree.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/proc.h"
#include "base/strings.h"
#include "support/testing.h"

namespace zorv::testing {

// Runs git in `dir` with `input` on standard input, as a user of fixed name and e-mail who signs
// nothing; fails the test on a non-zero exit and returns standard output.
inline std::string Git(const std::string& dir, std::vector<std::string> args,
                       const std::string& input = "") {
  base::proc::Options o;
  o.argv = {"git",
            "-c",
            "user.name=t",
            "-c",
            "user.email=t@example.com",
            "-c",
            "commit.gpgsign=false",
            "-c",
            "protocol.file.allow=always"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.dir = dir;
  o.stdin_text = input;
  auto r = base::proc::Run(base::Context::Background(), o);
  EXPECT_TRUE(r && r->Success()) << args[0] << ": " << (r ? r->err : r.error().message());
  return r ? r->out : "";
}

class GitRepo {
 public:
  GitRepo() { Git({"init", "-q", "-b", "main"}); }

  const TempDir& dir() const { return dir_; }
  std::string root() const { return dir_.str(); }
  std::string Write(const std::string& relative, const std::string& content) const {
    return dir_.Write(relative, content).string();
  }

  // Runs git in the repository (or in `cwd` below it) with `input` on standard input; fails
  // the test on a non-zero exit and returns standard output.
  std::string Git(std::vector<std::string> args, const std::string& input = "",
                  const std::string& cwd = "") const {
    return testing::Git(cwd.empty() ? root() : root() + "/" + cwd, std::move(args), input);
  }

  void CommitAll() {
    Git({"add", "-A"});
    Git({"commit", "-q", "--allow-empty", "-m", "c"});
  }

  // git's object id of a file's content, or of `content` given directly.
  std::string HashFile(const std::string& relative) const {
    return std::string(base::TrimSpace(Git({"hash-object", "--", relative})));
  }
  std::string HashText(const std::string& content) const {
    return std::string(base::TrimSpace(Git({"hash-object", "--stdin"}, content)));
  }

 private:
  TempDir dir_;
};

}  // namespace zorv::testing
