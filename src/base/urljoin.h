// Joining path elements onto a URL, as Go's URL.JoinPath does.
#pragma once

#include <string_view>
#include <vector>

#include "base/url.h"

namespace zorv::base::url {

// A copy of `base` whose path is its path with `elements` joined on, one "/" between, and
// cleaned ("//", "." and ".." resolved; a relative path stays relative and never climbs above
// its start); a trailing "/" of the last element is kept. Scheme, host, query and fragment stay.
URL JoinPath(const URL& base, const std::vector<std::string_view>& elements);

}  // namespace zorv::base::url
