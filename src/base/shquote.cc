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

}  // namespace

std::string ShellQuote(std::string_view value, ShellKind kind) {
  bool bare = !value.empty();
  for (char c : value) bare = bare && IsBare(c);
  if (bare) return std::string(value);
  std::string out = "'";
  for (char c : value) {
    if (c != '\'') {
      out += c;
    } else if (kind == ShellKind::sh) {
      out += "'\\''";
    } else {
      out += "''";
    }
  }
  out += '\'';
  return out;
}

}  // namespace zorv::base
