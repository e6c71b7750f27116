// The program's HTML template layer: a page is written from markup that stands in the
// program's source and values that are escaped for the place they are put in. Markup can only
// be made from string literals, so no value from outside (a test name, a path) can ever reach
// the page unescaped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zorv::base::html {

// Markup written in the program's source. Only a string literal converts to it.
class Markup {
 public:
  template <size_t N>
  consteval Markup(const char (&literal)[N]) : text_(literal, N - 1) {}
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// Text escaped for element content and for a double- or single-quoted attribute value:
// & < > " ' and + become character references, NUL and invalid UTF-8 become U+FFFD.
std::string Escape(std::string_view text);

// A CSS value as it may stand in a style attribute or sheet: kept when it is made only of
// letters, digits, white space and . , % # - ( ) and holds no "expression" or "url", otherwise
// replaced by "ZgotmplZ", which no property accepts.
std::string StyleValue(std::string_view value);

// A page being written.
class Page {
 public:
  // Markup as it stands.
  Page& operator<<(Markup markup) {
    out_.append(markup.text());
    return *this;
  }
  // A value inside an element.
  Page& Text(std::string_view value);
  // A value inside a quoted attribute (other than style or an event handler).
  Page& Attr(std::string_view value);
  // A value inside a style attribute or a style sheet.
  Page& Style(std::string_view value);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace zorv::base::html
