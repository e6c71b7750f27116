// The root command as a user meets it: the built binary run with an explicit environment.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/testing.h"

namespace zorv {
namespace {

using testing::RunZorv;

// Runs the built zorv binary, either directly through RunZorv or through bash for the completion
// script, and checks the root command's help, its version flag, its handling of unknown commands
// and flags, and bash completion. Each test builds an argument list and compares exit status,
// stdout and stderr. Mistyped sub-commands, and words after -- under any command group, must exit
// 1 so that a CI step calling them does not pass. The bash tests put the binary's directory on
// PATH because the sourced completion script runs zorv to compute its suggestions.
TEST(CliRoot, NoArgumentsPrintsHelpAndSucceeds) {
  auto r = RunZorv({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(
      r.out.starts_with("zorv is the Korvane CLI to interact with Korvane CI.\n\nUsage:\n"
                        "  zorv [command]\n"))
      << r.out;
  EXPECT_NE(r.out.find("      --log-level string   Set log level (default \"info\")\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("      --verbose            Enable verbose output\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  -v, --version            version for zorv\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n  completion "), std::string::npos) << r.out;
}

TEST(CliRoot, VersionFlagPrintsNameAndVersion) {
  for (const char* flag : {"--version", "-v"}) {
    auto r = RunZorv({flag});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.out, "zorv version v0.20\n") << flag;
    EXPECT_EQ(r.err, "") << flag;
  }
}

TEST(CliRoot, VersionFlagExistsOnTheRootOnly) {
  // --version comes after a sub-command, where it is not defined, so it is rejected as an unknown
  // flag.
  auto r = RunZorv({"completion", "bash", "--version"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: unknown flag: --version\nUsage:\n")) << r.err;
}

TEST(CliRoot, UnknownCommandIsAnErrorWithAHint) {
  auto r = RunZorv({"x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: unknown command \"x\" for \"zorv\"\nRun 'zorv --help' for usage.\n");
}

// A step that calls a mistyped sub-command never ran it, so it must not pass.
TEST(CliRoot, AMistypedSubCommandOfAGroupFailsTheStep) {
  struct Case {
    std::vector<std::string> args;
    std::string group, word, hint;
  };
  const Case cases[] = {
      {{"test-reports", "uplaod", "x.xml"}, "test-reports", "uplaod", "upload"},
      {{"artifact", "uplod", "./d"}, "artifact", "uplod", "upload"},
      {{"agents", "downlod"}, "agents", "downlod", "download"},
      {{"test-management", "sett"}, "test-management", "sett", "set"},
      {{"cov", "analyse", "--file=x"}, "cov", "analyse", "analyze"},
  };
  // The error names the group's full command path and suggests the closest command; for example
  // "uplaod" under test-reports suggests upload.
  for (const Case& c : cases) {
    auto r = RunZorv(c.args);
    EXPECT_EQ(r.status, 1) << c.word;
    EXPECT_EQ(r.out, "") << c.word;
    EXPECT_EQ(r.err, "Error: unknown command \"" + c.word + "\" for \"zorv " + c.group +
                         "\"\n\nDid you mean this?\n\t" + c.hint + "\n\nRun 'zorv " + c.group +
                         " --help' for usage.\n")
        << c.word;
  }
  // The group alone, or asked for help, still shows its help.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"cov"}, std::vector<std::string>{"test-reports", "--help"}}) {
    auto r = RunZorv(args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.err, "") << args[0];
    EXPECT_NE(r.out.find("Available Commands:"), std::string::npos) << args[0];
  }
}

// Under a group a word after "--" reaches no command, so a step that wrote one never ran
// anything: it fails as a mistyped sub-command does, in every group of the tree.
TEST(CliRoot, AWordAfterTheDashUnderAGroupFailsTheStep) {
  // Even an exact command name after -- is not run, so the suggestion repeats the same word.
  auto r = RunZorv({"cov", "--", "analyze"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: unknown command \"analyze\" for \"zorv cov\"\n\nDid you mean this?\n\tanalyze"
            "\n\nRun 'zorv cov --help' for usage.\n");
  // The empty entry is the root itself, so path stays "zorv"; x is close to no command, so no
  // suggestion block is expected.
  const std::vector<std::vector<std::string>> groups = {
      {},
      {"agents"},
      {"artifact"},
      {"completion"},
      {"cov"},
      {"errors"},
      {"test-management"},
      {"test-management", "quarantine"},
      {"test-management", "flaky"},
      {"test-management", "policy"},
      {"test-reports"},
  };
  for (const auto& group : groups) {
    std::string path = "zorv";
    for (const auto& word : group) path += " " + word;
    std::vector<std::string> args = group;
    // Appends -- and x to each group's words.
    args.insert(args.end(), {"--", "x"});
    r = RunZorv(args);
    EXPECT_EQ(r.status, 1) << path;
    EXPECT_EQ(r.out, "") << path;
    EXPECT_EQ(r.err, "Error: unknown command \"x\" for \"" + path + "\"\nRun '" + path +
                         " --help' for usage.\n")
        << path;
  }
}

TEST(CliRoot, UnknownFlagPrintsErrorThenUsage) {
  auto r = RunZorv({"--nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: unknown flag: --nope\nUsage:\n  zorv [command]\n"))
      << r.err;
}

TEST(CliRoot, LogLevelWithoutACommandShowsHelp) {
  // Both spellings are accepted as levels; with no command given, the root prints help and exits
  // 0.
  for (const char* level : {"DEBUG", "warning"}) {
    auto r = RunZorv({"--log-level", level});
    EXPECT_EQ(r.status, 0) << level;
    EXPECT_TRUE(r.out.starts_with("zorv is the Korvane CLI")) << level;
  }
}

TEST(CliRoot, HelpCommandShowsACommandsHelp) {
  auto r = RunZorv({"help", "completion"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Usage:\n  zorv completion [command]\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  bash "), std::string::npos) << r.out;
}

// bash with the directory of the built binary first on PATH, so the script finds `zorv`.
testing::ProcessResult Bash(const std::string& script) {
  testing::RunOptions o;
  o.argv = {"/bin/bash", "-c", script};
  // PATH holds only the binary's directory and the system directories, so the zorv under test is
  // the one found.
  o.env["PATH"] = std::filesystem::path(ZORV_BINARY).parent_path().string() + ":/usr/bin:/bin";
  return testing::Run(o);
}

TEST(CliCompletion, BashScriptCanBeSourced) {
  auto r = Bash("source <(zorv completion bash) && complete -p zorv");
  EXPECT_EQ(r.status, 0) << r.err;
  // The registration line shows the script binds __zorv_complete with -o default.
  EXPECT_EQ(r.out, "complete -o default -F __zorv_complete zorv\n");
}

TEST(CliCompletion, BashCompletesCommandsAndFlagsThroughTheProgram) {
  struct Case {
    std::string words;  // COMP_WORDS, the last one is completed
    std::string want;   // COMPREPLY, one per line
  };
  // An empty quoted word lists every shell that completion offers, and a prefix narrows that list;
  // global flags such as --log-level also complete after a sub-command.
  const Case cases[] = {
      {"zorv comp", "completion\n"},
      {"zorv completion b", "bash\n"},
      {"zorv completion ''", "bash\nfish\npowershell\nzsh\n"},
      {"zorv --ver", "--verbose\n--version\n"},
      {"zorv completion bash --log", "--log-level\n"},
      {"zorv --log-level debug h", "help\n"},
  };
  for (const Case& c : cases) {
    // Sets COMP_WORDS and COMP_CWORD as bash would when completing the last word, calls the
    // completion function directly, and prints each COMPREPLY entry on its own line.
    auto r = Bash("source <(zorv completion bash); COMP_WORDS=(" + c.words +
                  "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); __zorv_complete; "
                  "printf '%s\\n' \"${COMPREPLY[@]}\"");
    EXPECT_EQ(r.status, 0) << c.words << r.err;
    EXPECT_EQ(r.out, c.want) << c.words;
  }
}

}  // namespace
}  // namespace zorv
