// The `artifact` command group: `artifact upload` pushes a step's build outputs to the
// platform's artifact registry as files of a generic artifact named after the pipeline run and
// versioned by the build, and leaves a record of what was pushed for the platform.
#pragma once

#include <memory>

#include "base/cli.h"

namespace zorv::artifact {

// The `artifact` group with its `upload` command.
std::unique_ptr<base::cli::Command> NewArtifactCommand();

}  // namespace zorv::artifact
