// `cov wait-until`: waits for the coverage service to process an execution's reports and turns
// its coverage into the pass or fail of the step.
#pragma once

#include <memory>

#include "base/cli.h"
#include "pkg/cov/flag/flag.h"

namespace zorv::cov::cmd::waituntil {

// The `wait-until` sub-command of `cov`; its usage is not printed when it fails.
// `flags` are the group's service flags, resolved once before the command runs.
std::unique_ptr<base::cli::Command> NewWaitUntilCommand(std::shared_ptr<const flag::Flags> flags);

}  // namespace zorv::cov::cmd::waituntil
