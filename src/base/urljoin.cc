#include "base/urljoin.h"

#include <string>

#include "base/fs.h"

namespace zorv::base::url {

URL JoinPath(const URL& base, const std::vector<std::string_view>& elements) {
  std::vector<std::string> parts;
  parts.reserve(elements.size() + 1);
  const bool relative = !base.path.starts_with("/");
  parts.push_back(relative ? "/" + base.path : base.path);
  for (auto e : elements) parts.emplace_back(e);
  // Join skips empty elements and cleans; rooting a relative path first keeps ".." from
  // climbing above it.
  std::string p = fs::Join(parts);
  if (relative) p = p.substr(1);
  const std::string& last = parts.back();
  if (last.ends_with("/") && !p.ends_with("/")) p += "/";
  URL out = base;
  out.path = p;
  return out;
}

}  // namespace zorv::base::url
