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
      {"C:/x", ShellKind::pwsh, "C:/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShellQuote(c.value, c.kind), c.want) << c.value;
  }
}

TEST(ShellQuote, QuotedValueIsOneWordForSh) {
  const std::string value = "a b'c\"d$e`f\\g\nh";
  const std::string script = "printf %s " + ShellQuote(value, ShellKind::sh);
  FILE* p = popen(("sh -c " + ShellQuote(script, ShellKind::sh)).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string got;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) got.append(buf, n);
  ASSERT_EQ(pclose(p), 0);
  EXPECT_EQ(got, value);
}

}  // namespace
}  // namespace zorv::base
