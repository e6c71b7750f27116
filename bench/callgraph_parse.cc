// Driver for callgraph_bench.sh: parses the call-graph files of a folder once, so that the
// parse can be timed from outside, and prints what it read.
//   callgraph_parse <folder>
#include <exception>
#include <string>

#include "base/fmt.h"
#include "base/out.h"
#include "pkg/agents/callgraph/callgraph.h"

int main(int argc, char** argv) {
  using namespace zorv;
  if (argc != 2) {
    base::out::Err("usage: callgraph_parse <folder>");
    return 2;
  }
  try {
    const std::string dir = argv[1];
    auto files = agents::callgraph::getCgFiles(dir, "json", "csv");
    auto cg = agents::callgraph::CallGraphParser().Parse(files.cg, files.vis);
    if (!cg) {
      base::out::Err(cg.error().message());
      return 1;
    }
    base::out::Out(
        base::Sprintf("%d nodes %d relations", cg->Nodes.size(), cg->TestRelations.size()));
    return 0;
  } catch (const std::exception& e) {
    base::out::Err(e.what());
    return 1;
  }
}
