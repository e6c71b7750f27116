// Package-internal: the generic element tree that the TRX reader builds in JUnit shape, and the
// tree reader that turns such a tree into suites.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "base/xml.h"
#include "pkg/util/junit/junit.h"

namespace zorv::util::junit {

// One element: its local name, its attributes (one value per name), its text and children.
struct xmlNode {
  std::string XMLName;
  std::map<std::string, std::string> Attrs;
  std::string Content;
  std::vector<xmlNode> Nodes;
};

// Reads a TRX report into a list holding one "testsuites" node, which holds one "testsuite"
// named "MSTestSuite" with one "testcase" per test result. A malformed or cut-off file ends the
// reading quietly with what was read; a malformed result or test definition is an error.
base::Result<std::vector<xmlNode>> parseTrx(base::xml::Source& reader);

// Puts each "testsuite" node found in `nodes` (at any depth below other elements) on `queue`
// as a Suite, in document order. A suite named `root_suite_name` passes its "file" on to the
// nodes after it in the same list. Stops early when the queue is closed.
void findSuites(const std::vector<xmlNode>& nodes, base::sync::Channel<Suite>& queue,
                std::string inherited_file, std::string_view root_suite_name);

// A "testsuite" node as a Suite, with totals; `inherited_file` applies where no "file" is set.
Suite ingestSuite(const xmlNode& node, std::string_view inherited_file);

// A "testcase" node as a Test.
Test ingestTestcase(const xmlNode& node, std::string_view suite_file);

// Hands every test of `suites` to `fn`: a suite's own tests first, then its nested suites.
// The first error of `fn` ends the walk and is returned.
base::Result<void> walkSuitesEmitting(const std::vector<Suite>& suites, const EventFunc& fn);

}  // namespace zorv::util::junit
