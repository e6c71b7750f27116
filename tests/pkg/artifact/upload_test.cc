// Sources into upload entries, and the upload record.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.h"
#include "pkg/artifact/artifact_internal.h"
#include "support/scoped_env.h"
#include "support/testing.h"

namespace zorv::artifact::internal {
namespace {

using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;

// Runs in `dir` for the scope; relative sources resolve against it.
class InDir {
 public:
  // PWD is set along with the real working directory, so code that reads either sees the same
  // place. ScopedEnv restores PWD when the object is destroyed, after the destructor body has
  // restored the directory.
  explicit InDir(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
    pwd_.Set("PWD", dir);
  }
  ~InDir() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
  ScopedEnv pwd_;
};

std::vector<std::string> Dests(const std::vector<UploadEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.destPath);
  return out;
}

// Below 1024 the count is shown in plain bytes. Above that it is divided by 1024 for each unit and
// shown with one decimal. 1536 / 1024 gives "1.5 kB", and 3 << 50 gives "3.0 PB". 5368709121 is
// one byte over 5 GiB and still rounds to "5.0 GB".
TEST(ArtifactSources, FormatBytes) {
  struct Case {
    int64_t n;
    std::string want;
  };
  const std::vector<Case> cases = {{0, "0 B"},
                                   {512, "512 B"},
                                   {1023, "1023 B"},
                                   {1024, "1.0 kB"},
                                   {1536, "1.5 kB"},
                                   {1048576, "1.0 MB"},
                                   {5368709120, "5.0 GB"},
                                   {5368709121, "5.0 GB"},
                                   {int64_t{3} << 50, "3.0 PB"}};
  for (const auto& c : cases) EXPECT_EQ(FormatBytes(c.n), c.want) << c.n;
}

// A workspace with a directory, hidden files, nested archives and a link.
class Workspace : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("ws/cache/x/y.txt", "yy");
    dir_.Write("ws/cache/.hidden", "h");
    dir_.Write("ws/dist/app-12.zip", "12");
    dir_.Write("ws/dist/b.zip", "b");
    dir_.Write("ws/dist/.a.zip", "a");
    dir_.Write("ws/dist/deep/app-7.zip", "7");
    dir_.Write("ws/dist/deep/notes.txt", "n");
    dir_.Write("ws/reports/r.xml", "<r/>");
    // The link target is relative to the link's own directory, so cache/link.zip resolves to
    // dist/b.zip.
    std::filesystem::create_symlink("../dist/b.zip", dir_.path() / "ws/cache/link.zip");
    ws_ = dir_.str() + "/ws";
  }

  // Every entry is placed under /build-7/v42/, then the destination if one is given, then the
  // name.
  std::vector<std::string> Collect(const std::vector<std::string>& sources, std::string dest = "") {
    InDir in(ws_);
    auto entries = CollectEntries(sources, "build-7", "v42", dest);
    // EXPECT is used, not ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_TRUE(entries) << entries.error().message();
    return entries ? Dests(*entries) : std::vector<std::string>{};
  }

  std::string CollectError(const std::vector<std::string>& sources) {
    InDir in(ws_);
    auto entries = CollectEntries(sources, "build-7", "v42", "");
    EXPECT_FALSE(entries);
    return entries ? "" : entries.error().message();
  }

  TempDir dir_;
  std::string ws_;
};

TEST_F(Workspace, EverySourceFormGivesItsRegistryPaths) {
  struct Case {
    std::vector<std::string> sources;
    std::string dest;
    std::vector<std::string> want;
  };
  // A named file keeps only its base name. A named directory keeps its own name above its
  // contents.
  const std::vector<Case> cases = {
      {{"dist/b.zip"}, "", {"/build-7/v42/b.zip"}},
      {{"./dist/b.zip"}, "out", {"/build-7/v42/out/b.zip"}},
      // A directory keeps its own name; hidden files come along, links do not.
      {{"./cache"}, "", {"/build-7/v42/cache/.hidden", "/build-7/v42/cache/x/y.txt"}},
      {{"cache/x"}, "out", {"/build-7/v42/out/x/y.txt"}},
      // The destination is used as given, slashes and all.
      {{"cache/x"}, "/a//b/", {"/build-7/v42//a//b//x/y.txt"}},
      // A glob: "*" takes hidden names too, in lexical order.
      {{"dist/*.zip"},
       "",
       {"/build-7/v42/.a.zip", "/build-7/v42/app-12.zip", "/build-7/v42/b.zip"}},
      // "**" is no more than "*" within one element; a matched directory is walked.
      {{"dist/**"},
       "",
       {"/build-7/v42/.a.zip", "/build-7/v42/app-12.zip", "/build-7/v42/b.zip",
        "/build-7/v42/deep/app-7.zip", "/build-7/v42/deep/notes.txt"}},
      {{"d[i]st/[ab]*.zip"}, "", {"/build-7/v42/app-12.zip", "/build-7/v42/b.zip"}},
      // No glob match: the name is read as a regular expression at any depth.
      {{"dist/app-[0-9]+\\.zip"}, "", {"/build-7/v42/app-12.zip", "/build-7/v42/app-7.zip"}},
      {{"(notes|r)\\.(txt|xml)"}, "", {"/build-7/v42/notes.txt", "/build-7/v42/r.xml"}},
      // A link named directly is followed.
      {{"cache/link.zip"}, "", {"/build-7/v42/link.zip"}},
      // Nothing is de-duplicated.
      {{"dist/b.zip", "dist/b.zip"}, "", {"/build-7/v42/b.zip", "/build-7/v42/b.zip"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sources[0]);
    EXPECT_EQ(Collect(c.sources, c.dest), c.want);
  }
}

TEST_F(Workspace, EntriesCarryAbsolutePathsAndSizes) {
  InDir in(ws_);
  // Entries follow the order of the sources. Each holds an absolute local path, resolved against
  // the working directory, and the file's size.
  auto entries = CollectEntries({"cache/x", "dist/b.zip"}, "n", "v1", "");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].localPath, ws_ + "/cache/x/y.txt");
  EXPECT_EQ((*entries)[0].size, 2);
  EXPECT_EQ((*entries)[1].localPath, ws_ + "/dist/b.zip");
}

