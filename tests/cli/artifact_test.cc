// `zorv artifact upload` run as a pipeline step runs it: the built binary with an explicit
// environment against a fake registry on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "fakes/http_server.h"
#include "support/testing.h"

namespace zorv {
namespace {

using testing::FakeHttpServer;
using testing::ProcessResult;
using testing::ReadFile;
using testing::RecordedRequest;
using testing::RunZorv;
using testing::ScriptedResponse;
using testing::TempDir;

using Env = std::map<std::string, std::string>;

// A distinctive value, so TheTokenNeverShows can search both output streams for it.
constexpr char kToken[] = "Zq9-registry-token-77";

using zorv::testing::Answer;

// The environment of a pipeline step with every required setting. Tests drop or change single
// entries. The record path lies under dir/meta, outside the ws workspace, and TZ is UTC for the
// timestamps.
Env StepEnv(const FakeHttpServer& server, const TempDir& dir) {
  return {{"KORVANE_ACCOUNT_ID", "acc1"},
          {"KORVANE_QDX_URL", server.url() + "/"},
          {"KORVANE_QDX_TOKEN", kToken},
          {"CI_NATIVE_QDX_REGISTRY", "reg"},
          {"KORVANE_PIPELINE_UNIQUE_ID", "build-7"},
          {"KORVANE_BUILD_ID", "42"},
          {"KORVANE_ARTIFACT_FILE_PATH", dir.str() + "/meta/artifacts.json"},
          {"TZ", "UTC"}};
}

// Splits on '\n' with getline, so a trailing newline adds no empty last element.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Puts both command words in front of the case's arguments.
std::vector<std::string> Args(std::vector<std::string> words) {
  words.insert(words.begin(), {"artifact", "upload"});
  return words;
}

TEST(ArtifactUploadCommand, UploadsEverySourceAndWritesTheRecord) {
  FakeHttpServer server;
  // Only a.zip's response carries a body with sha256 and package and version ids; the other
  // uploads get a bare 201.
  server.SetHandler([](const RecordedRequest& r) {
    if (r.path.ends_with("/a.zip")) {
      return Answer(201, R"({"sha256":"sha-a","packageId":"pkg-1","versionId":"ver-1"})");
    }
    return Answer(201);
  });
  TempDir dir;
  dir.Write("ws/a.zip", "aaaa");
  dir.Write("ws/b.zip", "bb");
  dir.Write("ws/cache/x/y.txt", std::string(1536, 'y'));
  // "a.zip, ,b.zip" is one argument split on commas with the blank part dropped, and ./cache is
  // walked recursively, giving 3 sources and 3 files: 4 + 2 + 1536 = 1542 bytes, shown as 1.5 kB.
  auto r = RunZorv(Args({"a.zip, ,b.zip", "./cache"}), StepEnv(server, dir), dir.str() + "/ws");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 6u) << r.out;
  EXPECT_EQ(lines[0], "Scanning 3 source(s)...");
  EXPECT_EQ(lines[1], "Found 3 file(s) (1.5 kB) \u2014 uploading to registry \"reg\"...");
  // The three uploading lines are compared as a set, so their order is not checked.
  std::set<std::string> uploading(lines.begin() + 2, lines.begin() + 5);
  // Each remote path is PIPELINE_UNIQUE_ID/v plus BUILD_ID, then the file's path below the working
  // directory with "./" removed.
  EXPECT_EQ(uploading,
            (std::set<std::string>{"Uploading \"a.zip\" \u2192 /build-7/v42/a.zip",
                                   "Uploading \"b.zip\" \u2192 /build-7/v42/b.zip",
                                   "Uploading \"y.txt\" \u2192 /build-7/v42/cache/x/y.txt"}));
  EXPECT_EQ(lines[5], "Successfully uploaded 3 file(s) to registry \"reg\"");

  std::set<std::string> targets;
  for (const auto& req : server.requests()) targets.insert(req.target);
  // Request targets prefix the remote path with /pkg/ACCOUNT/REGISTRY/files/.
  EXPECT_EQ(targets, (std::set<std::string>{"/pkg/acc1/reg/files/build-7/v42/a.zip",
                                            "/pkg/acc1/reg/files/build-7/v42/b.zip",
                                            "/pkg/acc1/reg/files/build-7/v42/cache/x/y.txt"}));

