/*
 * Tests the Unified agent. It downloads and unpacks its archive in place under dotnet/v2, and it
 * builds environment variables and a JSON config for the .NET profiler. Behind three feature flags
 * it also builds variables for Node, Java and Python. UnifiedTest builds on LangTest, whose
 * members agents, work, env, os_release and Config the tests use. SetUp creates dotnet/v2 so
 * GetEnvVars sees an installed agent unless a test removes it. A Unified built from a custom
 * os-release file chooses between the alpine and linux paths.
 */
#include "pkg/agents/unified.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/agents/lang_fixture.h"
#include "pkg/agents/zip_fixture.h"

namespace zorv::agents::testing {
namespace {

using ::testing::ElementsAreArray;
using zorv::testing::ReadFile;

// Sample os-release texts; Unified reads whatever file its constructor is given.
constexpr std::string_view kAlpineOsRelease =
    "NAME=\"Alpine Linux\"\nID=alpine\nVERSION_ID=3.19.1\n";
constexpr std::string_view kDebianOsRelease =
    "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n";

class UnifiedTest : public LangTest {
 protected:
  void SetUp() override {
    LangTest::SetUp();
    std::filesystem::create_directories(agents.path() / "dotnet" / "v2");
  }
  // Expected config location for an index: idx 2 gives .../dotnet/config/config_2.json under
  // parallel_pid_42.
  std::string ConfigPath(int idx) const {
    return agents.str() + "/parallel_pid_42/qvd/v2/dotnet/config/config_" + std::to_string(idx) +
           ".json";
  }
  std::string Path(std::string_view flavour, std::string_view name) const {
    return agents.str() + "/dotnet/v2/" + std::string(flavour) + "/" + std::string(name);
  }
  // The keys come from a std::map, so they are sorted and can be compared with sorted lists.
  std::vector<std::string> Keys(const std::map<std::string, std::string>& vars) const {
    std::vector<std::string> keys;
    for (const auto& [k, v] : vars) keys.push_back(k);
    return keys;
  }

