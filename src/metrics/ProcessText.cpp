/*
 * Renders figures about the process itself as Prometheus text and joins them to the simulator's
 * counters. metricsPage() puts the counters first, then the text of processText(), which passes
 * each figure it has to family(). Nothing is kept between calls, so each page asks the platform
 * for its figures anew.
 */
#include "metrics/HistogramText.h"
#include "metrics/PrometheusText.h"

#include <charconv>
#include <system_error>

namespace pump::metrics {

namespace {

// to_chars, not printf: no locale gets a say. The shortest text that reads
// back as the same double.
std::string number(double value)
{
    char digits[64];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    return result.ec == std::errc() ? std::string(digits, result.ptr) : "NaN";
}

std::string number(std::uint64_t value)
{
    // The largest 64-bit value has 20 digits, so the conversion fits and its error code needs no
    // check.
    char digits[24];
    return std::string(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// Writes a family with exactly one sample, so a name may be passed only once per page. `labels`
// goes between the braces as it is; the caller has to quote and escape it.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help,
            const std::string& value, std::string_view labels = {})
{
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
    out.append(name);
    if (!labels.empty())
        out.append("{").append(labels).append("}");
    out.append(" ").append(value).append("\n");
}

} // namespace

std::string processText(const platform::ProcessFigures& figures, std::string_view version)
{
    std::string out;
    family(out, "pump_simulator_build_info", "gauge", "The simulator's version, as a label (always 1).", "1",
           "version=\"" + labelValue(version) + "\"");
    // A figure the system did not give leaves out its whole family, HELP and TYPE too, because a
    // zero would read as a measurement.
    if (figures.startTimeSeconds)
        family(out, "process_start_time_seconds", "gauge", "Start time of the process since the Unix epoch in seconds.",
               number(*figures.startTimeSeconds));
    if (figures.cpuSeconds)
        family(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
               number(*figures.cpuSeconds));
    if (figures.residentBytes)
        family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
               number(*figures.residentBytes));
    if (figures.openDescriptors)
        family(out, "process_open_fds", "gauge", "Number of open file descriptors.", number(*figures.openDescriptors));
    return out;
}

std::string metricsPage(const Stats& stats)
{
    return prometheusText(stats) + processText(platform::processFigures(), PUMP_SIMULATOR_VERSION);
}

} // namespace pump::metrics
