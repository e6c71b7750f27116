/*
 * Maps a report's format name to a new parser. Only the Go profile parser receives the hint
 * directories and only the LCOV parser the worker count; the others take no arguments. Any unknown
 * name fails, and no parser is created then.
 */
#include "pkg/cov/format/format.h"

#include "base/fmt.h"
#include "pkg/cov/format/clover/clover.h"
#include "pkg/cov/format/cobertura/cobertura.h"
#include "pkg/cov/format/coveralls/coveralls.h"
#include "pkg/cov/format/gotxt/gotxt.h"
#include "pkg/cov/format/jacoco/jacoco.h"
#include "pkg/cov/format/lcov/lcov.h"

namespace zorv::cov::format {

base::Result<std::unique_ptr<Parser>> NewParser(std::string_view format,
                                                const std::vector<std::string>& hint_dirs,
                                                size_t workers) {
  std::unique_ptr<Parser> p;
  if (format == "go") {
    p = std::make_unique<gotxt::TextFormat>(hint_dirs);
  } else if (format == "lcov") {
    // The worker count passes through unchanged, 0 included.
    p = std::make_unique<lcov::Format>(lcov::internal::Tuning{.workers = workers});
  } else if (format == "coveralls") {
    p = std::make_unique<coveralls::Format>();
  } else if (format == "cobertura") {
    p = std::make_unique<cobertura::Format>();
  } else if (format == "clover") {
    p = std::make_unique<clover::Format>();
  } else if (format == "jacoco") {
    p = std::make_unique<jacoco::Format>();
  } else {
    return base::Fail(base::Errorf("unsupported format: %s", format));
  }
  return p;
}

}  // namespace zorv::cov::format
