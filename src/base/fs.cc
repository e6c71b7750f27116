/*
 * Path helpers work on slash-separated text the way Go's path/filepath does, and Clean is at the
 * heart of Join, Dir, Abs and Rel. Reads go through POSIX descriptors and retry on EINTR. Writes
 * either go straight to the target, or go to a temporary file created in the target's directory
 * that is written, closed and then renamed over the target. TempBeside keeps such a file open
 * across several writes until Commit, and removes it if it is dropped uncommitted. FileLock and
 * DirLock hold flock locks that are released by closing the descriptor, and DirLock also holds a
 * process-wide mutex for its whole life.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <random>

#include "base/env.h"
#include "base/fmt.h"

namespace zorv::base::fs {

// Drops empty and "." elements and cancels each ".." against the element before it. At the root a
// ".." is discarded, while a relative path keeps a leading "..". For example, "a/../../b" becomes
// "../b" and "/../x" becomes "/x".
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    std::string_view elem = path.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." already kept is never cancelled, so "../.." stays as it is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  // Only a relative path can end up empty here, as with "a/..", and it becomes "."; a rooted path
  // always has at least "/".
  if (out.empty()) return ".";
  return out;
}

// Empty elements are skipped, so Join({"", ""}) returns "" rather than "."; otherwise the result
// is cleaned, so Join({"a/", "../b"}) gives "b".
std::string Join(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(e);
  }
  if (joined.empty()) return "";
  return Clean(joined);
}

std::string Join(const std::vector<std::string>& elements) {
  std::string joined;
  for (const auto& e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(e);
  }
  if (joined.empty()) return "";
  return Clean(joined);
}

// Trailing slashes are stripped, but at least one byte is kept. So "a/b/" gives "b", and "///"
// shrinks to "/" and returns "/".
std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

// Keeps everything up to and including the last slash, then cleans it. So "a/b" gives "a", "/x"
// gives "/", and a path with no slash gives ".".
std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return Clean("");
  return Clean(path.substr(0, slash + 1));
}

// Scans backward and stops at the first slash, so only the last element counts: "x.tar.gz" gives
// ".gz" and "a.b/c" gives "".
std::string Ext(std::string_view path) {
  for (size_t i = path.size(); i-- > 0 && path[i] != '/';) {
    if (path[i] == '.') return std::string(path.substr(i));
  }
  return "";
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

// PWD is trusted only when it is absolute and names the same device and inode as "."; otherwise
// getcwd's answer, with links resolved, is used.
Result<std::string> Getwd() {
  struct stat dot {};
  if (::stat(".", &dot) != 0) return Fail(SysError("stat", ".", errno));
  // The shell's logical path keeps symbolic links the user went through.
  if (const std::string pwd = base::env::Get("PWD"); !pwd.empty() && pwd[0] == '/') {
    struct stat st {};
    if (::stat(pwd.c_str(), &st) == 0 && st.st_dev == dot.st_dev && st.st_ino == dot.st_ino) {
      return std::string(pwd);
    }
  }
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return Fail(SysError("getwd", "", errno));
  return std::string(buf);
}

Result<std::string> Abs(std::string_view path) {
  if (IsAbs(path)) return Clean(path);
  std::string wd = ZORV_TRY(Getwd());
  return Join({wd, path});
}

// Both paths are cleaned first, and a base of "." becomes empty so that any relative target is
// below it. Mixing a rooted path with a relative one fails.
Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  std::string base = Clean(basepath);
  std::string targ = Clean(targpath);
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  auto cant = [&] {
    return Error("Rel: can't make " + std::string(targpath) + " relative to " +
                 std::string(basepath));
  };
  if (base_slashed != targ_slashed) return Fail(cant());
  size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  // Walks both paths one element at a time while they match. When it stops, b0 and t0 are the
  // starts of the first elements that differ.
  while (true) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) {
      break;
    }
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
    if (b0 >= bl && t0 >= tl) break;  // unreachable for distinct cleaned paths
  }
  // The base cannot be climbed out of through a "..", because where that leads is not known from
  // the text.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return Fail(cant());
  // Each element left in the base needs one "..". For base "a/b/c" and target "a/x", the rest of
  // the base is "b/c", which has one slash, so the result is "../.." plus "/x", giving "../../x".
  if (b0 != bl) {
    size_t seps = 0;
    for (size_t k = b0; k < bl; ++k) seps += base[k] == '/';
    std::string out = "..";
    for (size_t k = 0; k < seps; ++k) out += "/..";
    if (t0 != tl) {
      out.push_back('/');
      out.append(targ.substr(t0));
    }
    return out;
  }
  // The base was used up, so the target lies below it. For base "a" and target "a/b/c" the result
  // is "b/c".
  return targ.substr(t0);
}

// O_NONBLOCK stops the open from waiting on a FIFO that has no writer. Every failure path closes
// the descriptor, so the caller owns it only on success.
Result<int> OpenInput(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(SysError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return Fail(SysError("stat", path, e));
  }
  // Devices, FIFOs and sockets are refused; only regular files and directories pass.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Fail(Error(Sprintf("open %s: not a regular file", path), ErrorKind::invalid));
  }
  // Reads of a regular file then behave as usual.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Reads up to limit+1 bytes, so a result longer than limit tells the caller that the input went
// past it; SIZE_MAX is left as is so that adding one cannot overflow. The descriptor stays open
// for the caller to close.
Result<std::string> ReadAtMost(int fd, const std::string& path, size_t limit) {
  const size_t want = limit == SIZE_MAX ? limit : limit + 1;
  std::string data;
  struct stat st {};
  size_t hint = 64 << 10;
  // The size plus one lets a regular file's end show up as a zero-byte read inside the first room.
  // For example, with limit 100 and a 1000-byte file, room is min(101, 1001) = 101, and reading
  // stops once 101 bytes are in.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) hint = static_cast<size_t>(st.st_size) + 1;
  // The room is not filled before the read: the bytes read are all it keeps, and filling a
  // large file's room first would touch every page twice.
  size_t room = std::min(want, std::max<size_t>(hint, 1));
  size_t got = 0;
  bool ended = false;
  std::optional<Error> failed;
  while (!ended && got < want) {
    // Grows only after a pass filled the room exactly without reaching the end, doubling it but
    // never past want.
    if (got == room) room = std::min(want, room * 2);
    // The callback returns got, so the string keeps only the bytes actually read, even after a
    // short read or a failure.
    data.resize_and_overwrite(room, [&](char* p, size_t) {
      while (got < room) {
        const ssize_t n = ::read(fd, p + got, room - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = SysError("read", path, errno);
        if (n <= 0) {
          ended = true;
          break;
        }
        got += static_cast<size_t>(n);
      }
      return got;
    });
  }
  if (failed) return Fail(*failed);
  return data;
}

// Reserves by the size from fstat, but reads 64 KiB chunks until a zero-byte read, so a file that
// grew after the fstat is still read in full.
Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(SysError("read", path, e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

namespace {

// Loops over partial writes and retries on EINTR.
Result<void> WriteAllFd(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

// Truncates an existing file. The mode applies only when the file is created, as open filters it
// by umask. A close error is reported only when the write succeeded, so it never hides a write
// error.
Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(SysError("open", path, errno));
  auto written = WriteAllFd(fd, data, path);
  if (::close(fd) != 0 && written) return Fail(SysError("close", path, errno));
  return written;
}

namespace {

// A new file with a unique name beside `path` (see WriteTempBeside), mode as umask allows; its
// descriptor goes to `fd`.
Result<std::string> CreateTempBeside(const std::string& path, mode_t mode,
                                     std::string_view temp_pattern, int& fd) {
  // The default name is "." followed by the base name and ".tmp-*". The last "*" becomes six X's,
  // and the bytes after it are the suffix that mkostemps keeps fixed. For example, "x-*.json"
  // becomes "x-XXXXXX.json" with a suffix of 5, and a pattern with no star gets the X's appended
  // with a suffix of 0.
  std::string name = temp_pattern.empty() ? "." + Base(path) + ".tmp-*" : std::string(temp_pattern);
  size_t suffix = 0;
  if (const size_t star = name.rfind('*'); star != std::string::npos) {
    suffix = name.size() - star - 1;
    name.replace(star, 1, "XXXXXX");
  } else {
    name += "XXXXXX";
  }
  std::string tmp = Dir(path) + "/" + name;
  fd = ::mkostemps(tmp.data(), static_cast<int>(suffix), O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", tmp, errno));
  ::fchmod(
      fd, mode & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
  return tmp;
}

}  // namespace

// Writes, syncs and closes the file, keeping the first error. On any failure the temporary file is
// unlinked; on success the caller gets its name and must rename or remove it.
Result<std::string> WriteTempBeside(const std::string& path, std::string_view data, mode_t mode,
                                    std::string_view temp_pattern) {
  int fd = -1;
  std::string tmp = ZORV_TRY(CreateTempBeside(path, mode, temp_pattern, fd));
  auto written = WriteAllFd(fd, data, tmp);
  if (written && ::fsync(fd) != 0) written = Fail(SysError("sync", tmp, errno));
  if (::close(fd) != 0 && written) written = Fail(SysError("close", tmp, errno));
  if (!written) {
    ::unlink(tmp.c_str());
    return Fail(written.error());
  }
  return tmp;
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return WriteFileAtomic(path, data, mode, "");
}

// The temporary file is created in the target's own directory, so the rename stays within one
// filesystem. If the rename fails, the temporary file is removed.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                             std::string_view temp_pattern) {
  std::string tmp = ZORV_TRY(WriteTempBeside(path, data, mode, temp_pattern));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(SysError("rename", tmp + " " + path, e));
  }
  return {};
}

Result<TempBeside> TempBeside::Create(const std::string& path, mode_t mode,
                                      std::string_view temp_pattern) {
  int fd = -1;
  std::string tmp = ZORV_TRY(CreateTempBeside(path, mode, temp_pattern, fd));
  return TempBeside(path, std::move(tmp), fd);
}

// Setting the source's fd to -1 makes its destructor's Drop do nothing, so the temporary file is
// not unlinked twice.
TempBeside::TempBeside(TempBeside&& other) noexcept
    : path_(std::move(other.path_)),
      temp_(std::move(other.temp_)),
      fd_(std::exchange(other.fd_, -1)),
      failure_(std::move(other.failure_)) {}

TempBeside& TempBeside::operator=(TempBeside&& other) noexcept {
  if (this != &other) {
    // The file this object held is released before it takes over the other's.
    Drop();
    path_ = std::move(other.path_);
    temp_ = std::move(other.temp_);
    fd_ = std::exchange(other.fd_, -1);
    failure_ = std::move(other.failure_);
  }
  return *this;
}

TempBeside::~TempBeside() { Drop(); }

// Does nothing once fd is -1, which is the case after Commit, so a committed file is never
// unlinked.
void TempBeside::Drop() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  ::unlink(temp_.c_str());
}

// The first write error is kept, so every later Write and Commit returns that same error.
Result<void> TempBeside::Write(std::string_view data) {
  if (failure_) return Fail(*failure_);
  if (fd_ < 0) return Fail(SysError("write", temp_, EBADF));
  auto written = WriteAllFd(fd_, data, temp_);
  if (!written) failure_ = written.error();
  return written;
}

// The descriptor is closed whatever happens, so a second Commit fails with EBADF. If any step
// failed, the temporary file is unlinked and the target is left untouched.
Result<void> TempBeside::Commit(bool sync) {
  if (fd_ < 0) return Fail(SysError("write", temp_, EBADF));
  Result<void> done = failure_ ? Result<void>(Fail(*failure_)) : Result<void>();
  if (done && sync && ::fsync(fd_) != 0) done = Fail(SysError("sync", temp_, errno));
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && done) done = Fail(SysError("close", temp_, errno));
  if (done && ::rename(temp_.c_str(), path_.c_str()) != 0) {
    done = Fail(SysError("rename", temp_ + " " + path_, errno));
  }
  if (!done) ::unlink(temp_.c_str());
  return done;
}

// Only opens the file, creating it if needed; the lock is taken by Lock, which waits for an
// exclusive flock and retries on EINTR.
Result<FileLock> FileLock::Open(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return Fail(SysError("open", path, errno));
  return FileLock(fd);
}

Result<void> FileLock::Lock() {
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(Error(ErrnoText(errno), ErrorKind::other, errno));
  }
  return {};
}

// The descriptor this object held is closed before it takes over the other's.
FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  // Closing the descriptor releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

// Parents are created first by recursion, which stops at "." or "/". For example, "a/b/c" creates
// "a", then "a/b", then "a/b/c". An existing non-directory gives ENOTDIR, and an EEXIST for a
// directory that appeared between the stat and the mkdir counts as success.
Result<void> MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(SysError("mkdir", path, ENOTDIR));
  }
  std::string parent = Dir(path);
  if (parent != path && parent != "." && parent != "/") {
    ZORV_CHECK(MkdirAll(parent, mode));
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    if (e == EEXIST && IsDir(path)) return {};
    return Fail(SysError("mkdir", path, e));
  }
  return {};
}

Result<std::string> RealPath(const std::string& path) {
  // With a null buffer, realpath allocates the result itself, and it is freed right after being
  // copied.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return Fail(SysError("realpath", path, errno));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {
// This mutex is held for the whole life of each DirLock, so only one DirLock exists in the process
// at a time, whatever directory it names.
std::mutex g_dir_lock_mu;
}  // namespace

// Nothing is reported back: if the open fails, fd_ stays at -1 and only the mutex is held.
DirLock::DirLock(const std::string& dir) {
  g_dir_lock_mu.lock();
  fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ >= 0) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
}

DirLock::~DirLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the flock
  // The mutex is released only after the close, so the next DirLock in this process cannot start
  // before the flock is gone.
  g_dir_lock_mu.unlock();
}

// The directory must be owned by the effective user and must have neither the group-write nor the
// other-write bit set.
Result<void> CheckPrivateDir(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(SysError("stat", path, errno));
  if (st.st_uid != ::geteuid()) return Fail(Errorf("%s is not owned by the current user", path));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Fail(Errorf("%s is writable by group or others", path));
  }
  return {};
}

Result<void> CheckPrivateDir(const std::string& path) {
  // O_NOFOLLOW makes the open fail if the last element is a symbolic link. The check then runs on
  // the directory that was actually opened.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  auto checked = CheckPrivateDir(fd, path);
  ::close(fd);
  return checked;
}

}  // namespace zorv::base::fs
