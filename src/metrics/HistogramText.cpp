#include "metrics/HistogramText.h"

#include <charconv>
#include <system_error>

namespace pump::metrics {

namespace {

void appendNumber(std::string& out, std::uint64_t value)
{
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
    for (int i = 5; i >= 0; --i, fraction /= 10)
        digits[i] = char('0' + fraction % 10);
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
    const auto bucket = [&](std::string_view le, std::uint64_t count) {
        out.append(name).append("_bucket{le=\"").append(le).append("\"} ");
        appendNumber(out, count);
        out.append("\n");
    };
    for (const std::uint64_t bound : boundsMicros)
        bucket(seconds(bound), histogram.countAtMost(bound));
    bucket("+Inf", histogram.count());
    // The sum to the millisecond, as the page has always written it.
    char sum[64];
    const auto written = std::to_chars(sum, sum + sizeof sum, double(histogram.sum()) / 1e6, std::chars_format::fixed,
                                       3);
    out.append(name).append("_sum ");
    out.append(written.ec == std::errc() ? std::string_view(sum, std::size_t(written.ptr - sum)) : "NaN").append("\n");
    out.append(name).append("_count ");
    appendNumber(out, histogram.count());
    out.append("\n");
    return out;
}

} // namespace pump::metrics
