#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pump {

// The white space that the simulator trims around the device identifier and
// the number fields: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000 and U+FEFF.
bool isBlank(char32_t c);
// `text` (UTF-8) without the blanks at either end.
std::string_view trimBlanks(std::string_view text);

// Reads a decimal number: optional sign, then "NaN", "Infinity" or digits
// with at most one point and an optional exponent; the nearest double.
// Nothing else parses (no hex, no grouping, no decimal comma, no inner blank).
std::optional<double> readNumber(std::string_view text);

// Reads a whole number: optional sign, decimal digits that fit a signed
// 64-bit integer, or 0x/0X and hexadecimal digits (wrapping into the signed
// 64-bit range, so a form above it reads as negative).
std::optional<std::int64_t> readWholeNumber(std::string_view text);

// Fixed-point text with `decimals` digits after the point, from the exact
// binary value, halfway cases rounded away from zero; "NaN", "Infinity",
// "-Infinity"; magnitudes of 1e21 and more in the shortest round-trip
// exponent form ("1e+21").
std::string formatFixed(double value, int decimals);

} // namespace pump
