// `cov wait-until`: waits for the coverage service to process an execution's reports and turns
// its coverage into the pass or fail of the step.
#pragma once

#include <memory>

#include "base/cli.h"

namespace zorv::cov::cmd::waituntil {

// The `wait-until` sub-command of `cov`; its usage is not printed when it fails.
std::unique_ptr<base::cli::Command> NewWaitUntilCommand();

}  // namespace zorv::cov::cmd::waituntil
