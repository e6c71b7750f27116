#include "pkg/agents/zipx.h"

#include <fcntl.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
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

struct UnzCloser {
  void operator()(void* z) const { unzClose(z); }
};
using Archive = std::unique_ptr<void, UnzCloser>;

// The host systems of the "version made by" field whose external attributes we read.
constexpr unsigned kHostDos = 0, kHostUnix = 3, kHostNtfs = 10, kHostVfat = 14, kHostOsx = 19;

struct Entry {
  unz64_file_pos pos{};
  std::string name;
  mode_t mode = 0;  // permission bits and the file type, as far as the archive tells them
  bool dir = false;
  uint64_t compressed = 0;
  uint64_t size = 0;  // as the central directory declares it; the copy counts for itself
};

// The entry's mode as the archive's creator recorded it: Unix modes from Unix and macOS
// archivers, the MS-DOS read-only and directory bits from FAT/NTFS ones, nothing otherwise.
mode_t EntryMode(const unz_file_info64& info, const std::string& name, bool* dir) {
  const unsigned host = static_cast<unsigned>(info.version >> 8) & 0xff;
  const auto attr = static_cast<uint32_t>(info.external_fa);
  mode_t mode = 0;
  *dir = !name.empty() && name.back() == '/';
  if (host == kHostUnix || host == kHostOsx) {
    mode = static_cast<mode_t>(attr >> 16);
    if (S_ISDIR(mode)) *dir = true;
  } else if (host == kHostDos || host == kHostNtfs || host == kHostVfat) {
    if (attr & 0x10) {
      *dir = true;
      mode = S_IFDIR | 0777;
    } else {
      mode = (attr & 0x01) ? 0444 : 0666;
    }
  }
  return mode;
}

bool IsSymlink(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Why an archive could not be opened: the file's own error, or that it is no zip at all.
base::Error OpenCause(const std::string& archive) {
  int fd = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::SysError("open", archive, errno);
  close(fd);
  return base::Error("zip: not a valid zip file");
}

std::string ByteCount(uint64_t n) {
  if (n % (1u << 30) == 0) return base::Sprintf("%d GiB", n >> 30);
  if (n % (1u << 20) == 0) return base::Sprintf("%d MiB", n >> 20);
  return base::Sprintf("%d bytes", n);
}

// One run of extraction: what it has created, so that a failure can take it all back, and
// what it has written so far, against the limits.
class Extraction {
 public:
  Extraction(std::string archive, std::string dest, const ZipLimits& limits)
      : archive_(std::move(archive)), dest_(std::move(dest)), limits_(limits) {}

  Result<void> Run();

  // Removes the files and then the directories this run created, deepest first.
  void Undo() {
    for (const std::string& f : files_) unlink(f.c_str());
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) rmdir(it->c_str());
  }

 private:
  Result<std::vector<Entry>> ReadDirectory(unzFile z);
  Result<void> CheckDeclared(const std::vector<Entry>& entries) const;
  Result<void> CheckNoLinks(const std::string& rel, bool include_last) const;
  Result<void> MakeDirs(const std::string& rel);
  Result<void> WriteEntry(unzFile z, const Entry& e, const std::string& target);
  Result<void> Count(const Entry& e, uint64_t entry_written, uint64_t more);

  std::string archive_;
  std::string dest_;
  ZipLimits limits_;
  uint64_t written_ = 0;
  std::vector<std::string> files_;
  std::vector<std::string> dirs_;
};

