/*
 * Tests the command framework by building small command trees, running them through Exec with the
 * framework's output sent into temporary files, and checking the exit status, the captured text
 * and the variables that flags and run functions fill in. Tree builds the shared fixture: a root
 * with persistent level and debug flags, a leaf with one flag of each kind, and a group holding
 * sub. Passing deferred to Tree builds the leaf's and group's contents only when they are reached,
 * and builds counts how many builders ran. Each case makes a fresh Tree, so bound values and
 * recorded calls never carry over between runs.
 */
#include "base/cli.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/out.h"
#include "support/scoped_env.h"

namespace zorv::base::cli {
namespace {

// Result of one Execute call: the returned status and the text the framework wrote to stdout and
// stderr.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Reads a temporary file from its start and closes it, so each FILE handed in is used up. The
// rewind matters because the framework wrote through the descriptor, which leaves the shared
// offset at the end.
std::string Slurp(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  // fread returns 0 at end of file, which ends the 4096-byte chunked loop.
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

// Points the framework's output at two fresh temporary files, runs root with args, then reads both
// files. Each call gets its own pair of files, so repeated Exec calls on one tree never mix their
// output.
Outcome Exec(Command& root, const Args& args) {
  FILE* o = std::tmpfile();
  FILE* e = std::tmpfile();
  out::RedirectForTesting(fileno(o), fileno(e));
  Outcome r;
  r.status = root.Execute(args);
  // The real descriptors are restored before Slurp closes the temporary files, so later output
  // never goes to a closed descriptor.
  out::RedirectForTesting(STDOUT_FILENO, STDERR_FILENO);
  r.out = Slurp(o);
  r.err = Slurp(e);
  return r;
}

// A small tree: app (persistent --level, --debug/-d) with
//   leaf  (all flag kinds; records its arguments)
//   grp   (a group) with sub
//   other (a leaf of its own)
struct Tree {
  std::unique_ptr<Command> root = std::make_unique<Command>("app");
  // leaf, grp and sub point into the tree owned by root. sub stays null until BuildGroup runs,
  // which in deferred mode happens only when grp is reached.
  Command* leaf = nullptr;
  Command* grp = nullptr;
  Command* sub = nullptr;
  std::string level, name;
  bool debug = false, all = false, bee = false;
  int64_t count = 0;
  double ratio = 0;
  std::chrono::nanoseconds timeout{};
  std::vector<std::string> tags, exclude;
  Args got_args;
  // -2 means the leaf's run never recorded anything; ArgsLenAtDash itself gives -1 when there was
  // no "--", as the Dash test checks.
  int got_dash = -2;
  // Names of the hooks and run functions in the order they ran; tests compare it to expect what
  // ran, or check it is empty to show nothing ran.
  std::vector<std::string> calls;

  // `deferred`: the leaf's flags and run function and the group's sub-command are added only
  // when something reaches them.
  explicit Tree(bool deferred = false) {
    root->SetShort("app is a test program.");
    root->SetVersion("v1");
    root->PersistentFlags().String(&level, "level", "", "info", "Set level");
    root->PersistentFlags().Bool(&debug, "debug", "d", false, "Debug output");
    // Each command's rest is built at once, or handed over for later.
    auto add = [&](const char* use, const char* short_text, void (Tree::*build)(Command&)) {
      auto c = std::make_unique<Command>(use);
      c->SetShort(short_text);
      if (deferred) {
        // The deferred builder captures this, so it depends on the Tree outliving its commands.
        // That holds because the Tree owns root.
        c->SetDeferred([this, build](Command& cmd) { (this->*build)(cmd); });
      } else {
        (this->*build)(*c);
      }
      // The reference that AddCommand returns is kept as leaf or grp so tests can configure that
      // command afterwards.
      return &root->AddCommand(std::move(c));
    };
    leaf = add("leaf [args...]", "A leaf", &Tree::BuildLeaf);
    grp = add("grp [command]", "A group", &Tree::BuildGroup);
  }

  // Binds one flag of each kind to the Tree's fields and installs a run that records the
  // positional arguments, the dash position and the call itself.
  void BuildLeaf(Command& l) {
    ++builds;
    FlagSet& f = l.Flags();
    f.String(&name, "name", "n", "", "A name");
    f.Bool(&all, "all", "a", false, "All");
    f.Bool(&bee, "bee", "b", false, "Bee");
    f.Int(&count, "count", "c", 0, "A count");
    f.Float(&ratio, "ratio", "", 0, "A ratio");
    f.Duration(&timeout, "timeout", "", std::chrono::nanoseconds(0), "A timeout");
    f.StringSlice(&tags, "tags", "", {}, "Tags");
    f.StringArray(&exclude, "exclude", "", {}, "Excludes");
    // The run reads ArgsLenAtDash from the command it is given, which is what the Dash test
    // checks.
    l.SetRun([this](const Context&, Command& cmd, const Args& args) -> Result<void> {
      got_args = args;
      got_dash = cmd.ArgsLenAtDash();
      calls.push_back("leaf");
      return {};
    });
  }

  void BuildGroup(Command& g) {
    ++builds;
    auto s = std::make_unique<Command>("sub");
    s->SetShort("A sub-command");
    s->SetRun([this](const Context&, Command&, const Args&) -> Result<void> {
      calls.push_back("sub");
      return {};
    });
    // This is the only place sub is set, so code that needs sub on a deferred tree must first make
    // something reach grp.
    sub = &g.AddCommand(std::move(s));
  }

  // It is declared after the constructor but initialised before the constructor body runs, so
  // builds done during eager construction are counted rather than reset.
  int builds = 0;
};

// Worked examples from the table: "010" parses as octal 8 and "0x10" as 16, while "-c1_000" gives
// 1000. "-abnx" sets a and b and gives n the rest, "x". "--all false" leaves "false" as a
// positional word because a bool flag takes a value only through "=". Slice values split on commas
// unless quoted, and an empty "--tags=" adds nothing.
TEST(Flags, GrammarsSetTheBoundVariables) {
  struct Case {
    Args args;
    std::string name;
    bool all, bee;
    int64_t count;
    std::string tags;
    Args positional;
  };
  const Case cases[] = {
      {{"--name=x"}, "x", false, false, 0, "[]", {}},
      {{"--name", "x"}, "x", false, false, 0, "[]", {}},
      {{"-n", "x"}, "x", false, false, 0, "[]", {}},
      {{"-nx"}, "x", false, false, 0, "[]", {}},
      {{"-n=x"}, "x", false, false, 0, "[]", {}},
      {{"--name", "-x"}, "-x", false, false, 0, "[]", {}},
      {{"--name="}, "", false, false, 0, "[]", {}},
      {{"--all"}, "", true, false, 0, "[]", {}},
      {{"--all=false"}, "", false, false, 0, "[]", {}},
      {{"--all", "false"}, "", true, false, 0, "[]", {"false"}},
      {{"-a"}, "", true, false, 0, "[]", {}},
      {{"-ab"}, "", true, true, 0, "[]", {}},
      {{"-abnx"}, "x", true, true, 0, "[]", {}},
      {{"-a=false", "-b"}, "", false, true, 0, "[]", {}},
      {{"--count", "010"}, "", false, false, 8, "[]", {}},
      {{"--count=0x10"}, "", false, false, 16, "[]", {}},
      {{"-c1_000"}, "", false, false, 1000, "[]", {}},
      {{"-c", "-5"}, "", false, false, -5, "[]", {}},
      {{"--tags", "a,b", "--tags", "c"}, "", false, false, 0, "[a,b,c]", {}},
      {{"--tags", "\"a,b\",c"}, "", false, false, 0, "[\"a,b\",c]", {}},
      {{"--tags", "a", "--tags="}, "", false, false, 0, "[a]", {}},
      {{"p1", "--all", "p2"}, "", true, false, 0, "[]", {"p1", "p2"}},
  };
  for (const Case& c : cases) {
    Tree t;
    // Every case runs under leaf because only leaf has these flags; the words after it come from
    // the table.
    Args args = {"leaf"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = Exec(*t.root, args);
    std::string label = ::testing::PrintToString(c.args);
    ASSERT_EQ(r.status, 0) << label << r.err;
    EXPECT_EQ(t.name, c.name) << label;
    EXPECT_EQ(t.all, c.all) << label;
    EXPECT_EQ(t.bee, c.bee) << label;
    EXPECT_EQ(t.count, c.count) << label;
    // The tags check uses the flag's ValueText, the bracketed text form, rather than the bound
    // vector.
    EXPECT_EQ(t.leaf->LookupFlag("tags")->ValueText(), c.tags) << label;
    EXPECT_EQ(t.got_args, c.positional) << label;
  }
}

// "1h30m" parses to 90 minutes and is shown back as "1h30m0s". StringArray keeps "a,b" whole,
// where StringSlice would split it at the comma.
TEST(Flags, FloatDurationAndArrayValues) {
  Tree t;
  Outcome r = Exec(*t.root, {"leaf", "--ratio", "1.5", "--timeout", "1h30m", "--exclude", "a,b",
                             "--exclude", "c"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(t.ratio, 1.5);
  EXPECT_EQ(t.timeout, std::chrono::minutes(90));
  EXPECT_EQ(t.leaf->LookupFlag("timeout")->ValueText(), "1h30m0s");
  EXPECT_EQ(t.exclude, (std::vector<std::string>{"a,b", "c"}));
}

TEST(Flags, FirstUseOfAListReplacesTheDefault) {
  std::vector<std::string> paths;
  Command root("app");
  Command& cmd = root.AddCommand(std::make_unique<Command>("run"));
  cmd.Flags().StringSlice(&paths, "report-paths", "", {"**/*.xml"}, "GLOB to test report files");
  cmd.SetRun([](const Context&, Command&, const Args&) -> Result<void> { return {}; });
  ASSERT_EQ(Exec(root, {"run", "--report-paths", "a.xml", "--report-paths", "b.xml,c.xml"}).status,
            0);
  EXPECT_EQ(paths, (std::vector<std::string>{"a.xml", "b.xml", "c.xml"}));
}

// Each malformed input is expected to fail with status 1, print the listed first line, then leaf's
// usage, and never call run. For "-axb", 'a' is taken as a bool, so the error names the remainder
// "-xb".
TEST(Flags, ParseErrorsPrintTheMessageAndUsage) {
  struct Case {
    Args args;
    std::string line;
  };
  const Case cases[] = {
      {{"--nope"}, "Error: unknown flag: --nope"},
      {{"--nope=1"}, "Error: unknown flag: --nope"},
      {{"-x"}, "Error: unknown shorthand flag: 'x' in -x"},
      {{"-axb"}, "Error: unknown shorthand flag: 'x' in -xb"},
      {{"--name"}, "Error: flag needs an argument: --name"},
      {{"-n"}, "Error: flag needs an argument: 'n' in -n"},
      {{"--count", "x"},
       "Error: invalid argument \"x\" for \"-c, --count\" flag: strconv.ParseInt: parsing \"x\": "
       "invalid syntax"},
      {{"--timeout=10"},
       "Error: invalid argument \"10\" for \"--timeout\" flag: time: missing unit in duration "
       "\"10\""},
      {{"--all=maybe"},
       "Error: invalid argument \"maybe\" for \"-a, --all\" flag: strconv.ParseBool: parsing "
       "\"maybe\": invalid syntax"},
      {{"--tags", "a\"b"},
       "Error: invalid argument \"a\\\"b\" for \"--tags\" flag: parse error on line 1, column 2: "
       "bare \" in non-quoted field"},
      {{"---x"}, "Error: bad flag syntax: ---x"},
  };
  for (const Case& c : cases) {
    Tree t;
    Args args = {"leaf"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = Exec(*t.root, args);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 1) << label;
    // Only the first stderr line is compared here; the check below only looks for the usage block
    // somewhere after it.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.line) << label;
    EXPECT_NE(r.err.find("\nUsage:\n  app leaf [args...] [flags]\n"), std::string::npos)
        << label << r.err;
    EXPECT_TRUE(t.calls.empty()) << label;
  }
}

// A run error is expected to print "Error:" and the leaf's full usage, both on stderr, with stdout
// left empty.
TEST(Errors, RunErrorPrintsErrorLineThenUsageOnStderr) {
  Tree t;
  t.leaf->SetRun(
      [](const Context&, Command&, const Args&) -> Result<void> { return Fail("boom"); });
  Outcome r = Exec(*t.root, {"leaf"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: boom\n" + t.leaf->UsageText() + "\n");
}

// Usage::silenced is expected to remove the usage block both for a run error and for an unknown
// flag, leaving just the error line.
TEST(Errors, SilencedUsageLeavesOnlyTheErrorLineAlsoForFlagErrors) {
  for (const Args& args : {Args{"leaf"}, Args{"leaf", "--nope"}}) {
    Tree t;
    t.leaf->SetUsage(Usage::silenced);
    t.leaf->SetRun(
        [](const Context&, Command&, const Args&) -> Result<void> { return Fail("boom"); });
    Outcome r = Exec(*t.root, args);
    EXPECT_EQ(r.status, 1);
    // A single word means only "leaf" was given, so the run's "boom" is the error; otherwise it is
    // the unknown flag.
    EXPECT_EQ(r.err, args.size() == 1 ? "Error: boom\n" : "Error: unknown flag: --nope\n");
  }
}

// The flags are declared b then a, but the message names them sorted as "a", "b". The
// PersistentPreRun hook has already run when the check fails, and the run has not. Setting a
// leaves only b missing; setting both lets the run happen.
TEST(Errors, RequiredFlagsAreNamedInSortedOrderAfterTheHooks) {
  Command root("app");
  std::string a, b;
  bool hook_ran = false, run_ran = false;
  root.SetPersistentPreRun([&](const Context&, Command&, const Args&) -> Result<void> {
    hook_ran = true;
    return {};
  });
  Command& cmd = root.AddCommand(std::make_unique<Command>("mark"));
  cmd.Flags().String(&b, "b", "", "", "B").MarkRequired();
  cmd.Flags().String(&a, "a", "", "", "A").MarkRequired();
  cmd.SetRun([&](const Context&, Command&, const Args&) -> Result<void> {
    run_ran = true;
    return {};
  });
  Outcome r = Exec(root, {"mark"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Error: required flag(s) \"a\", \"b\" not set");
  EXPECT_TRUE(hook_ran);
  EXPECT_FALSE(run_ran);

  r = Exec(root, {"mark", "--a", "x"});
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Error: required flag(s) \"b\" not set");
  r = Exec(root, {"mark", "--a", "x", "--b", "y"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(run_ran);
}

// Each validator's message is compared with the framework's wording. NoArgs given a word is
// expected to report it as an unknown command for "app leaf".
TEST(Args, ValidatorsUseTheFrameworkTexts) {
  struct Case {
    ArgsValidator validator;
    Args args;
    // An empty string marks a case that must succeed; any other text is the expected error without
    // the "Error: " prefix.
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {NoArgs(), {}, ""},
      {NoArgs(), {"x"}, "unknown command \"x\" for \"app leaf\""},
      {ArbitraryArgs(), {"x", "y"}, ""},
      {ExactArgs(1), {"x"}, ""},
      {ExactArgs(1), {"x", "y"}, "accepts 1 arg(s), received 2"},
      {MinimumNArgs(1), {}, "requires at least 1 arg(s), only received 0"},
      {MinimumNArgs(1), {"x", "y"}, ""},
      {MaximumNArgs(1), {"x", "y"}, "accepts at most 1 arg(s), received 2"},
      {RangeArgs(1, 2), {"x", "y", "z"}, "accepts between 1 and 2 arg(s), received 3"},
      {RangeArgs(1, 2), {"x", "y"}, ""},
  };
  for (const Case& c : cases) {
    Tree t;
    t.leaf->SetArgs(c.validator);
    Args args = {"leaf"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = Exec(*t.root, args);
    std::string label = ::testing::PrintToString(c.args) + " " + c.error;
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0) << label << r.err;
    } else {
      EXPECT_EQ(r.status, 1) << label;
      EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Error: " + c.error) << label;
      EXPECT_TRUE(t.calls.empty()) << label;
    }
  }
}

// For "grp sub", only grp's PersistentPreRun is expected to run, not root's. It receives the
// executing command, so it records "sub", then sub's PreRun runs, then the run. For leaf, root's
// hook is the nearest one.
TEST(Hooks, OnlyTheNearestPersistentPreRunRuns) {
  Tree t;
  t.root->SetPersistentPreRun([&](const Context&, Command& cmd, const Args&) -> Result<void> {
    t.calls.push_back("root-hook:" + cmd.Name());
    return {};
  });
  t.grp->SetPersistentPreRun([&](const Context&, Command& cmd, const Args&) -> Result<void> {
    t.calls.push_back("grp-hook:" + cmd.Name());
    return {};
  });
  t.sub->SetPreRun([&](const Context&, Command&, const Args&) -> Result<void> {
    t.calls.push_back("sub-pre");
    return {};
  });
  ASSERT_EQ(Exec(*t.root, {"grp", "sub"}).status, 0);
  EXPECT_EQ(t.calls, (std::vector<std::string>{"grp-hook:sub", "sub-pre", "sub"}));
  t.calls.clear();
  ASSERT_EQ(Exec(*t.root, {"leaf"}).status, 0);
  EXPECT_EQ(t.calls, (std::vector<std::string>{"root-hook:leaf", "leaf"}));
}

// A failing PreRun is expected to end with its error and status 1 before the run is called.
TEST(Hooks, AFailingPreRunStopsTheCommand) {
  Tree t;
  t.leaf->SetPreRun(
      [](const Context&, Command&, const Args&) -> Result<void> { return Fail("bad flags"); });
  Outcome r = Exec(*t.root, {"leaf"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Error: bad flags");
  EXPECT_TRUE(t.calls.empty());
}

// A group with no run, given no word or given --help, is expected to print its help on stdout and
// exit 0. An empty argument list does the same for the root.
TEST(Tree, GroupWithoutSubCommandShowsItsHelp) {
  for (const Args& args : {Args{"grp"}, Args{"grp", "--help"}, Args{}}) {
    Tree t;
    Outcome r = Exec(*t.root, args);
    std::string label = ::testing::PrintToString(args);
    EXPECT_EQ(r.status, 0) << label;
    EXPECT_EQ(r.err, "") << label;
    Command& shown = args.empty() ? *t.root : *t.grp;
    EXPECT_EQ(r.out, shown.HelpText()) << label;
    EXPECT_TRUE(t.calls.empty()) << label;
  }
}

// A mistyped sub-command of a group must fail the step, as a mistyped top-level command does.
TEST(Tree, UnknownWordUnderAGroupIsAnErrorLikeUnderTheRoot) {
  // err is the whole expected stderr, including the "Did you mean this?" suggestion when a close
  // name exists. Unlike a leaf, a group prints no usage here.
  struct Case {
    Args args;
    std::string err;
  };
  const Case cases[] = {
      {{"grp", "foo"},
       "Error: unknown command \"foo\" for \"app grp\"\nRun 'app grp --help' for usage.\n"},
      {{"grp", "su"},
       "Error: unknown command \"su\" for \"app grp\"\n\nDid you mean this?\n\tsub\n\n"
       "Run 'app grp --help' for usage.\n"},
      // The word is checked before the flags that only the intended command knows.
      {{"grp", "sbu", "--only-sub=x"},
       "Error: unknown command \"sbu\" for \"app grp\"\n\nDid you mean this?\n\tsub\n\n"
       "Run 'app grp --help' for usage.\n"},
      // After "--" a word is no sub-command, and a group has no run to take it as an argument.
      {{"grp", "--", "sub"},
       "Error: unknown command \"sub\" for \"app grp\"\n\nDid you mean this?\n\tsub\n\n"
       "Run 'app grp --help' for usage.\n"},
      {{"grp", "--level", "warn", "--", "x", "y"},
       "Error: unknown command \"x\" for \"app grp\"\nRun 'app grp --help' for usage.\n"},
      {{"--", "grp"},
       "Error: unknown command \"grp\" for \"app\"\n\nDid you mean this?\n\tgrp\n\n"
       "Run 'app --help' for usage.\n"},
  };
  for (const Case& c : cases) {
    Tree t;
    Outcome r = Exec(*t.root, c.args);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 1) << label;
    EXPECT_EQ(r.out, "") << label;
    EXPECT_EQ(r.err, c.err) << label;
    EXPECT_TRUE(t.calls.empty()) << label;
  }
  // A leaf with sub-commands and a run of its own still takes its words as arguments.
  Tree t;
  // extra gives leaf a sub-command while leaf keeps its own run. That is the situation where
  // "word" must become an argument instead of an unknown-command error.
  auto extra = std::make_unique<Command>("extra");
  extra->SetRun([](const Context&, Command&, const Args&) -> Result<void> { return {}; });
  t.leaf->AddCommand(std::move(extra));
  EXPECT_EQ(Exec(*t.root, {"leaf", "word"}).status, 0);
  EXPECT_EQ(t.got_args, Args{"word"});
  EXPECT_EQ(Exec(*t.root, {"leaf", "--", "word"}).status, 0);
  EXPECT_EQ(t.got_args, Args{"word"});
  // A group with nothing after its "--" still shows its help.
  Tree bare;
  Outcome r = Exec(*bare.root, {"grp", "--"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, bare.grp->HelpText());
}

// At the root, an unknown word is expected to give the error and a help hint, but no usage. A near
// miss like "lea" adds a suggestion for "leaf".
TEST(Tree, UnknownWordUnderTheRootIsAnErrorWithoutUsage) {
  Tree t;
  Outcome r = Exec(*t.root, {"x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: unknown command \"x\" for \"app\"\nRun 'app --help' for usage.\n");

  // Flag values in front of the word are skipped when looking for it.
  r = Exec(*t.root, {"--level", "debug", "x"});
  // "debug" belongs to --level, so the word looked up is "x" and not "debug".
  EXPECT_EQ(r.err, "Error: unknown command \"x\" for \"app\"\nRun 'app --help' for usage.\n");

  r = Exec(*t.root, {"lea"});
  EXPECT_EQ(r.err,
            "Error: unknown command \"lea\" for \"app\"\n\nDid you mean this?\n\tleaf\n\n"
            "Run 'app --help' for usage.\n");
}

// The persistent --level is accepted before, between or after the command words. sub is expected
// to see the very same flag object as root's persistent set, marked as changed.
TEST(Tree, PersistentFlagsAreAcceptedBeforeAndAfterTheCommandWord) {
  for (const Args& args :
       {Args{"--level", "warn", "grp", "sub"}, Args{"grp", "sub", "--level=warn"},
        Args{"-d", "grp", "--level", "warn", "sub"}}) {
    Tree t;
    Outcome r = Exec(*t.root, args);
    std::string label = ::testing::PrintToString(args);
    ASSERT_EQ(r.status, 0) << label << r.err;
    EXPECT_EQ(t.calls, std::vector<std::string>{"sub"}) << label;
    EXPECT_EQ(t.level, "warn") << label;
    EXPECT_TRUE(t.sub->Changed("level")) << label;
    EXPECT_EQ(t.sub->LookupFlag("level"), t.root->PersistentFlags().Lookup("level")) << label;
  }
}

// The alias "lf" resolves to leaf, and the following "x" becomes leaf's positional argument.
TEST(Tree, AliasesFindTheCommand) {
  Tree t;
  t.leaf->SetAliases({"lf"});
  ASSERT_EQ(Exec(*t.root, {"lf", "x"}).status, 0);
  EXPECT_EQ(t.got_args, Args{"x"});
}

// --all comes before "--", so it is parsed as a flag. Everything after "--", including "--name"
// and a second "--", is passed on literally. got_dash is 1 because only "a" came before the dash.
// ProgramArgs keeps the raw words after the root.
TEST(Dash, WordsAfterTheDashAreArgumentsAndItsPositionIsKept) {
  Tree t;
  Outcome r = Exec(*t.root, {"leaf", "a", "--all", "--", "b", "--name", "c", "--"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(t.got_args, (Args{"a", "b", "--name", "c", "--"}));
  EXPECT_EQ(t.got_dash, 1);
  EXPECT_TRUE(t.all);
  EXPECT_EQ(t.name, "");
  EXPECT_EQ(t.leaf->ProgramArgs(), (Args{"leaf", "a", "--all", "--", "b", "--name", "c", "--"}));

  Tree u;
  ASSERT_EQ(Exec(*u.root, {"leaf", "a"}).status, 0);
  EXPECT_EQ(u.got_dash, -1);
}

// The root help is expected to list visible commands sorted by name, including the built-in
// completion and help, while the hidden "secret" is left out. --help and --version are expected
// among the flags. Sub's help shows the inherited persistent flags under Global Flags.
TEST(Help, ListsCommandsByNameWithFlagsAndGlobalFlags) {
  Tree t;
  t.root->AddCommand(std::make_unique<Command>("zeta"))
      .SetShort("Last")
      .SetRun([](const Context&, Command&, const Args&) -> Result<void> { return {}; });
  t.root->AddCommand(std::make_unique<Command>("alpha"))
      .SetShort("First")
      .SetRun([](const Context&, Command&, const Args&) -> Result<void> { return {}; });
  t.root->AddCommand(std::make_unique<Command>("secret"))
      .SetHidden()
      .SetRun([](const Context&, Command&, const Args&) -> Result<void> { return {}; });
  Outcome r = Exec(*t.root, {"--help"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "app is a test program.\n"
            "\n"
            "Usage:\n"
            "  app [command]\n"
            "\n"
            "Available Commands:\n"
            "  alpha       First\n"
            "  completion  Generate the shell completion script for app\n"
            "  grp         A group\n"
            "  help        Help about any command\n"
            "  leaf        A leaf\n"
            "  zeta        Last\n"
            "\n"
            "Flags:\n"
            "  -d, --debug          Debug output\n"
            "  -h, --help           help for app\n"
            "      --level string   Set level (default \"info\")\n"
            "  -v, --version        version for app\n"
            "\n"
            "Use \"app [command] --help\" for more information about a command.\n");

  r = Exec(*t.root, {"grp", "sub", "-h"});
  EXPECT_EQ(r.out,
            "A sub-command\n"
            "\n"
            "Usage:\n"
            "  app grp sub [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for sub\n"
            "\n"
            "Global Flags:\n"
            "  -d, --debug          Debug output\n"
            "      --level string   Set level (default \"info\")\n");
}

// The account default is read from the environment when the flag is defined. The variable is then
// removed before help runs, yet help still shows "acc-1". The backquoted `files` is expected to
// name the value column and appear unquoted in the text. An empty default is not shown, and the
// ten-minute default appears as "10m0s".
TEST(Help, DefaultsFromTheEnvironmentAtStartAreShown) {
  std::optional<testing::ScopedEnv> account_env(std::in_place, "ZORV_CLI_TEST_ACCOUNT", "acc-1");
  std::string account, empty;
  std::chrono::nanoseconds timeout{};
  int64_t priority = 0;
  std::vector<std::string> paths;
  Command root("app");
  Command& cmd = root.AddCommand(std::make_unique<Command>("run"));
  cmd.SetRun([](const Context&, Command&, const Args&) -> Result<void> { return {}; });
  cmd.Flags().String(&account, "account-id", "", env::Get("ZORV_CLI_TEST_ACCOUNT"),
                     "Account ID (env: X)");
  cmd.Flags().String(&empty, "org-id", "", "", "Org ID");
  cmd.Flags().Duration(&timeout, "timeout", "", std::chrono::minutes(10), "Per-file timeout");
  cmd.Flags().Int(&priority, "priority", "p", 3, "Priority");
  cmd.Flags().StringSlice(&paths, "report-paths", "", {"**/*.xml"}, "GLOB to `files`");
  // Resetting the optional restores the environment variable, so everything after this line runs
  // without it.
  account_env.reset();
  Outcome r = Exec(root, {"run", "--help"});
  EXPECT_EQ(r.out,
            "Usage:\n"
            "  app run [flags]\n"
            "\n"
            "Flags:\n"
            "      --account-id string    Account ID (env: X) (default \"acc-1\")\n"
            "  -h, --help                 help for run\n"
            "      --org-id string        Org ID\n"
            "  -p, --priority int         Priority (default 3)\n"
            "      --report-paths files   GLOB to files (default [**/*.xml])\n"
            "      --timeout duration     Per-file timeout (default 10m0s)\n");
  EXPECT_EQ(account, "acc-1");
}

// "help grp sub" is expected to print sub's help, a bare "help" to print the root's help, and an
// unknown topic to fail with no usage.
TEST(Help, HelpCommandShowsTheNamedCommand) {
  Tree t;
  Outcome r = Exec(*t.root, {"help", "grp", "sub"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, t.sub->HelpText());
  r = Exec(*t.root, {"help"});
  EXPECT_EQ(r.out, t.root->HelpText());
  r = Exec(*t.root, {"help", "nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: unknown help topic \"nope\"\n");
}

// Only the root has --version and its -v shorthand, so leaf is expected to reject --version as an
// unknown flag.
TEST(Version, OnlyTheRootPrintsItsVersion) {
  for (const Args& args : {Args{"--version"}, Args{"-v"}}) {
    Tree t;
    Outcome r = Exec(*t.root, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "app version v1\n");
    EXPECT_EQ(r.err, "");
  }
  Tree t;
  Outcome r = Exec(*t.root, {"leaf", "--version"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Error: unknown flag: --version");
}

// Fail(Exit(3)) is expected to end with status 3 and to print nothing to either stream.
TEST(Errors, AnExitStatusEndsSilentlyWithItsStatus) {
  Command root("app");
  root.AddCommand(std::make_unique<Command>("x"))
      .SetRun([](const Context&, Command&, const Args&) -> Result<void> { return Fail(Exit(3)); });
  Outcome r = Exec(root, {"x"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
}

// Here -v is already taken by the persistent verbose flag, so --version keeps only its long form
// and -v sets verbose.
TEST(Version, NoShortFormWhenVIsTaken) {
  Command root("app");
  bool verbose = false;
  root.SetVersion("v1");
  root.PersistentFlags().Bool(&verbose, "verbose", "v", false, "Verbose");
  root.AddCommand(std::make_unique<Command>("x"))
      .SetRun([](const Context&, Command&, const Args&) -> Result<void> { return {}; });
  EXPECT_EQ(Exec(root, {"--version"}).out, "app version v1\n");
  EXPECT_EQ(Exec(root, {"-v", "x"}).status, 0);
  EXPECT_TRUE(verbose);
}

// __complete is expected to print one "name\tshort text" line per candidate and end with a
// directive line. Hidden commands are expected to be left out, and flag values in front of the
// word are skipped.
TEST(Completion, HiddenCompleteCommandListsCommandsAndFlags) {
  Tree t;
  t.root->AddCommand(std::make_unique<Command>("secret"))
      .SetHidden()
      .SetRun([](const Context&, Command&, const Args&) -> Result<void> { return {}; });
  Outcome r = Exec(*t.root, {"__complete", ""});
  EXPECT_EQ(r.out,
            "completion\tGenerate the shell completion script for app\n"
            "grp\tA group\nhelp\tHelp about any command\nleaf\tA leaf\n:4\n");
  r = Exec(*t.root, {"__complete", "grp", "s"});
  EXPECT_EQ(r.out, "sub\tA sub-command\n:4\n");
  r = Exec(*t.root, {"__complete", "--level", "x", "grp", "--d"});
  EXPECT_EQ(r.out, "--debug\tDebug output\n:4\n");
  r = Exec(*t.root, {"__complete", "leaf", "--co"});
  EXPECT_EQ(r.out, "--count\tA count\n:4\n");
  // A flag value and the words after "--" are left to the shell's file names.
  EXPECT_EQ(Exec(*t.root, {"__complete", "leaf", "--name", ""}).out, ":0\n");
  EXPECT_EQ(Exec(*t.root, {"__complete", "leaf", "--", ""}).out, ":0\n");
  EXPECT_EQ(Exec(*t.root, {"__complete", "help", "g"}).out, "grp\tA group\n:4\n");
}

// Each shell's script is expected to call back into " __complete " and mention the program name;
// zsh's script is checked for its compdef line. An extra word after the shell name is rejected.
TEST(Completion, EachShellHasAScript) {
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    Tree t;
    Outcome r = Exec(*t.root, {"completion", shell});
    EXPECT_EQ(r.status, 0) << shell;
    EXPECT_NE(r.out.find(" __complete "), std::string::npos) << shell;
    EXPECT_NE(r.out.find(shell == std::string("zsh") ? "compdef _app app" : "app"),
              std::string::npos)
        << shell;
  }
  Tree t;
  EXPECT_EQ(Exec(*t.root, {"completion", "bash", "extra"}).status, 1);
}

// A record whose rest is built on demand reads, runs, helps and completes as one built at once.
TEST(Deferred, ABuiltOnDemandRecordBehavesAsOneBuiltAtOnce) {
  const Args lines[] = {
      {"--help"},
      {"leaf", "-n", "x", "-ab", "--", "y"},
      {"leaf", "--help"},
      {"leaf", "--nope"},
      {"grp"},
      {"grp", "sub", "-h"},
      {"grp", "zz"},
      {"help", "grp", "sub"},
      {"__complete", ""},
      {"__complete", "grp", ""},
      {"__complete", "leaf", "--"},
      {"__complete", "leaf", "-"},
      {"completion", "--help"},
      {"--version"},
  };
  for (const Args& args : lines) {
    // Each line runs on an eager tree and on a deferred one, and the status, both streams and the
    // recorded calls must match exactly.
    Tree eager, deferred(true);
    Outcome want = Exec(*eager.root, args);
    Outcome got = Exec(*deferred.root, args);
    const std::string label = ::testing::PrintToString(args);
    EXPECT_EQ(got.status, want.status) << label;
    EXPECT_EQ(got.out, want.out) << label;
    EXPECT_EQ(got.err, want.err) << label;
    EXPECT_EQ(deferred.calls, eager.calls) << label;
  }
}

// The expected builds: --version needs neither builder, and each single branch needs one. The
// root's --help needs both.
TEST(Deferred, ARunBuildsOnlyTheBranchItTakes) {
  struct Case {
    Args args;
    int builds;
  };
  const Case cases[] = {
      {{"--version"}, 0},
      {{"leaf"}, 1},
      {{"grp", "sub"}, 1},
      {{"__complete", "leaf", "--c"}, 1},
      // The root's list shows only the commands that can run or have some that can.
      {{"--help"}, 2},
  };
  for (const Case& c : cases) {
    Tree t(true);
    EXPECT_EQ(Exec(*t.root, c.args).status, 0) << ::testing::PrintToString(c.args);
    EXPECT_EQ(t.builds, c.builds) << ::testing::PrintToString(c.args);
  }
}

// A command that asks for it sees an interrupt as the cancellation of its context and ends in
// its own way; every other command still ends at once (the test binary would not survive).
TEST(Signals, AnInterruptCancelsTheContextOfACommandThatAsksForIt) {
  Command root("app");
  root.AddCommand(std::make_unique<Command>("wait"))
      .SetCancelOnSignals()
      .SetUsage(Usage::silenced)
      .SetRun([](const Context& ctx, Command&, const Args&) -> Result<void> {
        // This check makes sure the later error can only come from the signal, not from a context
        // that was already done.
        if (ctx.Done()) return Fail("cancelled before the signal");
        ::raise(SIGINT);
        // The interrupt cancels the context, so Sleep is expected to return "context canceled"
        // long before ten seconds. Silenced usage leaves that single line on stderr.
        return ctx.Sleep(std::chrono::seconds(10));
      });
  Outcome r = Exec(root, {"wait"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: context canceled\n");
}

}  // namespace
}  // namespace zorv::base::cli
