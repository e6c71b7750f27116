#include "base/out.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/env.h"

namespace zorv::base::out {
namespace {

std::mutex& WriteMutex() {
  static std::mutex mu;
  return mu;
}

int out_fd = STDOUT_FILENO;
int err_fd = STDERR_FILENO;

void WriteAll(int fd, std::string_view text) {
  // write(2) may be partial on pipes; finish the line before anyone else writes.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed stream is not the program's failure
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void Write(Stream stream, std::string_view text) {
  std::lock_guard lock(WriteMutex());
  WriteAll(stream == Stream::out ? out_fd : err_fd, text);
}

void Line(Stream stream, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  Write(stream, line);
}

bool ColorsEnabled() {
  static const bool enabled = [] {
    if (!::isatty(STDOUT_FILENO)) return false;
    if (!base::env::Get("NO_COLOR").empty()) return false;
    if (base::env::Get("TERM") == "dumb") return false;
    return true;
  }();
  return enabled;
}

std::string Color(int sgr, std::string_view text) {
  return Color(std::to_string(sgr), text, ColorsEnabled());
}

std::string Color(std::string_view sgr, std::string_view text, bool enabled) {
  if (!enabled) return std::string(text);
  std::string s = "\x1b[";
  s.append(sgr);
  s.push_back('m');
  s.append(text);
  s.append("\x1b[0m");
  return s;
}

void RedirectForTesting(int out, int err) {
  std::lock_guard lock(WriteMutex());
  out_fd = out;
  err_fd = err;
}

}  // namespace zorv::base::out
