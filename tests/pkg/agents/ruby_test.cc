/*
 * Tests the Ruby agent. Setup extracts ruby-agent.zip and returns a script that adds
 * rspec_junit_formatter and the agent gem through bundle. GetEnvVars returns no variables, but it
 * appends to the workspace's .rspec-local a --require line for the agent and, unless some rspec
 * file already names it, a JUnit formatter line. The tests also check writeRspecFile and
 * checkFileForString directly, and confirm that concurrent GetEnvVars calls leave only one
 * formatter line.
 */
#include "pkg/agents/ruby.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/agents/lang_fixture.h"
#include "pkg/agents/zip_fixture.h"

namespace zorv::agents::testing {
namespace {

using ::testing::HasSubstr;
using zorv::testing::ReadFile;

// This preamble sets redir to discard stderr unless DEBUG is "true" in any letter case.
constexpr std::string_view kPrefix =
    R"sh(if [ "$(printf %s "$DEBUG" | tr '[:upper:]' '[:lower:]')" != "true" ]; then redir="2>/dev/null"; else redir=""; fi;)sh";

// Builds the expected sh body for a path that the caller has already quoted. Both adds sit in one
// group, so either one failing prints the same error line.
std::string ShBody(const std::string& path) {
  return "\nif command -v bundle >/dev/null; then\n"
         "  if [ \"$redir\" = \"2>/dev/null\" ]; then\n"
         "    { bundle add rspec_junit_formatter 2>/dev/null && \\\n"
         "      bundle add korvane_ruby_agent --path " +
         path +
         " --version \"0.0.1\" 2>/dev/null; } \\\n"
         "      || echo 'Error: Failed to add rspec_junit_formatter, korvane_ruby_agent.'\n"
         "  else\n"
         "    { bundle add rspec_junit_formatter && \\\n"
         "      bundle add korvane_ruby_agent --path " +
         path +
         " --version \"0.0.1\"; } \\\n"
         "      || echo 'Error: Failed to add rspec_junit_formatter, korvane_ruby_agent.'\n"
         "  fi\n"
         "fi\n";
}

class RubyTest : public LangTest {
 protected:
  // Puts the agent archive into `agents_dir`/ruby.
  void PlaceArchive(const std::string& agents_dir) {
    std::filesystem::create_directories(agents_dir + "/ruby");
    MakeZip(agents_dir + "/ruby/ruby-agent.zip",
            {{"korvane/ruby-agent/test_quillance.rb", "# agent"}});
  }
  // The folder where Setup extracts the agent, which holds test_quillance.rb.
  std::string AgentPath(const std::string& agents_dir) const {
    return agents_dir + "/ruby/korvane/ruby-agent";
  }
  std::string Require(const std::string& agents_dir) const {
    return "--require " + AgentPath(agents_dir) + "/test_quillance.rb\n";
  }
  // The formatter writes its results to rspec_<split index>.xml in the workspace.
  std::string Formatter(int idx) const {
    return "--format RspecJunitFormatter --out " + work.str() + "/rspec_" + std::to_string(idx) +
           ".xml\n";
  }
  std::string Local() const { return ReadFile(work.path() / ".rspec-local"); }

