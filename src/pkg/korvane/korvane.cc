/*
 * Builds the coverage service's URLs: the default endpoint comes from a host fixed at build time,
 * GetURL joins a base, a path and a sorted, escaped query, and PathSegment escapes one value for
 * use as a single segment.
 */
#include "pkg/korvane/korvane.h"

#include "base/fmt.h"
#include "base/url.h"

#ifndef ZORV_GATEWAY_HOST
#define ZORV_GATEWAY_HOST "app.korvane.io"
#endif
#ifndef ZORV_MAKER_DOMAIN
#define ZORV_MAKER_DOMAIN "korvane.io"
#endif

namespace zorv::korvane {

std::string DefaultCoverageEndpoint() {
  return std::string("https://") + ZORV_GATEWAY_HOST + "/gateway/coverage";
}

std::string_view MakerDomain() { return ZORV_MAKER_DOMAIN; }

base::Result<std::string> GetURL(std::string_view base_text, std::string_view path,
                                 const std::map<std::string, std::string>& params) {
  base::url::URL base = ZORV_TRY(base::url::Parse(base_text));
  if (!base.path.empty() && base.path != "/" && path.starts_with('/')) path.remove_prefix(1);
  // Without the slash, resolution would replace the last base segment, so "api" would be lost.
  if (!base.path.empty() && !base.path.ends_with('/')) base.path += '/';

  base::url::URL ref;
  ref.path = base::url::EscapePath(path);
  base::url::URL u = base::url::ResolveReference(base, ref);
  u.fragment.clear();

  std::string query;
  for (const auto& [name, value] : params) {  // std::map iterates sorted by name
    if (!query.empty()) query += '&';
    query += base::url::QueryEscape(name);
    query += '=';
    query += base::url::QueryEscape(value);
  }
  // Set even when `params` is empty, which drops any query the base had.
  u.raw_query = std::move(query);
  return u.String();
}

base::Result<std::string> PathSegment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") {
    return base::Fail(
        base::Errorf("invalid path segment %q", segment).WithKind(base::ErrorKind::invalid));
  }
  return base::url::PathEscape(segment);
}

}  // namespace zorv::korvane
