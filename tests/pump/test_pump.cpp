// The one pump that the window, headless mode and the fleet play: what it
// says, sets, counts and publishes for each event of its session, against a
// real mosquitto, on a loop whose clock only the test turns, so report
// timing is checked without waiting.

#include "pump/Pump.h"

#include "loop/manual/ManualEventLoop.h"
#include "support/Mosquitto.h"
#include "support/Process.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using pump::Pump;
using pump::SessionStatus;
using pump::ShownCommand;
using pump::test::MosquittoBroker;
using pump::test::waitUntil;

// Everything a pump tells its user, in order.
struct RecordingSink final : pump::PumpSink
{
    void line(const Pump&, std::string_view head, std::string_view tail) override
    {
        lines.push_back(std::string(head) + std::string(tail));
    }
    void statusSet(const Pump& pump) override { statuses.push_back({pump.sessionStatus(), pump.lastCommand()}); }
    void published(const Pump&, std::string_view record) override
    {
        records.emplace_back(record);
        if (whilePublished)
            whilePublished();
    }
    void connectFailed(Pump&, const std::string& error) override { failures.push_back(error); }
    void sessionEnded(Pump&, bool asked) override { ends.push_back(asked); }
    void faultReaction(Pump&) override { ++reactions; }
    void twinCommand(const Pump&, const pump::twin::CommandRequest& command,
                     const pump::twin::Outcome& outcome) override
    {
        twinCommands.push_back({command.text, command.idJson.value_or(""), outcome.accepted, outcome.state});
    }
    void recordLate(const Pump&, std::chrono::milliseconds late) override { lates.push_back(late); }
    std::chrono::milliseconds reportPeriod(const Pump&) override { return period; }
    pump::SimulationNumbers simulationNumbers(const Pump&) override { return numbers; }
    pump::RecordDraws draws(const Pump&) override { return {0.5, 0.5, 0.5, 0.5}; }

    std::vector<std::string> lines;
    std::vector<std::pair<SessionStatus, ShownCommand>> statuses;
    std::vector<std::string> records;
    std::vector<std::string> failures;
    std::vector<bool> ends;
    int reactions = 0;
    struct TwinCommand
    {
        std::string text, idJson;
        bool accepted;
        pump::twin::PumpState state;
        bool operator==(const TwinCommand&) const = default;
    };
    std::vector<TwinCommand> twinCommands;
    std::vector<std::chrono::milliseconds> lates;
    std::chrono::milliseconds period = 5s;
    pump::SimulationNumbers numbers{100, 0, 2, 0};
    std::function<void()> whilePublished; // the user's own work on a record
};

class PumpTest : public ::testing::Test
{
protected:
    pump::mqtt::ConnectSettings settingsFor(std::uint16_t port) const
    {
        pump::mqtt::ConnectSettings settings;
        settings.host = "127.0.0.1";
        settings.port = port;
        settings.user = MosquittoBroker::user;
        settings.password = MosquittoBroker::password;
        return settings;
    }

    // Waits for the network while the clock stands still: only what is due
    // now (a connect's first attempt) runs.
    bool waitFor(const std::function<bool()>& condition) { return waitUntil(loop, condition); }
    bool waitForStatus(const Pump& pump, SessionStatus status)
    {
        return waitFor([&] { return pump.sessionStatus() == status; });
    }

    // A command through mosquitto_pub over MQTT 5, naming where its answer
    // goes.
    static bool publishRequest(const MosquittoBroker& broker, const std::string& topic, const std::string& payload,
                               const std::string& responseTopic)
    {
        return pump::test::Process::run({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-u",
                                         MosquittoBroker::user, "-P", MosquittoBroker::password, "-V", "5", "-t", topic,
                                         "-D", "publish", "response-topic", responseTopic, "-m", payload})
            .succeeded();
    }

    std::size_t linesStartingWith(std::string_view head) const
    {
        return std::size_t(std::count_if(sink.lines.begin(), sink.lines.end(),
                                         [&](const std::string& line) { return line.starts_with(head); }));
    }

