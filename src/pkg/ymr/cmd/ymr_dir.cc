// Whether ~/.ymr may be trusted: what it holds decides which tests are skipped and which hashes
// are taken as they were, so it must be the user's own.
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/env.h"
#include "base/fs.h"
#include "pkg/log/log.h"
#include "pkg/ymr/cmd/cmd_internal.h"

namespace zorv::ymr::cmd::internal {

hashing::Options YmrDir::HashingOptions() const {
  hashing::Options options;
  if (unsafe) {
    options.cache_file_path = [reason = *unsafe](std::string_view) -> base::Result<std::string> {
      return base::Fail(reason);
    };
  }
  return options;
}

YmrDir CheckYmrDir() {
  YmrDir dir;
  const std::string home = base::env::Get("HOME");
  // Without a home there is no directory to judge; the store says so itself.
  if (home.empty()) return dir;
  const std::string path = base::fs::Join({home, ".ymr"});
  struct stat st {};
  // Not there yet: the first store or cache save makes it private.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return dir;
  if (auto checked = base::fs::CheckPrivateDir(path); !checked) {
    dir.unsafe = checked.error();
    log::Warnf("Not using %s (earlier runs and the hash cache), every test runs: %v", path,
               checked.error());
  }
  return dir;
}

}  // namespace zorv::ymr::cmd::internal
