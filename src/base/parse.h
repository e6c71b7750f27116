// Texts to values and back, with the grammars and error texts of the program's flags and
// settings: booleans, integers with base prefixes, floats, and durations ("1h30m", "350ms").
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zorv::base {

// The payload of a number-parsing error (found with Error::As<NumError>()).
struct NumError {
  std::string func;  // "ParseBool", "ParseInt", "ParseUint", "ParseFloat"
  std::string num;   // the text given
  enum class Reason { syntax, range, base, bit_size } reason = Reason::syntax;
};

// "1 t T TRUE true True" are true, "0 f F FALSE false False" are false; anything else fails
// with `strconv.ParseBool: parsing "x": invalid syntax`.
Result<bool> ParseBool(std::string_view text);

// An integer in `base` (2 to 36, or 0: prefix "0b", "0o", "0x", a leading "0" for octal, and
// "_" between digits) that fits in `bits` bits (0 means 64). Fails with
// `strconv.ParseInt: parsing "x": invalid syntax` or `...: value out of range`.
Result<int64_t> ParseInt(std::string_view text, int base = 0, int bits = 64);

// A decimal integer of 64 bits with an optional sign, as ParseInt(text, 10, 64) but failing
// with `strconv.Atoi: parsing "x": invalid syntax` (or `...: value out of range`).
Result<int64_t> Atoi(std::string_view text);

// As ParseInt, without a sign ("strconv.ParseUint: ...").
Result<uint64_t> ParseUint(std::string_view text, int base = 0, int bits = 64);

// A 64-bit float: decimal with exponent, hexadecimal with "p" exponent, "inf", "infinity",
// "nan" (any case; a sign on the infinities), "_" between digits. Overflow fails with
// `strconv.ParseFloat: parsing "1e999": value out of range`; underflow gives zero.
Result<double> ParseFloat(std::string_view text);

// A duration: an optional sign, then numbers with optional fractions, each with a unit among
// ns us µs μs ms s m h ("1h30m", "1.5s", "-2m"); "0" alone is zero. Fails with
// `time: invalid duration "x"`, `time: missing unit in duration "10"` or
// `time: unknown unit "x" in duration "1x"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The duration's text: "0s", "5ns", "1.2µs", "350ms", "1.5s", "2m0.25s", "1h0m0s", "-3s".
std::string FormatDuration(std::chrono::nanoseconds d);

// A float in format 'f' (no exponent), 'e' or 'E' (d.ddde±dd), 'g' or 'G' (%e for large or small
// exponents, else %f) with `prec` digits (after the point for 'e'/'f', significant for 'g'); -1
// gives the fewest digits that read back to the same value. `bits` 32 rounds as a float first.
// Also 'b' ("4503599627370496p-52") and 'x'/'X' ("0x1.8p+01"). NaN is "NaN", infinities "+Inf"
// and "-Inf".
std::string FormatFloat(double v, char fmt, int prec, int bits = 64);

// The decimal text of an integer.
std::string Itoa(int64_t v);

}  // namespace zorv::base
