// The `cov` command group: the coverage commands under one word, with the service flags they
// share.
#pragma once

#include <memory>

#include "base/cli.h"

namespace zorv::cov::cmd {

// The `cov` group with its persistent service flags. It has no run function: alone, or with a
// word that names no sub-command, it prints its help.
std::unique_ptr<base::cli::Command> NewCovCommand();

}  // namespace zorv::cov::cmd
