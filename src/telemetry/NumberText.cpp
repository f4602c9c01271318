#include "telemetry/NumberText.h"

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

bool isBlank(char16_t c)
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

QStringView trimBlanks(QStringView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlank(text[begin].unicode()))
        ++begin;
    while (end > begin && isBlank(text[end - 1].unicode()))
        --end;
    return text.sliced(begin, end - begin);
}

namespace {

bool isDigit(char16_t c)
{
    return c >= u'0' && c <= u'9';
}

int hexDigitValue(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

// Splits off an optional "+" or "-"; returns whether it was "-".
bool takeSign(QStringView& text)
{
    if (text.isEmpty() || (text[0] != u'+' && text[0] != u'-'))
        return false;
    const bool negative = text[0] == u'-';
    text = text.sliced(1);
    return negative;
}

// Checks the decimal grammar (digits with at most one point and at least one
// digit, then an optional exponent) and estimates the power of ten of the
// leading significant digit. The estimate only has to tell an overflow from
// an underflow when the exact reading falls outside the double range.
bool checkDecimal(QStringView text, std::int64_t& leadingPower)
{
    const qsizetype size = text.size();
    qsizetype i = 0;
    qsizetype digits = 0;
    qsizetype integerDigits = 0;
    qsizetype firstNonZero = -1;
    bool point = false;
    for (; i < size; ++i) {
        const char16_t c = text[i].unicode();
        if (isDigit(c)) {
            if (firstNonZero < 0 && c != u'0')
                firstNonZero = digits;
            ++digits;
            if (!point)
                ++integerDigits;
        } else if (c == u'.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (digits == 0)
        return false;

    std::int64_t exponent = 0;
    if (i < size) {
        if (text[i] != u'e' && text[i] != u'E')
            return false;
        QStringView rest = text.sliced(i + 1);
        const bool negative = takeSign(rest);
        if (rest.isEmpty())
            return false;
        // Saturates far beyond any double, so that the sum below cannot wrap.
        constexpr std::int64_t cap = std::int64_t(1) << 40;
        for (QChar ch : rest) {
            if (!isDigit(ch.unicode()))
                return false;
            if (exponent < cap)
                exponent = exponent * 10 + (ch.unicode() - u'0');
        }
        if (negative)
            exponent = -exponent;
    }
    leadingPower = firstNonZero < 0 ? 0 : integerDigits - 1 - firstNonZero + exponent;
    return true;
}

// An ASCII copy of validated number text for std::from_chars, on the stack
// for the short texts that come from the form and from formatFixed().
class AsciiText
{
public:
    explicit AsciiText(QStringView text)
    {
        const auto size = static_cast<std::size_t>(text.size());
        char* out = m_small.data();
        if (size > m_small.size()) {
            m_large.resize(size);
            out = m_large.data();
        }
        for (std::size_t i = 0; i < size; ++i)
            out[i] = static_cast<char>(text[static_cast<qsizetype>(i)].unicode());
        m_begin = out;
        m_end = out + size;
    }
    const char* begin() const { return m_begin; }
    const char* end() const { return m_end; }

private:
    std::array<char, 64> m_small{};
    std::string m_large;
    const char* m_begin = nullptr;
    const char* m_end = nullptr;
};

} // namespace

std::optional<double> readNumber(QStringView text)
{
    text = trimBlanks(text);
    const bool negative = takeSign(text);
    const auto signed_ = [negative](double magnitude) { return negative ? -magnitude : magnitude; };

    if (text == u"NaN")
        return std::numeric_limits<double>::quiet_NaN();
    if (text == u"Infinity")
        return signed_(std::numeric_limits<double>::infinity());

    std::int64_t leadingPower = 0;
    if (!checkDecimal(text, leadingPower))
        return std::nullopt;

    const AsciiText ascii(text);
    double magnitude = 0;
    const auto [end, error] =
        std::from_chars(ascii.begin(), ascii.end(), magnitude, std::chars_format::general);
    if (error == std::errc::result_out_of_range) {
        // from_chars leaves the value alone here; the reading is still
        // defined: too large is infinity, too small is zero.
        magnitude = leadingPower > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (error != std::errc() || end != ascii.end()) {
        return std::nullopt;
    }
    return signed_(magnitude);
}

std::optional<qint64> readWholeNumber(QStringView text)
{
    text = trimBlanks(text);
    const bool negative = takeSign(text);

    if (text.size() >= 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) {
        const QStringView digits = text.sliced(2);
        if (digits.isEmpty())
            return std::nullopt;
        // Hexadecimal is a bit pattern: it wraps modulo 2^64, so forms above
        // the signed range come out negative.
        std::uint64_t value = 0;
        for (QChar ch : digits) {
            const int digit = hexDigitValue(ch.unicode());
            if (digit < 0)
                return std::nullopt;
            value = value * 16 + static_cast<std::uint64_t>(digit);
        }
        return static_cast<qint64>(negative ? 0 - value : value);
    }

    if (text.isEmpty())
        return std::nullopt;
    const std::uint64_t limit = negative ? std::uint64_t(1) << 63 : (std::uint64_t(1) << 63) - 1;
    std::uint64_t value = 0;
    for (QChar ch : text) {
        if (!isDigit(ch.unicode()))
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(ch.unicode() - u'0');
        if (value > (limit - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return static_cast<qint64>(negative ? 0 - value : value);
}

QString formatFixed(double value, int decimals)
{
    std::string text;
    appendFixed(text, value, decimals);
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace pump