    pump::loop::ManualEventLoop loop;
    pump::mqtt::SessionLoop sessions{loop};
    RecordingSink sink;
    pump::Counters counters;
    pump::PumpHost host{sessions, sink, counters};
    pump::TwinSettings twin;
    pump::PumpHost twinHost{sessions, sink, counters, &twin};
};

TEST_F(PumpTest, RecordsFollowTheGridAndALateTickIsNotMadeUp)
{
    MosquittoBroker broker;
    const auto settings = settingsFor(broker.port());
    Pump pump(host, settings, "dev1");
    pump.connect();
    ASSERT_TRUE(waitForStatus(pump, SessionStatus::Connected));
    EXPECT_EQ(pump.reportGrid().period(), 5s);

    loop.advance(4999ms);
    EXPECT_TRUE(sink.records.empty());
    loop.advance(1ms);
    ASSERT_EQ(sink.records.size(), 1u);
    // Busy until 17.3 s: the ticks at 10 s and 15 s make one late record.
    loop.pass(12300ms);
    loop.advance(0ms);
    EXPECT_EQ(sink.records.size(), 2u);
    loop.advance(2699ms);
    EXPECT_EQ(sink.records.size(), 2u);
    loop.advance(1ms);
    EXPECT_EQ(sink.records.size(), 3u);
    EXPECT_EQ(counters.published, 3u);
    // How late each went out after its point on the grid: the busy spell
    // made the one due at 10 s 7.3 s late.
    EXPECT_EQ(sink.lates, (std::vector<std::chrono::milliseconds>{0ms, 7300ms, 0ms}));

    // Each record as the user's numbers and draws make it, said as it went out.
    const std::string& record = sink.records.front();
    EXPECT_EQ(record.rfind(R"({"deviceId":"dev1","timestamp":")", 0), 0u) << record;
    EXPECT_NE(record.find(R"("voltage":"100.0","current":"2.00","power":"200.0")"), std::string::npos) << record;
    EXPECT_NE(std::find(sink.lines.begin(), sink.lines.end(), "📤 上报状态: " + record), sink.lines.end());
}

TEST_F(PumpTest, ASessionSaysCountsAndSetsWhatHappens)
{
    MosquittoBroker broker;
    const auto settings = settingsFor(broker.port());
    Pump pump(host, settings, "dev1");
    pump.connect();
    ASSERT_TRUE(waitForStatus(pump, SessionStatus::Connected));
    ASSERT_TRUE(waitFor([&] { return sink.lines.size() >= 2; }));
    EXPECT_EQ(sink.lines[0], "✅ MQTT 连接成功");
    EXPECT_EQ(sink.lines[1], "📥 已订阅 pump/control/dev1");
    EXPECT_EQ(counters.connected, 1u);

    for (const char* payload : {"on", "OFF", "start", "\xC3\x28"})
        ASSERT_TRUE(broker.publish("pump/control/dev1", payload));
    ASSERT_TRUE(waitFor([&] {
        return std::any_of(sink.lines.begin(), sink.lines.end(),
                           [](const std::string& l) { return l.rfind("Unhandled error: ", 0) == 0; });
    }));
    EXPECT_EQ(sink.lines.back(), "Unhandled error: the payload of a message on \"pump/control/dev1\" is not "
                                 "well-formed UTF-8; the message was ignored");
    EXPECT_EQ(counters.commands, 3u);
    EXPECT_EQ(counters.commandsOn, 1u);
    EXPECT_EQ(counters.commandsOff, 1u);
    EXPECT_EQ(counters.commandsUnknown, 1u);
    using S = std::pair<SessionStatus, ShownCommand>;
    EXPECT_EQ(sink.statuses, (std::vector<S>{{SessionStatus::Connected, ShownCommand::None},
                                             {SessionStatus::Connected, ShownCommand::On},
                                             {SessionStatus::Connected, ShownCommand::Off},
                                             {SessionStatus::Connected, ShownCommand::Unknown}}));

    // The broker goes away: a lost session, and no more records.
    broker.stop();
    ASSERT_TRUE(waitForStatus(pump, SessionStatus::Ended));
    EXPECT_EQ(sink.lines.back(), "🚫 MQTT 已断开");
    EXPECT_EQ(sink.ends, std::vector<bool>{false});
    EXPECT_EQ(counters.sessionsLost, 1u);
    EXPECT_EQ(counters.connected, 0u);
    EXPECT_FALSE(pump.reportGrid().isActive());
    loop.advance(60s);
    EXPECT_TRUE(sink.records.empty());

    // Up again: a reconnect, and a session the pump ends itself is no loss.
    broker.start();
    pump.connect();
    ASSERT_TRUE(waitForStatus(pump, SessionStatus::Connected));
    EXPECT_EQ(counters.reconnects, 1u);
    EXPECT_EQ(counters.connected, 1u);
    pump.disconnect();
    EXPECT_EQ(sink.ends, (std::vector<bool>{false, true}));
    EXPECT_EQ(counters.sessionsLost, 1u);
    EXPECT_EQ(counters.connected, 0u);
}

// A connect that fails on the network and one that cannot start are told
// alike: the error, the end of the session, then the failed status.
TEST_F(PumpTest, AFailedConnectSaysItsErrorThenTheEnd)
{
    struct Case
    {
        const char* name;
        std::function<void(Pump&)> start;
        std::string error;
    };
    const Case cases[] = {
        {"refused", [](Pump& pump) { pump.connect(); }, "Connection refused"},
        {"cannot start", [](Pump& pump) { pump.fail("no broker host"); }, "no broker host"},
    };
    const std::uint16_t closedPort = pump::test::freeLoopbackPort();
    const auto settings = settingsFor(closedPort);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink = RecordingSink();
        counters = pump::Counters();
        Pump pump(host, settings, "dev1");
        c.start(pump);
        ASSERT_TRUE(waitForStatus(pump, SessionStatus::Failed));
        EXPECT_EQ(sink.lines, (std::vector<std::string>{"❌ 连接异常: " + c.error, "🚫 MQTT 已断开"}));
        using S = std::pair<SessionStatus, ShownCommand>;
        EXPECT_EQ(sink.statuses, (std::vector<S>{{SessionStatus::Ended, ShownCommand::None},
                                                 {SessionStatus::Failed, ShownCommand::None}}));
        EXPECT_EQ(sink.failures, std::vector<std::string>{c.error});
        EXPECT_EQ(counters.connectFailures, 1u);
        EXPECT_EQ(counters.sessionsLost, 0u);
    }
}