  Unified unified{os_release};
};

TEST_F(UnifiedTest, DownloadsTheArchiveFromThePlainOrQAPath) {
  ExpectDownload(env, unified, "dotnet/linux/amd64/dotnet-agent.zip",
                 "dotnet/qa/linux/amd64/dotnet-agent.zip", "dotnet/v2/dotnet-agent.zip",
                 "could not download .net agent");
}

TEST_F(UnifiedTest, SetupExtractsInPlaceAndNeverGivesAScript) {
  MakeZip(agents.str() + "/dotnet/v2/dotnet-agent.zip", {{"linux/net-agent.so", "so"}});
  // Setup returns an empty string: the agent needs no setup script, only the unpacked files.
  EXPECT_EQ(unified.Setup({agents.str(), work.str(), false}).value(), "");
  EXPECT_EQ(ReadFile(Path("linux", "net-agent.so")), "so");

  CapturedOutput captured;
  // Info level is needed for the skip message checked at the end.
  log::Setup(log::kLevelInfo);
  // A corrupt archive makes Setup fail and logs the error to stderr.
  agents.Write("dotnet/v2/dotnet-agent.zip", "broken");
  EXPECT_FALSE(unified.Setup({agents.str(), work.str(), false}));
  EXPECT_TRUE(captured.err().starts_with("could not unzip the .net agent\n")) << captured.err();

  // A missing agent folder is not an error; Setup returns "" and reports the skip on stdout.
  std::filesystem::remove_all(agents.path() / "dotnet");
  EXPECT_EQ(unified.Setup({agents.str(), work.str(), false}).value(), "");
  EXPECT_EQ(captured.out(),
            "unified agent not found at " + agents.str() + "/dotnet/v2, skipping\n");
}

TEST_F(UnifiedTest, DotNetEnvironmentOnGlibcLinux) {
  zorv::testing::TempDir root;
  root.Write("os-release", std::string(kDebianOsRelease));
  const Unified debian(root.str() + "/os-release");
  // Config index 2 shows up in the config file name, config_2.json.
  auto c = Config(agents.str(), 2);
  c.Language = "dotnet";
  c.SkipFilePath = "/tmp/skip.txt";
  auto vars = debian.GetEnvVars(c);
  ASSERT_TRUE(vars) << vars.error().message();
  // The dotnet language gives only the CORECLR variables and the config path. On a glibc system
  // the unsuffixed path equals the linux variant, and both variants are listed.
  EXPECT_EQ(*vars, (std::map<std::string, std::string>{
                       {"CORECLR_ENABLE_PROFILING", "1"},
                       {"CORECLR_PROFILER", std::string(kDotNetProfilerGUID)},
                       {"CORECLR_PROFILER_PATH", Path("linux", "net-agent.so")},
                       {"CORECLR_PROFILER_PATH_ALPINE", Path("alpine", "net-agent.so")},
                       {"CORECLR_PROFILER_PATH_LINUX", Path("linux", "net-agent.so")},
                       {"QVD_DOTNET_CONFIG", ConfigPath(2)}}));
  EXPECT_EQ(kDotNetProfilerGUID.size(), 38u);
  // The exact text, tabs included. The log and outdir sit under agents/qvd/v2/callgraph/cg rather
  // than under parallel_pid_42, and filterFile is the SkipFilePath.
  EXPECT_EQ(ReadFile(ConfigPath(2)),
            "{\n\t\t\"logging\":{\n\t\t\t\"level\": \"information\",\n\t\t\t\"console\": "
            "\"false\",\n\t\t\t\"file\": \"" +
                agents.str() + "/qvd/v2/callgraph/cg/log\"\n\t\t},\n\t\t\"outdir\": \"" +
                agents.str() +
                "/qvd/v2/callgraph/cg/\",\n\t\t\"filterFile\": \"/tmp/skip.txt\"\n\t}");
}

TEST_F(UnifiedTest, AlpineMachineTakesTheAlpinePaths) {
  zorv::testing::TempDir root;
  root.Write("os-release", std::string(kAlpineOsRelease));
  const Unified alpine(root.str() + "/os-release");
  // The exact value "true" turns on the JS, Java and Python groups.
  env.Set("CI_ENABLE_RUNTESTV2_JS_FF", "true");
  env.Set("CI_ENABLE_RUNTESTV2_JAVA_V2_FF", "true");
  env.Set("CI_ENABLE_RUNTESTV2_PYTHON_V2_FF", "true");
  auto vars = alpine.GetEnvVars(Config(agents.str())).value();
  for (const char* name :
       {"CORECLR_PROFILER_PATH", "NODE_OPTIONS", "JAVA_TOOL_OPTIONS", "PYTHONPATH"}) {
    SCOPED_TRACE(name);
    // On Alpine each unsuffixed variable equals its _ALPINE variant and differs from its _LINUX
    // one.
    EXPECT_EQ(vars.at(name), vars.at(std::string(name) + "_ALPINE"));
    EXPECT_NE(vars.at(name), vars.at(std::string(name) + "_LINUX"));
  }
  EXPECT_EQ(vars.at("NODE_OPTIONS"), "-r " + Path("alpine", "qvd-agent.cjs"));
  EXPECT_EQ(vars.at("JAVA_TOOL_OPTIONS_LINUX"),
            "-javaagent:" + Path("linux", "java-agent-trampoline.jar"));
  // PYTHONPATH points at the platform folder itself, not at a file in it.
  EXPECT_EQ(vars.at("PYTHONPATH_LINUX"), agents.str() + "/dotnet/v2/linux");
  // PYTEST_PLUGINS has no platform variants.
  EXPECT_EQ(vars.at("PYTEST_PLUGINS"), "korvane_qvd_plugin");
}

TEST_F(UnifiedTest, LanguageAndFlagsChooseTheVariables) {
  const std::vector<std::string> dotnet = {
      "CORECLR_ENABLE_PROFILING",    "CORECLR_PROFILER",
      "CORECLR_PROFILER_PATH",       "CORECLR_PROFILER_PATH_ALPINE",
      "CORECLR_PROFILER_PATH_LINUX", "QVD_DOTNET_CONFIG"};
  const std::vector<std::string> js = {"NODE_OPTIONS", "NODE_OPTIONS_ALPINE", "NODE_OPTIONS_LINUX"};
  const std::vector<std::string> java = {"JAVA_TOOL_OPTIONS", "JAVA_TOOL_OPTIONS_ALPINE",
                                         "JAVA_TOOL_OPTIONS_LINUX"};
  const std::vector<std::string> py = {"PYTEST_PLUGINS", "PYTHONPATH", "PYTHONPATH_ALPINE",
                                       "PYTHONPATH_LINUX"};
  auto join = [](std::vector<std::vector<std::string>> groups) {
    std::vector<std::string> all;
    for (auto& g : groups) all.insert(all.end(), g.begin(), g.end());
    std::sort(all.begin(), all.end());
    return all;
  };
  struct Case {
    std::string language;
    bool flags;
    std::vector<std::string> want;
  };
  // An empty language gives dotnet alone with the flags off and all four groups with them on.
  // javascript with its flag off gives nothing at all.
  const std::vector<Case> cases = {
      {"", false, join({dotnet})},      {"", true, join({dotnet, js, java, py})},
      {"dotnet", true, join({dotnet})}, {"javascript", true, join({js})},
      {"javascript", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language + (c.flags ? " flags on" : " flags off"));
    // "True" with a capital letter counts as off, which the flags-off cases depend on.
    const std::string v = c.flags ? "true" : "True";
    env.Set("CI_ENABLE_RUNTESTV2_JS_FF", v);
    env.Set("CI_ENABLE_RUNTESTV2_JAVA_V2_FF", v);
    env.Set("CI_ENABLE_RUNTESTV2_PYTHON_V2_FF", v);
    // Removing the config folder first lets the existence check prove that this iteration wrote
    // the file.
    std::filesystem::remove_all(agents.path() / "parallel_pid_42");
    auto cfg = Config(agents.str());
    cfg.Language = c.language;
    auto vars = unified.GetEnvVars(cfg);
    ASSERT_TRUE(vars);
    EXPECT_THAT(Keys(*vars), ElementsAreArray(c.want));
    EXPECT_TRUE(std::filesystem::exists(ConfigPath(0)));  // written whatever the language
  }
}

TEST_F(UnifiedTest, ConfigValuesStayValidJSON) {
  auto c = Config(agents.str());
  // Quotes and a backslash must be escaped, or the config would no longer parse.
  c.SkipFilePath = "/tmp/a \"quoted\" \\ path";
  ASSERT_TRUE(unified.GetEnvVars(c));
  auto parsed = nlohmann::json::parse(ReadFile(ConfigPath(0)));
  EXPECT_EQ(parsed["filterFile"], c.SkipFilePath);
  EXPECT_EQ(parsed["logging"]["file"], agents.str() + "/qvd/v2/callgraph/cg/log");
}

TEST_F(UnifiedTest, MissingFolderGivesNothingAndSaysNothing) {
  std::filesystem::remove_all(agents.path() / "dotnet");
  CapturedOutput captured;
  log::Setup(log::kLevelDebug);
  // With no agent folder, the result is empty, nothing is logged even at debug level, and no
  // config is written.
  EXPECT_TRUE(unified.GetEnvVars(Config(agents.str())).value().empty());
  EXPECT_EQ(captured.out() + captured.err(), "");
  EXPECT_FALSE(std::filesystem::exists(ConfigPath(0)));
}

TEST_F(UnifiedTest, UnwritableConfigFails) {
  // A file inside a path named config_0.json makes that path a directory, so the config cannot be
  // written.
  agents.Write("parallel_pid_42/qvd/v2/dotnet/config/config_0.json/x", "a folder in the way");
  CapturedOutput captured;
  log::Setup(log::kLevelInfo);
  EXPECT_FALSE(unified.GetEnvVars(Config(agents.str())));
  // Two lines are logged, one for the file and one for the agent config.
  EXPECT_EQ(captured.err(), "could not create config file " + ConfigPath(0) +
                                "\ncould not create dotnet agent config file in path " +
                                ConfigPath(0) + "\n");
}

}  // namespace
}  // namespace zorv::agents::testing
