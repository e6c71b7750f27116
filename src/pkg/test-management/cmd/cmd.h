// The `test-management` command group: marking tests as flaky or quarantined, listing the
// marked tests, and keeping a repository's test-management policies on the test-selection
// service, directly over HTTP (KORVANE_INFRA "VM") or through the step runner's gRPC proxy.
#pragma once

#include <memory>

#include "base/cli.h"

namespace zorv::test_management::cmd {

// Builds `test-management` with `set`, `quarantine get`, `flaky get` and `policy set|get`.
// Flag defaults are read from the environment now, so they show in help.
std::unique_ptr<base::cli::Command> NewTestManagementCommand();

}  // namespace zorv::test_management::cmd
