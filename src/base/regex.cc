/*
 * Compiles RE2 patterns and, on failure, replaces RE2's error code with a fixed text, so a failed
 * compile always reads "error parsing regexp: <text>: `<fragment>`" with kind invalid. The
 * compiled expression is handed out as a shared, const RE2.
 */
#include "base/regex.h"

#include <string>

namespace zorv::base {
namespace {

// Codes without a case of their own, such as the no-error code or RE2's internal ones, fall to the
// generic internal-error text.
std::string_view CodeText(re2::RE2::ErrorCode code) {
  switch (code) {
    case re2::RE2::ErrorBadEscape:
      return "invalid escape sequence";
    case re2::RE2::ErrorBadCharClass:
      return "invalid character class";
    case re2::RE2::ErrorBadCharRange:
      return "invalid character class range";
    case re2::RE2::ErrorMissingBracket:
      return "missing closing ]";
    case re2::RE2::ErrorMissingParen:
      return "missing closing )";
    case re2::RE2::ErrorUnexpectedParen:
      return "unexpected )";
    case re2::RE2::ErrorTrailingBackslash:
      return "trailing backslash at end of expression";
    case re2::RE2::ErrorRepeatArgument:
      return "missing argument to repetition operator";
    case re2::RE2::ErrorRepeatSize:
      return "invalid repeat count";
    case re2::RE2::ErrorRepeatOp:
      return "invalid nested repetition operator";
    case re2::RE2::ErrorBadPerlOp:
      return "invalid or unsupported Perl syntax";
    case re2::RE2::ErrorBadUTF8:
      return "invalid UTF-8";
    case re2::RE2::ErrorBadNamedCapture:
      return "invalid named capture";
    case re2::RE2::ErrorPatternTooLarge:
      return "expression too large";
    default:
      return "regexp/syntax: internal error";
  }
}

}  // namespace

Result<std::shared_ptr<const re2::RE2>> CompileRegexp(std::string_view expr) {
  re2::RE2::Options options;
  // Without this RE2 would also write each compile error to its log; here the error reaches the
  // caller only through the returned Result.
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(expr.data(), expr.size()), options);
  if (!re->ok()) {
    // error_arg is the stretch of the pattern RE2 blamed, quoted in backticks after the code's
    // text.
    return Fail("error parsing regexp: " + std::string(CodeText(re->error_code())) + ": `" +
                    re->error_arg() + "`",
                ErrorKind::invalid);
  }
  return re;
}

}  // namespace zorv::base
