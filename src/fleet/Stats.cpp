/*
 * Renders the fleet's figures as one line, either a JSON object or columns for people. Each call
 * fills a buffer on the stack and returns a copy as a string, so nothing is kept between calls.
 */
#include "fleet/Stats.h"

#include <cstdio>

namespace pump::fleet {

std::string formatStats(const Stats& s, StatsFormat format, bool final)
{
    // snprintf cuts a line that does not fit, which in JSON would lose the closing brace; an added
    // key must fit here with all its digits.
    char line[512];
    if (format == StatsFormat::Json) {
        // The casts make each argument match %llu, whatever type std::uint64_t is on the platform.
        // The optional last key brings its own comma, so the object is well formed with or without
        // it.
        std::snprintf(line, sizeof line,
                      "{\"elapsed\":%.1f,\"pumps\":%llu,\"connected\":%llu,\"published\":%llu,\"commands\":%llu,"
                      "\"commandsOn\":%llu,\"commandsOff\":%llu,\"commandsUnknown\":%llu,\"sessionsLost\":%llu,"
                      "\"connectFailures\":%llu,\"reconnects\":%llu,\"linesDropped\":%llu%s}",
                      s.elapsedSeconds, (unsigned long long)s.pumps, (unsigned long long)s.connected,
                      (unsigned long long)s.published, (unsigned long long)s.commands,
                      (unsigned long long)s.commandsOn, (unsigned long long)s.commandsOff,
                      (unsigned long long)s.commandsUnknown, (unsigned long long)s.sessionsLost,
                      (unsigned long long)s.connectFailures, (unsigned long long)s.reconnects,
                      (unsigned long long)s.linesDropped, final ? ",\"final\":true" : "");
        return line;
    }
    // For people: fixed columns, so that a column of lines reads as a table.
    std::snprintf(line, sizeof line,
                  "%s %8.1fs  泵 %6llu  在线 %6llu  上报 %10llu  指令 %6llu  断开 %5llu  连接失败 %5llu  重连 %5llu  丢行 %5llu",
                  final ? "🏁" : "📊", s.elapsedSeconds, (unsigned long long)s.pumps, (unsigned long long)s.connected,
                  (unsigned long long)s.published, (unsigned long long)s.commands,
                  (unsigned long long)s.sessionsLost, (unsigned long long)s.connectFailures,
                  (unsigned long long)s.reconnects, (unsigned long long)s.linesDropped);
    return line;
}

} // namespace pump::fleet
