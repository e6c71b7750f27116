// The `test-reports` command group and its `upload` command.
#pragma once

#include <memory>

#include "base/cli.h"

namespace zorv::test_reports::cmd {

// The `test-reports` group with `upload`; it has no run function of its own.
std::unique_ptr<base::cli::Command> NewTestReportsCommand();

}  // namespace zorv::test_reports::cmd
