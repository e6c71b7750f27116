#include "base/shquote.h"

namespace zorv::base {
namespace {

bool IsBare(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '_':
    case '@':
    case '%':
    case '+':
    case '=':
    case ':':
    case ',':
    case '.':
    case '/':
    case '-':
      return true;
    default:
      return false;
  }
}

// The length of a character at the start of `s` that ends a PowerShell single-quoted string:
// ' or one of U+2018 to U+201B (E2 80 98..9B), or 0.
size_t PwshQuoteAt(std::string_view s) {
  if (!s.empty() && s[0] == '\'') return 1;
  if (s.size() >= 3 && s[0] == '\xE2' && s[1] == '\x80' && s[2] >= '\x98' && s[2] <= '\x9B') {
    return 3;
  }
  return 0;
}

}  // namespace

std::string ShellQuote(std::string_view value, ShellKind kind) {
  if (kind == ShellKind::pwsh) {
    // Every value quoted: PowerShell's bare words are not the POSIX ones ("," builds an array).
    std::string out = "'";
    for (size_t i = 0; i < value.size();) {
      const size_t q = PwshQuoteAt(value.substr(i));
      if (q == 0) {
        out += value[i++];
        continue;
      }
      // Doubled, any of them stands for itself inside the quotes.
      out.append(value.substr(i, q));
      out.append(value.substr(i, q));
      i += q;
    }
    out += '\'';
    return out;
  }
  bool bare = !value.empty();
  for (char c : value) bare = bare && IsBare(c);
  if (bare) return std::string(value);
  std::string out = "'";
  for (char c : value) {
    if (c != '\'') {
      out += c;
    } else {
      out += "'\\''";
    }
  }
  out += '\'';
  return out;
}

std::string FileOperand(std::string_view path) {
  if (path.starts_with('-')) return "./" + std::string(path);
  return std::string(path);
}

}  // namespace zorv::base
