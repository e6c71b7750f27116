// Runs a piece of a test in a network namespace of its own, for tests that need an address
// other than loopback without touching the machine's own network.
#pragma once

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace zorv::testing {

// Forks; the child enters a new network namespace, brings loopback up, adds `address` (such as
// "192.0.2.2/32") to it and exits with what `body` returns. The parent returns that status, or
// nothing when the machine allows no namespace (not root, a container that forbids it).
inline std::optional<int> InPrivateNetwork(const std::string& address,
                                           const std::function<int()>& body) {
  constexpr int kNoNamespace = 77;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(kNoNamespace);
    const std::string up = "ip link set lo up && ip addr add " + address + " dev lo";
    if (std::system(up.c_str()) != 0) ::_exit(kNoNamespace);
    ::_exit(body());
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
  }
  if (!WIFEXITED(status)) return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  if (WEXITSTATUS(status) == kNoNamespace) return std::nullopt;
  return WEXITSTATUS(status);
}

}  // namespace zorv::testing