  Ruby ruby;
};

TEST_F(RubyTest, DownloadsTheArchiveFromThePlainOrQAPath) {
  ExpectDownload(env, ruby, "ruby/ruby-agent.zip", "ruby/qa/ruby-agent.zip", "ruby/ruby-agent.zip",
                 "could not download ruby agent");
}

// The sh script puts the agent path in double quotes. In PowerShell without DEBUG, each add has
// its own try and its own error message.
TEST_F(RubyTest, SetupExtractsAndGivesTheBundleScript) {
  PlaceArchive(agents.str());
  const std::string path = AgentPath(agents.str());
  auto sh = ruby.Setup({agents.str(), work.str(), false});
  ASSERT_TRUE(sh) << sh.error().message();
  EXPECT_EQ(*sh, std::string(kPrefix) + ShBody("\"" + path + "\""));
  EXPECT_TRUE(std::filesystem::exists(path + "/test_quillance.rb"));

  auto pwsh = ruby.Setup({agents.str(), work.str(), true});
  ASSERT_TRUE(pwsh);
  EXPECT_EQ(*pwsh,
            "\nif ($env:DEBUG -ieq 'true') { bundle add rspec_junit_formatter; bundle add "
            "korvane_ruby_agent --path '" +
                path +
                "' --version '0.0.1' } else { try { bundle add rspec_junit_formatter 2>$null } "
                "catch { Write-Host 'Error: Failed to add rspec_junit_formatter.' }; try { "
                "bundle add korvane_ruby_agent --path '" +
                path +
                "' --version '0.0.1' 2>$null } catch { Write-Host 'Error: Failed to add "
                "korvane_ruby_agent.' } };");
}

// A single quote in the folder forces sh single-quoting, with the quote written as '\''.
TEST_F(RubyTest, SetupQuotesAnAgentPathThatTheShellWouldSplit) {
  const std::string dir = agents.str() + "/it's here";
  PlaceArchive(dir);
  auto sh = ruby.Setup({dir, work.str(), false});
  ASSERT_TRUE(sh);
  const std::string path = AgentPath(dir);
  const std::string quoted = "'" + agents.str() + "/it'\\''s here/ruby/korvane/ruby-agent'";
  EXPECT_EQ(*sh, std::string(kPrefix) + ShBody(quoted));

  // The script hands the path to bundle as one argument.
  zorv::testing::RunOptions run;
  // A bundle function that writes each argument on its own line shows that the path arrives as a
  // single argument.
  run.argv = {"/bin/sh", "-c", "bundle() { printf '%s\\n' \"$@\" > args; }; " + *sh};
  run.env = {{"PATH", "/usr/bin:/bin"}};
  run.cwd = work.str();
  auto got = zorv::testing::Run(run);
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_THAT(ReadFile(work.path() / "args"), HasSubstr("\n--path\n" + path + "\n--version\n"));
}

// Without the ruby folder, Setup returns an empty script and logs the skip to stdout. An archive
// that is not a zip fails and logs two lines to stderr.
TEST_F(RubyTest, SetupWithoutTheFolderSkipsAndABadArchiveFails) {
  CapturedOutput captured;
  log::Setup(log::kLevelInfo);
  auto none = ruby.Setup({agents.str(), work.str(), false});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  EXPECT_EQ(captured.out(), "ruby agent not found at " + agents.str() + "/ruby, skipping\n");

  agents.Write("ruby/ruby-agent.zip", "not a zip");
  auto bad = ruby.Setup({agents.str(), work.str(), false});
  ASSERT_FALSE(bad);
  EXPECT_EQ(captured.err(),
            "could not unzip the ruby agent\nfailed to unzip and get test info for the ruby "
            "agent\n");
}

// The call with index 0 writes a require line and the formatter line for 0. The call with index 1
// adds only another require line, because .rspec-local now names the formatter. The file must not
// be writable by others.
TEST_F(RubyTest, EnvironmentAppendsRequireAndFormatterOnce) {
  std::filesystem::create_directories(agents.str() + "/ruby");
  auto vars = ruby.GetEnvVars(Config(agents.str(), 0));
  ASSERT_TRUE(vars) << vars.error().message();
  EXPECT_TRUE(vars->empty());
  ASSERT_TRUE(ruby.GetEnvVars(Config(agents.str(), 1)));
  EXPECT_EQ(Local(), Require(agents.str()) + Formatter(0) + Require(agents.str()));
  EXPECT_EQ(std::filesystem::status(work.path() / ".rspec-local").permissions() &
                std::filesystem::perms::others_write,
            std::filesystem::perms::none);
}

// The formatter line is appended only when neither .rspec nor .rspec-local names
// RspecJunitFormatter and JUnit instrumentation is on. Only lower-case "true" switches it off, so
// "TRUE" leaves it on. Existing .rspec-local text stays in front.
TEST_F(RubyTest, FormatterLineOnlyWhenNoRspecFileNamesIt) {
  struct Case {
    const char* name;
    std::optional<std::string> rspec, local;
    bool junit_off;
    bool formatter;
  };
  const Case cases[] = {
      {"nothing yet", std::nullopt, std::nullopt, false, true},
      {".rspec names it", "--color\n--format RspecJunitFormatter\n", std::nullopt, false, false},
      {".rspec-local names it", "--color\n", "--format RspecJunitFormatter --out x.xml\n", false,
       false},
      {"junit off", std::nullopt, std::nullopt, true, false},
  };
  std::filesystem::create_directories(agents.str() + "/ruby");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(work.path() / ".rspec");
    std::filesystem::remove(work.path() / ".rspec-local");
    if (c.rspec) work.Write(".rspec", *c.rspec);
    if (c.local) work.Write(".rspec-local", *c.local);
    env.Set("KORVANE_QVD_DISABLE_JUNIT_INSTRUMENTATION", c.junit_off ? "true" : "TRUE");
    ASSERT_TRUE(ruby.GetEnvVars(Config(agents.str(), 2)));
    EXPECT_EQ(Local(), c.local.value_or("") + Require(agents.str()) +
                           (c.formatter ? Formatter(2) : std::string()));
  }
}

// With JUnit instrumentation off, neither file is read, so a directory named .rspec does no harm.
// With it on, reading that directory fails with the prefixed error.
TEST_F(RubyTest, JunitOffReadsNeitherRspecFile) {
  std::filesystem::create_directories(agents.str() + "/ruby");
  std::filesystem::create_directory(work.path() / ".rspec");  // reading it would fail
  env.Set("KORVANE_QVD_DISABLE_JUNIT_INSTRUMENTATION", "true");
  ASSERT_TRUE(ruby.GetEnvVars(Config(agents.str())));
  EXPECT_EQ(Local(), Require(agents.str()));

  env.Unset("KORVANE_QVD_DISABLE_JUNIT_INSTRUMENTATION");
  auto r = ruby.GetEnvVars(Config(agents.str()));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(),
              HasSubstr("failed to check .rspec file for RspecJunitFormatter: "));
}

