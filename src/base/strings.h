// Text helpers with the white-space rules of the system's original strings package: Unicode
// white space (not only ASCII) separates fields and is trimmed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zorv::base {

// Whether the code point is white space in the Unicode sense ("\t\n\v\f\r ", U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsSpace(char32_t r);

// The text without leading and trailing white space.
std::string_view TrimSpace(std::string_view text);

// ASCII white space only, the C locale's isspace: "\t\n\v\f\r ". For texts whose rules know
// no other (protocol fields, report attributes).
bool IsAsciiSpace(char c);
// The text without leading and trailing ASCII white space.
std::string_view TrimAsciiSpace(std::string_view text);
// Whether the text is empty or holds only ASCII white space.
bool IsBlank(std::string_view text);

// Equality with A-Z and a-z taken as the same; every other byte compares exactly.
bool EqualFoldAscii(std::string_view a, std::string_view b);
// The text with A-Z lower-cased; every other byte as it is.
std::string LowerAscii(std::string_view text);

// The text split at runs of white space, without empty fields: " a \t b " -> {"a", "b"}.
std::vector<std::string_view> Fields(std::string_view text);

// The text split at every `sep` (empty pieces kept): Split("a,,b", ',') -> {"a", "", "b"};
// "" gives {""}.
std::vector<std::string_view> Split(std::string_view text, char sep);

// The text with every letter mapped to lower or upper case, rune by rune, as the original
// strings package maps it: ASCII takes a fast path; other runes use the Unicode simple case
// mapping; each byte of invalid UTF-8 becomes U+FFFD.
std::string ToLower(std::string_view text);
std::string ToUpper(std::string_view text);
// ToLower into `out` (replacing what it held), so that a caller in a loop reuses one buffer.
void ToLowerInto(std::string_view text, std::string& out);

// The value of a hexadecimal digit (either case), or -1 for any other character.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether the text holds an ASCII control byte (below 0x20, or 0x7f).
bool HasControlByte(std::string_view text);
// The text in double quotes as git quotes a path: \a \b \t \n \v \f \r \" \\ as such,
// other control bytes and bytes from 0x80 on as three octal digits ("caf\303\251").
std::string GitQuote(std::string_view text);

// The elements joined with `sep` between them.
std::string JoinStrings(const std::vector<std::string>& elements, std::string_view sep);

}  // namespace zorv::base
