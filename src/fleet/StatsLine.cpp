#include "fleet/StatsLine.h"

#include "telemetry/StatusRecord.h"

#include <cstdio>

namespace pump::fleet {

namespace {

std::string twinPart(const Stats& s, StatsFormat format)
{
    const Counters& c = s.counters;
    char part[400];
    const auto& n = s.pumpsByState;
    if (format == StatsFormat::Json)
        std::snprintf(part, sizeof part,
                      ",\"commandsAccepted\":%llu,\"commandsRefused\":%llu,\"acksSent\":%llu,"
                      "\"responseTopicsRefused\":%llu,\"pumpsOff\":%llu,\"pumpsStarting\":%llu,\"pumpsRunning\":%llu,"
                      "\"pumpsStopping\":%llu,\"pumpsFault\":%llu",
                      (unsigned long long)c.commandsAccepted, (unsigned long long)c.commandsRefused,
                      (unsigned long long)c.acksSent, (unsigned long long)c.responseTopicsRefused,
                      (unsigned long long)n[0], (unsigned long long)n[1], (unsigned long long)n[2],
                      (unsigned long long)n[3], (unsigned long long)n[4]);
    else
        std::snprintf(
            part, sizeof part,
            "  受理 %6llu  拒绝 %6llu  应答 %6llu  拒用回复主题 %5llu  关机 %6llu  启动 %6llu  运行 %6llu  停机 %6llu  "
            "故障 %6llu",
            (unsigned long long)c.commandsAccepted, (unsigned long long)c.commandsRefused,
            (unsigned long long)c.acksSent, (unsigned long long)c.responseTopicsRefused, (unsigned long long)n[0],
            (unsigned long long)n[1], (unsigned long long)n[2], (unsigned long long)n[3], (unsigned long long)n[4]);
    return part;
}

// A scenario's progress: the stage and its time, the faults so far and the
// generator's health over the last interval.
std::string scenarioPart(const ScenarioStats& p, StatsFormat format)
{
    std::string part;
    char numbers[300];
    if (format == StatsFormat::Json) {
        part = ",\"stage\":";
        appendJsonString(part, p.stage);
        std::snprintf(numbers, sizeof numbers,
                      ",\"stageNumber\":%llu,\"stageCount\":%llu,\"stageElapsed\":%.1f,\"stageDuration\":%.1f,"
                      "\"runLeft\":%.1f,\"faultsInjected\":%llu,\"faultsAnswered\":%llu,\"faultsMissed\":%llu",
                      (unsigned long long)p.stageNumber, (unsigned long long)p.stageCount, p.stageElapsedSeconds,
                      p.stageSeconds, p.runLeftSeconds, (unsigned long long)p.faultsInjected,
                      (unsigned long long)p.faultsAnswered, (unsigned long long)p.faultsMissed);
        part += numbers;
        if (p.lateP99Micros) {
            std::snprintf(numbers, sizeof numbers, ",\"punctualityP99\":%.6f", double(*p.lateP99Micros) / 1e6);
            part += numbers;
        }
        if (p.busy) {
            std::snprintf(numbers, sizeof numbers, ",\"busy\":%.3f", *p.busy);
            part += numbers;
        }
        return part;
    }
    // The stage's name comes from a file anyone may have written: one
    // line, whatever it holds.
    std::snprintf(numbers, sizeof numbers, "  阶段 %llu/%llu ", (unsigned long long)p.stageNumber,
                  (unsigned long long)p.stageCount);
    part = numbers;
    for (const char c : p.stage)
        part += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    // 响应: faults answered, apart from the twins' 应答 (acks sent).
    std::snprintf(numbers, sizeof numbers, " %.1f/%.1fs  剩余 %.0fs  注入 %6llu  响应 %6llu  漏答 %6llu",
                  p.stageElapsedSeconds, p.stageSeconds, p.runLeftSeconds, (unsigned long long)p.faultsInjected,
                  (unsigned long long)p.faultsAnswered, (unsigned long long)p.faultsMissed);
    part += numbers;
    if (p.lateP99Micros) {
        std::snprintf(numbers, sizeof numbers, "  迟到p99 %.1fms", double(*p.lateP99Micros) / 1e3);
        part += numbers;
    }
    if (p.busy) {
        std::snprintf(numbers, sizeof numbers, "  繁忙 %3.0f%%", *p.busy * 100);
        part += numbers;
    }
    return part;
}

std::string plainLine(const Stats& s, StatsFormat format, bool final)
{
    const Counters& c = s.counters;
    char line[512];
    char tls[96] = "";
    if (s.tls)
        std::snprintf(tls, sizeof tls,
                      format == StatsFormat::Json ? ",\"tlsHandshakesFull\":%llu,\"tlsHandshakesResumed\":%llu"
                                                  : "  完整握手 %6llu  恢复握手 %6llu",
                      (unsigned long long)c.tlsHandshakesFull, (unsigned long long)c.tlsHandshakesResumed);
    if (format == StatsFormat::Json) {
        std::snprintf(line, sizeof line,
                      "{\"elapsed\":%.1f,\"pumps\":%llu,\"connected\":%llu,\"published\":%llu,\"commands\":%llu,"
                      "\"commandsOn\":%llu,\"commandsOff\":%llu,\"commandsUnknown\":%llu,\"sessionsLost\":%llu,"
                      "\"connectFailures\":%llu,\"reconnects\":%llu,\"linesDropped\":%llu%s%s}",
                      s.elapsedSeconds, (unsigned long long)s.pumps, (unsigned long long)c.connected,
                      (unsigned long long)c.published, (unsigned long long)c.commands, (unsigned long long)c.commandsOn,
                      (unsigned long long)c.commandsOff, (unsigned long long)c.commandsUnknown,
                      (unsigned long long)c.sessionsLost, (unsigned long long)c.connectFailures,
                      (unsigned long long)c.reconnects, (unsigned long long)c.linesDropped, tls,
                      final ? ",\"final\":true" : "");
        return line;
    }
    // For people: fixed columns, so that a column of lines reads as a table.
    std::snprintf(line, sizeof line,
                  "%s %8.1fs  泵 %6llu  在线 %6llu  上报 %10llu  指令 %6llu  断开 %5llu  连接失败 %5llu  重连 %5llu  "
                  "丢行 %5llu%s",
                  final ? "🏁" : "📊", s.elapsedSeconds, (unsigned long long)s.pumps, (unsigned long long)c.connected,
                  (unsigned long long)c.published, (unsigned long long)c.commands, (unsigned long long)c.sessionsLost,
                  (unsigned long long)c.connectFailures, (unsigned long long)c.reconnects,
                  (unsigned long long)c.linesDropped, tls);
    return line;
}

} // namespace

std::string formatStats(const Stats& s, StatsFormat format, bool final)
{
    std::string line = plainLine(s, format, final);
    // The twin's counters, then the scenario's progress, before the end.
    std::string more;
    if (s.twin)
        more += twinPart(s, format);
    if (s.scenario)
        more += scenarioPart(*s.scenario, format);
    if (format == StatsFormat::Json)
        line.insert(final ? line.rfind(",\"final\":true}") : line.size() - 1, more);
    else
        line += more;
    return line;
}

} // namespace pump::fleet