  std::string text = ReadFile(dir.path() / "meta/artifacts.json");
  // The record is written without a trailing newline.
  EXPECT_NE(text.back(), '\n');
  auto record = base::json::Parse(text);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["artifactName"], "build-7");
  EXPECT_EQ((*record)["version"], "v42");
  EXPECT_EQ((*record)["registry"], "reg");
  // The package and version ids come from the one response that held them, a.zip's.
  EXPECT_EQ((*record)["qdxPackageUuid"], "pkg-1");
  EXPECT_EQ((*record)["qdxVersionUuid"], "ver-1");
  EXPECT_EQ((*record)["fileCount"], 3);
  EXPECT_EQ((*record)["totalBytes"], 1542);
  for (const auto& f : (*record)["files"]) {
    std::string uploaded = f["uploadedAt"];
    EXPECT_TRUE(uploaded.ends_with("Z")) << uploaded;
    // Only a.zip's entry has sha256, because only its response supplied one.
    EXPECT_EQ(f.contains("sha256"), f["name"] == "a.zip");
    EXPECT_TRUE(std::string(f["sourcePath"]).starts_with(dir.str() + "/ws/"));
  }
}

// Each case breaks one setting, by dropping or changing a variable or by adding flags. Stdout
// stays empty and the server gets no request, so all of these checks run before scanning.
TEST(ArtifactUploadCommand, RequiredSettingsAreCheckedInOrderBeforeScanning) {
  FakeHttpServer server;
  TempDir dir;
  struct Case {
    std::string drop_or_set;  // the variable changed
    std::string value;        // "" drops it
    std::vector<std::string> extra_args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"KORVANE_ACCOUNT_ID", "", {}, "KORVANE_ACCOUNT_ID environment variable is required"},
      {"KORVANE_QDX_URL", " / ", {}, "QDX URL is required: set KORVANE_QDX_URL"},
      {"CI_NATIVE_QDX_REGISTRY", "", {}, "CI_NATIVE_QDX_REGISTRY environment variable is required"},
      {"KORVANE_PIPELINE_UNIQUE_ID",
       "",
       {},
       "KORVANE_PIPELINE_UNIQUE_ID environment variable is required"},
      {"KORVANE_BUILD_ID", "", {}, "KORVANE_BUILD_ID environment variable is required"},
      {"KORVANE_BUILD_ID",
       "..",
       {},
       R"(KORVANE_BUILD_ID "..": "." and ".." path segments are not allowed)"},
      {"KORVANE_PIPELINE_UNIQUE_ID",
       "run/../other",
       {},
       R"(KORVANE_PIPELINE_UNIQUE_ID "run/../other": "." and ".." path segments are not allowed)"},
      {"CI_NATIVE_QDX_REGISTRY",
       ".",
       {},
       R"(CI_NATIVE_QDX_REGISTRY ".": "." and ".." path segments are not allowed)"},
      {"KORVANE_ACCOUNT_ID",
       "..",
       {},
       R"(KORVANE_ACCOUNT_ID "..": "." and ".." path segments are not allowed)"},
      {"",
       "",
       {"--destination", "out/../../x"},
       R"(--destination "out/../../x": "." and ".." path segments are not allowed)"},
      {"",
       "",
       {"--destination", "./x"},
       R"(--destination "./x": "." and ".." path segments are not allowed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Env env = StepEnv(server, dir);
    if (!c.drop_or_set.empty()) {
      if (c.value.empty()) {
        env.erase(c.drop_or_set);
      } else {
        env[c.drop_or_set] = c.value;
      }
    }
    // The source need not exist, because every case fails before it is scanned.
    auto args = Args({"does-not-exist.zip"});
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    auto r = RunZorv(args, env, dir.str());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");  // not even the scanning line
    EXPECT_TRUE(r.err.starts_with("Error: " + c.error + "\n")) << r.err;
  }
  EXPECT_TRUE(server.requests().empty());

  // With no source at all, the argument count check fails first.
  auto none = RunZorv({"artifact", "upload"}, StepEnv(server, dir), dir.str());
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(none.err.starts_with("Error: requires at least 1 arg(s), only received 0\n"))
      << none.err;
}

TEST(ArtifactUploadCommand, OneFailureListsItAndLeavesTheRecordUntouched) {
  FakeHttpServer server;
  server.SetHandler([](const RecordedRequest& r) {
    // Only b.zip fails, with 404 and a body that appears in the failure list.
    return r.path.ends_with("/b.zip") ? Answer(404, "no such registry") : Answer(201);
  });
  TempDir dir;
  dir.Write("ws/a.zip", "a");
  dir.Write("ws/b.zip", "b");
  dir.Write("ws/c.zip", "c");
  // An earlier record, written as-is, so it can be compared byte for byte after the failed run.
  auto record = dir.Write("meta/artifacts.json", R"({"artifactName":"earlier"})");
  auto r = RunZorv(Args({"*.zip"}), StepEnv(server, dir), dir.str() + "/ws");
  EXPECT_EQ(r.status, 1);
  // The failure list goes to stderr before the error line, and all three files are still
  // attempted, as the request count of 3 shows.
  EXPECT_TRUE(
      r.err.starts_with("\nFailed uploads (1):\n"
                        "  - b.zip: server returned error 404 Not Found for \"b.zip\": "
                        "no such registry\n"
                        "Error: 1 of 3 file(s) failed to upload\n"))
      << r.err;
  EXPECT_EQ(r.out.find("Successfully"), std::string::npos);
  EXPECT_EQ(ReadFile(record), R"({"artifactName":"earlier"})");
  EXPECT_EQ(server.requests().size(), 3u);
}

