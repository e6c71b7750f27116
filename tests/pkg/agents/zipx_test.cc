/*
 * Tests extractZip, unzipAndGetTestInfo and unzip on archives built with MakeZip. The cases cover
 * file and directory modes, entries whose paths leave the destination, and symbolic links in the
 * archive or already on disk. They also cover archives that cannot be opened, limits on how far an
 * archive expands, and declared sizes that do not match the content. Each test works in its own
 * TempDir and checks the result on disk with ModeOf, ReadFile and directory listings.
 */
#include "pkg/agents/zipx.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/agents/zip_fixture.h"
#include "support/testing.h"

namespace zorv::agents {
namespace {

namespace fsys = std::filesystem;
using ::testing::HasSubstr;
using testing::MakeZip;

// Uses lstat so that a link reports itself rather than its target; a missing path fails the test.
mode_t ModeOf(const fsys::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

TEST(ExtractZip, WritesFilesWithTheirModesAndDirectories) {
  zorv::testing::TempDir tmp;
  const std::string archive = tmp.str() + "/a.zip";
  // The directory entry carries 0700 and the script carries the set-user-id bit 04755, so the
  // checks below show which mode bits are kept.
  MakeZip(archive, {{"korvane/", "", S_IFDIR | 0700},
                    {"korvane/ruby-agent/lib/agent.rb", "puts 1", S_IFREG | 0644},
                    {"korvane/ruby-agent/bin/run", "#!/bin/sh", S_IFREG | 04755},
                    {"top.txt", "top", S_IFREG | 0600}});
  const std::string dest = tmp.str() + "/out";
  // A fixed umask keeps the expected modes independent of the runner.
  umask(022);
  ASSERT_TRUE(extractZip(archive, dest));
  EXPECT_EQ(zorv::testing::ReadFile(dest + "/korvane/ruby-agent/lib/agent.rb"), "puts 1");
  EXPECT_EQ(zorv::testing::ReadFile(dest + "/top.txt"), "top");
  // Directories come out 0755 whether they are listed with 0700 or only implied by a file path, so
  // directory modes from the archive are not kept.
  EXPECT_EQ(ModeOf(dest + "/korvane") & 07777, 0755u);
  EXPECT_EQ(ModeOf(dest + "/korvane/ruby-agent/lib") & 07777, 0755u);
  // The set-user-id bit of the archive is not carried over.
  EXPECT_EQ(ModeOf(dest + "/korvane/ruby-agent/bin/run") & 07777, 0755u);
  // A plain file's 0600 is kept as it is.
  EXPECT_EQ(ModeOf(dest + "/top.txt") & 07777, 0600u);

  // Extracting again over the earlier files replaces their content.
  MakeZip(archive, {{"top.txt", "new", S_IFREG | 0600}});
  ASSERT_TRUE(extractZip(archive, dest));
  EXPECT_EQ(zorv::testing::ReadFile(dest + "/top.txt"), "new");
}

TEST(ExtractZip, PassesOverEntriesLeadingOutOfTheDestination) {
  zorv::testing::TempDir tmp;
  const std::string archive = tmp.str() + "/evil.zip";
  // ../escaped and a/../../escaped2 leave the destination, and ..hidden is passed over as well.
  // ok/../fine resolves to fine inside it, and /abs/inside loses its leading slash.
  MakeZip(archive, {{"../escaped", "x"},
                    {"a/../../escaped2", "x"},
                    {"..hidden", "x"},
                    {"ok/../fine", "fine"},
                    {"/abs/inside", "in"}});
  // The destination sits two levels deep, so an escape of one or two levels lands inside tmp,
  // where the test can look for it.
  const std::string dest = tmp.str() + "/d/out";
  // Passed-over entries do not fail the extraction as a whole.
  ASSERT_TRUE(extractZip(archive, dest));
  EXPECT_FALSE(fsys::exists(tmp.path() / "d/escaped"));
  EXPECT_FALSE(fsys::exists(tmp.path() / "escaped2"));
  EXPECT_FALSE(fsys::exists(dest + "/..hidden"));
  EXPECT_EQ(zorv::testing::ReadFile(dest + "/fine"), "fine");
  EXPECT_EQ(zorv::testing::ReadFile(dest + "/abs/inside"), "in");
}

TEST(ExtractZip, NeverCreatesOrFollowsSymbolicLinks) {
  zorv::testing::TempDir tmp;
  const std::string dest = tmp.str() + "/out";
  const std::string archive = tmp.str() + "/links.zip";
  // The content of a link entry is its target text.
  MakeZip(archive, {{"link", "/etc/passwd", S_IFLNK | 0777}, {"plain", "p"}});
  ASSERT_TRUE(extractZip(archive, dest));
  // symlink_status makes even a dangling link count as existing.
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(dest + "/link")));
  EXPECT_EQ(zorv::testing::ReadFile(dest + "/plain"), "p");

