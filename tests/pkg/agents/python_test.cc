/*
 * Tests the two Python agents. Python unpacks its archive in the python folder. Its Setup returns
 * a shell or PowerShell script that runs modifytox.py, and it first pip-installs a wheel when the
 * archive has no pytest plugin file. PythonYMR only extracts its archive, and its GetEnvVars names
 * the plugin module. PlaceArchive writes a zip that Setup extracts under
 * python/korvane/python-agent-v2, and GetEnvVars looks at what Setup left there, so each
 * environment test runs Setup first.
 */
#include "pkg/agents/python.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/agents/lang_fixture.h"
#include "pkg/agents/zip_fixture.h"
#include "support/scoped_cwd.h"

namespace zorv::agents::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// This shell preamble sets redir to discard stderr unless DEBUG is "true" in any letter case. It
// leads only the wheel script, not the plugin-only one.
constexpr std::string_view kPrefix =
    R"sh(if [ "$(printf %s "$DEBUG" | tr '[:upper:]' '[:lower:]')" != "true" ]; then redir="2>/dev/null"; else redir=""; fi;)sh";

class PythonTest : public LangTest {
 protected:
  // Puts an archive holding `files` (under korvane/python-agent-v2/) into the Python folder.
  void PlaceArchive(const std::vector<ZipEntry>& files) {
    std::filesystem::create_directories(agents.str() + "/python");
    // Every archive also holds modifytox.py, which each non-empty script runs.
    std::vector<ZipEntry> entries = {{"korvane/python-agent-v2/modifytox.py", "# mod"}};
    for (auto e : files) {
      e.name = "korvane/python-agent-v2/" + e.name;
      entries.push_back(e);
    }
    MakeZip(agents.str() + "/python/python-agent-v2.zip", entries);
  }
  std::string Unpacked() const { return agents.str() + "/python/korvane/python-agent-v2"; }
  // The third field of SetupConfig selects PowerShell.
  SetupConfig Sh() const { return {agents.str(), work.str(), false}; }
  SetupConfig Pwsh() const { return {agents.str(), work.str(), true}; }

  Python python;
  PythonYMR ymr;
};

// Both agents download through the same check, and both log the same failure text.
TEST_F(PythonTest, DownloadsBothArchivesFromThePlainOrQAPath) {
  ExpectDownload(env, python, "python/python-agent-v2.zip", "python/qa/python-agent-v2.zip",
                 "python/python-agent-v2.zip", "could not download python agent");
  ExpectDownload(env, ymr, "python-ymr/python-agent-ymr.zip", "python-ymr/qa/python-agent-ymr.zip",
                 "python-ymr/python-agent-ymr.zip", "could not download python agent");
}

// With the plugin file present, the script only runs modifytox.py on the workspace and ignores its
// failure. The wheel beside the plugin is not installed.
TEST_F(PythonTest, PluginFileGivesTheModifyToxStepOnly) {
  PlaceArchive({{"korvane_qvd_pytest_plugin.py", "# plugin"}, {"agent-1.0-py3-none-any.whl", ""}});
  auto sh = python.Setup(Sh());
  ASSERT_TRUE(sh) << sh.error().message();
  EXPECT_EQ(*sh, "\npython3 " + Unpacked() + "/modifytox.py " + work.str() + " || true;");
  auto pwsh = python.Setup(Pwsh());
  ASSERT_TRUE(pwsh);
  EXPECT_EQ(*pwsh, "\ntry { python3 '" + Unpacked() + "/modifytox.py' '" + work.str() +
                       "' } catch { $null };");

  // With code modifications switched off, the plugin-only script is empty.
  env.Set("KORVANE_QVD_DISABLE_PYTHON_CODE_MODIFICATIONS", "true");
  EXPECT_EQ(python.Setup(Sh()).value(), "");
}

