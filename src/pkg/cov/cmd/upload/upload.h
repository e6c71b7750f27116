// `cov upload`: sends each coverage report found to the coverage service as one Parquet file,
// with the repository and pipeline context the service files it under.
#pragma once

#include <memory>

#include "base/cli.h"
#include "pkg/cov/flag/flag.h"

namespace zorv::cov::cmd::upload {

// The `upload` sub-command of `cov`; its usage is not printed when it fails.
// `flags` are the group's service flags, resolved once before the command runs.
std::unique_ptr<base::cli::Command> NewUploadCommand(std::shared_ptr<const flag::Flags> flags);

}  // namespace zorv::cov::cmd::upload
