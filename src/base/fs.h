// Files and paths with the semantics the program's outputs depend on: lexical path functions
// that print exactly as the system's original path package does, the working directory as the
// shell sees it, and whole-file writes that never leave a half-written file behind.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zorv::base::fs {

// Lexical cleaning: "a//b/../c/." -> "a/c", "" -> ".", "/.." -> "/".
std::string Clean(std::string_view path);
// Joins the non-empty elements with "/" and cleans; "" when all are empty.
std::string Join(std::initializer_list<std::string_view> elements);
std::string Join(const std::vector<std::string>& elements);
// The last element: "" -> ".", "/" -> "/", trailing slashes ignored.
std::string Base(std::string_view path);
// Everything but the last element, cleaned: "a/b" -> "a", "b" -> ".", "/b" -> "/".
std::string Dir(std::string_view path);
// The extension of the last element including the dot, or "".
std::string Ext(std::string_view path);
bool IsAbs(std::string_view path);

// The working directory: $PWD when it is absolute and names the same directory as ".",
// else the physical path.
Result<std::string> Getwd();
// `path` made absolute against Getwd() and cleaned.
Result<std::string> Abs(std::string_view path);
// `target` relative to `base` (both made comparable lexically); an error when impossible,
// "Rel: can't make <target> relative to <base>".
Result<std::string> Rel(std::string_view base, std::string_view target);

// The whole content of a file. Errors read "open <path>: no such file or directory" etc.
Result<std::string> ReadFile(const std::string& path);
// A descriptor (close-on-exec) for reading the input file `path`. The open never waits: a
// FIFO, device or socket, which could block it or never end, fails as "open <path>: not a
// regular file" (kind invalid). A directory opens, and reading it fails as it always did
// ("read <path>: is a directory").
Result<int> OpenInput(const std::string& path);
// Reads `fd` (named `path` in errors) to its end, but never more than `limit` + 1 bytes: a
// result longer than `limit` tells a file that is too long without reading all of it. The
// descriptor stays open.
Result<std::string> ReadAtMost(int fd, const std::string& path, size_t limit);
// Creates or truncates `path` and writes `data` in place.
Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644);
// Writes `data` to a temporary file beside `path` and renames it over `path`, so readers see
// the old or the new content, never a part.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);
// The same with the temporary file named after `temp_pattern` in the directory of `path`, its
// last "*" replaced by a random part ("hashes.*.tmp"); the data reaches the disk before the
// rename.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                             std::string_view temp_pattern);
// The first half of WriteFileAtomic: `data` in a new file with a unique name in `path`'s
// directory (after `temp_pattern`; empty for ".<name>.tmp-*"), mode as umask allows, synced to
// disk. Returns that file's path; the caller renames it into place or removes it. Nothing is
// left behind on failure.
Result<std::string> WriteTempBeside(const std::string& path, std::string_view data,
                                    mode_t mode = 0644, std::string_view temp_pattern = "");
// A file written in pieces under a new, unique name beside `path` (after `temp_pattern`, as
// WriteTempBeside names it) and then renamed over `path` by Commit, so that readers see the old
// content or the whole new one. Destroyed before Commit succeeded, it removes its file.
class TempBeside {
 public:
  // Errors: "open <temp>: ...".
  static Result<TempBeside> Create(const std::string& path, mode_t mode,
                                   std::string_view temp_pattern);
  // Holds no file.
  TempBeside() = default;
  TempBeside(TempBeside&& other) noexcept;
  TempBeside& operator=(TempBeside&& other) noexcept;
  TempBeside(const TempBeside&) = delete;
  ~TempBeside();

  // Appends `data`; the first failure ("write <temp>: ...") is kept and returned by Commit too.
  Result<void> Write(std::string_view data);
  // Closes the file and renames it over the path; with `sync`, the data reaches the disk
  // first. Without it a crash soon after may leave the path short or empty, which suits only
  // a file whose readers refuse a damaged one. On failure the file is removed.
  Result<void> Commit(bool sync);
  // The temporary file's path.
  const std::string& temp() const { return temp_; }

 private:
  TempBeside(std::string path, std::string temp, int fd)
      : path_(std::move(path)), temp_(std::move(temp)), fd_(fd) {}
  void Drop();
  std::string path_, temp_;
  int fd_ = -1;
  std::optional<Error> failure_;
};
// Whether the directory open at `fd` (shown as `path`) is private enough to trust what it
// holds: it belongs to the effective user and neither group nor others may write it. Errors:
// "<path> is not owned by the current user", "<path> is writable by group or others".
Result<void> CheckPrivateDir(int fd, const std::string& path);
// The same for the directory at `path`, which must not be a symbolic link (an open error
// otherwise, "open <path>: ...").
Result<void> CheckPrivateDir(const std::string& path);
// Creates `path` and its missing parents ("mkdir <path>: ..." on failure).
Result<void> MkdirAll(const std::string& path, mode_t mode = 0777);

// The absolute path with every symbolic link resolved; "realpath <path>: <errno text>" when a
// part of it is missing or unreadable.
Result<std::string> RealPath(const std::string& path);
// An exclusive advisory lock (flock) on a companion lock file, so that processes updating the
// same file take turns. Released when destroyed; the lock file itself is never removed, since
// removing it would let a later process lock a different file than a waiting one.
class FileLock {
 public:
  // Opens or creates the lock file read-write ("open <path>: ..." on failure).
  static Result<FileLock> Open(const std::string& path, mode_t mode = 0644);
  // Waits as long as another holder keeps the lock; the error is the system's errno text.
  Result<void> Lock();

  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

bool Exists(const std::string& path);
bool IsDir(const std::string& path);

// Holds an exclusive lock on a directory while it lives, for updates of a file in it that
// several threads and processes make at once: a mutex for the threads of this process (flock
// alone would not order them when they share a descriptor) and flock on the directory for other
// processes. Locking the directory rather than the file lets a holder tell a missing file from
// an empty one. A directory that cannot be opened gets the mutex only.
class DirLock {
 public:
  explicit DirLock(const std::string& dir);
  ~DirLock();
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace zorv::base::fs
