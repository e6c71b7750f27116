// Captures what the program writes through base/out while alive.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "base/out.h"
#include "support/testing.h"

namespace zorv::testing {

// Standard output and error of the program, sent to files while alive.
class CapturedOutput {
 public:
  CapturedOutput() : out_(dir_.str() + "/out"), err_(dir_.str() + "/err") {
    out_fd_ = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    err_fd_ = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    base::out::RedirectForTesting(out_fd_, err_fd_);
  }
  ~CapturedOutput() {
    base::out::RedirectForTesting(STDOUT_FILENO, STDERR_FILENO);
    ::close(out_fd_);
    ::close(err_fd_);
  }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  std::string out() const { return ReadFile(out_); }
  std::string err() const { return ReadFile(err_); }

 private:
  TempDir dir_;
  std::string out_, err_;
  int out_fd_ = -1, err_fd_ = -1;
};

// Both streams of base/out into one file, so their relative order can be checked.
class CombinedOutput {
 public:
  CombinedOutput() : path_(dir_.str() + "/out.txt") {
    fd_ = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
    base::out::RedirectForTesting(fd_, fd_);
  }
  ~CombinedOutput() { Stop(); }
  CombinedOutput(const CombinedOutput&) = delete;
  CombinedOutput& operator=(const CombinedOutput&) = delete;

  // Ends the capture (once) and returns everything written.
  std::string Stop() {
    if (fd_ >= 0) {
      base::out::RedirectForTesting(STDOUT_FILENO, STDERR_FILENO);
      ::close(fd_);
      fd_ = -1;
      text_ = ReadFile(path_);
    }
    return text_;
  }

 private:
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
  std::string text_;
};

}  // namespace zorv::testing
