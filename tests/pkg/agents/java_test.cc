/*
 * Tests the Java agent. GetEnvVars writes a per-index config file under the config temp folder and
 * returns JAVA_TOOL_OPTIONS, which attaches the agent jar with that config. It also appends a
 * matching --jvmopt line to .bazelrc in the home folder. The fixture creates the jar, and its
 * helpers build the expected config path, option string and bazelrc line for an index. The tests
 * cover line breaks in .bazelrc, concurrent appends, failures that are logged while the variables
 * are still returned, a missing jar and an unwritable config folder.
 */
#include "pkg/agents/java.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "pkg/agents/lang_fixture.h"

namespace zorv::agents::testing {
namespace {

using ::testing::HasSubstr;
using zorv::testing::ReadFile;

class JavaTest : public LangTest {
 protected:
  void SetUp() override {
    LangTest::SetUp();
    agents.Write("java/v2/java-agent.jar", "jar");
    jar = agents.str() + "/java/v2/java-agent.jar";
  }
  // Each index gets its own config file, so the expected path depends on idx.
  std::string ConfigPath(int idx) const {
    return agents.str() + "/parallel_pid_42/qvd/v2/java/config/config_" + std::to_string(idx) +
           ".ini";
  }
  std::string Options(int idx) const { return "-javaagent:" + jar + "=" + ConfigPath(idx); }
  // The option is wrapped in double quotes inside the bazel line.
  std::string BazelLine(int idx) const { return "test --jvmopt=\"" + Options(idx) + "\""; }
  std::string Bazelrc() const { return home.str() + "/.bazelrc"; }

  Java java;
  std::string jar;
};

TEST_F(JavaTest, DownloadsTheJarFromThePlainOrQAPath) {
  ExpectDownload(env, java, "java/java-agent.jar", "java/qa/java-agent.jar",
                 "java/v2/java-agent.jar", "could not download java agent");
}

// After the first line, the config holds tab-indented keys, including the skip file path from the
// config and the workspace from the environment.
TEST_F(JavaTest, EnvironmentWritesTheConfigFileAndReturnsToolOptions) {
  env.Set("KORVANE_WORKSPACE", "/ws/repo");
  auto c = Config(agents.str(), 3);
  c.SkipFilePath = "/tmp/skip.json";
  auto vars = java.GetEnvVars(c);
  ASSERT_TRUE(vars) << vars.error().message();
  EXPECT_EQ(*vars, (std::map<std::string, std::string>{{"JAVA_TOOL_OPTIONS", Options(3)}}));
  EXPECT_EQ(ReadFile(ConfigPath(3)),
            "outDir: " + agents.str() +
                "/qvd/v2/callgraph/cg/\n\t\tlogLevel: 6\n\t\tlogConsole: false\n\t\twriteTo: "
                "JSON\n\t\tpackageInference: true\n\t\tskipFile: /tmp/skip.json\n\t\t"
                "sourceFilesNonNative: true\n\t\tignoreMethodLevel: true\n\t\tworkspace: /ws/repo");
  EXPECT_EQ(ReadFile(Bazelrc()), BazelLine(3));
}

// With no workspace variable set, the workspace falls back to the working folder, and an unset
// skip path is written as an empty value.
TEST_F(JavaTest, ConfigFallsBackToTheWorkingDirectoryAndAnEmptySkipFile) {
  ASSERT_TRUE(java.GetEnvVars(Config(agents.str())));
  const std::string config = ReadFile(ConfigPath(0));
  EXPECT_THAT(config, HasSubstr("\n\t\tskipFile: \n"));
  EXPECT_TRUE(config.ends_with("\t\tworkspace: " + work.str())) << config;
}

// A break goes before the new line whenever the file exists, even when it is empty or already ends
// in a break, and the new line never gets a trailing break.
TEST_F(JavaTest, BazelrcGainsOneLineWithoutATrailingLineBreak) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string prefix;  // what stands before the new line afterwards
  };
  const Case cases[] = {
      {"missing", std::nullopt, ""},
      {"empty", "", "\n"},
      {"no final break", "build --x", "build --x\n"},
      {"final break", "build --x\n", "build --x\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(Bazelrc());
    if (c.before) home.Write(".bazelrc", *c.before);
    ASSERT_TRUE(java.GetEnvVars(Config(agents.str(), 1)));
    EXPECT_EQ(ReadFile(Bazelrc()), c.prefix + BazelLine(1));
  }
}

// The second call adds the separating break that the first call's line lacked.
TEST_F(JavaTest, TwoEnvironmentsFromNoBazelrcLeaveTwoLines) {
  ASSERT_TRUE(java.GetEnvVars(Config(agents.str(), 0)));
  ASSERT_TRUE(java.GetEnvVars(Config(agents.str(), 1)));
  EXPECT_EQ(ReadFile(Bazelrc()), BazelLine(0) + "\n" + BazelLine(1));
}

// Eight threads append to one .bazelrc over five rounds. Every line must appear exactly once, with
// no leading or trailing break, so concurrent appends must neither interleave nor drop separators.
TEST_F(JavaTest, ConcurrentBazelrcAppendsKeepEveryLine) {
  constexpr int kWorkers = 8;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove(Bazelrc());
    std::vector<std::thread> workers;
    for (int i = 0; i < kWorkers; ++i) {
      workers.emplace_back([&, i] { EXPECT_TRUE(java.GetEnvVars(Config(agents.str(), i))); });
    }
    for (auto& w : workers) w.join();
    const std::string text = ReadFile(Bazelrc());
    EXPECT_FALSE(text.starts_with("\n")) << text;
    EXPECT_FALSE(text.ends_with("\n")) << text;
    std::multiset<std::string> got;
    for (auto line : base::Split(text, '\n')) got.insert(std::string(line));
    std::multiset<std::string> want;
    for (int i = 0; i < kWorkers; ++i) want.insert(BazelLine(i));
    EXPECT_EQ(got, want);
  }
}