TEST_F(PythonTest, WheelFallbackInstallsThenModifies) {
  // A wheel found through an upper-case .WHL extension keeps its name's case in the paths used.
  PlaceArchive({{"Korvane_Agent-1.0-py3-none-any.WHL", ""}});
  CapturedOutput captured;
  log::Setup(log::kLevelInfo);
  const std::string whl = Unpacked() + "/Korvane_Agent-1.0-py3-none-any.WHL";
  const std::string mod = Unpacked() + "/modifytox.py";
  auto sh = python.Setup(Sh());
  ASSERT_TRUE(sh) << sh.error().message();
  // The wheel is installed only when python3 exists, with stderr hidden while redir is set.
  // modifytox.py then gets both the workspace and the wheel path.
  EXPECT_EQ(*sh, std::string(kPrefix) +
                     "\nif command -v python3 >/dev/null; then\n"
                     "  if [ \"$redir\" = \"2>/dev/null\" ]; then\n"
                     "    python3 -m pip install " +
                     whl +
                     " 2>/dev/null || echo 'Error: Failed to install Python agent.'\n"
                     "  else\n"
                     "    python3 -m pip install " +
                     whl +
                     " || echo 'Error: Failed to install Python agent.'\n"
                     "  fi\n"
                     "fi\n"
                     "\npython3 " +
                     mod + " " + work.str() + " " + whl + " || true;");
  // The fallback notice goes to stderr even at info level.
  EXPECT_EQ(captured.err(), "No .py plugin file found. Falling back to .whl install. \n\n");

  auto pwsh = python.Setup(Pwsh());
  ASSERT_TRUE(pwsh);
  const std::string q = "'";
  // The PowerShell script compares DEBUG case-insensitively with -ieq and puts each path in single
  // quotes.
  EXPECT_EQ(*pwsh, "\nif ($env:DEBUG -ieq 'true') { python3 -m pip install " + q + whl + q +
                       " } else { try { python3 -m pip install " + q + whl + q +
                       " 2>$null } catch { Write-Host 'Error: Failed to install Python agent.' "
                       "} };\ntry { python3 " +
                       q + mod + q + " " + q + work.str() + q + " " + q + whl + q +
                       " } catch { $null };");

  env.Set("KORVANE_QVD_DISABLE_PYTHON_CODE_MODIFICATIONS", "true");
  // With code modifications off, the wheel script keeps no modifytox step.
  EXPECT_THAT(python.Setup(Sh()).value(), Not(HasSubstr("modifytox")));
}

// The sh script single-quotes a workspace holding $(...) and a blank, so the command substitution
// stays literal text. The agent path needs no quoting and stays bare.
TEST_F(PythonTest, ScriptValuesAreQuotedForTheShell) {
  PlaceArchive({{"korvane_qvd_pytest_plugin.py", ""}});
  SetupConfig c = Sh();
  c.Workspace = "/ws/$(touch pwned) x";
  EXPECT_EQ(python.Setup(c).value(),
            "\npython3 " + Unpacked() + "/modifytox.py '/ws/$(touch pwned) x' || true;");
  c.IsPwsh = true;
  c.Workspace = "/ws/it's";
  EXPECT_EQ(python.Setup(c).value(),
            "\ntry { python3 '" + Unpacked() + "/modifytox.py' '/ws/it''s' } catch { $null };");
  // Each of PowerShell's single quotes would end the string: all are doubled.
  c.Workspace = "/ws/x\u2019; rm -rf ~; \u2018";
  // The typographic quotes U+2019 and U+2018 are doubled just like ASCII ones.
  EXPECT_EQ(python.Setup(c).value(), "\ntry { python3 '" + Unpacked() +
                                         "/modifytox.py' '/ws/x\u2019\u2019; rm -rf ~; "
                                         "\u2018\u2018' } catch { $null };");
}

// Relative paths that start with a dash get a ./ prefix, so python3 and pip read them as operands.
// The data dir becomes './-cprint(1)#/...' and the workspace becomes ./-ws.
TEST_F(PythonTest, PathsStartingWithADashStayOperands) {
  PlaceArchive({{"Agent-1.0-py3-none-any.whl", ""}});
  // A relative data dir that python3 would read as "-c <code>".
  const zorv::testing::ScopedCwd cwd(agents.str());
  const std::string dir = "-cprint(1)#";
  std::filesystem::create_directories(dir + "/python");
  std::filesystem::copy_file(agents.str() + "/python/python-agent-v2.zip",
                             dir + "/python/python-agent-v2.zip");
  SetupConfig c = Sh();
  c.TmpDir = dir;
  c.Workspace = "-ws";
  auto sh = python.Setup(c);
  ASSERT_TRUE(sh) << sh.error().message();
  const std::string unpacked = "'./" + dir + "/python/korvane/python-agent-v2";
  EXPECT_THAT(*sh,
              HasSubstr("python3 -m pip install " + unpacked + "/Agent-1.0-py3-none-any.whl'"));
  EXPECT_THAT(*sh, HasSubstr("python3 " + unpacked + "/modifytox.py' ./-ws "));
  EXPECT_THAT(*sh, Not(HasSubstr(" '-c")));
}

TEST_F(PythonTest, NeitherPluginNorWheelFailsTheSetup) {
  // A directory named like the plugin file does not count as the plugin, and README.md is not a
  // wheel, so Setup fails with the no-wheel error.
  PlaceArchive({{"README.md", ""}, {"korvane_qvd_pytest_plugin.py/", "", S_IFDIR | 0755}});
  auto r = python.Setup(Sh());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no .whl file found in the folder");
}