TEST_F(PumpTest, ARecordWithoutASessionIsRefusedWithTheStateNamedAndNothingSaid)
{
    const auto settings = settingsFor(1);
    Pump pump(host, settings, "dev1");
    try {
        pump.report();
        FAIL() << "a record without a session";
    } catch (const pump::mqtt::Error& error) {
        EXPECT_NE(std::string(error.what()).find("disconnected"), std::string::npos) << error.what();
    }
    EXPECT_TRUE(sink.lines.empty());
    EXPECT_TRUE(sink.records.empty());
    EXPECT_EQ(counters.published, 0u);
}

TEST_F(PumpTest, DisconnectEndsAtOnceInEveryStateAndCancelsAConnect)
{
    const std::uint16_t closedPort = pump::test::freeLoopbackPort();
    const auto settings = settingsFor(closedPort);
    Pump pump(host, settings, "dev1");
    pump.disconnect(); // never connected
    EXPECT_EQ(sink.ends, std::vector<bool>{true});
    pump.connect();
    pump.disconnect(); // connecting: cancelled, and it reports nothing later
    EXPECT_EQ(sink.ends, (std::vector<bool>{true, true}));
    for (int i = 0; i < 20; ++i) {
        pump::test::runFor(loop, 10ms);
        loop.poll();
    }
    loop.advance(30s);
    EXPECT_TRUE(sink.failures.empty());
    EXPECT_EQ(pump.sessionStatus(), SessionStatus::Ended);
    EXPECT_EQ(counters.connectFailures, 0u);
}

