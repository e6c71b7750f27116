#include "pkg/agents/zipx.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "base/fmt.h"
#include "base/fs.h"
#include "pkg/log/log.h"

namespace zorv::agents {
namespace {

namespace fs = base::fs;
using base::Errorf;
using base::Result;

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

struct Entry {
  zip_uint64_t index = 0;
  std::string name;
  mode_t mode = 0;  // permission bits and the file type, as far as the archive tells them
  bool dir = false;
};

// The entry's mode as the archive's creator recorded it: Unix modes from Unix and macOS
// archivers, the MS-DOS read-only and directory bits from FAT/NTFS ones, nothing otherwise.
mode_t EntryMode(zip_t* z, zip_uint64_t index, const std::string& name, bool* dir) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  mode_t mode = 0;
  *dir = !name.empty() && name.back() == '/';
  if (zip_file_get_external_attributes(z, index, 0, &opsys, &attr) == 0) {
    if (opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X) {
      mode = static_cast<mode_t>(attr >> 16);
      if (S_ISDIR(mode)) *dir = true;
    } else if (opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_WINDOWS_NTFS ||
               opsys == ZIP_OPSYS_VFAT) {
      if (attr & 0x10) {
        *dir = true;
        mode = S_IFDIR | 0777;
      } else {
        mode = (attr & 0x01) ? 0444 : 0666;
      }
    }
  }
  return mode;
}

bool IsSymlink(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Refuses a target whose way from `dest` passes a symbolic link, so that a link left in the
// destination cannot send a write elsewhere. The last element is checked by the open itself.
Result<void> CheckNoLinks(const std::string& dest, const std::string& rel, bool include_last) {
  std::string at = dest;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    const bool last = slash == std::string::npos;
    if (last && !include_last) break;
    at = fs::Join({at, rel.substr(start, last ? std::string::npos : slash - start)});
    if (IsSymlink(at)) {
      return base::Fail(Errorf("refusing to extract through symbolic link %s", at));
    }
    if (last) break;
    start = slash + 1;
  }
  return {};
}

Result<void> WriteEntry(zip_t* z, const Entry& e, const std::string& target) {
  ZORV_CHECK(fs::MkdirAll(fs::Dir(target), 0755));
  std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(z, e.index, 0));
  if (!in) {
    return base::Fail(Errorf("open %s: %s", e.name, zip_strerror(z)));
  }
  const mode_t perm = e.mode & 0777;
  int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm);
  if (fd < 0) return base::Fail(base::SysError("open", target, errno));
  char buf[64 * 1024];
  Result<void> result;
  while (true) {
    zip_int64_t n = zip_fread(in.get(), buf, sizeof buf);
    if (n < 0) {
      result = base::Fail(Errorf("read %s: %s", e.name, zip_file_strerror(in.get())));
      break;
    }
    if (n == 0) break;
    zip_int64_t done = 0;
    while (done < n) {
      ssize_t w = write(fd, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        result = base::Fail(base::SysError("write", target, errno));
        break;
      }
      done += w;
    }
    if (!result) break;
  }
  if (close(fd) != 0 && result) result = base::Fail(base::SysError("close", target, errno));
  return result;
}

}  // namespace

Result<void> extractZip(const std::string& archive, const std::string& dest) {
  int err = 0;
  std::unique_ptr<zip_t, ZipCloser> z(zip_open(archive.c_str(), ZIP_RDONLY, &err));
  if (!z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    base::Error cause(zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return base::Fail(Errorf("could not open zip %s: %w", archive, cause));
  }
  const zip_int64_t count = zip_get_num_entries(z.get(), 0);
  std::vector<Entry> entries;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), 0);
    if (!name) continue;  // an entry the archive cannot describe is passed over
    Entry e;
    e.index = static_cast<zip_uint64_t>(i);
    e.name = name;
    e.mode = EntryMode(z.get(), e.index, e.name, &e.dir);
    entries.push_back(std::move(e));
  }
  // Parents sort before their contents, as a walk of the archive's tree visits them.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.name < b.name; });
  for (const Entry& e : entries) {
    const std::string target = fs::Join({dest, e.name});
    auto rel = fs::Rel(dest, target);
    if (!rel || rel->starts_with("..") || *rel == ".") continue;
    if (S_ISLNK(e.mode)) {
      log::Debugf("skipping symbolic link %s in %s", e.name, archive);
      continue;
    }
    ZORV_CHECK(CheckNoLinks(dest, *rel, e.dir));
    if (e.dir) {
      ZORV_CHECK(fs::MkdirAll(target, 0755));
      continue;
    }
    ZORV_CHECK(WriteEntry(z.get(), e, target));
  }
  return {};
}

Result<void> unzip(const std::string& dir) {
  return extractZip(fs::Join({dir, "dotnet-agent.zip"}), dir);
}

Result<std::string> unzipAndGetTestInfo(const std::string& agent_dir,
                                        const std::string& archive_name,
                                        const std::string& sub_folder) {
  ZORV_CHECK(extractZip(fs::Join({agent_dir, archive_name}), agent_dir));
  std::string script_path = fs::Join({agent_dir, "korvane", sub_folder});
  log::Debugf("%s scriptPath: %s", sub_folder, script_path);
  return script_path;
}

}  // namespace zorv::agents
