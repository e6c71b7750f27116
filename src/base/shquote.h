// Quoting of values that are put into shell scripts, so that a path or name can never turn
// into more than one word or into a command of its own.
#pragma once

#include <string>
#include <string_view>

namespace zorv::base {

enum class ShellKind { sh, pwsh };

// `value` as one word of a `kind` script: bare when it is non-empty and made only of
// A-Za-z0-9 and _@%+=:,./- ; otherwise in single quotes, with ' written as '\'' for sh and
// as '' for PowerShell.
std::string ShellQuote(std::string_view value, ShellKind kind);

}  // namespace zorv::base
