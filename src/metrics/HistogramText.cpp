/*
 * Turns a microsecond histogram into Prometheus text, building each number from integers. The full
 * form writes the two header lines and leaves the samples to the samples function, which can also
 * be called alone, once per label set, to put several histograms under one header. Nothing is kept
 * between calls; label values must be escaped before they are joined into the labels passed in.
 */
#include "metrics/HistogramText.h"

#include "base/Utf8.h"

#include <charconv>

namespace pump::metrics {

namespace {

void appendNumber(std::string& out, std::uint64_t value)
{
    // The largest 64-bit value has 20 digits, so the conversion cannot run out of room; it writes
    // no terminator, hence the append by range.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// Microseconds as seconds, exactly and without trailing zeros: 250 gives
// "0.00025", 1000000 gives "1". Built from the integer so that no binary
// fraction shows ("0.00025000000000000001") and no locale gets a say.
std::string seconds(std::uint64_t micros)
{
    std::string text;
    appendNumber(text, micros / 1'000'000);
    std::uint64_t fraction = micros % 1'000'000;
    if (fraction == 0)
        return text;
    char digits[7] = "000000";
    // Filling from the right keeps the leading zeros: 2050 becomes "002050", then "00205" once
    // trimmed, giving "0.00205".
    for (int i = 5; i >= 0; --i, fraction /= 10)
        digits[i] = char('0' + fraction % 10);
    // The trimming stops before the start because a zero fraction has already returned.
    int length = 6;
    while (digits[length - 1] == '0')
        --length;
    text.append(".").append(digits, std::size_t(length));
    return text;
}

} // namespace

std::string classicHistogramText(std::string_view name, std::string_view help, const telemetry::Histogram& histogram,
                                 std::span<const std::uint64_t> boundsMicros)
{
    std::string out;
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" histogram\n");
    return out + classicHistogramSamples(name, {}, histogram, boundsMicros);
}

std::string classicHistogramSamples(std::string_view name, std::string_view labels,
                                    const telemetry::Histogram& histogram, std::span<const std::uint64_t> boundsMicros)
{
    std::string out;
    const std::string prefix = labels.empty() ? std::string() : std::string(labels) + ",";
    const auto bucket = [&](std::string_view le, std::uint64_t count) {
        out.append(name).append("_bucket{").append(prefix).append("le=\"").append(le).append("\"} ");
        appendNumber(out, count);
        out.append("\n");
    };
    // Each count already includes the smaller buckets, so nothing is summed up here.
    for (const std::uint64_t bound : boundsMicros)
        bucket(seconds(bound), histogram.countAtMost(bound));
    bucket("+Inf", histogram.count());
    const std::string braced = labels.empty() ? std::string() : "{" + std::string(labels) + "}";
    // The sum exact to the microsecond it was recorded in: acks take about
    // 100 µs, and a sum cut to the millisecond would make every mean 0.
    out.append(name).append("_sum").append(braced).append(" ").append(seconds(histogram.sum())).append("\n");
    out.append(name).append("_count").append(braced).append(" ");
    appendNumber(out, histogram.count());
    out.append("\n");
    return out;
}

std::string labelValue(std::string_view text)
{
    const bool utf8 = isWellFormedUtf8(text);
    std::string out;
    for (const char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else if (!utf8 && static_cast<unsigned char>(c) >= 0x80)
            out += '?';
        else
            out += c;
    }
    return out;
}

} // namespace pump::metrics
