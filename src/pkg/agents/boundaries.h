// The places outside the agents code that tests point elsewhere: the agent list, the process
// that runs the set-up script, the home directory, the machine's files and the step runner's
// proxy. Callers pass one Boundaries down the call; each member left at its default is the
// real one, so production code passes nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "pkg/util/grpc/client/options.h"

namespace zorv::agents {

class Agent;
struct SelectionFunctions;

// Builds the agent list anew, in place order.
using AgentList = std::function<std::vector<std::unique_ptr<Agent>>()>;

// Runs the combined set-up script: program ("sh" or "pwsh"), "-c", the script, in `dir`, stdin
// empty, stdout and stderr inherited. Fails with the start failure or the exit text.
using ScriptRunner = std::function<base::Result<void>(
    const std::string& program, const std::string& script, const std::string& dir)>;

// The user's home directory; the real one is $HOME, an error when it is empty.
using HomeDirFunc = std::function<base::Result<std::string>()>;

// The machine's description of itself, read to tell Alpine Linux from a glibc system.
inline constexpr const char* kOsReleasePath = "/etc/os-release";
// The folder of the checksum file and the select-and-split payload handed to the proxy.
inline constexpr const char* kQvdDataDir = "/addon/qvd_data";

struct Boundaries {
  AgentList agents;         // empty: the registered agents
  ScriptRunner run_script;  // empty: the command runs as a child process
  HomeDirFunc home_dir;     // empty: $HOME
  std::string os_release = kOsReleasePath;
  std::string qvd_data_dir = kQvdDataDir;
  util::grpc::client::Options proxy{};  // the step runner's proxy
  // The pieces of test selection (test_lists.h); null: the package's own. Not owned.
  const SelectionFunctions* selection = nullptr;
};

}  // namespace zorv::agents
