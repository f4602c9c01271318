#pragma once

#include <QString>
#include <QStringView>

#include <optional>

namespace pump {

// The white space that the simulator trims around the device identifier and
// the number fields: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000 and U+FEFF.
bool isBlank(char16_t c);
QStringView trimBlanks(QStringView text);

// Reads a decimal number: optional sign, then "NaN", "Infinity" or digits
// with at most one point and an optional exponent; the nearest double.
// Nothing else parses (no hex, no grouping, no decimal comma, no inner blank).
std::optional<double> readNumber(QStringView text);

// Reads a whole number: optional sign, decimal digits that fit a signed
// 64-bit integer, or 0x/0X and hexadecimal digits (wrapping into the signed
// 64-bit range, so a form above it reads as negative).
std::optional<qint64> readWholeNumber(QStringView text);

// Fixed-point text with `decimals` digits after the point, from the exact
// binary value, halfway cases rounded away from zero; "NaN", "Infinity",
// "-Infinity"; magnitudes of 1e21 and more in the shortest round-trip
// exponent form ("1e+21").
QString formatFixed(double value, int decimals);

} // namespace pump
