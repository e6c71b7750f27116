// Driver for callgraph_bench.sh: parses the call-graph files of a folder once, so that the
// parse can be timed from outside, and prints what it read.
//   callgraph_parse <folder>
//   callgraph_parse --lines <folder>   only reads the same files and splits them into lines,
//                                      as the parser's reader does: the floor under the parse
//   callgraph_parse --copy <folder>    parses, then prints the seconds a deep copy of the result
//                                      takes: the cost of the result's memory alone
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "base/fmt.h"
#include "base/out.h"
#include "pkg/agents/callgraph/callgraph.h"

namespace {

// Reads each file in blocks of 1 MiB and counts its lines; -1 when one cannot be read.
int64_t CountLines(const std::vector<std::string>& files, int64_t& bytes) {
  int64_t lines = 0;
  std::string buf(1 << 20, '\0');
  for (const std::string& file : files) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t have = 0;
    for (;;) {
      const ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
      if (n <= 0) break;
      bytes += n;
      const size_t filled = have + static_cast<size_t>(n);
      size_t start = 0;
      while (const void* p = std::memchr(buf.data() + start, '\n', filled - start)) {
        ++lines;
        start = static_cast<size_t>(static_cast<const char*>(p) - buf.data()) + 1;
      }
      have = filled - start;
      if (have == buf.size()) buf.resize(buf.size() * 2);
      std::memmove(buf.data(), buf.data() + start, have);
    }
    if (have > 0) ++lines;
    ::close(fd);
  }
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zorv;
  const bool lines_only = argc == 3 && std::string_view(argv[1]) == "--lines";
  const bool copy = argc == 3 && std::string_view(argv[1]) == "--copy";
  if (argc != 2 && !lines_only && !copy) {
    base::out::Err("usage: callgraph_parse [--lines|--copy] <folder>");
    return 2;
  }
  try {
    const std::string dir = argv[argc - 1];
    auto files = agents::callgraph::getCgFiles(dir, "json", "csv");
    if (lines_only) {
      int64_t bytes = 0;
      const int64_t cg = CountLines(files.cg, bytes);
      const int64_t vis = CountLines(files.vis, bytes);
      if (cg < 0 || vis < 0) {
        base::out::Err("a file could not be read");
        return 1;
      }
      base::out::Out(base::Sprintf("%d lines %d bytes", cg + vis, bytes));
      return 0;
    }
    auto cg = agents::callgraph::CallGraphParser().Parse(files.cg, files.vis);
    if (!cg) {
      base::out::Err(cg.error().message());
      return 1;
    }
    if (copy) {
      const auto start = std::chrono::steady_clock::now();
      const agents::callgraph::Callgraph twin = *cg;
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      base::out::Out(base::Sprintf("copy of %d nodes: %.3fs", twin.Nodes.size(), took.count()));
    }
    base::out::Out(
        base::Sprintf("%d nodes %d relations", cg->Nodes.size(), cg->TestRelations.size()));
    return 0;
  } catch (const std::exception& e) {
    base::out::Err(e.what());
    return 1;
  }
}
