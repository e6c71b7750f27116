// The agents command group as a user runs it. The binary's agent list is what the program
// ships; these cases hold whatever agents it holds.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/http_server.h"
#include "support/testing.h"

namespace zorv {
namespace {

using ::testing::HasSubstr;
using zorv::testing::RunZorv;
using zorv::testing::TempDir;

// The root help lists the group padded to a fixed column with its one-line description, and the
// group's own help names both subcommands, download and setup, each padded to its own column.
TEST(AgentsCommand, IsListedOnTheRootWithItsTwoCommands) {
  auto root = RunZorv({"--help"});
  EXPECT_EQ(root.status, 0);
  EXPECT_THAT(root.out, HasSubstr("  agents          Manage test quillance agents\n"));
  auto group = RunZorv({"agents", "--help"});
  EXPECT_THAT(group.out, HasSubstr("Download and setup test quillance agents for various "
                                   "languages"));
  EXPECT_THAT(group.out, HasSubstr("  download    Download test quillance agents\n"));
  EXPECT_THAT(group.out, HasSubstr("  setup       Setup test quillance agents\n"));
}

// The flag default comes from the process environment at start, so each run passes its own: HOME
// gives HOME/.zorv/qvd-agents, empty HOME and TMPDIR fall back to /tmp/.zorv/qvd-agents, and
// KORVANE_QVD_DATA_DIR replaces the whole default even with HOME set.
TEST(AgentsCommand, DataDirDefaultIsTakenFromTheEnvironmentAtStart) {
  TempDir tmp;
  auto a = RunZorv({"agents", "setup", "--help"}, {{"HOME", "/home/someone"}}, tmp.str());
  EXPECT_THAT(a.out, HasSubstr("--qvd-data-dir string   Directory for test quillance data "
                               "(default \"/home/someone/.zorv/qvd-agents\")"));
  EXPECT_THAT(a.out, HasSubstr("--language string       Language to setup agents for"));
  auto b = RunZorv({"agents", "download", "--help"}, {{"HOME", ""}, {"TMPDIR", ""}}, tmp.str());
  EXPECT_THAT(b.out, HasSubstr("(default \"/tmp/.zorv/qvd-agents\")"));
  EXPECT_THAT(b.out, HasSubstr("Language to download agents for"));
  auto c = RunZorv({"agents", "download", "--help"},
                   {{"HOME", "/h"}, {"KORVANE_QVD_DATA_DIR", "/data/dir"}}, tmp.str());
  EXPECT_THAT(c.out, HasSubstr("(default \"/data/dir\")"));
}

// "Java" with a capital J is refused with status 1; the error quotes the value as given and is
// followed by the download command's usage.
TEST(AgentsCommand, LanguageNamesAreCaseSensitive) {
  TempDir tmp;
  auto r = RunZorv({"agents", "download", "--language", "Java", "--qvd-data-dir", tmp.str()}, {},
                   tmp.str());
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: unsupported language: \"Java\". Supported languages: "));
  EXPECT_THAT(r.err, HasSubstr("Usage:\n  zorv agents download [flags]"));
}

// KORVANE_QVD_BASE_URL points at a fake server, so any fetch would be recorded; the command prints
// both lines and exits 0 while the server records no request.
TEST(AgentsCommand, OutsidePipelineDownloadFetchesNothingAndSucceeds) {
  TempDir tmp;
  zorv::testing::FakeHttpServer server;
  auto r =
      RunZorv({"agents", "download", "--qvd-data-dir", tmp.str() + "/data", "--log-level", "debug"},
              {{"KORVANE_QVD_BASE_URL", server.url() + "/korvane-qvd/"}}, tmp.str());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Downloading agents to: " + tmp.str() + "/data\nSuccessfully downloaded all agents\n");
  EXPECT_TRUE(server.requests().empty());
}

TEST(AgentsCommand, SetupWithNothingToRunStartsNoShell) {
  TempDir tmp;
  // A PATH whose only sh records that it ran.
  tmp.Write("bin/sh", "#!/bin/bash\necho ran >> \"" + tmp.str() + "/sh-ran\"\n");
  std::filesystem::permissions(tmp.path() / "bin/sh", std::filesystem::perms::owner_all);
  auto r =
      RunZorv({"agents", "setup", "--qvd-data-dir", tmp.str() + "/data", "--log-level", "debug"},
              {{"PATH", tmp.str() + "/bin"}}, tmp.str());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Setting up agents in: " + tmp.str() + "/data\nSuccessfully setup all agents\n");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "sh-ran"));
}

}  // namespace
}  // namespace zorv