// The second run uploads b.zip and a changed a.zip of 3 bytes. The record then holds 2 files
// totalling 5 = 3 + 2 bytes: a.zip's entry is replaced rather than duplicated, and it comes first
// although it was named second.
TEST(ArtifactUploadCommand, SecondRunMergesIntoTheRecord) {
  FakeHttpServer server;
  server.SetDefault(Answer(201));
  TempDir dir;
  dir.Write("ws/a.zip", "a");
  dir.Write("ws/b.zip", "bb");
  Env env = StepEnv(server, dir);
  ASSERT_EQ(RunZorv(Args({"a.zip"}), env, dir.str() + "/ws").status, 0);
  dir.Write("ws/a.zip", "aaa");
  auto r = RunZorv(Args({"b.zip,a.zip"}), env, dir.str() + "/ws");
  ASSERT_EQ(r.status, 0) << r.err;
  auto record = base::json::Parse(ReadFile(dir.path() / "meta/artifacts.json"));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["fileCount"], 2);
  EXPECT_EQ((*record)["totalBytes"], 5);
  EXPECT_EQ((*record)["files"][0]["name"], "a.zip");
  EXPECT_EQ((*record)["files"][0]["size"], 3);
  EXPECT_EQ((*record)["files"][1]["name"], "b.zip");
}

TEST(ArtifactUploadCommand, NoRecordWithoutItsPathAndNoFilesIsAnError) {
  FakeHttpServer server;
  server.SetDefault(Answer(201));
  TempDir dir;
  dir.Write("ws/a.zip", "a");
  std::filesystem::create_directories(dir.path() / "ws/empty");
  Env env = StepEnv(server, dir);
  // Without KORVANE_ARTIFACT_FILE_PATH the upload still succeeds, but no record and no meta
  // directory are made.
  env.erase("KORVANE_ARTIFACT_FILE_PATH");
  auto r = RunZorv(Args({"a.zip"}), env, dir.str() + "/ws");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Successfully uploaded 1 file(s) to registry \"reg\"\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "meta"));

  // An empty directory plus an argument of only a space and a comma make one source and no files.
  // The scanning line is printed before the error, and the error names that source.
  r = RunZorv(Args({"empty", " ,"}), env, dir.str() + "/ws");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Scanning 1 source(s)...\n");
  EXPECT_TRUE(r.err.starts_with("Error: no files found in source(s): empty\n")) << r.err;
}

// A run of `upload` in the workspace "ws" of `dir`: the request targets below the version that
// it uploads, and the paths its warnings name as links out of the workspace.
struct LinkCase {
  std::vector<std::string> args;
  std::set<std::string> uploaded;
  std::set<std::string> skipped;
};

// For each case, clears the recorded requests so only that run's remain, strips the common version
// prefix from every target, and requires stderr to be exactly one warning per skipped path.
// std::set iterates in sorted order, so the warnings are expected in alphabetical order.
void ExpectUploadsAndSkips(FakeHttpServer& server, const TempDir& dir,
                           const std::vector<LinkCase>& cases) {
  const std::string prefix = "/pkg/acc1/reg/files/build-7/v42/";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    server.ClearRequests();
    auto r = RunZorv(Args(c.args), StepEnv(server, dir), dir.str() + "/ws");
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> uploaded;
    for (const auto& req : server.requests()) {
      ASSERT_TRUE(req.target.starts_with(prefix)) << req.target;
      uploaded.insert(req.target.substr(prefix.size()));
    }
    EXPECT_EQ(uploaded, c.uploaded);
    std::string want_err;
    for (const auto& path : c.skipped) {
      want_err += "Warning: skipping \"" + path +
                  "\": symbolic link points outside the working directory\n";
    }
    EXPECT_EQ(r.err, want_err);
  }
}

