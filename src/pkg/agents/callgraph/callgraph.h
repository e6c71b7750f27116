// The call-graph files that the language agents write below their output directory, read back:
// whole into nodes and relations for the call-graph upload, or streamed into a map from test
// class to source file for the test-report upload.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zorv::agents::callgraph {

// One node of the call graph: a test, or the code or resource that a test reached.
struct Node {
  std::string Package{};
  std::string Method{};
  int64_t ID = 0;
  int64_t ClassID = 0;
  std::string Params{};
  std::string Class{};
  // "test", "source" or "resource"; set by the parser whatever the file holds.
  std::string Type{};
  bool CallsReflection = false;
  bool AlwaysRun = false;
  std::string File{};
  bool HasFailed = false;

  // Whether every member is empty, zero or false.
  bool IsZero() const;
  // Reads the members by name, letter case ignored; absent members keep their values.
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

// One line of a call-graph file.
struct Input {
  Node Test{};
  Node Source{};
  Node Resource{};

  // Reads "Test", "Source" and "Resource", letter case ignored.
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

// A node id and the ids related to it.
struct Relation {
  int64_t Source = 0;
  std::vector<int64_t> Tests{};
};

// A parsed call graph. Nodes and relations come in no particular order.
struct Callgraph {
  std::vector<Node> Nodes{};
  // Per partner node (source or resource): the tests that reached it, repeats kept.
  std::vector<Relation> TestRelations{};
  // From the visibility files: per first id, the distinct second ids.
  std::vector<Relation> VisRelations{};
};

// Reads call-graph and visibility files into a Callgraph. Holds no state.
class CallGraphParser {
 public:
  // Prints "Parsing callgraph files: [...]" on standard output, then reads every call-graph
  // line and every visibility line. Fails on a file that cannot be opened, on the first line
  // that does not decode, and on the first malformed visibility line.
  base::Result<Callgraph> Parse(const std::vector<std::string>& cg_files,
                                const std::vector<std::string>& vis_files) const;
};

// Parses every "**/*.json" and "**/*.csv" file below `data_dir`. No call-graph file gives
// nullopt and no error; an empty `data_dir` fails with "dataDir not present in request"; a
// parse failure is wrapped as "failed to parse visgraph: %w".
base::Result<std::optional<Callgraph>> ParseCallgraphFiles(const std::string& data_dir);

// The map from test class key ("Package.Class", or "Class"; for Python classes also the file
// as a module path) to the test's source file, built from every call-graph file below `dir`.
// A blank `dir` or no call-graph file gives nullopt. Files that fail are logged and skipped.
base::Result<std::optional<std::map<std::string, std::string>>> BuildClassToFileMapFromDir(
    const std::string& dir);

// Package-internal, exposed for tests ---------------------------------------------------------

// The call-graph files ("**/*.<cg_ext>") and visibility files ("**/*.<vis_ext>") below `dir`,
// not following symbolic links to directories. A failed search is logged and counts as empty.
struct CgFiles {
  std::vector<std::string> cg;
  std::vector<std::string> vis;
};
CgFiles getCgFiles(const std::string& dir, const std::string& cg_ext, const std::string& vis_ext);

// The lines of the files in order: each ends at LF (a CR before it dropped), a last line
// without LF counts. Fails with "failed to open file %s: %w".
base::Result<std::vector<std::string>> readLines(const std::vector<std::string>& files);

// Visibility lines ("<id>,<id>") grouped by the first id.
base::Result<std::vector<Relation>> formatVG(const std::vector<std::string>& lines);

// Streams one call-graph file into `map` (later entries win). Lines over 4 MiB end the file
// with "bufio.Scanner: token too long"; undecodable lines are skipped.
base::Result<void> streamClassToFileMap(const std::string& file,
                                        std::map<std::string, std::string>& map);

}  // namespace zorv::agents::callgraph