// A command far larger than any real one is refused unread: the console
// line shows its start and its size, never the whole (a 40 MiB command held
// up every pump of the process while it was copied and escaped), and the
// status says 未知命令 as for any other unknown command.
TEST_F(PumpTest, AnOversizedCommandIsShownByItsStartAndSizeAndIsUnknown)
{
    MosquittoBroker broker;
    const auto settings = settingsFor(broker.port());
    Pump pump(host, settings, "dev1");
    pump.connect();
    ASSERT_TRUE(waitFor([&] { return linesStartingWith("📥 已订阅 ") == 1; }));

    const struct
    {
        std::string payload;
        bool whole; // shown as it is
    } cases[] = {
        {std::string(pump::kMaxCommandBytes, 'x'), true},
        {std::string(pump::kMaxCommandBytes + 1, 'x'), false},
        {std::string(8 << 20, '\0'), false},
    };
    std::uint64_t received = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.size());
        ASSERT_TRUE(broker.publish("pump/control/dev1", c.payload));
        ASSERT_TRUE(waitFor([&] { return counters.commands == received + 1; }));
        ++received;
        const std::string& line = sink.lines.back();
        EXPECT_TRUE(line.starts_with("📩 收到消息: ")) << line.substr(0, 100);
        if (c.whole) {
            EXPECT_EQ(line, "📩 收到消息: " + c.payload);
        } else {
            EXPECT_LT(line.size(), 512u);
            EXPECT_NE(line.find("… (" + std::to_string(c.payload.size()) + " bytes"), std::string::npos) << line;
        }
        EXPECT_EQ(sink.statuses.back(), std::make_pair(SessionStatus::Connected, ShownCommand::Unknown));
    }
    EXPECT_EQ(counters.commandsUnknown, 3u);
}

// An MQTT 5 response topic is where the sender wants its ack, but not one
// that reaches pumps: pump A's ack on pump/control/B was obeyed by pump B,
// on B's status or online topic it passed for B's record or state, and a
// wildcard topic lost the ack. Such a topic is refused, said and counted,
// and the ack goes to A's own ack topic.
TEST_F(PumpTest, AResponseTopicThatReachesPumpsIsRefusedAndTheAckGoesToTheAckTopic)
{
    MosquittoBroker broker;
    pump::test::Subscriber everything(broker, "#");
    auto settings = settingsFor(broker.port());
    settings.version = pump::mqtt::ProtocolVersion::V5;
    Pump a(twinHost, settings, "A");
    Pump b(twinHost, settings, "B");
    a.connect();
    b.connect();
    ASSERT_TRUE(waitFor([&] { return linesStartingWith("📥 已订阅 ") == 2; }));

    const struct
    {
        std::string responseTopic;
        const char* refusal; // nullptr: the ack goes there
    } cases[] = {
        {"pump/control/B", "falls under the pumps' control topics"},
        {"pump/status/B", "falls under the pumps' status topics"},
        {"pump/online/B", "falls under the pumps' online topics"},
        {"pump/control/A", "falls under the pumps' control topics"}, // its own: it would ack its ack
        {"backend/+/replies", "wildcard"},
        {"backend/replies/7", nullptr},
    };
    std::uint64_t refused = 0;
    std::map<std::string, long> acksOn; // topic: acks expected there so far
    for (const auto& c : cases) {
        SCOPED_TRACE(c.responseTopic);
        const std::uint64_t acks = counters.acksSent;
        ASSERT_TRUE(publishRequest(broker, "pump/control/A", "reset", c.responseTopic));
        ASSERT_TRUE(waitFor([&] { return counters.acksSent == acks + 1; }));
        const std::string ackTopic = c.refusal ? "pump/ack/A" : c.responseTopic;
        const long expected = ++acksOn[ackTopic];
        ASSERT_TRUE(waitFor([&] {
            const auto seen = everything.payloads();
            return std::count_if(seen.begin(), seen.end(),
                                 [&](const std::string& l) { return l.starts_with(ackTopic + " {"); }) == expected;
        })) << everything.payloads().size()
            << " messages";
        if (c.refusal) {
            ++refused;
            const std::string said = "⚠️ 拒用回复主题: \"" + c.responseTopic + "\": ";
            const auto line = std::find_if(sink.lines.begin(), sink.lines.end(),
                                           [&](const std::string& l) { return l.starts_with(said); });
            ASSERT_NE(line, sink.lines.end());
            EXPECT_NE(line->find(c.refusal), std::string::npos) << *line;
            EXPECT_TRUE(line->ends_with("; the ack goes to pump/ack/A")) << *line;
        }
        EXPECT_EQ(counters.responseTopicsRefused, refused);
    }
    // Only A's commands were received; B obeyed nothing, and nothing but the
    // pumps' own words reached B's topics.
    EXPECT_EQ(counters.commands, std::size(cases));
    for (const std::string& line : everything.payloads()) {
        if (line.starts_with("pump/online/")) {
            EXPECT_TRUE(line.ends_with(" online")) << line;
        }
        EXPECT_FALSE(line.starts_with("pump/status/") || line.starts_with("pump/control/B")) << line;
    }
}

