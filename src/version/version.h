// The version text of the program, set when it is built.
#pragma once

#include <string_view>

namespace zorv::version {

// The text the build set ("v0.20"), empty when the build set none.
extern const std::string_view Version;

}  // namespace zorv::version
