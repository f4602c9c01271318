#include "telemetry/StatusRecord.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <iterator>
#include <system_error>

namespace pump {

namespace {

constexpr std::array<double, 23> kPowersOfTen = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22,
};

constexpr double kTwoTo53 = 9007199254740992.0;

// Writes `units` (the value times 10^decimals, already rounded) as a
// fixed-point number; `out` must hold 22 + decimals characters.
char* writeScaled(char* out, bool negative, std::uint64_t units, int decimals)
{
    char digits[24];
    char* first = std::end(digits);
    do {
        *--first = static_cast<char>('0' + units % 10);
        units /= 10;
    } while (units != 0);
    const auto count = static_cast<int>(std::end(digits) - first);

    if (negative)
        *out++ = '-';
    const int integerDigits = count - decimals;
    if (integerDigits <= 0) {
        *out++ = '0';
    } else {
        out = std::copy(first, first + integerDigits, out);
        first += integerDigits;
    }
    if (decimals > 0) {
        *out++ = '.';
        for (int pad = integerDigits; pad < 0; ++pad)
            *out++ = '0';
        out = std::copy(first, std::end(digits), out);
    }
    return out;
}

// The general path: the exact decimal expansion of the double (it is always
// finite), rounded half away from zero by hand.
void appendFromExpansion(std::string& out, double magnitude, bool negative, int decimals)
{
    // A double has no more fraction digits than fraction bits: 52 below its
    // exponent, at most 1074.
    const int fractionBits = magnitude == 0 ? 0 : std::clamp(52 - std::ilogb(magnitude), 0, 1074);
    const int precision = std::max(fractionBits, decimals + 1);

    std::string text(static_cast<std::size_t>(precision) + 32, '\0');
    const auto result = std::to_chars(text.data(), text.data() + text.size(), magnitude, std::chars_format::fixed,
                                      precision);
    text.resize(static_cast<std::size_t>(result.ptr - text.data()));

    const std::size_t point = text.find('.');
    const std::size_t keep = point + 1 + static_cast<std::size_t>(decimals);
    const bool roundUp = text[keep] >= '5';
    text.resize(decimals > 0 ? keep : point);
    if (roundUp) {
        std::size_t i = text.size();
        while (i > 0) {
            --i;
            if (text[i] == '.')
                continue;
            if (text[i] != '9') {
                ++text[i];
                break;
            }
            text[i] = '0';
            if (i == 0)
                text.insert(text.begin(), '1');
        }
    }
    if (negative)
        out += '-';
    out += text;
}

// The product rounded to a double on its own. A fused multiply-add (which
// compilers may contract `a * b + c` into) would skip that rounding, and the
// band arithmetic must give the same last bit on every platform.
double roundedProduct(double a, double b)
{
    volatile double product = a * b;
    return product;
}

// `base` plus a fluctuation across a band of width `range`, centred on base;
// product, then sum, then the halved range, in that order.
double fluctuate(double base, double range, double draw)
{
    return (base + roundedProduct(draw, range)) - range / 2;
}

// Appends `value` as fixed-point text and returns the number that text
// reads as: the power is computed from the texts shown, not from the values
// behind them. Every text appendFixed() writes reads back exactly, NaN and
// the infinities included.
double appendShown(std::string& out, double value, int decimals)
{
    const std::size_t start = out.size();
    appendFixed(out, value, decimals);
    if (!std::isfinite(value))
        return value;
    double shown = 0;
    std::from_chars(out.data() + start, out.data() + out.size(), shown, std::chars_format::general);
    return shown;
}

} // namespace