TEST_F(Workspace, TheWorkingDirectoryAsSourceUsesItsName) {
  InDir in(ws_ + "/cache");
  // "." resolves to the working directory, so the destination uses that directory's name, "cache",
  // and not ".".
  auto entries = CollectEntries({"."}, "n", "v1", "");
  ASSERT_TRUE(entries);
  EXPECT_EQ(Dests(*entries),
            (std::vector<std::string>{"/n/v1/cache/.hidden", "/n/v1/cache/x/y.txt"}));
}

TEST_F(Workspace, SourceErrors) {
  EXPECT_EQ(CollectError({"missing.zip"}),
            "failed to access file: stat missing.zip: no such file or directory");
  // No .zip sits at the workspace root, so the glob matches nothing. The name is then read as a
  // regular expression, in which a leading "*" has nothing to repeat.
  EXPECT_EQ(CollectError({"*.zip"}),
            "invalid pattern: error parsing regexp: missing argument to repetition operator: `*`");
  // A valid expression that matches no file at any depth gives its own error, which quotes the
  // pattern as given.
  EXPECT_EQ(CollectError({"dist/nothing-[0-9]+\\.tar"}),
            "no files matched pattern: dist/nothing-[0-9]+\\.tar");
  // A malformed glob falls through to the regular expression, which is malformed too.
  EXPECT_EQ(CollectError({"dist/[b"}),
            "invalid pattern: error parsing regexp: missing closing ]: `[b`");
  // Braces are no pattern at all: the name is taken as it stands.
  EXPECT_EQ(CollectError({"dist/{b,app-12}.zip"}),
            "failed to access file: stat dist/{b,app-12}.zip: no such file or directory");
  // A pattern whose directory is not there matches nothing.
  EXPECT_EQ(CollectError({"nodir/a+"}), "no files matched pattern: nodir/a+");
}

TEST_F(Workspace, FiveGibibytesIsTheLimit) {
  // ftruncate makes sparse files of the needed size, so no gigabytes are actually written.
  auto sparse = [&](const std::string& rel, off_t size) {
    std::string p = ws_ + "/" + rel;
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  };
  sparse("exact.bin", kMaxFileBytes);
  std::filesystem::create_directories(ws_ + "/big");
  // The oversized file sits in its own directory. Naming that directory gives the same limit
  // error, wrapped in the walk error.
  sparse("big/over.bin", kMaxFileBytes + 1);
  EXPECT_EQ(Collect({"exact.bin"}), std::vector<std::string>{"/build-7/v42/exact.bin"});
  // One byte over the limit is refused, though it formats as "5.0 GB" like the limit itself.
  EXPECT_EQ(CollectError({"big/over.bin"}),
            "file \"" + ws_ + "/big/over.bin\" (5.0 GB) exceeds the 5 GiB per-file upload limit");
  EXPECT_EQ(CollectError({"big"}), "failed to walk " + ws_ + "/big: file \"" + ws_ +
                                       "/big/over.bin\" (5.0 GB) exceeds the 5 GiB per-file "
                                       "upload limit");
}

PushedFile File(std::string dest, int64_t size, std::string sha = "") {
  // Name is the destination's base name, SourcePath is "/src" plus the destination, and the
  // timestamp is fixed, so the written JSON can be compared byte for byte.
  return PushedFile{.Name = base::fs::Base(dest),
                    .SourcePath = "/src" + dest,
                    .Destination = dest,
                    .Size = size,
                    .UploadedAt = "2026-01-02T03:04:05Z",
                    .SHA256 = std::move(sha)};
}

