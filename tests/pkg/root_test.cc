/*
 * Tests the root command from NewRootCommand: its name, its description and its two persistent
 * flags, and how --log-level and the verbose setting are already applied by the time a subcommand
 * runs. RunProbe attaches a "probe" subcommand that records the verbose switch and the stored
 * log-level text and then logs one debug and one info line. Its output is redirected to temporary
 * files and returned as an Outcome.
 */
#include "pkg/root.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/out.h"
#include "pkg/log/log.h"
#include "support/scoped_env.h"

namespace zorv::pkg {
namespace {

namespace cli = base::cli;

struct Outcome {
  int status = -1;
  std::string out, err;
  bool verbose = false;
  std::string level;
};

// The stream is flushed and rewound so that everything written through the redirected descriptor
// is read from the start. fclose then removes the tmpfile.
std::string Slurp(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  std::fclose(f);
  return s;
}

// Runs the root with a synthetic command "probe" that logs one debug and one info line and
// records what the hook left behind. `zorv_verbose` is the ZORV_VERBOSE value (nullptr: unset).
Outcome RunProbe(cli::Args args, const char* zorv_verbose) {
  testing::ScopedEnv env("ZORV_VERBOSE",
                         zorv_verbose ? std::optional<std::string>(zorv_verbose) : std::nullopt);
  Outcome r;
  auto root = NewRootCommand();
  root->AddCommand(std::make_unique<cli::Command>("probe"))
      .SetRun(
          [&r](const base::Context&, cli::Command& cmd, const cli::Args&) -> base::Result<void> {
            r.verbose = *log::VerboseSwitch();
            r.level = cmd.LookupFlag("log-level")->ValueText();
            log::Debugf("debug line");
            log::Infof("info line");
            return {};
          });
  // "probe" goes first so the root dispatches to the subcommand, with the case's flags following
  // it.
  args.insert(args.begin(), "probe");
  FILE* o = std::tmpfile();
  FILE* e = std::tmpfile();
  base::out::RedirectForTesting(fileno(o), fileno(e));
  r.status = root->Execute(args);
  // The real descriptors are restored before the temporary files are read and closed.
  base::out::RedirectForTesting(STDOUT_FILENO, STDERR_FILENO);
  r.out = Slurp(o);
  r.err = Slurp(e);
  return r;
}

TEST(RootHook, LogLevelIsLowerCasedAndMapped) {
  struct Case {
    const char* level;
    std::string stored;
    int want;
  };
  // The level text is stored lowercased. "warning" and "" are not level names, so they fall back
  // to info without making the run fail (status 0).
  const Case cases[] = {
      {"DEBUG", "debug", log::kLevelDebug},    {"info", "info", log::kLevelInfo},
      {"Warn", "warn", log::kLevelWarn},       {"error", "error", log::kLevelError},
      {"warning", "warning", log::kLevelInfo}, {"", "", log::kLevelInfo},
  };
  for (const Case& c : cases) {
    Outcome r = RunProbe({"--log-level", c.level}, nullptr);
    ASSERT_EQ(r.status, 0) << c.level << r.err;
    EXPECT_EQ(r.level, c.stored) << c.level;
    EXPECT_EQ(log::Level(), c.want) << c.level;
    bool debug = c.want == log::kLevelDebug;
    EXPECT_EQ(r.out, debug ? "debug line\ninfo line\n" : "info line\n") << c.level;
  }
}

TEST(RootHook, ZorvVerboseIsReadWhenTheVerboseValueIsFalse) {
  struct Case {
    cli::Args args;
    const char* env;
    bool want;
  };
  // ZORV_VERBOSE is consulted only when the flag leaves verbose false. "True" and "t" turn it on,
  // while "yes", "on" and "FALSE" do not. With "--verbose", a value of "0" leaves it on, and with
  // an explicit "--verbose=false", a value of "1" still turns it on.
  const Case cases[] = {
      {{}, "True", true},
      {{}, "yes", false},
      {{}, "on", false},
      {{}, nullptr, false},
      {{"--verbose=false"}, "1", true},
      {{"--verbose"}, "0", true},
      {{}, "t", true},
      {{}, "FALSE", false},
  };
  for (const Case& c : cases) {
    Outcome r = RunProbe(c.args, c.env);
    std::string label = ::testing::PrintToString(c.args) + " " + (c.env ? c.env : "(unset)");
    ASSERT_EQ(r.status, 0) << label << r.err;
    EXPECT_EQ(r.verbose, c.want) << label;
    // Verbose lines carry the level name; bare ones are the message alone.
    EXPECT_EQ(r.out.find("INFO: info line") != std::string::npos, c.want) << label << r.out;
  }
  *log::VerboseSwitch() = false;
}

TEST(Root, RecordHasTheNameDescriptionAndPersistentFlags) {
  auto root = NewRootCommand();
  EXPECT_EQ(root->Name(), "zorv");
  EXPECT_EQ(root->Short(), "zorv is the Korvane CLI to interact with Korvane CI.");
  EXPECT_FALSE(root->Runnable());
  const cli::Flag* verbose = root->PersistentFlags().Lookup("verbose");
  ASSERT_NE(verbose, nullptr);
  EXPECT_TRUE(verbose->is_bool());
  EXPECT_EQ(verbose->shorthand(), "");
  EXPECT_EQ(verbose->usage(), "Enable verbose output");
  const cli::Flag* level = root->PersistentFlags().Lookup("log-level");
  ASSERT_NE(level, nullptr);
  // The log level's default text is "info", which matches the fallback above.
  EXPECT_EQ(level->default_text(), "info");
  EXPECT_EQ(level->usage(), "Set log level");
}

}  // namespace
}  // namespace zorv::pkg
