// A forward reader of JSON text for hot paths that read large documents of a known, simple
// shape (an object of strings, a list of strings) without building a tree.
//
// It accepts only input it fully understands: valid UTF-8, the standard escapes, surrogate
// escapes that pair up. On anything else (another shape, a number where a string was expected,
// text the full decoder would mend) a call returns false and the caller reads the document
// through json::Parse, which decides as the decoder does. So the scanner never accepts what
// Parse refuses, nor reads a value differently.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorv::base::json {

class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // Skips white space; then consumes `c` when it comes next.
  bool Consume(char c);
  // Skips white space; whether `c` comes next (not consumed).
  bool Next(char c);
  // A string token. `out` views the text itself when the token has no escapes, otherwise
  // `buffer`, which the decoded text replaces.
  bool String(std::string_view& out, std::string& buffer);
  // An integer token (no fraction or exponent) that fits 64 bits.
  bool Int64(int64_t& out);
  // "true" or "false".
  bool Bool(bool& out);
  // Consumes "null" when it comes next.
  bool Null();
  // Only white space remains.
  bool AtEnd();
  // The text not yet read.
  std::string_view rest() const { return {p_, static_cast<size_t>(end_ - p_)}; }

 private:
  void SkipSpace();
  bool Escape(std::string& buffer);
  const char* p_;
  const char* end_;
};

}  // namespace zorv::base::json
