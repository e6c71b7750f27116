/*
 * Shared helpers for the language agents. QAEnabled reads the QA switch from the environment.
 * QuotedSlot quotes a shell value and wraps it in a given quote character when ShellQuote leaves
 * it unchanged. WriteConfigFile creates the folder and replaces the file's contents using
 * WriteOnce, which makes a single write and treats a short write as an error. ReadDir lists a
 * directory without "." and "..", marks which entries are directories, and sorts them by name.
 */
#include "pkg/agents/lang_common.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/env.h"
#include "base/fs.h"
#include "pkg/log/log.h"

namespace zorv::agents::lang {
// Only the exact string "QA_ENV_ENABLED" turns the switch on; any other value, or none, leaves it
// off.
bool QAEnabled() { return base::env::Get("KORVANE_QVD_QA_ENV") == "QA_ENV_ENABLED"; }

std::string QuotedSlot(std::string_view value, base::ShellKind kind, char quote) {
  std::string quoted = base::ShellQuote(value, kind);
  // When ShellQuote returns the value unchanged, it is wrapped in `quote` so the slot is always
  // quoted; e.g. abc with a single quote gives 'abc'.
  if (quoted == value) return std::string(1, quote) + quoted + std::string(1, quote);
  return quoted;
}

base::Result<void> WriteConfigFile(const std::string& folder, const std::string& file,
                                   const std::string& content) {
  if (auto r = base::fs::MkdirAll(folder, 0777); !r) {
    log::Errorf("could not create nested directory %s", folder);
    return base::Fail(r.error());
  }
  log::Debugf("Writing to %s with config:\n%s", file, content);
  // O_TRUNC replaces any earlier config at the same path instead of appending to it.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    log::Errorf("could not create config file %s", file);
    return base::Fail(base::SysError("open", file, errno));
  }
  auto written = WriteOnce(fd, content, file);
  ::close(fd);
  if (!written) {
    log::Errorf("could not write %s to config file %s", content, file);
    return base::Fail(written.error());
  }
  return {};
}

base::Result<void> WriteOnce(int fd, std::string_view data, const std::string& path) {
  ssize_t n;
  // Only EINTR is retried. A partial write is not continued; it becomes a "short write" error.
  do {
    n = ::write(fd, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::Fail(base::SysError("write", path, errno));
  if (static_cast<size_t>(n) != data.size()) {
    return base::Fail(base::Errorf("write %s: short write", path));
  }
  return {};
}

base::Result<std::vector<DirEntry>> ReadDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return base::Fail(base::SysError("open", dir, errno));
  std::vector<DirEntry> entries;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some filesystems report DT_UNKNOWN, so fstatat decides. It does not follow links, so a
    // symlink to a directory is not marked as a directory.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::move(name), is_dir});
  }
  ::closedir(d);
  // readdir gives no fixed order, so entries are sorted by name in byte order to make the result
  // the same every time.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace zorv::agents::lang
