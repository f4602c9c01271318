/*
 * Checks how the progress line of a running scenario fits a given width. Each test builds the same
 * figures with running(), changing only the stage name, and compares the text from progressLine()
 * or its display width. The line stays one column short of the terminal.
 */
#include "scenario/ProgressLine.h"

#include "scenario/Text.h"

#include <gtest/gtest.h>

namespace pump::scenario {
namespace {

Stats running(const std::string& stage)
{
    Stats stats;
    stats.pumps = 19'000;
    stats.counters.connected = 18'500;
    ScenarioStats& p = stats.scenario.emplace();
    p.stage = stage;
    p.stageSeconds = 120;
    p.stageElapsedSeconds = 30;
    p.faultsAnswered = 48;
    p.faultsMissed = 2;
    p.lateP99Micros = 1234;
    return stats;
}

TEST(ProgressLine, FitsTheTerminalDroppingFiguresFromTheEnd)
{
    // 30 of 120 seconds fill a quarter of the bar: 8 of 30 cells, 4 of 16 or 3 of 11. Chinese
    // characters take two columns, so the line for 40 columns is 39 wide.
    const struct
    {
        std::size_t columns;
        std::string line;
    } cases[] = {
        {200,
         "阶段 dry-run [########----------------------] 30/120s  在线 18500/19000  响应 48  漏答 2  迟到p99 1.2ms"},
        // The bar narrows first...
        {90, "阶段 dry-run [####------------] 30/120s  在线 18500/19000  响应 48  漏答 2  迟到p99 1.2ms"},
        // ...then the figures go, the punctuality first.
        {70, "阶段 dry-run [###--------] 30/120s  在线 18500/19000  响应 48  漏答 2"},
        {40, "阶段 dry-run [####------------] 30/120s"},
        // Too narrow for a bar and its time: cut.
        {20, "阶段 dry-run [#----"},
        {1, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(progressLine(running("dry-run"), c.columns), c.line) << c.columns;
}

TEST(ProgressLine, NeverWiderThanTheTerminal)
{
    for (const std::string stage : {"dry-run", "全负荷运转阶段全负荷运转阶段", "a\x1b]0;title\x07\nb", "\xff\xfe"}) {
        for (std::size_t columns = 0; columns <= 160; ++columns) {
            const std::string line = progressLine(running(stage), columns);
            // Zero columns is handled apart, as the unsigned `columns - 1` would wrap to a huge
            // limit.
            EXPECT_LE(displayWidth(line), columns > 0 ? columns - 1 : 0) << stage << " " << columns;
            EXPECT_EQ(line.find_first_of("\x1b\x07\n\r"), std::string::npos) << stage;
            // Fails if a cut splits a multi-byte character.
            EXPECT_EQ(validUtf8(line), line);
        }
    }
    EXPECT_EQ(progressLine(running("a\x1b]0;t\x07"), 100).substr(0, 16), "阶段 a?]0;t? [");
}

} // namespace
} // namespace pump::scenario
