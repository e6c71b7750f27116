// The root command of the program: its name, description and version, the persistent
// --verbose and --log-level flags with the hook that sets up console logging, and the
// top-level commands that the other packages build.
#pragma once

#include <memory>

#include "base/cli.h"

namespace zorv::pkg {

// Builds the root command with its flags, its persistent pre-run hook and every top-level
// command. Flag defaults that come from the environment are read now.
std::unique_ptr<base::cli::Command> NewRootCommand();

// Runs the program's command line (argv[1..]) and returns the exit status: 0, or 1 when the
// command failed.
int Execute(int argc, char** argv);

}  // namespace zorv::pkg
