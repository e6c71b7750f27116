// `cov analyze`: reads coverage reports locally and prints their totals, per-file figures and,
// when a base revision is known, the coverage of the lines the diff added or changed.
#pragma once

#include <memory>

#include "base/cli.h"

namespace zorv::cov::cmd::analyze {

// The `analyze` command record with its flags.
std::unique_ptr<base::cli::Command> NewAnalyzeCommand();

}  // namespace zorv::cov::cmd::analyze
