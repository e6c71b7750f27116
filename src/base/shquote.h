// Quoting of values that are put into shell scripts, so that a path or name can never turn
// into more than one word or into a command of its own.
#pragma once

#include <string>
#include <string_view>

namespace zorv::base {

enum class ShellKind { sh, pwsh };

// `value` as one word of a `kind` script. For sh: bare when it is non-empty and made only of
// A-Za-z0-9 and _@%+=:,./- ; otherwise in single quotes, with ' written as '\''. For
// PowerShell: always in single quotes, with each character that would end them (' and U+2018
// to U+201B) doubled.
std::string ShellQuote(std::string_view value, ShellKind kind);

// `path` as a command's file operand: a relative path that starts with "-" gets "./" in front,
// so that no tool takes it for an option ("-c..." for python3). Quote the result as a word.
std::string FileOperand(std::string_view path);

}  // namespace zorv::base
