// The test executor's command `ymr` and its sub-command `print-hashes`.
#pragma once

#include <memory>

#include "base/cli.h"

namespace zorv::ymr::cmd {

// The `ymr` command record with its flags and sub-commands. It runs the test command given
// after the first literal "--" in the run mode the environment selects.
std::unique_ptr<base::cli::Command> NewYmrCommand();

// Prints every symbol hash of the working directory's repository, "<hash>\t<key>" per line (a
// key holding a control byte in git's quotes), and saves the hash cache before it returns.
// Errors: "failed to get current working directory: %w", "failed to generate hashes: %w".
base::Result<void> runHashesCommand(const base::Context& ctx);

}  // namespace zorv::ymr::cmd