TEST(ArtifactRecord, MergeKeepsTheOldOrderAndTakesNewValues) {
  ArtifactOutput e{.ArtifactName = "old",
                   .Version = "v1",
                   .Registry = "r0",
                   .QdxPackageUUID = "pkg-old",
                   .QdxVersionUUID = "ver-old",
                   .FileCount = 2,
                   .TotalBytes = 3,
                   .Files = {File("/a", 1), File("/b", 2)}};
  ArtifactOutput n{.ArtifactName = "new",
                   .Version = "v2",
                   .Registry = "r1",
                   .QdxPackageUUID = "",
                   .QdxVersionUUID = "ver-new",
                   .FileCount = 2,
                   .TotalBytes = 40,
                   .Files = {File("/c", 30), File("/a", 10, "sha-a")}};
  // Scalar fields come from the new record, but an empty package UUID keeps the old one. Files are
  // matched by Destination. /a is replaced in place, /b stays, and /c is appended. The counts are
  // recomputed: 3 files and 10 + 2 + 30 = 42 bytes.
  ArtifactOutput m = MergeArtifactOutputs(e, n);
  EXPECT_EQ(m.ArtifactName, "new");
  EXPECT_EQ(m.Version, "v2");
  EXPECT_EQ(m.Registry, "r1");
  EXPECT_EQ(m.QdxPackageUUID, "pkg-old");
  EXPECT_EQ(m.QdxVersionUUID, "ver-new");
  ASSERT_EQ(m.Files.size(), 3u);
  EXPECT_EQ(m.Files[0].Destination, "/a");
  EXPECT_EQ(m.Files[0].SHA256, "sha-a");
  EXPECT_EQ(m.Files[1].Destination, "/b");
  EXPECT_EQ(m.Files[2].Destination, "/c");
  EXPECT_EQ(m.FileCount, 3);
  EXPECT_EQ(m.TotalBytes, 42);
}

TEST(ArtifactRecord, WrittenExactlyAndMergedAcrossRuns) {
  TempDir dir;
  std::string path = dir.str() + "/out/record.json";
  {
    // With the variable unset, writing succeeds but creates neither the file nor its directory.
    ScopedEnv none("KORVANE_ARTIFACT_FILE_PATH", std::nullopt);
    ArtifactOutput record;
    record.ArtifactName = "n";
    ASSERT_TRUE(WriteArtifactOutput(record));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "out"));
  }
  ScopedEnv env("KORVANE_ARTIFACT_FILE_PATH", path);
  ArtifactOutput first{.ArtifactName = "n",
                       .Version = "v1",
                       .Registry = "reg",
                       .QdxPackageUUID = "",
                       .QdxVersionUUID = "",
                       .FileCount = 1,
                       .TotalBytes = 5,
                       .Files = {File("/n/v1/a<b>", 5)}};
  ASSERT_TRUE(WriteArtifactOutput(first));
  EXPECT_EQ(ReadFile(path),
            "{\n"
            "  \"artifactName\": \"n\",\n"
            "  \"version\": \"v1\",\n"
            "  \"registry\": \"reg\",\n"
            "  \"fileCount\": 1,\n"
            "  \"totalBytes\": 5,\n"
            "  \"files\": [\n"
            "    {\n"
            "      \"name\": \"a\\u003cb\\u003e\",\n"
            "      \"sourcePath\": \"/src/n/v1/a\\u003cb\\u003e\",\n"
            "      \"destination\": \"/n/v1/a\\u003cb\\u003e\",\n"
            "      \"size\": 5,\n"
            "      \"uploadedAt\": \"2026-01-02T03:04:05Z\"\n"
            "    }\n"
            "  ]\n"
            "}");
  ArtifactOutput second{.ArtifactName = "n",
                        .Version = "v1",
                        .Registry = "reg",
                        .QdxPackageUUID = "p",
                        .QdxVersionUUID = "v",
                        .FileCount = 1,
                        .TotalBytes = 7,
                        .Files = {File("/n/v1/b", 7, "s")}};
  // The second write merges with the first: 2 files and 5 + 7 = 12 bytes, and the newly set
  // package UUID is taken.
  ASSERT_TRUE(WriteArtifactOutput(second));
  auto merged = ReadArtifactOutput(path);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->FileCount, 2);
  EXPECT_EQ(merged->TotalBytes, 12);
  EXPECT_EQ(merged->QdxPackageUUID, "p");
  EXPECT_EQ(merged->Files[1].SHA256, "s");

  // A record that cannot be read is replaced by the new one alone.
  ASSERT_TRUE(base::fs::WriteFile(path, "{broken"));
  ASSERT_TRUE(WriteArtifactOutput(second));
  EXPECT_EQ(ReadArtifactOutput(path)->FileCount, 1);
  // A lock file is created beside the record and stays after the write.
  EXPECT_TRUE(std::filesystem::exists(path + ".lock"));
}

}  // namespace
}  // namespace zorv::artifact::internal