void appendFixed(std::string& out, double value, int decimals)
{
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-Infinity" : "Infinity";
        return;
    }

    decimals = std::max(decimals, 0);
    const bool negative = std::signbit(value);
    const double magnitude = std::fabs(value);

    if (magnitude >= 1e21) {
        // std::to_chars gives the shortest round-trip digits, and in this
        // range its exponent already reads "e+21", "e+308".
        char text[32];
        const auto result = std::to_chars(std::begin(text), std::end(text), value, std::chars_format::scientific);
        out.append(text, result.ptr);
        return;
    }

    if (decimals < static_cast<int>(kPowersOfTen.size())) {
        const double scale = kPowersOfTen[static_cast<std::size_t>(decimals)];
        const double product = magnitude * scale;
        if (product < kTwoTo53) {
            std::uint64_t units = 0;
            // Below 1/4 the exact product stays below 1/2 and rounds to zero;
            // above it the error term of the product is never subnormal.
            if (product >= 0.25) {
                // magnitude * scale == product + error exactly, |error| at most
                // half an ulp of product (< 1/2 here). The rounding decision
                // is taken on that exact sum, never on the rounded product.
                const double error = std::fma(magnitude, scale, -product);
                const double whole = std::floor(product);
                const double fraction = product - whole;
                units = static_cast<std::uint64_t>(whole) + ((fraction - 0.5) + error >= 0 ? 1u : 0u);
            }
            char text[64];
            char* end = writeScaled(text, negative, units, decimals);
            out.append(text, end);
            return;
        }
    }

    appendFromExpansion(out, magnitude, negative, decimals);
}

void appendJsonString(std::string& out, std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t plain = 0; // start of the run of bytes copied as they are
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(text.data() + plain, i - plain);
        plain = i + 1;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case 0x08:
            out += "\\b";
            break;
        case 0x09:
            out += "\\t";
            break;
        case 0x0A:
            out += "\\n";
            break;
        case 0x0C:
            out += "\\f";
            break;
        case 0x0D:
            out += "\\r";
            break;
        default:
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    out.append(text.data() + plain, text.size() - plain);
    out += '"';
}

void appendDeviceStatus(std::string& out, std::string_view deviceIdJson, const SimulationNumbers& numbers,
                        const RecordDraws& draws, std::string_view timestamp)
{
    // Members whose values are made only of digits, signs, ".", "e", ":",
    // blanks and the words NaN/Infinity, which JSON never escapes.
    out += "{\"deviceId\":";
    out += deviceIdJson;
    out += ",\"timestamp\":\"";
    out += timestamp;
    out += "\",\"voltage\":\"";
    const double voltage = appendShown(out, fluctuate(numbers.voltageBase, numbers.voltageRange, draws.voltage), 1);
    out += "\",\"current\":\"";
    const double current = appendShown(out, fluctuate(numbers.currentBase, numbers.currentRange, draws.current), 2);
    out += "\",\"power\":\"";
    appendFixed(out, voltage * current, 1);
    out += "\",\"location\":{\"lat\":\"";
    appendFixed(out, roundedProduct(draws.latitude, 180) - 90, 6);
    out += "\",\"lng\":\"";
    appendFixed(out, roundedProduct(draws.longitude, 360) - 180, 6);
    out += "\"}}";
}

void formatUtcSeconds(char (&out)[19], std::int64_t secondsSinceEpoch)
{
    constexpr std::int64_t day = 86400;
    std::int64_t days = secondsSinceEpoch / day;
    std::int64_t rest = secondsSinceEpoch % day;
    if (rest < 0) {
        rest += day;
        --days;
    }
    // Days to the civil date (proleptic Gregorian), after Howard Hinnant's
    // days_from_civil inverse.
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);

    const auto put = [&out](int at, std::int64_t value, int width) {
        for (int i = at + width - 1; i >= at; --i) {
            out[i] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
    };
    put(0, y, 4);
    out[4] = '-';
    put(5, m, 2);
    out[7] = '-';
    put(8, d, 2);
    out[10] = ' ';
    put(11, rest / 3600, 2);
    out[13] = ':';
    put(14, rest / 60 % 60, 2);
    out[16] = ':';
    put(17, rest % 60, 2);
}

std::string_view TimestampText::at(std::chrono::system_clock::time_point time)
{
    // Fractions of a second are dropped: a record never claims a second that
    // has not started yet.
    const std::int64_t second = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
    if (second != m_second) {
        m_second = second;
        formatUtcSeconds(m_text, second);
    }
    return {m_text, sizeof m_text};
}

} // namespace pump
