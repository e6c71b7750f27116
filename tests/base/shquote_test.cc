/*
 * Tests ShellQuote's output for sh and PowerShell, and FileOperand's guard for names that begin
 * with a dash. The last test runs a real sh to show that a quoted value comes back whole, as one
 * word.
 */
#include "base/shquote.h"

#include <gtest/gtest.h>

namespace zorv::base {
namespace {

TEST(ShellQuote, QuotesOnlyWhatTheShellWouldSplitOrInterpret) {
  struct Case {
    std::string value;
    ShellKind kind;
    std::string want;
  };
  // For sh, a value made only of safe characters stays bare; anything else goes in single quotes,
  // with each inner quote turned into '\'' (close, escaped quote, reopen). For pwsh, every value
  // is quoted, and each quote, typographic ones included, is doubled.
  const Case cases[] = {
      {"/home/u/.zorv/qvd-agents/ruby/korvane/ruby-agent", ShellKind::sh,
       "/home/u/.zorv/qvd-agents/ruby/korvane/ruby-agent"},
      {"a_b@c%d+e=f:g,h.i/j-k", ShellKind::sh, "a_b@c%d+e=f:g,h.i/j-k"},
      {"", ShellKind::sh, "''"},
      {"/my dir", ShellKind::sh, "'/my dir'"},
      {"$(rm -rf ~)", ShellKind::sh, "'$(rm -rf ~)'"},
      {"it's", ShellKind::sh, "'it'\\''s'"},
      {"it's", ShellKind::pwsh, "'it''s'"},
      {"a;b", ShellKind::pwsh, "'a;b'"},
      // No bare words in PowerShell, where "," is an operator.
      {"C:/x", ShellKind::pwsh, "'C:/x'"},
      {"a,b", ShellKind::pwsh, "'a,b'"},
      {"", ShellKind::pwsh, "''"},
      // The typographic single quotes end a PowerShell string too.
      {"\u2018a\u2019b\u201ac\u201b", ShellKind::pwsh,
       "'\u2018\u2018a\u2019\u2019b\u201a\u201ac\u201b\u201b'"},
      {"x\u2019; rm -rf ~", ShellKind::pwsh, "'x\u2019\u2019; rm -rf ~'"},
      {"\u201c\u2026", ShellKind::pwsh, "'\u201c\u2026'"},  // others are plain text
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShellQuote(c.value, c.kind), c.want) << c.value;
  }
}

// Only an operand that begins with '-' gets the ./ prefix, so a command reads it as a file and not
// as an option; absolute, nested and empty operands stay as they are.
TEST(FileOperand, GuardsOnlyRelativePathsThatLookLikeOptions) {
  EXPECT_EQ(FileOperand("-c import os"), "./-c import os");
  EXPECT_EQ(FileOperand("--help"), "./--help");
  EXPECT_EQ(FileOperand("/abs/-x"), "/abs/-x");
  EXPECT_EQ(FileOperand("rel/-x"), "rel/-x");
  EXPECT_EQ(FileOperand(""), "");
}

TEST(ShellQuote, QuotedValueIsOneWordForSh) {
  // Holds a space, both kinds of quote, $, a backtick, a backslash and a newline, each of which sh
  // would split or interpret if left bare.
  const std::string value = "a b'c\"d$e`f\\g\nh";
  const std::string script = "printf %s " + ShellQuote(value, ShellKind::sh);
  // Quoting happens twice: once for printf's argument inside the script, then for the whole script
  // as sh -c's argument. The value therefore passes through two rounds of shell parsing.
  FILE* p = popen(("sh -c " + ShellQuote(script, ShellKind::sh)).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string got;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) got.append(buf, n);
  // pclose gives back the shell's status; zero means sh parsed and ran the script.
  ASSERT_EQ(pclose(p), 0);
  EXPECT_EQ(got, value);
}

}  // namespace
}  // namespace zorv::base