// A retained command is obeyed once per pump process. The broker delivers
// it again at every subscription; a twin that obeyed it again would flap (a
// retained "on" undoing every later "off"), so it is skipped, with a line
// and without an ack, when it is the retained command of an earlier
// subscription or the last command handled. A retained command that is new
// to the pump is obeyed. A plain pump shows the retained command at every
// connect, as it always has.
TEST_F(PumpTest, ARetainedCommandIsObeyedOncePerProcessByATwin)
{
    MosquittoBroker broker;
    const auto settings = settingsFor(broker.port());
    const std::string topic = "pump/control/R";
    Pump pump(twinHost, settings, "R");
    const auto reconnect = [&] {
        pump.disconnect();
        const std::size_t before = linesStartingWith("📥 已订阅 ");
        pump.connect();
        return waitFor([&] { return linesStartingWith("📥 已订阅 ") == before + 1; });
    };
    const auto state = [&] { return pump.twinState()->stateAt(twin.parameters, loop.now().count()); };
    using pump::twin::PumpState;

    ASSERT_TRUE(broker.publish(topic, "on", /*retain=*/true));
    pump.connect();
    ASSERT_TRUE(waitFor([&] { return counters.acksSent == 1; }));
    EXPECT_EQ(state(), PumpState::Starting);
    ASSERT_TRUE(broker.publish(topic, "off"));
    ASSERT_TRUE(waitFor([&] { return counters.acksSent == 2; }));
    EXPECT_EQ(state(), PumpState::Stopping);

    // The retained "on" again, after a later "off": skipped.
    ASSERT_TRUE(reconnect());
    ASSERT_TRUE(waitFor([&] { return linesStartingWith("⏭️ 保留指令已处理过, 不再执行: on") == 1; }));
    EXPECT_EQ(state(), PumpState::Stopping);

    // A retained command published while the pump listens reaches it
    // without the retained flag; after a reconnect it is not obeyed again.
    ASSERT_TRUE(broker.publish(topic, R"({"command":"reset","id":3})", /*retain=*/true));
    ASSERT_TRUE(waitFor([&] { return counters.acksSent == 3; }));
    ASSERT_TRUE(reconnect());
    ASSERT_TRUE(waitFor([&] {
        return linesStartingWith(R"(⏭️ 保留指令已处理过, 不再执行: {"command":"reset","id":3})") == 1;
    }));

    // One retained while the pump was away is new to it: obeyed.
    pump.disconnect();
    ASSERT_TRUE(broker.publish(topic, R"({"command":"on","id":4})", /*retain=*/true));
    pump.connect();
    ASSERT_TRUE(waitFor([&] { return counters.acksSent == 4; }));
    EXPECT_EQ(state(), PumpState::Starting);
    EXPECT_EQ(counters.commands, 4u);
    EXPECT_EQ(counters.acksSent, 4u);
    // Twin commands count by what they ask, as a plain pump's do; "reset"
    // is neither on nor off.
    EXPECT_EQ(counters.commandsOn, 2u);
    EXPECT_EQ(counters.commandsOff, 1u);
    EXPECT_EQ(counters.commandsUnknown, 1u);

    // A plain pump: the retained command at every connect.
    ASSERT_TRUE(broker.publish("pump/control/P", "off", /*retain=*/true));
    Pump plain(host, settings, "P");
    for (int connect = 1; connect <= 2; ++connect) {
        SCOPED_TRACE(connect);
        plain.connect();
        ASSERT_TRUE(waitFor([&] { return counters.commandsOff == 1u + std::uint64_t(connect); }));
        EXPECT_EQ(plain.lastCommand(), ShownCommand::Off);
        plain.disconnect();
    }
}

