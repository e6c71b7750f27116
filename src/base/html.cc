/*
 * Escapes values for HTML text and quoted attributes, and screens CSS values before they are
 * escaped. Escape walks the bytes: the listed ASCII specials become references, NUL becomes
 * U+FFFD, other ASCII is copied, and bytes at 0x80 or above are decoded as UTF-8. Page appends to
 * its buffer, Text and Attr through Escape, Style through StyleValue then Escape.
 */
#include "base/html.h"

#include "base/utf8.h"

namespace zorv::base::html {

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '+':
        out += "&#43;";
        break;
      case '\0':
        utf8::Append(out, utf8::kRuneError);
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x80) {
          out.push_back(c);
          break;
        }
        // The cursor moves by the decoded width whether or not the sequence was valid, and the
        // continue skips the single-byte step below.
        const utf8::Decoded d = utf8::Decode(text.substr(i));
        if (d.valid) {
          out.append(text.substr(i, d.width));
        } else {
          utf8::Append(out, utf8::kRuneError);
        }
        i += d.width;
        continue;
    }
    ++i;
  }
  return out;
}

std::string StyleValue(std::string_view value) {
  constexpr std::string_view kRefused = "ZgotmplZ";
  std::string lower;
  for (const char c : value) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == ' ' || c == '.' || c == ',' || c == '%' || c == '#' || c == '-' ||
                    c == '(' || c == ')';
    if (!ok) return std::string(kRefused);
    // Only A-Z is folded; the lower copy serves the word search, while the value itself is
    // returned unchanged.
    lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  }
  // The search runs on the folded copy, so "URL(x)" or "Expression(x)" are refused as well.
  if (lower.find("expression") != std::string::npos || lower.find("url") != std::string::npos) {
    return std::string(kRefused);
  }
  return std::string(value);
}

Page& Page::Text(std::string_view value) {
  out_ += Escape(value);
  return *this;
}

Page& Page::Attr(std::string_view value) {
  out_ += Escape(value);
  return *this;
}

Page& Page::Style(std::string_view value) {
  // Checked, then escaped like any attribute text so that it cannot close the attribute.
  out_ += Escape(StyleValue(value));
  return *this;
}

}  // namespace zorv::base::html
