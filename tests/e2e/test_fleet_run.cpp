// The built program as a fleet of pumps, against a real mosquitto.

#include "support/qt/FakeBroker.h"
#include "support/qt/Metrics.h"
#include "support/qt/FleetRun.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

using pump::test::cleanDisconnects;
using pump::test::FleetRun;
using pump::test::ProgramRun;
using pump::test::scrape;
using pump::test::waitUntil;
using pump::test::qt::FakeBroker;
using pump::test::qt::MosquittoBroker;
using pump::test::qt::Subscriber;
using namespace std::chrono_literals;

namespace {

// The broker that the tests start inherits this process's limit on open
// files, and holds a connection per pump.
const bool g_raisedLimit = [] {
    // The hard limit is the ceiling up to which a process may raise its own soft limit without
    // privileges. Limits pass to child processes, so this has to happen before a test starts its
    // broker.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    // True says only that the call succeeded. Whether the hard limit is high enough shows later,
    // when a test waits for its pumps to be connected.
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}();

// The number is padded with zeros to six digits: 1 gives KTV42BD3E000001 and 2000 gives
// KTV42BD3E002000. The tests compare these ids with what the program makes of its pump numbers,
// which count from 1.
QString pumpId(int n)
{
    return QStringLiteral("KTV42BD3E%1").arg(n, 6, 10, QLatin1Char('0'));
}

// The device ids whose status topics brought records, each record checked
// against its topic.
QSet<QString> reportingIds(const QList<QByteArray>& lines, int* mismatches)
{
    // Repeated records of one pump collapse in the set, so its size is the number of distinct
    // pumps heard, not of records.
    QSet<QString> ids;
    for (const QByteArray& line : lines) {
        // A line is the topic, one space and the JSON payload. Only the first space splits it,
        // because the JSON may hold spaces of its own.
        const qsizetype space = line.indexOf(' ');
        const QString topic = QString::fromUtf8(line.left(space));
        // The prefix is cut off by length and not compared, so the lines must come from a
        // subscription to pump/status/#.
        const QString id = topic.mid(QStringLiteral("pump/status/").size());
        // A payload that does not parse becomes an empty object, whose deviceId reads as an empty
        // string. It therefore counts as a mismatch instead of being skipped.
        const QJsonObject record = QJsonDocument::fromJson(line.mid(space + 1)).object();
        // The count is only added to, never reset. Callers that poll pass the whole list each
        // time, so one bad record may be counted many times; only zero against non-zero has a
        // meaning.
        if (record.value(QStringLiteral("deviceId")).toString() != id)
            ++*mismatches;
        // The id from the topic goes in even when the record disagrees with it, so a mismatch
        // shows in the count and not as a missing pump.
        ids.insert(id);
    }
    return ids;
}

// One process plays all 2000 pumps. The test follows them from both sides: the program's stats and
// console lines on one, the subscriber's records and the broker's log on the other.
TEST(Fleet, TwoThousandPumpsReportTakeCommandsAndDisconnectCleanly)
{
    // Stopping here names the cause; with too few descriptors the test would otherwise end in a
    // timeout while waiting for connections.
    ASSERT_TRUE(g_raisedLimit);
    MosquittoBroker broker;
    // The subscriber is set up before the fleet, so that it can hear the first records too.
    Subscriber subscriber(broker, QStringLiteral("pump/status/#"));
    // At 5000 connects a second the rate alone holds 2000 pumps back for only 0.4 s. JSON stats
    // are what waitForStats() reads, and --verbose brings the line per pump that the command
    // checks below wait for.
    FleetRun run(broker.port(),
                 {QStringLiteral("2000"), QStringLiteral("--interval"), QStringLiteral("1"),
                  QStringLiteral("--connect-rate"), QStringLiteral("5000"), QStringLiteral("--stats-interval"),
                  QStringLiteral("1"), QStringLiteral("--stats-format"), QStringLiteral("json"),
                  QStringLiteral("--verbose")});
    ASSERT_TRUE(run.waitForStats([](const QJsonObject& s) { return s["connected"].toInt() == 2000; }))
        << run.errors().toStdString();

    int mismatches = 0;
    QSet<QString> ids;
    ASSERT_TRUE(waitUntil(
        [&] {
            // Each poll builds the set afresh from everything received so far, so nothing has to
            // be carried over between polls except the mismatch count.
            ids = reportingIds(subscriber.payloads(), &mismatches);
            return ids.size() >= 2000;
        },
        30s))
        << ids.size();
    // Comparing whole sets catches what the size cannot: ids numbered 0 to 1999 would also be
    // 2000, but not these.
    QSet<QString> expected;
    for (int n = 1; n <= 2000; ++n)
        expected.insert(pumpId(n));
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(mismatches, 0);

    // The first, a middle and the last pump each get a different command. The mixed case of "ON"
    // and "off" shows that case does not matter, and "start" is a word the program does not know.
    ASSERT_TRUE(broker.publish(QStringLiteral("pump/control/") + pumpId(1), "ON"));
    ASSERT_TRUE(broker.publish(QStringLiteral("pump/control/") + pumpId(1000), "off"));
    ASSERT_TRUE(broker.publish(QStringLiteral("pump/control/") + pumpId(2000), "start"));
    // The id in brackets ties each state to its pump, so a command delivered to the wrong one
    // would not satisfy the wait.
    ASSERT_TRUE(run.waitForLine(QStringLiteral("[%1] 当前状态：开机").arg(pumpId(1))));
    ASSERT_TRUE(run.waitForLine(QStringLiteral("[%1] 当前状态：关机").arg(pumpId(1000))));
    ASSERT_TRUE(run.waitForLine(QStringLiteral("[%1] 当前状态：未知命令").arg(pumpId(2000))));
    // The message is echoed as it was sent, in capitals, whatever the program then makes of it.
    EXPECT_TRUE(run.consoleLines().contains(QStringLiteral("[%1] 📩 收到消息: ON").arg(pumpId(1))));

    run.terminate();
    ASSERT_EQ(run.waitForExit(30s), 0) << run.errors().toStdString();
    // Read only after the exit, so that this is the closing line, marked final, and its totals can
    // be checked exactly: three commands, one of each kind.
    const QJsonObject last = run.lastStats();
    EXPECT_TRUE(last["final"].toBool());
    EXPECT_EQ(last["pumps"].toInt(), 2000);
    EXPECT_EQ(last["commands"].toInt(), 3);
    EXPECT_EQ(last["commandsOn"].toInt(), 1);
    EXPECT_EQ(last["commandsOff"].toInt(), 1);
    EXPECT_EQ(last["commandsUnknown"].toInt(), 1);
    // Ending on SIGTERM must not count as losing sessions, so the total stays zero although all
    // 2000 have closed.
    EXPECT_EQ(last["sessionsLost"].toInt(), 0);
    EXPECT_GE(last["published"].toInt(), 2000);
    // Every pump said goodbye with DISCONNECT, as the broker saw it.
    EXPECT_TRUE(waitUntil([&] { return cleanDisconnects(broker.log()) == 2000; })) << cleanDisconnects(broker.log());
}

// Three processes share 300 pumps. The union of what they report must be exactly the ids 1 to 300,
// and each process must hold its equal part of 100.
TEST(Fleet, ShardsTogetherPlayEveryPumpOnce)
{
    MosquittoBroker broker;
    Subscriber subscriber(broker, QStringLiteral("pump/status/#"));
    std::vector<std::unique_ptr<FleetRun>> shards;
    // Shard indexes count from zero: 0/3, 1/3 and 2/3.
    for (int i = 0; i < 3; ++i)
        shards.push_back(std::make_unique<FleetRun>(
            broker.port(),
            QStringList{QStringLiteral("300"), QStringLiteral("--shard"), QStringLiteral("%1/3").arg(i),
                        QStringLiteral("--interval"), QStringLiteral("1"), QStringLiteral("--stats-format"),
                        QStringLiteral("json"), QStringLiteral("--connect-rate"), QStringLiteral("1000")}));
    int mismatches = 0;
    QSet<QString> ids;
    ASSERT_TRUE(waitUntil(
        [&] {
            ids = reportingIds(subscriber.payloads(), &mismatches);
            return ids.size() >= 300;
        },
        30s))
        << ids.size();
    pump::test::runFor(1500ms); // a pump playing twice would show by now
    // Taken again after the pause, so that an id outside the expected set that turned up late
    // fails the comparison.
    ids = reportingIds(subscriber.payloads(), &mismatches);
    QSet<QString> expected;
    for (int n = 1; n <= 300; ++n)
        expected.insert(pumpId(n));
    EXPECT_EQ(ids, expected);
    // All shards are told to stop before the first is waited for, so they shut down side by side.
    for (auto& shard : shards)
        shard->terminate();
    for (auto& shard : shards) {
        ASSERT_EQ(shard->waitForExit(), 0);
        // 300 pumps over 3 shards make 100 each. Together with the full set of ids above, this
        // leaves no room for a pump played by two shards.
        EXPECT_EQ(shard->lastStats()["pumps"].toInt(), 100);
        EXPECT_EQ(shard->lastStats()["sessionsLost"].toInt(), 0); // nobody took another's client id
    }
}

// The broker goes away under a connected fleet and comes back. The fleet must outlive the gap and
// regain every session by itself.
TEST(Fleet, PumpsComeBackAfterTheBrokerRestarts)
{
    MosquittoBroker broker;
    FleetRun run(broker.port(), {QStringLiteral("50"), QStringLiteral("--interval"), QStringLiteral("1"),
                                 QStringLiteral("--stats-interval"), QStringLiteral("0.5"),
                                 QStringLiteral("--stats-format"), QStringLiteral("json")});
    // The sessions must exist before the broker stops: a fleet in which no pump could ever connect
    // ends with a failure instead of retrying.
    ASSERT_TRUE(run.waitForStats([](const QJsonObject& s) { return s["connected"].toInt() == 50; }));
    broker.stop();
    // Both conditions are needed. Zero connected alone would also be true before any connect,
    // while 50 lost shows that each session was noticed as gone.
    ASSERT_TRUE(run.waitForStats(
        [](const QJsonObject& s) { return s["connected"].toInt() == 0 && s["sessionsLost"].toInt() == 50; }));
    pump::test::runFor(2s);
    broker.start();
    // Within the backoff's bound: after about three seconds down, the delays
    // 1 s, 2 s, 4 s (each +/- 20 %) bring every pump back.
    ASSERT_TRUE(run.waitForStats([](const QJsonObject& s) { return s["connected"].toInt() == 50; }, 30s))
        << QJsonDocument(run.lastStats()).toJson().toStdString();
    // Successful returns are counted, not attempts. Each pump comes back once, so the total is 50
    // however many tries failed during the outage.
    EXPECT_EQ(run.lastStats()["reconnects"].toInt(), 50);
    // Unlike a single headless pump, which exits with 1 when its broker goes, the fleet keeps
    // running.
    EXPECT_EQ(run.process().state(), QProcess::Running);
    run.terminate();
    EXPECT_EQ(run.waitForExit(), 0);
}

// The rate holds from the first connect on, not only once a backlog has
// built up: a fleet must not greet the broker with all its CONNECTs at once.
TEST(Fleet, TheConnectRateHoldsFromTheStart)
{
    MosquittoBroker broker;
    // At 4 connects a second, 12 pumps need nearly three seconds, so a stats line every half
    // second can catch the fleet while it is still connecting.
    FleetRun run(broker.port(), {QStringLiteral("12"), QStringLiteral("--connect-rate"), QStringLiteral("4"),
                                 QStringLiteral("--stats-interval"), QStringLiteral("0.5"),
                                 QStringLiteral("--stats-format"), QStringLiteral("json")});
    // Any stats line will do here, since it is the first one that gets judged.
    ASSERT_TRUE(run.waitForStats([](const QJsonObject& s) { return !s.isEmpty(); }));
    // Half a second in: the first connect and about two more, never twelve.
    EXPECT_LE(run.stats().first()["connected"].toInt(), 4);
    ASSERT_TRUE(run.waitForStats([](const QJsonObject& s) { return s["connected"].toInt() == 12; }));
    run.terminate();
    EXPECT_EQ(run.waitForExit(), 0);
}

// The same counters are read in two ways, from the stats lines and from the metrics port, and must
// tell the same story.
TEST(Fleet, MetricsAgreeWithTheStatsLines)
{
    MosquittoBroker broker;
    const quint16 metricsPort = pump::test::freeLoopbackPort();
    FleetRun run(broker.port(),
                 {QStringLiteral("30"), QStringLiteral("--interval"), QStringLiteral("1"),
                  QStringLiteral("--stats-interval"), QStringLiteral("0.2"), QStringLiteral("--stats-format"),
                  QStringLiteral("json"), QStringLiteral("--metrics-port"), QString::number(metricsPort)});
    // 60 records are two rounds of 30 pumps, so the published counter is well away from zero when
    // it is compared.
    ASSERT_TRUE(run.waitForStats([](const QJsonObject& s) { return s["published"].toInt() >= 60; }));
    ASSERT_TRUE(broker.publish(QStringLiteral("pump/control/") + pumpId(7), "off"));
    // The command must be in the stats before the scrape, or the metrics could be read before it
    // was counted.
    ASSERT_TRUE(run.waitForStats([](const QJsonObject& s) { return s["commands"].toInt() == 1; }));
    // The order matters: a stats line before the scrape gives the lower bound and one read after
    // it the upper.
    const QJsonObject before = run.lastStats();
    const QMap<QString, double> metrics = scrape(metricsPort);
    const QJsonObject after = run.lastStats();
    // A missing name reads as 0 from the map, so after a failed scrape the checks for zero below
    // would pass without meaning anything.
    ASSERT_FALSE(metrics.isEmpty());
    EXPECT_EQ(metrics.value(QStringLiteral("pump_simulator_pumps")), 30);
    EXPECT_EQ(metrics.value(QStringLiteral("pump_simulator_connected")), 30);
    EXPECT_EQ(metrics.value(QStringLiteral("pump_simulator_commands_total{command=\"off\"}")), 1);
    EXPECT_EQ(metrics.value(QStringLiteral("pump_simulator_commands_total{command=\"on\"}")), 0);
    EXPECT_EQ(metrics.value(QStringLiteral("pump_simulator_sessions_lost_total")), 0);
    // The counters only grow: the scrape lies between the two stats lines.
    const double published = metrics.value(QStringLiteral("pump_simulator_records_published_total"));
    EXPECT_GE(published, before["published"].toDouble());
    // The latest stats line may have been written shortly before the scrape. One more round of 30
    // records may have gone out in between, hence the allowance.
    EXPECT_LE(published, after["published"].toDouble() + 30);
    run.terminate();
    EXPECT_EQ(run.waitForExit(), 0);
}

TEST(Fleet, ConnectionsStartFromEachBindAddressInTurn)
{
    MosquittoBroker broker;
    FleetRun run(broker.port(), {QStringLiteral("10"), QStringLiteral("--stats-interval"), QStringLiteral("0.2"),
                                 QStringLiteral("--stats-format"), QStringLiteral("json"),
                                 QStringLiteral("--bind-address"), QStringLiteral("127.0.0.2,127.0.0.3")});
    ASSERT_TRUE(run.waitForStats([](const QJsonObject& s) { return s["connected"].toInt() == 10; }));
    // The broker writes its log a little later.
    const auto from = [&](const QString& address) {
        return broker.log().count(QStringLiteral("New connection from %1:").arg(address));
    };
    // The wait is for the sum. An uneven split such as 6 and 4 then ends it at once and fails
    // below with its numbers, instead of running into the timeout.
    EXPECT_TRUE(waitUntil([&] { return from(QStringLiteral("127.0.0.2")) + from(QStringLiteral("127.0.0.3")) >= 10; }))
        << broker.log().toStdString();
    EXPECT_EQ(from(QStringLiteral("127.0.0.2")), 5);
    EXPECT_EQ(from(QStringLiteral("127.0.0.3")), 5);
    run.terminate();
    EXPECT_EQ(run.waitForExit(), 0);
}

// Standard output into a pipe that nobody reads (a paused `less`, a stalled
// log shipper): the pumps go on reporting, and SIGTERM still ends the fleet.
TEST(Fleet, AStandardOutputNobodyReadsStallsNeitherThePumpsNorTheStop)
{
    MosquittoBroker broker;
    int unread[2];
    ASSERT_EQ(::pipe(unread), 0);
    // ProgramRun waits for start(), which leaves room to set the child modifier first. Verbose
    // lines from 200 pumps and ten stats lines a second fill the pipe quickly.
    ProgramRun run(broker.port(),
                   {QStringLiteral("--fleet"), QStringLiteral("200"), QStringLiteral("--interval"), QStringLiteral("1"),
                    QStringLiteral("--verbose"), QStringLiteral("--stats-interval"), QStringLiteral("0.1")});
    const int writeEnd = unread[1];
    // The modifier runs in the child just before the program is executed, so the pipe's write end
    // replaces whatever standard output QProcess had set up.
    run.process().setChildProcessModifier([writeEnd] { ::dup2(writeEnd, STDOUT_FILENO); });
    run.start();
    ::close(unread[1]);
    // Full: the pipe holds 64 KiB, and no more goes in.
    int held = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            // Two polls must agree. An equal count alone could be a pause in the writing, and
            // 60000 bytes alone could still be growing.
            int before = held;
            ::ioctl(unread[0], FIONREAD, &held);
            return held >= 60000 && held == before;
        },
        30s));
    // Subscribed only once the pipe is full, so that the count is about the time of the blocked
    // output. 400 records are two for each of the 200 pumps.
    Subscriber records(broker, QStringLiteral("pump/status/#"));
    EXPECT_TRUE(waitUntil([&] { return records.payloads().size() >= 400; }, 20s))
        << records.payloads().size() << " records while standard output was full";

    // The read end stays open until the program has exited. Closing it earlier would test a reader
    // that has gone away, not one that has stopped reading.
    run.terminate();
    EXPECT_EQ(run.waitForExit(5s), 0);
    ::close(unread[0]);
}