// A command published retained while the twin listens reaches it without
// the retained flag, yet the broker keeps it and hands it back, flagged, at
// the next subscription: it was obeyed when it came and must not be obeyed
// again after a drop, even when later commands came between.
TEST_F(PumpTest, ACommandRetainedWhileListeningIsNotObeyedAgainAfterADrop)
{
    using pump::twin::PumpState;
    struct Case
    {
        const char* name;
        std::string retained;
        std::vector<std::string> later;
    };
    const Case cases[] = {
        {"plain", "on", {"off"}},
        {"json", R"({"command":"on","id":1})", {R"({"command":"off","id":2})", "OFF", R"({"command":"off","id":3})"}},
    };
    MosquittoBroker broker;
    const auto settings = settingsFor(broker.port());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string device = std::string("L-") + c.name;
        const std::string topic = "pump/control/" + device;
        Pump pump(twinHost, settings, device);
        const auto acks = counters.acksSent;
        pump.connect();
        ASSERT_TRUE(waitFor([&] { return linesStartingWith("📥 已订阅 pump/control/" + device) == 1; }));
        ASSERT_TRUE(broker.publish(topic, c.retained, /*retain=*/true));
        ASSERT_TRUE(waitFor([&] { return counters.acksSent == acks + 1; }));
        for (std::size_t i = 0; i < c.later.size(); ++i) {
            ASSERT_TRUE(broker.publish(topic, c.later[i]));
            ASSERT_TRUE(waitFor([&] { return counters.acksSent == acks + 2 + i; }));
        }
        const auto state = [&] { return pump.twinState()->stateAt(twin.parameters, loop.now().count()); };
        ASSERT_EQ(state(), PumpState::Stopping);

        pump.abandon();
        pump.connect();
        ASSERT_TRUE(waitFor(
            [&] { return linesStartingWith("⏭️ 保留指令已处理过, 不再执行: " + c.retained) == 1; }));
        EXPECT_EQ(state(), PumpState::Stopping);
        EXPECT_EQ(counters.acksSent, acks + 1 + c.later.size());
        pump.disconnect();
    }
}