// Lookup matches the plugin name in any case and skips directories and other extensions such as
// .pyc. In sorted byte order the upper-case name comes before the lower-case b, so it wins.
TEST_F(PythonTest, PluginLookupTakesTheFirstSortedMatchingFile) {
  zorv::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "korvane_qvd_pytest_plugin_a.py");
  dir.Write("KORVANE_QVD_PYTEST_PLUGIN_Z.PY", "");
  dir.Write("korvane_qvd_pytest_plugin_b.py", "");
  dir.Write("korvane_qvd_pytest_plugin.pyc", "");
  EXPECT_EQ(findPyPluginFile(dir.str()), dir.str() + "/KORVANE_QVD_PYTEST_PLUGIN_Z.PY");
  // A missing folder gives no plugin but a wheel-lookup error that names the path.
  EXPECT_EQ(findPyPluginFile(dir.str() + "/missing"), std::nullopt);
  EXPECT_EQ(findWhlFile(dir.str() + "/missing").error().message(),
            "open " + dir.str() + "/missing: no such file or directory");
}

// KORVANE_STEP_INDEX is computed as step*total+idx when the step text parses: "2" gives 2*4+1 = 9,
// "+1" gives 1*2+0 = 2, and "-1" gives -1*2+3 = 1. When the text does not parse or is unset, the
// split index is used as it stands.
TEST_F(PythonTest, EnvironmentNamesThePluginFolderAndTheStepIndex) {
  PlaceArchive({{"korvane_qvd_pytest_plugin.py", ""}});
  ASSERT_TRUE(python.Setup(Sh()));
  struct Case {
    std::optional<std::string> step;
    int idx, total;
    std::string want;
  };
  const Case cases[] = {
      {"2", 1, 4, "9"},          {"abc", 1, 4, "1"},
      {std::nullopt, 3, 4, "3"}, {"+1", 0, 2, "2"},
      {"-1", 3, 2, "1"},         {"+-1", 0, 2, "0"},
      {"1 ", 0, 2, "0"},         {"99999999999999999999", 5, 2, "5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step.value_or("unset"));
    if (c.step) {
      env.Set("KORVANE_STEP_INDEX", *c.step);
    } else {
      env.Unset("KORVANE_STEP_INDEX");
    }
    auto cfg = Config(agents.str(), c.idx);
    cfg.TotalThreads = c.total;
    auto vars = python.GetEnvVars(cfg);
    ASSERT_TRUE(vars);
    EXPECT_EQ(*vars,
              (std::map<std::string, std::string>{{"PYTEST_PLUGINS", "korvane_qvd_pytest_plugin"},
                                                  {"PYTHONPATH", Unpacked()},
                                                  {"KORVANE_STEP_INDEX", c.want}}));
  }
}

// Without the python folder, both calls skip and each logs the same line to stdout. A wheel-only
// archive, with no plugin file, still gives no variables.
TEST_F(PythonTest, EnvironmentWithoutPluginOrFolderIsEmpty) {
  CapturedOutput captured;
  log::Setup(log::kLevelInfo);
  EXPECT_TRUE(python.GetEnvVars(Config(agents.str())).value().empty());
  EXPECT_TRUE(python.Setup(Sh()).value().empty());
  const std::string line = "python agent not found at " + agents.str() + "/python, skipping\n";
  EXPECT_EQ(captured.out(), line + line);

  PlaceArchive({{"agent.whl", ""}});
  ASSERT_TRUE(python.Setup(Sh()));
  EXPECT_TRUE(python.GetEnvVars(Config(agents.str())).value().empty());
}

// PythonYMR skips the same way when its folder is missing. Once its archive is there, Setup
// extracts it and returns an empty script, and GetEnvVars names the plugin module and the folder.
// An archive that is not a zip makes Setup fail.
TEST_F(PythonTest, ExecutorAgentExtractsAndGivesTwoVariables) {
  CapturedOutput captured;
  log::Setup(log::kLevelInfo);
  EXPECT_EQ(ymr.Setup(Sh()).value(), "");
  EXPECT_TRUE(ymr.GetEnvVars(Config(agents.str())).value().empty());
  const std::string folder = agents.str() + "/python-ymr";
  const std::string line = "python agent not found at " + folder + ", skipping\n";
  EXPECT_EQ(captured.out(), line + line);

  std::filesystem::create_directories(folder);
  MakeZip(folder + "/python-agent-ymr.zip", {{"korvane/python-ymr/korvane_agent.py", "#"}});
  EXPECT_EQ(ymr.Setup(Pwsh()).value(), "");
  EXPECT_TRUE(std::filesystem::exists(folder + "/korvane/python-ymr/korvane_agent.py"));
  EXPECT_EQ(ymr.GetEnvVars(Config(agents.str())).value(),
            (std::map<std::string, std::string>{
                {"PYTEST_PLUGINS", "python-agent-ymr.korvane_agent"}, {"PYTHONPATH", folder}}));
  EXPECT_EQ(ymr.Version(), "v3");

  agents.Write("python-ymr/python-agent-ymr.zip", "broken");
  EXPECT_FALSE(ymr.Setup(Sh()));
}

}  // namespace
}  // namespace zorv::agents::testing
