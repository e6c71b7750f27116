// The entry point: runs the root command; its status is the exit status.
#include <csignal>
#include <exception>

#include "base/out.h"
#include "pkg/root.h"

int main(int argc, char** argv) {
  // A closed pipe on the other end of standard output ends writes with EPIPE, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return zorv::pkg::Execute(argc, argv);
  } catch (const std::exception& e) {
    zorv::base::out::Err(std::string("Error: ") + e.what());
  } catch (...) {
    zorv::base::out::Err("Error: unknown exception");
  }
  return 1;
}
