// The call-graph line's field tables, from which every reader of a line takes its keys, and the
// fast line reader, open to the package's tests.
#pragma once

#include <optional>
#include <string_view>

#include "base/json_fields.h"
#include "pkg/agents/callgraph/callgraph.h"

namespace zorv::agents::callgraph::internal {

// The members of a node as the agents name them (matched without regard to letter case).
inline constexpr base::json::Fields kNodeFields{
    "callgraph.Node",
    base::json::Member("Package", &Node::Package),
    base::json::Member("Method", &Node::Method),
    base::json::Member("ID", &Node::ID),
    base::json::Member("ClassID", &Node::ClassID),
    base::json::Member("Params", &Node::Params),
    base::json::Member("Class", &Node::Class),
    base::json::Member("Type", &Node::Type),
    base::json::Member("CallsReflection", &Node::CallsReflection),
    base::json::Member("AlwaysRun", &Node::AlwaysRun),
    base::json::Member("File", &Node::File),
    base::json::Member("HasFailed", &Node::HasFailed)};

inline constexpr base::json::Fields kInputFields{
    "callgraph.Input", base::json::Member("Test", &Input::Test),
    base::json::Member("Source", &Input::Source), base::json::Member("Resource", &Input::Resource)};

// The line as the fast road reads it (each node's Type as the line gives it); nothing when the
// fast road leaves the line to the decoder.
std::optional<Input> ReadLineFast(std::string_view line);

}  // namespace zorv::agents::callgraph::internal
