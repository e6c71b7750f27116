/*
 * Tests HTML output escaping: Escape for text, StyleValue for CSS values, and Page, which appends
 * literal markup as written and passes each run-time value through the escaper for its place. The
 * static checks keep strings built at run time from becoming Markup.
 */
#include "base/html.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

namespace zorv::base::html {
namespace {

// Only literals are markup: a text made at run time cannot be appended unescaped.
static_assert(std::is_constructible_v<Markup, const char (&)[3]>);
static_assert(!std::is_constructible_v<Markup, std::string>);
static_assert(!std::is_constructible_v<Markup, std::string_view>);
static_assert(!std::is_constructible_v<Markup, const char*>);

TEST(HtmlEscape, ReplacesEveryCharacterThatCouldEndTheTextOrAttribute) {
  struct Case {
    std::string in, want;
  };
  // Quotes, ampersand and plus become numeric references, and valid UTF-8 passes through. A NUL or
  // an invalid UTF-8 byte becomes the same three-byte sequence.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"<img src=x onerror=alert(1)>.java", "&lt;img src=x onerror=alert(1)&gt;.java"},
      {R"(a "quoted" 'name' & c++)", "a &#34;quoted&#34; &#39;name&#39; &amp; c&#43;&#43;"},
      {"caf\xC3\xA9 \xE2\x9C\x93", "caf\xC3\xA9 \xE2\x9C\x93"},
      {std::string("nul\0byte", 8),
       "nul\xEF\xBF\xBD"
       "byte"},
      {"bad \xC3 utf8 \xFF", "bad \xEF\xBF\xBD utf8 \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(Escape(c.in), c.want) << c.in;
}

TEST(HtmlStyleValue, KeepsPlainValuesAndRefusesAnythingThatCouldLeaveThem) {
  struct Case {
    std::string in, want;
  };
  // A semicolon, url(, expression in any letter case, a quote or a closing tag makes the whole
  // value the fixed ZgotmplZ string.
  const Case cases[] = {
      {"85.5%", "85.5%"},
      {"#1e90ff", "#1e90ff"},
      {"rgb(1, 2, 3)", "rgb(1, 2, 3)"},
      {"0%; background: red", "ZgotmplZ"},
      {"url(http)", "ZgotmplZ"},
      {"EXPRESSION(alert(1))", "ZgotmplZ"},
      {"1px\" onmouseover=\"x", "ZgotmplZ"},
      {"50%</style>", "ZgotmplZ"},
  };
  for (const auto& c : cases) EXPECT_EQ(StyleValue(c.in), c.want) << c.in;
}

TEST(HtmlPage, WritesMarkupAsItStandsAndValuesEscapedForTheirPlace) {
  Page p;
  p << "<td class=\"";
  // Attr returns the page, so literal markup can be chained after the escaped value.
  p.Attr("a\"b") << "\" style=\"width: ";
  p.Style("12.5%") << "\">";
  p.Text("<b>") << "</td>";
  EXPECT_EQ(p.str(), "<td class=\"a&#34;b\" style=\"width: 12.5%\">&lt;b&gt;</td>");
}

}  // namespace
}  // namespace zorv::base::html
