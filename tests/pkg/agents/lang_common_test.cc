/*
 * Checks QuotedSlot across shell kinds. A value that needs no quoting keeps the quote character of
 * its slot. A value with a blank, shell-active characters, a single quote or no text at all comes
 * back shell-quoted.
 */
#include "pkg/agents/lang_common.h"

#include <gtest/gtest.h>

namespace zorv::agents::lang {
namespace {

TEST(QuotedSlotTest, OrdinaryValuesKeepTheSlotQuotesOthersAreShellQuoted) {
  struct Case {
    std::string value;
    base::ShellKind kind;
    char quote;
    std::string want;
  };
  // For pwsh, "it's" becomes 'it''s' because its quote is doubled. The empty value becomes '' so
  // the slot still stands as one argument.
  const Case cases[] = {
      {"/a/b-1.0", base::ShellKind::sh, '"', "\"/a/b-1.0\""},
      {"/a/b", base::ShellKind::pwsh, '\'', "'/a/b'"},
      {"/a b", base::ShellKind::sh, '"', "'/a b'"},
      {"/$x`y`", base::ShellKind::sh, '"', "'/$x`y`'"},
      {"it's", base::ShellKind::pwsh, '\'', "'it''s'"},
      {"", base::ShellKind::sh, '"', "''"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuotedSlot(c.value, c.kind, c.quote), c.want) << c.value;
  }
}

}  // namespace
}  // namespace zorv::agents::lang
