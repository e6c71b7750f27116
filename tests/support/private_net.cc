// private_net <program> [args...]: runs the program in a network namespace of its own whose only
// interface is loopback, brought up. Tests that must listen on a fixed port then cannot collide
// with a step runner, another checkout or a second run on the same machine. Where no namespace
// can be made (not root, or a container that forbids it) the program runs as it is, and CTest's
// lock on the port is what keeps the suite's own tests apart.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// A new namespace's loopback starts down; without it nothing can listen on 127.0.0.1.
bool BringUpLoopback() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: private_net <program> [args...]\n");
    return 2;
  }
  if (::unshare(CLONE_NEWNET) == 0 && !BringUpLoopback()) {
    std::fprintf(stderr, "private_net: cannot bring up loopback: %s\n", std::strerror(errno));
    return 125;
  }
  ::execvp(argv[1], argv + 1);
  std::fprintf(stderr, "private_net: %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