// A failed home lookup and a directory at the .bazelrc path are each only logged, and
// JAVA_TOOL_OPTIONS is still returned.
TEST_F(JavaTest, BazelrcFailuresAreLoggedAndTheVariablesStillReturned) {
  CapturedOutput captured;
  log::Setup(log::kLevelInfo);
  const Java homeless([] { return base::Result<std::string>(base::Fail("no home")); });
  auto vars = homeless.GetEnvVars(Config(agents.str()));
  ASSERT_TRUE(vars);
  EXPECT_EQ(vars->at("JAVA_TOOL_OPTIONS"), Options(0));
  EXPECT_EQ(captured.err(), "could not read home directory\n");

  std::filesystem::create_directory(Bazelrc());  // exists, but cannot be opened for appending
  vars = java.GetEnvVars(Config(agents.str()));
  ASSERT_TRUE(vars);
  EXPECT_EQ(vars->at("JAVA_TOOL_OPTIONS"), Options(0));
  EXPECT_THAT(captured.err(), HasSubstr("could not open the file in dir " + Bazelrc() +
                                        "\ncould not write to .bazelrc file: open " + Bazelrc() +
                                        ": is a directory\n"));
}

// Without the jar, Setup returns an empty script and GetEnvVars an empty map, each logging the
// skip line once, and no .bazelrc is written.
TEST_F(JavaTest, MissingJarSkipsSetupAndEnvironment) {
  std::filesystem::remove(jar);
  CapturedOutput captured;
  log::Setup(log::kLevelInfo);
  auto script = java.Setup({agents.str(), work.str(), false});
  ASSERT_TRUE(script);
  EXPECT_EQ(*script, "");
  auto vars = java.GetEnvVars(Config(agents.str()));
  ASSERT_TRUE(vars);
  EXPECT_TRUE(vars->empty());
  const std::string line = "java agent not found at " + jar + ", skipping\n";
  EXPECT_EQ(captured.out(), line + line);
  EXPECT_FALSE(std::filesystem::exists(Bazelrc()));
}

// A file at the config folder's path makes directory creation fail, so GetEnvVars fails before
// touching .bazelrc.
TEST_F(JavaTest, UnwritableConfigFolderFailsWithoutVariables) {
  auto c = Config(agents.str());
  agents.Write("parallel_pid_42", "a file where the folder should be");
  CapturedOutput captured;
  log::Setup(log::kLevelInfo);
  auto vars = java.GetEnvVars(c);
  ASSERT_FALSE(vars);
  EXPECT_EQ(captured.err(), "could not create nested directory " + c.ConfigTmpDir +
                                "/qvd/v2/java/config\ncould not create java agent config file "
                                "in path " +
                                ConfigPath(0) + "\n");
  EXPECT_FALSE(std::filesystem::exists(Bazelrc()));
}

// Even with the jar present, Setup returns an empty script.
TEST_F(JavaTest, SetupWithTheJarRunsNothing) {
  auto script = java.Setup({agents.str(), work.str(), true});
  ASSERT_TRUE(script);
  EXPECT_EQ(*script, "");
  EXPECT_EQ(java.Version(), "v2");
  EXPECT_EQ(java.SupportedLanguages(), (std::set<std::string>{"java", "scala", "kotlin"}));
}

}  // namespace
}  // namespace zorv::agents::testing