  // A link already in the destination is not written through, neither as the file itself nor
  // as a directory on the way.
  fsys::create_directories(tmp.path() / "elsewhere");
  fsys::create_symlink(tmp.path() / "elsewhere", dest + "/dirlink");
  fsys::create_symlink(tmp.path() / "elsewhere/target", dest + "/filelink");
  MakeZip(archive, {{"dirlink/x", "x"}});
  auto r = extractZip(archive, dest);
  // A link already on the path makes extraction fail, and the error says why.
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("symbolic link"));
  MakeZip(archive, {{"filelink", "x"}});
  EXPECT_FALSE(extractZip(archive, dest));
  // Neither attempt wrote anything through the links.
  EXPECT_TRUE(fsys::is_empty(tmp.path() / "elsewhere"));
}

TEST(ExtractZip, ReportsAnArchiveThatCannotBeOpened) {
  zorv::testing::TempDir tmp;
  tmp.Write("bad.zip", "not a zip");
  auto r = extractZip(tmp.str() + "/bad.zip", tmp.str());
  ASSERT_FALSE(r);
  // The message names the archive path followed by the reason; a missing file gets the same
  // prefix.
  EXPECT_THAT(r.error().message(), HasSubstr("could not open zip " + tmp.str() + "/bad.zip: "));
  EXPECT_THAT(extractZip(tmp.str() + "/missing.zip", tmp.str()).error().message(),
              HasSubstr("could not open zip "));
}