// A pattern reaches links nobody named; those leading out of the working directory are
// refused, those inside and a link named as a source are followed as before.
TEST(ArtifactUploadCommand, PatternMatchedLinksOutOfTheWorkspaceAreSkipped) {
  FakeHttpServer server;
  server.SetDefault(Answer(201));
  TempDir dir;
  dir.Write("secret/token.txt", "runner secret");
  dir.Write("ws/dist/app.zip", "app");
  dir.Write("ws/other/notes.txt", "notes");
  namespace sfs = std::filesystem;
  // leak.txt and leakdir are absolute links out of ws, inside.txt is a relative link that stays in
  // ws, and named.txt leads out but is named directly as a source.
  sfs::create_symlink(dir.path() / "secret/token.txt", dir.path() / "ws/dist/leak.txt");
  sfs::create_symlink(dir.path() / "secret", dir.path() / "ws/dist/leakdir");
  sfs::create_symlink("../other/notes.txt", dir.path() / "ws/dist/inside.txt");
  sfs::create_symlink(dir.path() / "secret/token.txt", dir.path() / "ws/named.txt");

  const std::vector<LinkCase> cases = {
      {{"dist/*"}, {"app.zip", "inside.txt"}, {"dist/leak.txt", "dist/leakdir"}},
      {{"dist/(leak|inside)\\.txt"}, {"inside.txt"}, {"dist/leak.txt"}},
      {{"named.txt"}, {"named.txt"}, {}},
  };
  ExpectUploadsAndSkips(server, dir, cases);
}

// A pattern that passes through a linked directory reaches what the link's target holds: a
// match whose real path lies outside the working directory is refused like a matched link,
// while a linked directory inside, and a pattern that itself names a place outside, are
// followed as before.
TEST(ArtifactUploadCommand, PatternMatchesBelowALinkOutOfTheWorkspaceAreSkipped) {
  FakeHttpServer server;
  server.SetDefault(Answer(201));
  TempDir dir;
  dir.Write("outside/keys.zip", "runner key");
  dir.Write("outside/deep/id.zip", "runner id");
  dir.Write("ws/dist/app/app.zip", "app");
  dir.Write("ws/other/notes.zip", "notes");
  namespace sfs = std::filesystem;
  // "up" leads outside ws, and "in" leads to ws/other inside it.
  sfs::create_symlink(dir.path() / "outside", dir.path() / "ws/dist/up");
  sfs::create_symlink("../other", dir.path() / "ws/dist/in");

  const std::vector<LinkCase> cases = {
      {{"dist/*/*"}, {"app.zip", "notes.zip"}, {"dist/up/deep", "dist/up/keys.zip"}},
      {{"dist/*/*.zip"}, {"app.zip", "notes.zip"}, {"dist/up/keys.zip"}},
      {{"dist/**/*.zip"}, {"app.zip", "notes.zip"}, {"dist/up/keys.zip"}},
      {{"../outside/*.zip"}, {"keys.zip"}, {}},
  };
  ExpectUploadsAndSkips(server, dir, cases);
}

// Every run must fail with one listed upload failure while neither stream contains the token, even
// under verbose debug logging.
TEST(ArtifactUploadCommand, TheTokenNeverShows) {
  TempDir dir;
  dir.Write("ws/a.zip", "a");
  std::vector<ProcessResult> runs;
  {
    // The registry echoes the credentials it was sent.
    FakeHttpServer server;
    server.SetHandler([](const RecordedRequest& r) {
      // The 401 body holds whatever Authorization header arrived, so repeating the server's
      // message as it stands would expose the token.
      return Answer(401, "rejected " + r.Header("Authorization").value_or(""));
    });
    Env env = StepEnv(server, dir);
    runs.push_back(RunZorv(Args({"a.zip"}), env, dir.str() + "/ws"));
    runs.push_back(RunZorv({"--verbose", "--log-level", "debug", "artifact", "upload", "a.zip"},
                           env, dir.str() + "/ws"));
    // A redirect to somewhere else is not followed.
    server.SetHandler([&](const RecordedRequest&) {
      ScriptedResponse moved = Answer(307);
      moved.headers = {{"Location", "http://127.0.0.1:1/steal"}};
      return moved;
    });
    runs.push_back(RunZorv(Args({"a.zip"}), env, dir.str() + "/ws"));
    EXPECT_EQ(server.requests().size(), 3u);
  }
  {
    // A token that would add a header line.
    FakeHttpServer server;
    Env env = StepEnv(server, dir);
    // No request is sent at all, yet the run still reports one failed upload.
    env["KORVANE_QDX_TOKEN"] = std::string(kToken) + "\r\nX-Evil: 1";
    runs.push_back(RunZorv(Args({"a.zip"}), env, dir.str() + "/ws"));
    EXPECT_TRUE(server.requests().empty());
  }
  for (const auto& r : runs) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find(kToken), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(kToken), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Failed uploads (1):"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace zorv
