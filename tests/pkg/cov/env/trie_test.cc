#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/cov/env/git.h"

namespace zorv::cov::env {
namespace {

TEST(Tree, ResolvesTheLongestSuffixWhenItIsUnique) {
  const Tree tree = NewTree({
      "src/main/java/com/acme/App.java",
      "src/test/java/com/acme/App.java",
      "pkg/util/strings.go",
      "cmd/tool/main.go",
      "  web/index.js \n",
      "",
      "README.md",
  });
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/home/ci/work/src/main/java/com/acme/App.java", "src/main/java/com/acme/App.java"},
      {"C:\\build\\src\\test\\java\\com\\acme\\App.java", "src/test/java/com/acme/App.java"},
      {"/checkout/pkg/util/strings.go", "pkg/util/strings.go"},
      {"strings.go", "pkg/util/strings.go"},
      {"util//strings.go", "pkg/util/strings.go"},
      {"/other/root/tool/main.go", "cmd/tool/main.go"},
      {"web/index.js", "web/index.js"},
      // Two tracked files share the name: a bare name or a shared suffix is ambiguous.
      {"App.java", ""},
      {"com/acme/App.java", ""},
      {"/elsewhere/java/com/acme/App.java", ""},
      // The last component must be tracked at all.
      {"pkg/util/strings.rs", ""},
      {"/", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tree.Resolve(c.path), c.want) << c.path;
}

TEST(Tree, ATrackedPathEndingInsideAnotherCountsForItsSuffix) {
  // "a/b" ends at the node of suffix "b"; "x/a/b" passes through it.
  const Tree tree = NewTree({"a/b", "x/a/b"});
  EXPECT_EQ(tree.Resolve("x/a/b"), "x/a/b");
  EXPECT_EQ(tree.Resolve("a/b"), "");
  EXPECT_EQ(tree.Resolve("/y/a/b"), "");
  const Tree empty = NewTree({});
  EXPECT_EQ(empty.Resolve("a/b"), "");
}

}  // namespace
}  // namespace zorv::cov::env
