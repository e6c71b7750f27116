/*
 * Tests the path helpers and file operations of base/fs against Go's path rules and os error
 * wording. The pure path functions (Clean, Base, Dir, Ext, Join, Rel) run from tables, and the
 * rest work inside a testing::TempDir. The file tests cover plain and atomic writes, and the
 * TempBeside Create, Write and Commit cycle that leaves either the old file or the whole new one.
 * They also cover OpenInput's refusal of FIFOs and devices, FileLock and DirLock exclusion, and
 * MkdirAll. Errors are checked both by message text and by ErrorKind through Is.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/proc.h"
#include "support/scoped_env.h"
#include "support/testing.h"

namespace zorv::base::fs {
namespace {

// Worked example: "a//b/../c/." cleans to "a/c", but Base and Ext act on the last raw element ".",
// so both are "."; Dir is the clean form of everything before it, "a/c". A leading dot counts as
// an extension, so ".hidden" has Ext ".hidden".
TEST(FsPaths, CleanBaseDirExtMatchTheOriginalPathRules) {
  struct Case {
    std::string in, clean, base, dir, ext;
  };
  const Case cases[] = {
      {"", ".", ".", ".", ""},
      {"/", "/", "/", "/", ""},
      {"a//b/../c/.", "a/c", ".", "a/c", "."},
      {"/..", "/", "..", "/", "."},
      {"../../x", "../../x", "x", "../..", ""},
      {"a/b.tar.gz", "a/b.tar.gz", "b.tar.gz", "a", ".gz"},
      {"a/b/", "a/b", "b", "a/b", ""},
      {"/b", "/b", "b", "/", ""},
      {"b", "b", "b", ".", ""},
      {"./a/.hidden", "a/.hidden", ".hidden", "a", ".hidden"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Clean(c.in), c.clean) << c.in;
    EXPECT_EQ(Base(c.in), c.base) << c.in;
    EXPECT_EQ(Dir(c.in), c.dir) << c.in;
    EXPECT_EQ(Ext(c.in), c.ext) << c.in;
  }
  // Join skips empty elements and cleans the result, yet input that is all empty gives "" rather
  // than ".".
  EXPECT_EQ(Join({"a", "", "b/../c"}), "a/c");
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join({"/", "x"}), "/x");
}

// "/a/b/c" to "/a" climbs two levels, giving "../..". Rel refuses when one path is absolute and
// the other relative, and when the base starts with "..", as with "../a" to "b".
TEST(FsPaths, RelFindsTheShortestWayOrRefuses) {
  struct Case {
    std::string base, target, want;
    bool ok;
  };
  const Case cases[] = {
      {"/a", "/a/b/c", "b/c", true},   {"/a/b", "/a/c", "../c", true},
      {"/a/b/c", "/a", "../..", true}, {"a", "a", ".", true},
      {".", "a/b", "a/b", true},       {"a/b", "x", "../../x", true},
      {"/a", "b", "", false},          {"../a", "b", "", false},
  };
  for (const auto& c : cases) {
    auto r = Rel(c.base, c.target);
    ASSERT_EQ(r.has_value(), c.ok) << c.base << " " << c.target;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.base << " " << c.target;
    }
  }
  EXPECT_EQ(Rel("/a", "b").error().message(), "Rel: can't make b relative to /a");
}

// Getwd believes $PWD only when it names the current directory, which lets it report the path
// through the symlink; Abs builds on that logical path, while RealPath resolves the link.
TEST(FsGetwd, KeepsTheLogicalPathThroughASymlink) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "real");
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  auto old = std::filesystem::current_path();
  testing::ScopedEnv env;
  std::string logical = (dir.path() / "link").string();
  ASSERT_EQ(::chdir(logical.c_str()), 0);
  env.Set("PWD", logical);
  EXPECT_EQ(*Getwd(), logical);
  EXPECT_EQ(*Abs("x/../y"), logical + "/y");
  EXPECT_EQ(*RealPath(logical), std::filesystem::canonical(dir.path() / "real").string());
  EXPECT_EQ(RealPath(logical + "/none").error().message(),
            "realpath " + logical + "/none: no such file or directory");
  // A PWD naming another directory is not believed.
  env.Set("PWD", dir.str());
  EXPECT_EQ(*Getwd(), std::filesystem::canonical(dir.path() / "real").string());
  // The working directory is process-wide, so it is set back before later tests run.
  std::filesystem::current_path(old);
}

// Messages take the form "op path: reason": a missing file fails at open, while a directory opens
// but fails at read with "is a directory".
TEST(FsFiles, WriteReadAndErrorsWordedAsTheOsPackage) {
  testing::TempDir dir;
  std::string p = dir.str() + "/f.txt";
  ASSERT_TRUE(WriteFile(p, "one"));
  EXPECT_EQ(*ReadFile(p), "one");
  ASSERT_TRUE(WriteFile(p, "x"));  // truncates
  EXPECT_EQ(*ReadFile(p), "x");

  auto missing = ReadFile(dir.str() + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir.str() + "/none: no such file or directory");
  EXPECT_TRUE(missing.error().Is(ErrorKind::not_exist));

  auto isdir = ReadFile(dir.str());
  ASSERT_FALSE(isdir);
  EXPECT_EQ(isdir.error().message(), "read " + dir.str() + ": is a directory");
}

// A FIFO with no writer and an endless device like /dev/zero are both refused with
// ErrorKind::invalid and "not a regular file", yet a directory opens. The descriptor returned for
// a file is blocking and close-on-exec, as the two fcntl checks show.
TEST(FsFiles, OpenInputNeverWaitsOnAFifoOrDevice) {
  testing::TempDir dir;
  const std::string fifo = dir.str() + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string file = dir.Write("f.txt", "text").string();
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    auto fd = OpenInput(path);
    ASSERT_FALSE(fd) << path;
    EXPECT_EQ(fd.error().message(), "open " + path + ": not a regular file");
    EXPECT_TRUE(fd.error().Is(ErrorKind::invalid));
  }
  auto missing = OpenInput(dir.str() + "/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::not_exist));
  auto at_dir = OpenInput(dir.str());
  ASSERT_TRUE(at_dir);
  ::close(*at_dir);
  auto fd = OpenInput(file);
  ASSERT_TRUE(fd);
  char buf[8];
  EXPECT_EQ(::read(*fd, buf, sizeof buf), 4);
  EXPECT_EQ(::fcntl(*fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(*fd);
}

// After two writes the directory holds exactly one entry, so no temporary file is left beside the
// target.
TEST(FsFiles, AtomicWriteReplacesWholeAndLeavesNoTemporaryFiles) {
  testing::TempDir dir;
  std::string p = dir.str() + "/state.json";
  ASSERT_TRUE(WriteFileAtomic(p, "old"));
  ASSERT_TRUE(WriteFileAtomic(p, "new content"));
  EXPECT_EQ(*ReadFile(p), "new content");
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);

  // A missing folder fails without creating anything.
  auto bad = WriteFileAtomic(dir.str() + "/no/such/file", "x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrorKind::not_exist));
}

TEST(FsFiles, AtomicWriteNamesItsTemporaryFileAfterThePatternAndKeepsTheMode) {
  testing::TempDir dir;
  const std::string p = dir.str() + "/cache.gz";
  // A directory of that pattern's name cannot be the temporary file, so a write that failed
  // to replace the "*" would collide with it.
  std::filesystem::create_directory(dir.path() / "hashes.XXXXXX.tmp");
  // The 0600 mode must end up on the final file, and the pattern's "*" must be replaced in the
  // temporary name.
  ASSERT_TRUE(WriteFileAtomic(p, "data", 0600, "hashes.*.tmp"));
  EXPECT_EQ(*ReadFile(p), "data");
  EXPECT_EQ(std::filesystem::status(p).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2);  // the file and the directory above
}

// WriteTempBeside creates a distinctly named file in the target's directory and leaves the target
// absent. The mode check masks out the group and other write bits (0022), so 0644 is expected as
// 0644 whatever those bits are.
TEST(FsFiles, TemporaryFilesBesideAreUniqueAndKeepTheMode) {
  testing::TempDir dir;
  std::string p = dir.str() + "/state.json";
  auto a = WriteTempBeside(p, "a", 0644);
  auto b = WriteTempBeside(p, "b", 0644);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(Dir(*a), dir.str());
  EXPECT_EQ(*ReadFile(*b), "b");
  struct stat st {};
  ASSERT_EQ(::stat(a->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);
  EXPECT_FALSE(Exists(p));
}

// The file's path stays whole throughout: the old content until the rename, the new after it;
// a writer that never commits, or whose rename fails, leaves no file of its own behind.
TEST(FsFiles, TempBesideWrittenInPiecesReplacesWholeOrLeavesNothing) {
  testing::TempDir dir;
  const std::string p = dir.str() + "/cache.gz";
  ASSERT_TRUE(WriteFile(p, "old"));
  auto names = [&] {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      found.push_back(e.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  // Each pass writes in two pieces and commits, with and without sync; the target must read its
  // old content until Commit and the whole new content after it.
  for (const bool sync : {false, true}) {
    SCOPED_TRACE(sync ? "synced" : "not synced");
    auto t = TempBeside::Create(p, 0600, "hashes.*.tmp");
    ASSERT_TRUE(t) << t.error().message();
    const std::string temp = t->temp();
    EXPECT_EQ(Dir(temp), dir.str());
    EXPECT_TRUE(Base(temp).starts_with("hashes.") && temp.ends_with(".tmp")) << temp;
    ASSERT_TRUE(t->Write("new "));
    ASSERT_TRUE(t->Write(sync ? "synced" : "content"));
    // On the second pass the old content is what the first pass committed, "new content".
    EXPECT_EQ(*ReadFile(p), sync ? "new content" : "old");
    ASSERT_TRUE(t->Commit(sync));
    EXPECT_EQ(*ReadFile(p), sync ? "new synced" : "new content");
    EXPECT_EQ(std::filesystem::status(p).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(names(), std::vector<std::string>{"cache.gz"});
  }
  {
    auto dropped = TempBeside::Create(p, 0600, "hashes.*.tmp");
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(dropped->Write("never committed"));
    // Moving leaves exactly one live temporary, and when the moved-to object leaves the block it
    // removes the uncommitted file, as the check after the block shows.
    TempBeside moved = std::move(*dropped);
    EXPECT_EQ(names().size(), 2u);
  }
  EXPECT_EQ(names(), std::vector<std::string>{"cache.gz"});
  EXPECT_EQ(*ReadFile(p), "new synced");

  // A rename that cannot happen (a directory that is not empty stands at the path) fails and
  // removes the temporary file.
  const std::string blocked = dir.str() + "/blocked";
  std::filesystem::create_directories(blocked + "/inside");
  auto t = TempBeside::Create(blocked, 0600, "");
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->Write("x"));
  auto r = t->Commit(false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("rename ")) << r.error().message();
  EXPECT_EQ(names(), (std::vector<std::string>{"blocked", "cache.gz"}));
  // A second Commit after a failed one fails too.
  EXPECT_FALSE(t->Commit(false));

  auto missing = TempBeside::Create(dir.str() + "/no/such/file", 0600, "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::not_exist));
}

// The second holder opens its own descriptor in another thread. After 100 ms it must still be
// waiting, and assigning a new FileLock to first drops the old one and so frees the lock, letting
// the thread finish. The lock file stays on disk afterwards.
TEST(FsFiles, FileLockMakesASecondHolderWait) {
  testing::TempDir dir;
  std::string p = dir.str() + "/x.lock";
  auto first = FileLock::Open(p);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->Lock());
  std::atomic<bool> second_held{false};
  std::thread t([&] {
    auto second = FileLock::Open(p);  // its own open file, as another process would have
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->Lock());
    second_held = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(second_held);
  first = FileLock::Open(dir.str() + "/other.lock");  // releases the first lock
  t.join();
  EXPECT_TRUE(second_held);
  EXPECT_TRUE(Exists(p));

  auto bad = FileLock::Open(dir.str() + "/no/such/x.lock");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "open " + dir.str() + "/no/such/x.lock: no such file or directory");
}

// The lock holds only within the block: while it is held an outside flock -n on the same directory
// fails, and after the destructor it succeeds.
TEST(FsDirLock, HoldsOffOtherProcessesUntilReleased) {
  testing::TempDir dir;
  // flock(1) with -n fails at once, status 1, when the directory is locked elsewhere.
  auto other_process_gets_it = [&] {
    proc::Options o;
    o.argv = {"flock", "-n", dir.str(), "true"};
    auto done = proc::Run(Context::Background(), o);
    return done && done->status.code == 0;
  };
  {
    DirLock lock(dir.str());
    EXPECT_FALSE(other_process_gets_it());
  }
  EXPECT_TRUE(other_process_gets_it());
}

// MkdirAll succeeds on an existing directory, and a path that runs through a regular file fails
// with "not a directory".
TEST(FsFiles, MkdirAllCreatesParentsAndAcceptsExisting) {
  testing::TempDir dir;
  std::string p = dir.str() + "/a/b/c";
  ASSERT_TRUE(MkdirAll(p));
  EXPECT_TRUE(IsDir(p));
  ASSERT_TRUE(MkdirAll(p));
  ASSERT_TRUE(WriteFile(dir.str() + "/file", ""));
  auto r = MkdirAll(dir.str() + "/file/sub");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("not a directory"), std::string::npos);
}

}  // namespace
}  // namespace zorv::base::fs
