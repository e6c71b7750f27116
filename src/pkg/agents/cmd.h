// The `agents` command group: `agents download` and `agents setup`.
#pragma once

#include <memory>

#include "base/cli.h"

namespace zorv::agents {

// Builds the `agents` command with its two sub-commands; the default of --qvd-data-dir is
// GetDataDir() as it stands when this is called (program start).
std::unique_ptr<base::cli::Command> NewAgentsCommand();

}  // namespace zorv::agents
