#include "telemetry/NumberText.h"

#include "base/Utf8.h"
#include "telemetry/StatusRecord.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <system_error>

namespace pump {

bool isBlank(char32_t c)
{
    switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

namespace {

// The length of the blank that starts `text`, or 0.
std::size_t leadingBlank(std::string_view text)
{
    const Utf8Char c = decodeUtf8(text);
    return c.valid() && isBlank(c.codePoint) ? c.length : 0;
}

// The length of the blank that ends `text`, or 0.
std::size_t trailingBlank(std::string_view text)
{
    // Back over continuation bytes to the byte that leads the last sequence.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
        --start;
    const Utf8Char c = decodeUtf8(text.substr(start));
    return c.length == text.size() - start && isBlank(c.codePoint) ? c.length : 0;
}

} // namespace

std::string_view trimBlanks(std::string_view text)
{
    while (!text.empty()) {
        const std::size_t blank = leadingBlank(text);
        if (blank == 0)
            break;
        text.remove_prefix(blank);
    }
    while (!text.empty()) {
        const std::size_t blank = trailingBlank(text);
        if (blank == 0)
            break;
        text.remove_suffix(blank);
    }
    return text;
}

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Splits off an optional "+" or "-"; returns whether it was "-".
bool takeSign(std::string_view& text)
{
    if (text.empty() || (text[0] != '+' && text[0] != '-'))
        return false;
    const bool negative = text[0] == '-';
    text.remove_prefix(1);
    return negative;
}

// Checks the decimal grammar (digits with at most one point and at least one
// digit, then an optional exponent) and estimates the power of ten of the
// leading significant digit. The estimate only has to tell an overflow from
// an underflow when the exact reading falls outside the double range.
bool checkDecimal(std::string_view text, std::int64_t& leadingPower)
{
    const std::size_t size = text.size();
    std::size_t i = 0;
    std::int64_t digits = 0;
    std::int64_t integerDigits = 0;
    std::int64_t firstNonZero = -1;
    bool point = false;
    for (; i < size; ++i) {
        const char c = text[i];
        if (isDigit(c)) {
            if (firstNonZero < 0 && c != '0')
                firstNonZero = digits;
            ++digits;
            if (!point)
                ++integerDigits;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (digits == 0)
        return false;

    std::int64_t exponent = 0;
    if (i < size) {
        if (text[i] != 'e' && text[i] != 'E')
            return false;
        std::string_view rest = text.substr(i + 1);
        const bool negative = takeSign(rest);
        if (rest.empty())
            return false;
        // Saturates far beyond any double, so that the sum below cannot wrap.
        constexpr std::int64_t cap = std::int64_t(1) << 40;
        for (const char ch : rest) {
            if (!isDigit(ch))
                return false;
            if (exponent < cap)
                exponent = exponent * 10 + (ch - '0');
        }
        if (negative)
            exponent = -exponent;
    }
    leadingPower = firstNonZero < 0 ? 0 : integerDigits - 1 - firstNonZero + exponent;
    return true;
}

} // namespace

std::optional<double> readNumber(std::string_view text)
{
    text = trimBlanks(text);
    const bool negative = takeSign(text);
    const auto signed_ = [negative](double magnitude) { return negative ? -magnitude : magnitude; };

    if (text == "NaN")
        return std::numeric_limits<double>::quiet_NaN();
    if (text == "Infinity")
        return signed_(std::numeric_limits<double>::infinity());

    std::int64_t leadingPower = 0;
    if (!checkDecimal(text, leadingPower))
        return std::nullopt;

    double magnitude = 0;
    const char* const last = text.data() + text.size();
    const auto [end, error] = std::from_chars(text.data(), last, magnitude, std::chars_format::general);
    if (error == std::errc::result_out_of_range) {
        // from_chars leaves the value alone here; the reading is still
        // defined: too large is infinity, too small is zero.
        magnitude = leadingPower > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (error != std::errc() || end != last) {
        return std::nullopt;
    }
    return signed_(magnitude);
}

std::optional<std::int64_t> readWholeNumber(std::string_view text)
{
    text = trimBlanks(text);
    const bool negative = takeSign(text);

    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        const std::string_view digits = text.substr(2);
        if (digits.empty())
            return std::nullopt;
        // Hexadecimal is a bit pattern: it wraps modulo 2^64, so forms above
        // the signed range come out negative.
        std::uint64_t value = 0;
        for (const char ch : digits) {
            const int digit = hexDigitValue(ch);
            if (digit < 0)
                return std::nullopt;
            value = value * 16 + static_cast<std::uint64_t>(digit);
        }
        return static_cast<std::int64_t>(negative ? 0 - value : value);
    }

    if (text.empty())
        return std::nullopt;
    const std::uint64_t limit = negative ? std::uint64_t(1) << 63 : (std::uint64_t(1) << 63) - 1;
    std::uint64_t value = 0;
    for (const char ch : text) {
        if (!isDigit(ch))
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(ch - '0');
        if (value > (limit - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return static_cast<std::int64_t>(negative ? 0 - value : value);
}

std::string formatFixed(double value, int decimals)
{
    std::string text;
    appendFixed(text, value, decimals);
    return text;
}

} // namespace pump
