// Driver for cov_git_bench.sh: runs one git read of the coverage commands once in a repository,
// so that it can be timed from outside next to git alone, and prints what it read.
//   cov_git_run diff <repository> <base>   the diff lines of base...HEAD
//   cov_git_run files <repository> <sample>  the suffix trie of the tracked files; each path of
//                                           the sample file (one a line) must resolve to itself
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <fstream>
#include <string>
#include <string_view>

#include "base/fmt.h"
#include "base/out.h"
#include "pkg/cov/env/git.h"

namespace {

// This process's own peak resident size in bytes (git's is its own), from /proc.
uint64_t PeakBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (std::string_view(line).starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zorv;
  const std::string mode = argc > 2 ? argv[1] : "";
  if (!((mode == "diff" || mode == "files") && argc == 4)) {
    base::out::Err("usage: cov_git_run diff <repository> <base> | files <repository> <sample>");
    return 2;
  }
  try {
    if (::chdir(argv[2]) != 0) {
      base::out::Err(base::Sprintf("cannot enter %s", argv[2]));
      return 1;
    }
    if (mode == "diff") {
      auto lines = cov::env::GetDiffLines(argv[3], "", {});
      if (!lines) {
        base::out::Err(lines.error().message());
        return 1;
      }
      uint64_t total = 0;
      for (const auto& [path, set] : *lines) total += set.size();
      base::out::Out(base::Sprintf("%d files %d lines", lines->size(), total));
      return 0;
    }
    std::ifstream sample(argv[3]);
    if (!sample) {
      base::out::Err(base::Sprintf("cannot read %s", argv[3]));
      return 1;
    }
    auto tree = cov::env::GetGitTree();
    if (!tree) {
      base::out::Err(tree.error().message());
      return 1;
    }
    // Paths as a checkout elsewhere writes them must come back, or the trie is wrong.
    size_t resolved = 0;
    for (std::string path; std::getline(sample, path);) {
      if (tree->Resolve("/elsewhere/checkout/" + path) == path) ++resolved;
    }
    base::out::Out(base::Sprintf("%d files %d resolved %d trie bytes %d peak bytes", tree->size(),
                                 resolved, tree->MemoryBytes(), PeakBytes()));
    return 0;
  } catch (const std::exception& e) {
    base::out::Err(e.what());
    return 1;
  }
}
