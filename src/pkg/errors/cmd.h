// The `errors` command group: `validate` checks a rules file for its users, `evaluate`
// categorises a failed step for the step runner.
#pragma once

#include <memory>

#include "base/cli.h"

namespace zorv::errors {

// The `errors` group with `validate` and `evaluate`; it has no run function of its own.
std::unique_ptr<base::cli::Command> NewErrorsCommand();

}  // namespace zorv::errors