// A small archive that expands without bound must not fill the disk: the extraction stops with
// a clear error and takes back what it had created, leaving what was there before.
TEST(ExtractZip, StopsAnArchiveThatExpandsTooMuchAndRemovesWhatItExtracted) {
  zorv::testing::TempDir tmp;
  const std::string dest = tmp.str() + "/out";
  tmp.Write("out/earlier.txt", "kept");
  const std::string archive = tmp.str() + "/bomb.zip";
  struct Case {
    std::string name;
    std::vector<testing::ZipEntry> entries;
    ZipLimits limits;
    std::string error;
  };
  // 17 MiB of zeros compresses far beyond the ratio in the message, whereas the 1 MiB run of zeros
  // below passes, so the ratio check applies only past some size.
  const std::string zeros(17 << 20, '\0');
  const std::string chunk(1 << 20, 'x');
  // The second case gives three 1 MiB chunks against a total of 2 MiB plus one byte, so the limit
  // is stated in bytes. A whole 1 MiB limit is stated as "1 MiB".
  const std::vector<Case> cases = {
      {"one dense entry past the floor",
       {{"a/first.txt", "first"}, {"a/b/zeros.bin", zeros}},
       {},
       "refusing to extract " + archive + ": entry a/b/zeros.bin expands more than 200:1"},
      {"the total across entries",
       {{"a/1", chunk}, {"a/2", chunk}, {"a/3", chunk}},
       {.total = (2 << 20) + 1},
       "refusing to extract " + archive + ": it expands to more than 2097153 bytes"},
      {"the total with small limits in MiB",
       {{"a/1", chunk}, {"c/2", chunk}},
       {.total = 1 << 20},
       "refusing to extract " + archive + ": it expands to more than 1 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeZip(archive, c.entries);
    auto r = extractZip(archive, dest, c.limits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    std::vector<std::string> left;
    // After each failure only earlier.txt is left, so the folders a, a/b and c that were created
    // have been removed again.
    for (const auto& p : fsys::recursive_directory_iterator(dest)) left.push_back(p.path());
    EXPECT_THAT(left, ::testing::ElementsAre(dest + "/earlier.txt"));
  }
  EXPECT_EQ(ZipLimits{}.total, uint64_t{2} << 30);

  // Within the limits, a dense entry below the floor and many ordinary ones extract as before.
  MakeZip(archive, {{"a/small-zeros.bin", std::string(1 << 20, '\0')}, {"a/1", chunk}});
  // 1 MiB of zeros plus a 1 MiB chunk is exactly 2 MiB, which is not more than the total, so it
  // extracts.
  ASSERT_TRUE(extractZip(archive, dest, {.total = 2 << 20}));
  EXPECT_EQ(fsys::file_size(dest + "/a/small-zeros.bin"), 1u << 20);
}

// Sizes in the archive's directory can lie: the content is read no further than declared and
// then fails its checksum, and the failed entry leaves nothing behind.
TEST(ExtractZip, AnEntryWhoseDeclaredSizeLiesFailsAndLeavesNothing) {
  zorv::testing::TempDir tmp;
  const std::string archive = tmp.str() + "/lying.zip";
  MakeZip(archive, {{"big", std::string(3 << 20, 'y')}});
  // The uncompressed size, lowered to one byte in the central directory and the local header.
  std::string bytes = zorv::testing::ReadFile(archive);
  // In the standard zip layout, the uncompressed size sits at offset 24 of a central directory
  // header and at offset 22 of a local header, stored as a little-endian 32-bit number.
  const size_t central = bytes.rfind("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  // The only entry's local header starts the archive, so offset 22 falls inside it.
  ASSERT_EQ(bytes.substr(0, 4), "PK\x03\x04");
  for (size_t at : {central + 24, size_t{22}}) {
    bytes[at] = 1;
    bytes[at + 1] = bytes[at + 2] = bytes[at + 3] = 0;
  }
  tmp.Write("lying.zip", bytes);
  const std::string dest = tmp.str() + "/out";
  auto r = extractZip(archive, dest);
  ASSERT_FALSE(r);
  // Only one byte is read, so the CRC no longer matches.
  EXPECT_EQ(r.error().message(), "read big: checksum error");
  EXPECT_FALSE(fsys::exists(dest + "/big"));
}

TEST(UnzipAndGetTestInfo, ExtractsBesideTheArchiveAndNamesTheUnpackedFolder) {
  zorv::testing::TempDir tmp;
  MakeZip(tmp.str() + "/ruby-agent.zip", {{"korvane/ruby-agent/test_quillance.rb", "r"}});
  // The folder is passed with a trailing slash, and the result is the unpacked korvane/ruby-agent
  // folder beside the archive.
  auto p = unzipAndGetTestInfo(tmp.str() + "/", "ruby-agent.zip", "ruby-agent");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, tmp.str() + "/korvane/ruby-agent");
  EXPECT_EQ(zorv::testing::ReadFile(*p + "/test_quillance.rb"), "r");

  MakeZip(tmp.str() + "/dotnet-agent.zip", {{"linux/net-agent.so", "so"}});
  // unzip on the folder puts the .NET archive's contents at the folder's top level.
  ASSERT_TRUE(unzip(tmp.str()));
  EXPECT_EQ(zorv::testing::ReadFile(tmp.path() / "linux/net-agent.so"), "so");
}

}  // namespace
}  // namespace zorv::agents
