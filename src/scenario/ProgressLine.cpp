/*
 * Builds one line of text from the stats, fitted to a terminal's width. progressLine() prepares
 * the stage, its time and a list of figures, then tries ever shorter tails until a bar of at least
 * the narrowest width fits; cut() serves the case where none does. Widths are measured in display
 * columns, not bytes, since the labels are not ASCII.
 */
#include "scenario/ProgressLine.h"

#include "scenario/Text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace pump::scenario {

namespace {

constexpr std::size_t kWidestBar = 30;
constexpr std::size_t kNarrowestBar = 5;

// The longest start of `text` (UTF-8) that takes at most `columns`.
std::string cut(const std::string& text, std::size_t columns)
{
    std::string out;
    std::size_t used = 0;
    for (std::size_t at = 0; at < text.size();) {
        // The lead byte tells how many bytes the character has, so that a cut does not fall inside
        // one.
        std::size_t length = 1;
        const auto lead = static_cast<unsigned char>(text[at]);
        if (lead >= 0xF0)
            length = 4;
        else if (lead >= 0xE0)
            length = 3;
        else if (lead >= 0xC0)
            length = 2;
        const std::string one = text.substr(at, length);
        const std::size_t width = displayWidth(one);
        if (used + width > columns)
            break;
        out += one;
        used += width;
        at += length;
    }
    return out;
}

std::string bar(double done, std::size_t width)
{
    // Clamped first, so that a stage running over its time shows a full bar. Half of a bar 5 wide
    // is 2.5, rounded to 3: "[###--]".
    const auto full = std::size_t(std::lround(std::clamp(done, 0.0, 1.0) * double(width)));
    std::string text = "[";
    for (std::size_t i = 0; i < width; ++i)
        text += i < full ? "#" : "-";
    return text + "]";
}

} // namespace

std::string progressLine(const Stats& stats, std::size_t columns)
{
    const ScenarioStats& p = *stats.scenario;
    const std::size_t room = columns > 1 ? columns - 1 : 0;
    std::string stage;
    // Without the cast, a signed `char` would put the bytes of multi-byte characters below 0x20
    // and turn them into `?`.
    for (const char c : validUtf8(p.stage))
        stage += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    char text[160];
    std::snprintf(text, sizeof text, " %.0f/%.0fs", p.stageElapsedSeconds, p.stageSeconds);
    const std::string time = text;
    // The figures, the most telling first.
    std::vector<std::string> figures;
    std::snprintf(text, sizeof text, "  在线 %llu/%llu", (unsigned long long)stats.counters.connected,
                  (unsigned long long)stats.pumps);
    figures.emplace_back(text);
    std::snprintf(text, sizeof text, "  响应 %llu  漏答 %llu", (unsigned long long)p.faultsAnswered,
                  (unsigned long long)p.faultsMissed);
    figures.emplace_back(text);
    if (p.lateP99Micros) {
        std::snprintf(text, sizeof text, "  迟到p99 %.1fms", double(*p.lateP99Micros) / 1e3);
        figures.emplace_back(text);
    }
    const double done = p.stageSeconds > 0 ? p.stageElapsedSeconds / p.stageSeconds : 1.0;
    const std::string head = "阶段 " + stage + " ";
    // With three figures `kept` takes 3, 2, 1 and 0; the test comes before the decrement, so the
    // unsigned count ends the loop at 0.
    for (std::size_t kept = figures.size() + 1; kept-- > 0;) {
        std::string tail = time;
        for (std::size_t i = 0; i < kept; ++i)
            tail += figures[i];
        const std::size_t fixed = displayWidth(head) + displayWidth(tail) + 2; // the bar's brackets
        // In a room of 79, a fixed part of 60 leaves a bar of 19, one of 40 gets the widest bar,
        // 30, and one of 75 gives up its last figure.
        if (fixed + kNarrowestBar <= room)
            return head + bar(done, std::min(kWidestBar, room - fixed)) + tail;
    }
    // Too narrow for a bar: the stage and its time, cut to fit.
    return cut(head + bar(done, kNarrowestBar) + time, room);
}

} // namespace pump::scenario
