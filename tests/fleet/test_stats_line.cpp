// The stats lines a fleet writes.

#include "fleet/StatsLine.h"

#include "support/Json.h"

#include <gtest/gtest.h>

using namespace pump::fleet;
using pump::Stats;

namespace {

// Formats known statistics as JSON and as text and checks what a reader of the lines relies on:
// keys, rounding, column widths and the mark on the last line. The tests start from the one sample
// built here, a plain fleet, and switch on TLS, the twin or a scenario on their own copy. The
// plain line then serves as the reference: added text columns must come after it, and counters of
// a feature that is switched off must leave it unchanged. A value changed here must also be
// changed in the expectations below.
Stats sample()
{
    Stats s;
    // Has more decimals than the line shows: the JSON test expects 12.3.
    s.elapsedSeconds = 12.34;
    s.pumps = 2000;
    s.counters.connected = 1998;
    s.counters.published = 123456;
    s.counters.commands = 3;
    s.counters.commandsOn = 2;
    s.counters.commandsUnknown = 1;
    s.counters.sessionsLost = 4;
    s.counters.connectFailures = 5;
    s.counters.reconnects = 6;
    return s;
}

TEST(Stats, JsonLinesCarryEveryCounterAndMarkTheLast)
{
    for (const bool final : {false, true}) {
        const std::string line = formatStats(sample(), StatsFormat::Json, final);
        // The formatter adds no line break of its own, so the result is exactly one line.
        EXPECT_EQ(line.find('\n'), std::string::npos);
        std::string error;
        const pump::test::Json o = pump::test::Json::parse(line, &error);
        ASSERT_EQ(error, "") << line;
        EXPECT_DOUBLE_EQ(o["elapsed"].toDouble(), 12.3);
        EXPECT_EQ(o["pumps"].toInt(), 2000);
        EXPECT_EQ(o["connected"].toInt(), 1998);
        EXPECT_EQ(o["published"].toInt(), 123456);
        EXPECT_EQ(o["commands"].toInt(), 3);
        EXPECT_EQ(o["sessionsLost"].toInt(), 4);
        EXPECT_EQ(o["connectFailures"].toInt(), 5);
        EXPECT_EQ(o["reconnects"].toInt(), 6);
        // On lines before the last the key is absent, not present with the value false.
        EXPECT_EQ(o.contains("final"), final);
        if (final) {
            EXPECT_TRUE(o["final"].toBool());
        }
    }
}

TEST(Stats, TextLinesKeepTheirColumns)
{
    Stats small = sample();
    // One digit against the six of 123456: equal sizes below mean that the number is padded to a
    // fixed width.
    small.counters.published = 7;
    const std::string a = formatStats(sample(), StatsFormat::Text, false);
    const std::string b = formatStats(small, StatsFormat::Text, false);
    EXPECT_EQ(a.size(), b.size());
    // find gives byte offsets, which is enough here because both lines hold the same multi-byte
    // labels.
    EXPECT_EQ(a.find("在线"), b.find("在线"));
    EXPECT_NE(a.find("123456"), std::string::npos);
    EXPECT_NE(formatStats(sample(), StatsFormat::Text, true), a); // the last one is marked
}

// The handshakes of a fleet over TLS join its lines, in JSON and as two
// more fixed columns, also beside a twin's counters; a plain fleet's lines
// stay as they were.
TEST(Stats, TlsHandshakesJoinTheLineOnlyForAFleetOverTls)
{
    Stats tls = sample();
    tls.counters.tlsHandshakesFull = 2000;
    tls.counters.tlsHandshakesResumed = 1987;
    // The handshake counters are already set but the tls flag is not, so this shows that the flag
    // decides, not a counter being nonzero.
    EXPECT_EQ(formatStats(tls, StatsFormat::Json, false), formatStats(sample(), StatsFormat::Json, false));
    EXPECT_EQ(formatStats(tls, StatsFormat::Text, false), formatStats(sample(), StatsFormat::Text, false));
    tls.tls = true;
    for (const bool twin : {false, true}) {
        tls.twin = twin;
        // Set in the plain round too, so that acksSent missing from that line can only come from
        // the twin flag.
        tls.counters.acksSent = 13;
        for (const bool final : {false, true}) {
            SCOPED_TRACE(std::string(twin ? "twin" : "plain") + (final ? ", final" : ""));
            const std::string line = formatStats(tls, StatsFormat::Json, final);
            std::string error;
            const pump::test::Json o = pump::test::Json::parse(line, &error);
            ASSERT_EQ(error, "") << line;
            EXPECT_EQ(o["reconnects"].toInt(), 6);
            EXPECT_EQ(o["tlsHandshakesFull"].toInt(), 2000);
            EXPECT_EQ(o["tlsHandshakesResumed"].toInt(), 1987);
            EXPECT_EQ(o.contains("acksSent"), twin);
            EXPECT_EQ(o.contains("final"), final);
        }
        const std::string text = formatStats(tls, StatsFormat::Text, false);
        // rfind with position 0 can match only at the very start, so a result of 0 means that the
        // TLS line begins with the whole plain line.
        EXPECT_EQ(text.rfind(formatStats(sample(), StatsFormat::Text, false), 0), 0u) << text;
        EXPECT_NE(text.find("完整握手   2000  恢复握手   1987"), std::string::npos) << text;
    }
    tls.twin = false;
    // Resumed handshakes drop from 1987 to 0, four digits to one, and the line must keep its
    // length.
    Stats fewer = tls;
    fewer.counters.tlsHandshakesResumed = 0;
    EXPECT_EQ(formatStats(fewer, StatsFormat::Text, false).size(), formatStats(tls, StatsFormat::Text, false).size());
}

TEST(Stats, TwinCountersJoinTheLineOnlyForATwinFleet)
{
    Stats twin = sample();
    twin.counters.commandsAccepted = 11;
    twin.counters.commandsRefused = 2;
    twin.counters.acksSent = 13;
    twin.counters.responseTopicsRefused = 5;
    // In the order off, starting, running, stopping, fault, as the keys below show. The five
    // numbers differ, so two swapped states would be noticed, and they add up to the sample's 2000
    // pumps.
    twin.pumpsByState = {1990, 3, 4, 1, 2};
    // Counters of a plain fleet's line stay as they were.
    EXPECT_EQ(formatStats(twin, StatsFormat::Json, false), formatStats(sample(), StatsFormat::Json, false));
    twin.twin = true;
    for (const bool final : {false, true}) {
        const std::string line = formatStats(twin, StatsFormat::Json, final);
        std::string error;
        const pump::test::Json o = pump::test::Json::parse(line, &error);
        ASSERT_EQ(error, "") << line;
        EXPECT_EQ(o["reconnects"].toInt(), 6);
        EXPECT_EQ(o["commandsAccepted"].toInt(), 11);
        EXPECT_EQ(o["commandsRefused"].toInt(), 2);
        EXPECT_EQ(o["acksSent"].toInt(), 13);
        EXPECT_EQ(o["responseTopicsRefused"].toInt(), 5);
        EXPECT_EQ(o["pumpsOff"].toInt(), 1990);
        EXPECT_EQ(o["pumpsStarting"].toInt(), 3);
        EXPECT_EQ(o["pumpsRunning"].toInt(), 4);
        EXPECT_EQ(o["pumpsStopping"].toInt(), 1);
        EXPECT_EQ(o["pumpsFault"].toInt(), 2);
        EXPECT_EQ(o.contains("final"), final);
    }
    const std::string text = formatStats(twin, StatsFormat::Text, false);
    EXPECT_EQ(text.rfind(formatStats(sample(), StatsFormat::Text, false), 0), 0u) << text;
    EXPECT_NE(text.find("故障      2"), std::string::npos) << text;
    EXPECT_NE(text.find("拒用回复主题     5"), std::string::npos) << text;
}

// A scenario's progress follows the twin's counters: the stage's place
// among all, its time, the time left in the run, the faults so far and the
// generator's health, whatever the stage's name holds. Faults answered are
// 响应, apart from the twins' acks sent (应答).
TEST(Stats, AScenarioShowsItsStageFaultsAndHealth)
{
    Stats s = sample();
    s.twin = true;
    pump::ScenarioStats progress;
    // Quotes and a line break test the escaping. JSON must give the name back unchanged, while the
    // text line keeps the quotes and shows the break as a question mark, so that it stays one
    // line.
    progress.stage = "dry \"run\"\n";
    progress.stageElapsedSeconds = 12.04;
    progress.stageSeconds = 120;
    progress.stageNumber = 2;
    progress.stageCount = 4;
    // Rounded up in both forms: 188.0 in JSON and 188s in the text. The stage's 12.04 goes down to
    // 12.0.
    progress.runLeftSeconds = 187.96;
    progress.faultsInjected = 50;
    progress.faultsAnswered = 41;
    progress.faultsMissed = 2;
    s.scenario = progress;
    // The order matters: the second round sets the health fields on the same object and nothing
    // clears them, so the round without them has to come first.
    for (const bool health : {false, true}) {
        SCOPED_TRACE(health ? "after an interval" : "before the first interval");
        if (health) {
            // Microseconds here, but seconds in JSON (0.0025) and milliseconds in the text
            // (2.5ms). The busy share stays a fraction in JSON, 0.125, and becomes a whole
            // percentage in the text, 12%.
            s.scenario->lateP99Micros = 2500;
            s.scenario->busy = 0.125;
        }
        for (const bool final : {false, true}) {
            const std::string line = formatStats(s, StatsFormat::Json, final);
            std::string error;
            const pump::test::Json o = pump::test::Json::parse(line, &error);
            ASSERT_EQ(error, "") << line;
            // The sample leaves the pumps' states at zero, so the 50 injected faults are seen to
            // be counted apart from the pumps now in fault.
            EXPECT_EQ(o["pumpsFault"].toInt(), 0);
            EXPECT_EQ(o["stage"].toString(), "dry \"run\"\n");
            EXPECT_DOUBLE_EQ(o["stageElapsed"].toDouble(), 12.0);
            EXPECT_DOUBLE_EQ(o["stageDuration"].toDouble(), 120.0);
            EXPECT_EQ(o["stageNumber"].toInt(), 2);
            EXPECT_EQ(o["stageCount"].toInt(), 4);
            EXPECT_DOUBLE_EQ(o["runLeft"].toDouble(), 188.0);
            EXPECT_EQ(o["faultsInjected"].toInt(), 50);
            EXPECT_EQ(o["faultsAnswered"].toInt(), 41);
            EXPECT_EQ(o["faultsMissed"].toInt(), 2);
            EXPECT_EQ(o.contains("punctualityP99"), health);
            // A missing key reads as 0, so only the contains check above tells a value not yet
            // measured from a measured zero.
            EXPECT_DOUBLE_EQ(o["punctualityP99"].toDouble(), health ? 0.0025 : 0);
            EXPECT_DOUBLE_EQ(o["busy"].toDouble(), health ? 0.125 : 0);
            EXPECT_EQ(o.contains("final"), final);
        }
        const std::string text = formatStats(s, StatsFormat::Text, false);
        EXPECT_NE(text.find("阶段 2/4 dry \"run\"? 12.0/120.0s  剩余 188s  注入     50  响应     41  漏答      2"),
                  std::string::npos)
            << text;
        // The first and the last match being at the same place rules out a second one.
        EXPECT_EQ(text.find("应答"), text.rfind("应答")) << "one 应答, the acks': " << text;
        EXPECT_EQ(text.find("迟到p99 2.5ms  繁忙  12%") != std::string::npos, health) << text;
    }
}

} // namespace