Result<std::vector<Entry>> Extraction::ReadDirectory(unzFile z) {
  std::vector<Entry> entries;
  for (int rc = unzGoToFirstFile(z); rc == UNZ_OK; rc = unzGoToNextFile(z)) {
    unz_file_info64 info{};
    char name[4096];
    // An entry the archive cannot describe is passed over.
    if (unzGetCurrentFileInfo64(z, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK)
      continue;
    if (info.size_filename >= sizeof name) continue;
    Entry e;
    if (unzGetFilePos64(z, &e.pos) != UNZ_OK) continue;
    e.name.assign(name, info.size_filename);
    e.mode = EntryMode(info, e.name, &e.dir);
    e.compressed = info.compressed_size;
    e.size = info.uncompressed_size;
    entries.push_back(std::move(e));
  }
  return entries;
}

bool ExpandsTooMuch(const ZipLimits& limits, uint64_t size, uint64_t compressed) {
  return size > limits.ratio_floor &&
         static_cast<unsigned __int128>(size) >
             static_cast<unsigned __int128>(limits.ratio) * std::max<uint64_t>(compressed, 1);
}

base::Error TooLarge(const std::string& archive, const ZipLimits& limits) {
  return Errorf("refusing to extract %s: it expands to more than %s", archive,
                ByteCount(limits.total));
}

base::Error TooDense(const std::string& archive, const Entry& e, const ZipLimits& limits) {
  return Errorf("refusing to extract %s: entry %s expands more than %d:1", archive, e.name,
                limits.ratio);
}

// An archive whose own directory already declares more than the limits allow is refused
// before anything is written.
Result<void> Extraction::CheckDeclared(const std::vector<Entry>& entries) const {
  uint64_t total = 0;
  for (const Entry& e : entries) {
    if (e.dir || S_ISLNK(e.mode)) continue;
    if (e.size > limits_.total - total) return base::Fail(TooLarge(archive_, limits_));
    total += e.size;
    if (ExpandsTooMuch(limits_, e.size, e.compressed)) {
      return base::Fail(TooDense(archive_, e, limits_));
    }
  }
  return {};
}

// Counts `more` bytes about to be written for `e`, which has given `entry_written` so far: the
// declared sizes can lie, so what is actually written is held to the same limits.
Result<void> Extraction::Count(const Entry& e, uint64_t entry_written, uint64_t more) {
  if (more > limits_.total - written_) return base::Fail(TooLarge(archive_, limits_));
  written_ += more;
  if (ExpandsTooMuch(limits_, entry_written + more, e.compressed)) {
    return base::Fail(TooDense(archive_, e, limits_));
  }
  return {};
}

// Refuses a target whose way from the destination passes a symbolic link, so that a link left
// there cannot send a write elsewhere. The last element is checked by the open itself.
Result<void> Extraction::CheckNoLinks(const std::string& rel, bool include_last) const {
  std::string at = dest_;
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

// Creates the directory `rel` below the destination with its parents (0755), recording each
// one this run made.
Result<void> Extraction::MakeDirs(const std::string& rel) {
  ZORV_CHECK(fs::MkdirAll(dest_, 0755));
  std::string at = dest_;
  size_t start = 0;
  while (start < rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    at = fs::Join({at, rel.substr(start, slash - start)});
    if (!Exists(at)) {
      ZORV_CHECK(fs::MkdirAll(at, 0755));
      dirs_.push_back(at);
    }
    start = slash + 1;
  }
  return {};
}

Result<void> Extraction::WriteEntry(unzFile z, const Entry& e, const std::string& target) {
  auto parent = fs::Rel(dest_, fs::Dir(target));
  ZORV_CHECK(MakeDirs(parent && *parent != "." ? *parent : ""));
  unz64_file_pos pos = e.pos;
  if (unzGoToFilePos64(z, &pos) != UNZ_OK || unzOpenCurrentFile(z) != UNZ_OK) {
    return base::Fail(Errorf("open %s: unsupported or damaged entry", e.name));
  }
  const bool existed = Exists(target);
  const mode_t perm = e.mode & 0777;
  int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm);
  if (fd < 0) {
    unzCloseCurrentFile(z);
    return base::Fail(base::SysError("open", target, errno));
  }
  if (!existed) files_.push_back(target);
  char buf[64 * 1024];
  Result<void> result;
  uint64_t entry_written = 0;
  while (true) {
    int n = unzReadCurrentFile(z, buf, sizeof buf);
    if (n < 0) {
      result = base::Fail(Errorf("read %s: damaged entry", e.name));
      break;
    }
    if (n == 0) break;
    if (result = Count(e, entry_written, static_cast<uint64_t>(n)); !result) break;
    entry_written += static_cast<uint64_t>(n);
    int done = 0;
    while (done < n) {
      ssize_t w = write(fd, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        result = base::Fail(base::SysError("write", target, errno));
        break;
      }
      done += static_cast<int>(w);
    }
    if (!result) break;
  }
  // Closing checks the content against the archive's checksum once it has all been read.
  if (unzCloseCurrentFile(z) == UNZ_CRCERROR && result) {
    result = base::Fail(Errorf("read %s: checksum error", e.name));
  }
  if (close(fd) != 0 && result) result = base::Fail(base::SysError("close", target, errno));
  return result;
}

Result<void> Extraction::Run() {
  Archive archive(unzOpen64(archive_.c_str()));
  if (!archive) {
    return base::Fail(Errorf("could not open zip %s: %w", archive_, OpenCause(archive_)));
  }
  unzFile z = archive.get();
  std::vector<Entry> entries = ZORV_TRY(ReadDirectory(z));
  ZORV_CHECK(CheckDeclared(entries));
  // Parents sort before their contents, as a walk of the archive's tree visits them.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.name < b.name; });
  for (const Entry& e : entries) {
    const std::string target = fs::Join({dest_, e.name});
    auto rel = fs::Rel(dest_, target);
    if (!rel || rel->starts_with("..") || *rel == ".") continue;
    if (S_ISLNK(e.mode)) {
      log::Debugf("skipping symbolic link %s in %s", e.name, archive_);
      continue;
    }
    ZORV_CHECK(CheckNoLinks(*rel, e.dir));
    if (e.dir) {
      ZORV_CHECK(MakeDirs(*rel));
      continue;
    }
    ZORV_CHECK(WriteEntry(z, e, target));
  }
  return {};
}

}  // namespace

Result<void> extractZip(const std::string& archive, const std::string& dest) {
  return extractZip(archive, dest, ZipLimits{});
}

Result<void> extractZip(const std::string& archive, const std::string& dest,
                        const ZipLimits& limits) {
  Extraction run(archive, dest, limits);
  auto done = run.Run();
  // Half an agent is worse than none: a failed extraction leaves nothing of its own behind.
  if (!done) run.Undo();
  return done;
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
