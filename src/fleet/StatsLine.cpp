#include "fleet/StatsLine.h"

#include "pump/StatsFigures.h"
#include "telemetry/StatusRecord.h"

#include <cstdio>

namespace pump::fleet {

namespace {

// The figures of `group`: `,"key":value` each, or `  label value` in its
// columns for those the text line shows.
void appendFigures(std::string& line, const Stats& s, StatsFormat format, FigureGroup group)
{
    char figure[96];
    for (const StatsFigure& f : kStatsFigures) {
        if (f.group != group)
            continue;
        const auto value = (unsigned long long)f.value(s);
        if (format == StatsFormat::Json) {
            std::snprintf(figure, sizeof figure, ",\"%.*s\":%llu", int(f.key.size()), f.key.data(), value);
            line += figure;
        } else if (!f.label.empty()) {
            std::snprintf(figure, sizeof figure, "  %.*s %*llu", int(f.label.size()), f.label.data(), f.width, value);
            line += figure;
        }
    }
}

// A scenario's progress: the stage and its time, the faults so far and the
// generator's health over the last interval.
void appendScenario(std::string& line, const Stats& s, StatsFormat format)
{
    const ScenarioStats& p = *s.scenario;
    char numbers[300];
    if (format == StatsFormat::Json) {
        line += ",\"stage\":";
        appendJsonString(line, p.stage);
        std::snprintf(numbers, sizeof numbers,
                      ",\"stageNumber\":%llu,\"stageCount\":%llu,\"stageElapsed\":%.1f,\"stageDuration\":%.1f,"
                      "\"runLeft\":%.1f",
                      (unsigned long long)p.stageNumber, (unsigned long long)p.stageCount, p.stageElapsedSeconds,
                      p.stageSeconds, p.runLeftSeconds);
        line += numbers;
        appendFigures(line, s, format, FigureGroup::Scenario);
        if (p.lateP99Micros) {
            std::snprintf(numbers, sizeof numbers, ",\"punctualityP99\":%.6f", double(*p.lateP99Micros) / 1e6);
            line += numbers;
        }
        if (p.busy) {
            std::snprintf(numbers, sizeof numbers, ",\"busy\":%.3f", *p.busy);
            line += numbers;
        }
        return;
    }
    // The stage's name comes from a file anyone may have written: one
    // line, whatever it holds.
    std::snprintf(numbers, sizeof numbers, "  阶段 %llu/%llu ", (unsigned long long)p.stageNumber,
                  (unsigned long long)p.stageCount);
    line += numbers;
    for (const char c : p.stage)
        line += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    std::snprintf(numbers, sizeof numbers, " %.1f/%.1fs  剩余 %.0fs", p.stageElapsedSeconds, p.stageSeconds,
                  p.runLeftSeconds);
    line += numbers;
    // 响应: faults answered, apart from the twins' 应答 (acks sent).
    appendFigures(line, s, format, FigureGroup::Scenario);
    if (p.lateP99Micros) {
        std::snprintf(numbers, sizeof numbers, "  迟到p99 %.1fms", double(*p.lateP99Micros) / 1e3);
        line += numbers;
    }
    if (p.busy) {
        std::snprintf(numbers, sizeof numbers, "  繁忙 %3.0f%%", *p.busy * 100);
        line += numbers;
    }
}

} // namespace

std::string formatStats(const Stats& s, StatsFormat format, bool final)
{
    char start[64];
    // For people: fixed columns, so that a column of lines reads as a table.
    if (format == StatsFormat::Json)
        std::snprintf(start, sizeof start, "{\"elapsed\":%.1f", s.elapsedSeconds);
    else
        std::snprintf(start, sizeof start, "%s %8.1fs", final ? "🏁" : "📊", s.elapsedSeconds);
    std::string line = start;
    appendFigures(line, s, format, FigureGroup::Pumps);
    appendFigures(line, s, format, FigureGroup::Console);
    if (s.tls)
        appendFigures(line, s, format, FigureGroup::Tls);
    // The twin's counters, then the scenario's progress, before the end.
    if (s.twin)
        appendFigures(line, s, format, FigureGroup::Twin);
    if (s.scenario)
        appendScenario(line, s, format);
    if (format == StatsFormat::Json)
        line += final ? ",\"final\":true}" : "}";
    return line;
}

} // namespace pump::fleet