// The back end's reaction is timed on the pump's clock from the first record
// in fault that went out to the first answer that came in, and the user is
// told of each step.
TEST_F(PumpTest, AFaultIsTimedFromItsFirstRecordToItsAnswer)
{
    using pump::twin::FaultKind;
    using Kind = pump::twin::CommandRequest::Kind;
    MosquittoBroker broker;
    const auto settings = settingsFor(broker.port());
    twin.parameters.initialState = pump::twin::PumpState::Running;
    Pump pump(twinHost, settings, "F");
    pump.connect();
    ASSERT_TRUE(waitFor([&] { return linesStartingWith("📥 已订阅 ") == 1; }));

    loop.advance(5s); // a record while running
    ASSERT_EQ(sink.records.size(), 1u);
    ASSERT_TRUE(pump.injectFault(FaultKind::DryRun));
    EXPECT_FALSE(pump.reaction().any()) << "no record in fault has gone out yet";
    loop.advance(1s);
    ASSERT_TRUE(broker.publish("pump/control/F", "on")); // before the record: no answer to it
    ASSERT_TRUE(waitFor([&] { return counters.acksSent == 1; }));
    // The user works 30 ms on the record in fault after it has gone out:
    // the back end's time runs from the record, not from that work's end.
    const auto faultAt = loop.now().count() + 4000;
    sink.whilePublished = [&] { loop.pass(30ms); };
    loop.advance(4s);
    sink.whilePublished = nullptr;
    ASSERT_EQ(sink.records.size(), 2u);
    ASSERT_NE(sink.records.back().find(R"("state":"fault")"), std::string::npos);
    EXPECT_EQ(pump.reaction().start(), faultAt);
    EXPECT_EQ(sink.reactions, 1);

    loop.advance(1770ms); // 1.8 s after the record
    ASSERT_TRUE(broker.publish("pump/control/F", "off"));
    ASSERT_TRUE(waitFor([&] { return counters.acksSent == 2; }));
    EXPECT_EQ(sink.reactions, 2);
    loop.advance(3200ms); // a record still in fault: the same fault
    ASSERT_TRUE(broker.publish("pump/control/F", R"({"command":"reset","id":9})"));
    ASSERT_TRUE(waitFor([&] { return counters.acksSent == 3; }));
    EXPECT_EQ(sink.reactions, 3);

    const pump::Reaction& r = pump.reaction();
    EXPECT_FALSE(r.open());
    EXPECT_EQ(r.endedAfter(), std::optional<std::int64_t>(5000));
    const auto answer = r.answer({Kind::Off, Kind::Reset});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, Kind::Off);
    EXPECT_EQ(answer->after, 1800);
    EXPECT_EQ(r.outcome({Kind::On}, 10'000, loop.now().count()), pump::Reaction::Outcome::Ended)
        << "the on came before the fault's first record";

    // A plain pump has no state to fault.
    Pump plain(host, settings, "P");
    EXPECT_FALSE(plain.injectFault(FaultKind::DryRun));
}

// A person at the pump switches it on and off: the records show it, but the
// back end gets no ack and nothing counts as a command; a command from the
// control topic is told to the user with what came of it.
TEST_F(PumpTest, ATwinSwitchedLocallyShowsItOnlyInItsRecords)
{
    using pump::twin::PumpState;
    using Kind = pump::twin::CommandRequest::Kind;
    MosquittoBroker broker;
    const auto settings = settingsFor(broker.port());
    Pump pump(twinHost, settings, "L");
    pump.connect();
    ASSERT_TRUE(waitFor([&] { return linesStartingWith("📥 已订阅 ") == 1; }));

    const auto on = pump.switchLocally(Kind::On);
    ASSERT_TRUE(on);
    EXPECT_TRUE(on->accepted && on->changed);
    EXPECT_EQ(on->state, PumpState::Starting);
    loop.advance(5s);
    ASSERT_EQ(sink.records.size(), 1u);
    EXPECT_NE(sink.records.back().find(R"("state":"running")"), std::string::npos) << sink.records.back();
    EXPECT_EQ(pump.switchLocally(Kind::Off)->state, PumpState::Stopping);
    EXPECT_EQ(counters.commands, 0u);
    EXPECT_EQ(counters.acksSent, 0u);
    EXPECT_EQ(linesStartingWith("↩️ 应答: "), 0u);
    EXPECT_TRUE(sink.twinCommands.empty());

    ASSERT_TRUE(broker.publish("pump/control/L", R"({"command":"on","id":"c-1"})"));
    ASSERT_TRUE(broker.publish("pump/control/L", "jump"));
    ASSERT_TRUE(waitFor([&] { return counters.acksSent == 2; }));
    using Told = RecordingSink::TwinCommand;
    EXPECT_EQ(sink.twinCommands, (std::vector<Told>{{"on", R"("c-1")", true, PumpState::Starting},
                                                    {"jump", "", false, PumpState::Starting}}));

    Pump plain(host, settings, "P");
    EXPECT_FALSE(plain.switchLocally(Kind::On));
}

} // namespace
