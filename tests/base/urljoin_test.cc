#include "base/urljoin.h"

#include <gtest/gtest.h>

namespace zorv::base::url {
namespace {

TEST(JoinPath, CleansThePathAndKeepsTheRestOfTheURL) {
  struct Case {
    std::string base;
    std::vector<std::string_view> elements;
    std::string want;
  };
  const Case cases[] = {
      {"https://h.example/korvane-qvd/",
       {"java/java-agent.jar"},
       "https://h.example/korvane-qvd/java/java-agent.jar"},
      {"https://h.example/korvane-qvd",
       {"java/java-agent.jar"},
       "https://h.example/korvane-qvd/java/java-agent.jar"},
      {"https://h.example//a//b/./c/../", {"x"}, "https://h.example/a/b/x"},
      {"https://h.example/a/", {"../../../x"}, "https://h.example/x"},
      {"http://127.0.0.1:8080/base/?sig=1#frag",
       {"dotnet", "linux", "amd64", "agent.zip"},
       "http://127.0.0.1:8080/base/dotnet/linux/amd64/agent.zip?sig=1#frag"},
      {"https://h.example", {"dir/"}, "https://h.example/dir/"},
      {"https://h.example/a", {}, "https://h.example/a"},
  };
  for (const auto& c : cases) {
    auto u = ParseReference(c.base);
    ASSERT_TRUE(u) << c.base;
    EXPECT_EQ(JoinPath(*u, c.elements).String(), c.want) << c.base;
  }
}

TEST(JoinPath, RelativeBaseStaysRelativeWithoutClimbing) {
  auto u = ParseReference("a/b");
  ASSERT_TRUE(u);
  EXPECT_EQ(JoinPath(*u, {"../../../c"}).path, "c");
}

}  // namespace
}  // namespace zorv::base::url
