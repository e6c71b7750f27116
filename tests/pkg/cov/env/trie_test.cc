#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/cov/env/git.h"

namespace zorv::cov::env {
namespace {

TEST(SuffixTree, ResolvesTheLongestSuffixWhenItIsUnique) {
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

TEST(SuffixTree, ATrackedPathEndingInsideAnotherCountsForItsSuffix) {
  // "a/b" ends at the node of suffix "b"; "x/a/b" passes through it.
  const Tree tree = NewTree({"a/b", "x/a/b"});
  EXPECT_EQ(tree.Resolve("x/a/b"), "x/a/b");
  EXPECT_EQ(tree.Resolve("a/b"), "");
  EXPECT_EQ(tree.Resolve("/y/a/b"), "");
  const Tree empty = NewTree({});
  EXPECT_EQ(empty.Resolve("a/b"), "");
}

TEST(SuffixTree, ComponentsLongerThanAnyFileSystemAllows) {
  const std::string long_name(70000, 'n');
  const std::string other = long_name + "x";
  const Tree tree =
      NewTree({"d/" + long_name + "/f", "e/" + long_name + "/f", "g/" + other, "h/" + long_name});
  EXPECT_EQ(tree.Resolve("/x/d/" + long_name + "/f"), "d/" + long_name + "/f");
  EXPECT_EQ(tree.Resolve(long_name + "/f"), "");
  EXPECT_EQ(tree.Resolve(other), "g/" + other);
  EXPECT_EQ(tree.Resolve("/y/" + long_name), "h/" + long_name);
  EXPECT_EQ(tree.Resolve(long_name.substr(1)), "");
}

// The rules as plainly as they can be written: every suffix of the path, longest first, is
// matched against the components of every tracked path.
std::vector<std::string_view> NonEmpty(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == path.npos) end = path.size();
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string Reference(const std::vector<std::string>& tracked, std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  if (!path.empty() && path[0] == '/') path.erase(0, 1);
  if (path.empty()) return "";
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    const size_t end = path.find('/', start);
    pieces.push_back(std::string_view(path).substr(start, end == path.npos ? end : end - start));
    if (end == path.npos) break;
    start = end + 1;
  }
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::vector<std::string_view> suffix;
    for (size_t j = i; j < pieces.size(); ++j) {
      if (!pieces[j].empty()) suffix.push_back(pieces[j]);
    }
    std::vector<std::string> found;
    for (const std::string& t : tracked) {
      const auto c = NonEmpty(t);
      if (c.size() >= suffix.size() && std::equal(suffix.rbegin(), suffix.rend(), c.rbegin())) {
        found.push_back(t);
      }
    }
    // A suffix that no path ends with answers nothing, as does an ambiguous one.
    if (found.size() == 1) return found[0];
  }
  return "";
}

TEST(SuffixTree, AgreesWithTheRulesOnManyOverlappingPaths) {
  // Few component names, so that suffixes are shared, paths end inside others and unique
  // chains split again and again, in every order.
  const std::vector<std::string> names = {"a", "b", "c", "src", "main.go", "x.py", ""};
  std::mt19937 rng(7);
  auto random_path = [&](size_t max_depth) {
    std::string p;
    const size_t depth = 1 + rng() % max_depth;
    for (size_t i = 0; i < depth; ++i) {
      if (i > 0) p += '/';
      p += names[rng() % names.size()];
    }
    return p;
  };
  for (int round = 0; round < 30; ++round) {
    std::vector<std::string> tracked;
    const size_t count = 1 + rng() % 40;
    for (size_t i = 0; i < count; ++i) tracked.push_back(random_path(5));
    const Tree tree = NewTree(tracked);
    Tree streamed = Tree::Build([&](const auto& add) {
      for (const auto& t : tracked) add(t);
    });
    EXPECT_EQ(streamed.size(), tracked.size());
    // Paths that are all blanks or empty never reach the trie.
    std::vector<std::string> stored;
    for (const auto& t : tracked) {
      if (!t.empty()) stored.push_back(t);
    }
    for (int q = 0; q < 60; ++q) {
      std::string query = random_path(7);
      if (q % 3 == 0) query = "/" + query;
      if (q % 5 == 0) query += "/";
      if (q % 7 == 0) std::replace(query.begin(), query.end(), '/', '\\');
      const std::string want = Reference(stored, query);
      EXPECT_EQ(tree.Resolve(query), want) << "query " << query << ", round " << round;
      EXPECT_EQ(streamed.Resolve(query), want) << "query " << query << ", round " << round;
    }
  }
}

}  // namespace
}  // namespace zorv::cov::env