// Every TCP connection passes the connect rate, the attempts after a refusal
// and after a hang-up too.
TEST(FleetAgainstAnUnwillingBroker, EveryConnectionPassesTheConnectRate)
{
    // Each case answers a client's packet in its own way: one with a refusing CONNACK, the other
    // by closing the connection without a word.
    const struct
    {
        const char* name;
        std::function<void(FakeBroker&, int)> onConnect;
    } cases[] = {
        {"refuses", [](FakeBroker& b, int c) { b.send(c, FakeBroker::connack(5)); }},
        {"hangs up", [](FakeBroker& b, int c) { b.close(c); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBroker broker;
        broker.onPacket = [&c](FakeBroker& b, int i, const QByteArray&) { c.onConnect(b, i); };
        FleetRun run(broker.port(), {QStringLiteral("40"), QStringLiteral("--connect-rate"), QStringLiteral("10"),
                                     QStringLiteral("--stats-format"), QStringLiteral("json")});
        ASSERT_TRUE(waitUntil([&] { return broker.connectionCount() > 0; }));
        // Time is measured from the first accepted connection, so the program's own start-up does
        // not eat into the three seconds.
        const qint64 first = broker.connection(0).acceptedAtMs;
        pump::test::runFor(3s);
        int inWindow = 0;
        for (int i = 0; i < broker.connectionCount(); ++i)
            inWindow += broker.connection(i).acceptedAtMs - first <= 3000 ? 1 : 0;
        // 10 a second for 3 s, the one the bucket starts with, and a margin
        // for timer slack: never the three per connect of a limiter that
        // only sees first attempts.
        EXPECT_LE(inWindow, 36);
        // The lower bound keeps a fleet that hardly connects at all from passing the limit above.
        EXPECT_GE(inWindow, 10);
        run.terminate();
        // No pump ever got a session, yet being told to stop is an orderly end and gives 0.
        EXPECT_EQ(run.waitForExit(), 0);
    }
}

TEST(FleetWithoutBroker, AClosedPortEndsTheFleetWithAFailure)
{
    const quint16 port = pump::test::freeLoopbackPort();
    // The high rate lets all 20 attempts go out in about 20 ms, so the limiter does not delay the
    // verdict.
    FleetRun run(port, {QStringLiteral("20"), QStringLiteral("--stats-format"), QStringLiteral("json"),
                        QStringLiteral("--connect-rate"), QStringLiteral("1000")});
    EXPECT_EQ(run.waitForExit(), 1);
    EXPECT_TRUE(run.errors().contains(QStringLiteral("no pump could connect"))) << run.errors().toStdString();
    EXPECT_TRUE(run.errors().contains(QStringLiteral("Connection refused"))) << run.errors().toStdString();
    const QJsonObject last = run.lastStats();
    EXPECT_TRUE(last["final"].toBool());
    // One failure per pump: the fleet gives up after each has tried once, and the closing stats
    // line is written even so.
    EXPECT_EQ(last["connectFailures"].toInt(), 20);
}

TEST(FleetWithoutBroker, UsageErrorsStopBeforeAnythingIsSent)
{
    FakeBroker broker;
    // Each row breaks one rule. Shard 3/3 is out of range because indexes end at 2, and 0/3 of 2
    // pumps asks for more shards than there are pumps.
    const struct
    {
        QStringList arguments;
        QString reason; // a part of the message on standard error
    } cases[] = {
        {{QStringLiteral("0")}, QStringLiteral("--fleet")},
        {{QStringLiteral("abc")}, QStringLiteral("--fleet")},
        {{QStringLiteral("1.5")}, QStringLiteral("--fleet")},
        {{QStringLiteral("10"), QStringLiteral("--device-id"), QStringLiteral("pump")}, QStringLiteral("{n}")},
        {{QStringLiteral("10"), QStringLiteral("--device-id"), QStringLiteral("p{x}")}, QStringLiteral("{x}")},
        {{QStringLiteral("10"), QStringLiteral("--device-id"), QStringLiteral("p+{n}")}, QStringLiteral("wildcard")},
        {{QStringLiteral("10"), QStringLiteral("--shard"), QStringLiteral("3/3")}, QStringLiteral("--shard")},
        {{QStringLiteral("2"), QStringLiteral("--shard"), QStringLiteral("0/3")}, QStringLiteral("--shard")},
        {{QStringLiteral("10"), QStringLiteral("--stats-format"), QStringLiteral("xml")},
         QStringLiteral("--stats-format")},
        {{QStringLiteral("10"), QStringLiteral("--connect-rate"), QStringLiteral("0")},
         QStringLiteral("--connect-rate")},
        {{QStringLiteral("10"), QStringLiteral("--connect-rate"), QStringLiteral("1e-300")},
         QStringLiteral("--connect-rate needs a number of connects per second from 0.01 to 1000000")},
        {{QStringLiteral("10"), QStringLiteral("--connect-rate"), QStringLiteral("1e9")},
         QStringLiteral("from 0.01 to 1000000")},
        {{QStringLiteral("10"), QStringLiteral("--stats-interval"), QStringLiteral("1e16")},
         QStringLiteral("--stats-interval needs a number of seconds from 0.1 to 86400")},
        {{QStringLiteral("10"), QStringLiteral("--stats-interval"), QStringLiteral("0.05")},
         QStringLiteral("from 0.1 to 86400")},
        {{QStringLiteral("10"), QStringLiteral("--headless")}, QStringLiteral("--headless")},
        {{QStringLiteral("10"), QStringLiteral("--bind-address"), QStringLiteral("192.0.2.1")},
         QStringLiteral("not an address of this machine")},
        {{QStringLiteral("10"), QStringLiteral("--bind-address"), QStringLiteral("pump-host")},
         QStringLiteral("not a numeric")},
        {{QStringLiteral("10"), QStringLiteral("--metrics-port"), QStringLiteral("0")},
         QStringLiteral("--metrics-port")},
        {{QStringLiteral("10"), QStringLiteral("--metrics-port"), QString::number(broker.port())},
         QStringLiteral("--metrics-port")}, // in use
        {{QStringLiteral("10"), QStringLiteral("--metrics-port"), QStringLiteral("9464"),
          QStringLiteral("--metrics-address"), QStringLiteral("192.0.2.1")},
         QStringLiteral("192.0.2.1")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.join(u' ').toStdString());
        FleetRun run(broker.port(), c.arguments);
        // Exit status 2 marks a usage error, apart from the 1 of a run that failed.
        EXPECT_EQ(run.waitForExit(), 2);
        EXPECT_TRUE(run.errors().contains(c.reason)) << run.errors().toStdString();
    }
    // Fleet options without --fleet are refused too.
    ProgramRun stray(broker.port(), {QStringLiteral("--headless"), QStringLiteral("--shard"), QStringLiteral("0/2")});
    stray.start();
    EXPECT_EQ(stray.waitForExit(), 2);
    EXPECT_TRUE(stray.errors().contains(QStringLiteral("--shard")));
    // A short wait gives a connection still on its way time to arrive before the zero is checked.
    // It covers every run above, as they share this broker.
    pump::test::runFor(200ms);
    EXPECT_EQ(broker.connectionCount(), 0);
}

TEST(FleetWithoutBroker, AShardLargerThanTheDescriptorLimitIsRefusedWithBothNumbers)
{
    FakeBroker broker;
    // 137 is one pump more than the limit set below allows, so the refusal is tested right at its
    // edge.
    ProgramRun run(broker.port(), {QStringLiteral("--fleet"), QStringLiteral("137")});
    // A process whose hard limit is 200 open files holds 200 - 64 = 136
    // pumps: one descriptor each.
    run.process().setChildProcessModifier([] {
        // Both the soft and the hard limit are lowered, so the program cannot simply raise the
        // soft one again. This happens in the child; the test's own limits stay as they are.
        rlimit limit{200, 200};
        setrlimit(RLIMIT_NOFILE, &limit);
    });
    run.start();
    EXPECT_EQ(run.waitForExit(), 2);
    const QString errors = run.errors();
    EXPECT_TRUE(errors.contains(QStringLiteral("137 pumps"))) << errors.toStdString();
    EXPECT_TRUE(errors.contains(QStringLiteral("limit of 200 holds at most 136"))) << errors.toStdString();
    EXPECT_TRUE(errors.contains(QStringLiteral("one descriptor per pump"))) << errors.toStdString();
    EXPECT_TRUE(errors.contains(QStringLiteral("--shard"))) << errors.toStdString();
    EXPECT_EQ(broker.connectionCount(), 0);
}

} // namespace
