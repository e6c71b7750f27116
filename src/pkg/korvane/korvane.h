// The coverage service's addresses: the built-in gateway, and the one builder of every request
// URL sent to the service.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zorv::korvane {

// The coverage service on the maker's gateway, used when nothing else names an endpoint.
std::string DefaultCoverageEndpoint();

// The maker's own domain, as it appears in the hosts of its source-code remotes.
std::string_view MakerDomain();

// The URL of `path` below `base` with `params` as its query (sorted by name, each name and value
// escaped as a query component). A base path without a trailing "/" gets one, and one leading "/"
// of `path` is dropped below a base path other than "" and "/", so the path stays under the
// base; "." and ".." are resolved and the base's own query and fragment dropped. Fails with the
// URL parser's error when `base` does not parse.
base::Result<std::string> GetURL(std::string_view base, std::string_view path,
                                 const std::map<std::string, std::string>& params);

// `segment` escaped to stand as one path segment of a URL, so that a value a peer handed out
// cannot reach another path. Fails for "", "." and "..", which resolution would remove or
// climb with.
base::Result<std::string> PathSegment(std::string_view segment);

}  // namespace zorv::korvane
