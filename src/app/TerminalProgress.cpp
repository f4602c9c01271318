/*
 * Keeps one status line current through show(), which both follow()'s timer and outside callers
 * use. The final call replaces that line with the closing stats and sets m_done, so later calls do
 * nothing.
 */
#include "app/TerminalProgress.h"

#include "app/Console.h"
#include "base/Platform.h"
#include "fleet/StatsLine.h"
#include "scenario/ProgressLine.h"

#include <chrono>

namespace pump {

namespace {

// What a terminal that does not say its width most likely has.
constexpr int kDefaultColumns = 80;

} // namespace

bool TerminalProgress::wanted(bool scenario, bool textStats)
{
    return scenario && textStats && platform::standardOutputIsTerminal();
}

TerminalProgress::~TerminalProgress()
{
    // The callback calls m_stats, which is declared after m_timer and would otherwise be destroyed
    // before it.
    m_timer.reset();
    // Without a final call, the last status line would stay behind.
    if (m_shown && !m_done)
        setConsoleStatus({});
}

void TerminalProgress::show(const Stats& stats, bool final)
{
    if (m_done)
        return;
    if (final) {
        m_done = true;
        if (m_timer)
            m_timer->stop();
        setConsoleStatus({});
        writeConsoleLine(fleet::formatStats(stats, fleet::StatsFormat::Text, true));
        return;
    }
    if (!stats.scenario)
        return;
    m_shown = true;
    setConsoleStatus(scenario::progressLine(stats, std::size_t(platform::terminalColumns().value_or(kDefaultColumns))));
}

void TerminalProgress::follow(loop::EventLoop& loop, std::function<const Stats&()> stats)
{
    // Set before the timer starts, since each tick calls it.
    m_stats = std::move(stats);
    m_timer = loop.createTimer([this] { show(m_stats(), false); });
    m_timer->startRepeating(std::chrono::seconds(1));
}

} // namespace pump
