// Regular expressions in RE2 syntax with the error texts of the system's original regexp
// package ("error parsing regexp: missing closing ): `(`"), so messages that quote a compile
// error read the same.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string_view>

#include "base/error.h"

namespace zorv::base {

// Compiles `expr`; the error (kind invalid) is worded "error parsing regexp: <what>: `<part>`".
Result<std::shared_ptr<const re2::RE2>> CompileRegexp(std::string_view expr);

}  // namespace zorv::base