// A path with a blank goes in double quotes and one without stays bare. Both lines are appended to
// the same file.
TEST_F(RubyTest, RequirePathWithABlankStandsInDoubleQuotes) {
  ASSERT_TRUE(writeRspecFile("/opt/my agent", 0, true));
  ASSERT_TRUE(writeRspecFile("/opt/agent", 0, true));
  EXPECT_EQ(
      Local(),
      "--require \"/opt/my agent/test_quillance.rb\"\n--require /opt/agent/test_quillance.rb\n");
}

// A line of up to 65536 bytes, counting its line break, is read. Past that, the scan stops and the
// later X is not found. The last line is searched even without a line break.
TEST_F(RubyTest, CheckFileForStringReadsLinesUpTo64KiB) {
  const std::string path = work.str() + "/f";
  EXPECT_EQ(checkFileForString(path, "X"), false);  // missing: contains nothing
  work.Write("f", std::string(65535, 'a') + "\nX");
  EXPECT_EQ(checkFileForString(path, "X"), true);
  work.Write("f", std::string(65536, 'a') + "\nX");
  EXPECT_FALSE(checkFileForString(path, "X"));
  work.Write("f", "a\n" + std::string(65535, 'b') + "X");
  EXPECT_EQ(checkFileForString(path, "X"), true);  // the last line needs no line break
}

// The eight workers use different indices. Whatever order they run in, the file must end with
// eight require lines and one formatter line, and its first line must be a require.
TEST_F(RubyTest, ConcurrentEnvironmentsWriteOneFormatterLine) {
  std::filesystem::create_directories(agents.str() + "/ruby");
  constexpr int kWorkers = 8;
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back([&, i] { EXPECT_TRUE(ruby.GetEnvVars(Config(agents.str(), i))); });
  }
  for (auto& w : workers) w.join();
  const std::string text = Local();
  const auto lines = std::count(text.begin(), text.end(), '\n');
  EXPECT_EQ(lines, kWorkers + 1) << text;
  size_t formatters = 0;
  for (size_t at = 0; (at = text.find("--format RspecJunitFormatter", at)) != std::string::npos;
       ++at) {
    ++formatters;
  }
  EXPECT_EQ(formatters, 1u) << text;
  EXPECT_TRUE(text.starts_with(Require(agents.str()))) << text;
}

// Without the ruby folder, GetEnvVars logs the skip and creates no .rspec-local.
TEST_F(RubyTest, EnvironmentWithoutTheFolderWritesNothing) {
  CapturedOutput captured;
  log::Setup(log::kLevelInfo);
  auto vars = ruby.GetEnvVars(Config(agents.str()));
  ASSERT_TRUE(vars);
  EXPECT_TRUE(vars->empty());
  EXPECT_EQ(captured.out(), "ruby agent not found at " + agents.str() + "/ruby, skipping\n");
  EXPECT_FALSE(std::filesystem::exists(work.path() / ".rspec-local"));
}

}  // namespace
}  // namespace zorv::agents::testing
