// The broker session against a scripted broker, for what a real broker will
// not do: stay silent, refuse, hang up, ignore pings; and the exact bytes.

#include "support/qt/FakeBroker.h"
#include "support/qt/Simulator.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

using pump::test::waitUntil;
using pump::test::qt::FakeBroker;
using namespace std::chrono_literals;

namespace {

// Each test drives sim.state against a broker on the loopback interface and reads the outcome from
// the status text, sim.lines and, with FakeBroker, the recorded packets. A failed connect leaves
// exactly two lines, the error and then this text, so the tests check the size before they index.
// A session that ends later, or an attempt that is replaced, logs this text as well.
const QString kDisconnected = QStringLiteral("🚫 MQTT 已断开");

// A simulator pointed at a scripted broker.
struct Simulator : pump::test::Simulator
{
    // The port is read here, so the broker has to exist first. Declaring it before the simulator
    // also means it is destroyed after the simulator, and the session never outlives its peer.
    Simulator(const FakeBroker& broker, const QString& user, const QString& password,
              const QString& deviceId = QStringLiteral("KTV42BD3E008817"))
        : pump::test::Simulator(pump::test::brokerAt(QStringLiteral("127.0.0.1"), broker.port(), user, password), deviceId)
    {}
};

// Builds an MQTT string field: a two-byte length, high byte first, then the bytes. "pump" becomes
// 00 04 70 75 6d 70. Lengths above 65535 do not fit the prefix, so pass short texts only.
QByteArray mqttString(const QByteArray& text)
{
    QByteArray out;
    out.append(char(text.size() >> 8)).append(char(text.size() & 0xFF)).append(text);
    return out;
}

// Accepts every CONNECT; answers SUBSCRIBE with `grant` unless told not to.
void acceptSessions(FakeBroker& broker, std::optional<quint8> grant = quint8(0), bool answerPings = true)
{
    // Captures by copy because the handler runs from the event loop long after acceptSessions has
    // returned; references to its parameters would dangle.
    broker.onPacket = [=](FakeBroker& b, int c, const QByteArray& packet) {
        // The packet type is the high nibble of the first byte: 0x10 gives 1 (CONNECT), 0x82 gives
        // 8 (SUBSCRIBE), 0xC0 gives 12 (PINGREQ). The cast to unsigned comes before the shift
        // because char may be signed, and 0x82 would then shift to a negative number.
        const auto type = static_cast<quint8>(packet.at(0)) >> 4;
        // The SUBACK below has remaining length 3: the two-byte message id copied from the
        // request, then one grant code. Taking the id from offset 2 assumes a one-byte remaining
        // length, so the SUBSCRIBE body must stay under 128 bytes. An empty grant leaves SUBSCRIBE
        // unanswered.
        if (type == 1)
            b.send(c, FakeBroker::connack(0));
        else if (type == 8 && grant)
            b.send(c, QByteArray::fromHex("9003") + packet.mid(2, 2) + QByteArray(1, char(*grant)));
        else if (type == 12 && answerPings)
            b.send(c, QByteArray::fromHex("d000"));
    };
}

TEST(FakeBrokerSession, ConnectAndSubscribeAreExactOnTheWire)
{
    FakeBroker broker;
    acceptSessions(broker);
    Simulator sim(broker, QStringLiteral("pump"), QStringLiteral("Abcdefghij0123456789"));
    sim.state._connectMQTT();
    // Two packets are awaited because SUBSCRIBE follows only after the broker has accepted the
    // CONNECT.
    ASSERT_TRUE(waitUntil([&] { return broker.connectionCount() == 1 && broker.packets(0).size() >= 2; }));

    // After the protocol name come level 3, flags C2 (user name 0x80, password 0x40, clean session
    // 0x02) and keep-alive 0x0014, 20 seconds. The payload order is fixed by MQTT: client
    // identifier, user name, password.
    const QByteArray body = mqttString("MQIsdp") + QByteArray::fromHex("03c20014") +
                            mqttString("hydrant_client_KTV42BD3E008817") + mqttString("pump") +
                            mqttString("Abcdefghij0123456789");
    const QList<QByteArray> packets = broker.packets(0);
    // One length byte is enough only below 128. Here the body is 8 + 4 + 32 + 6 + 22 = 72 bytes; a
    // longer identifier or password would need the multi-byte form.
    EXPECT_EQ(packets[0].toHex(), (QByteArray::fromHex("10") + QByteArray(1, char(body.size())) + body).toHex());

    // SUBSCRIBE: 0x82, remaining length 33, message id, the filter, QoS 0.
    const QByteArray subscribe = packets[1];
    // 2 bytes of fixed header, 2 of message id, 2 of filter length, 28 of filter and 1 of QoS make
    // 35, which is the remaining length 0x21 plus the header.
    ASSERT_EQ(subscribe.size(), 35);
    EXPECT_EQ(quint8(subscribe[0]), 0x82);
    EXPECT_EQ(quint8(subscribe[1]), 0x21);
    // Comparison starts at offset 4, past the header and the message id; the id's value is not
    // pinned.
    EXPECT_EQ(subscribe.mid(4).toHex(), (mqttString("pump/control/KTV42BD3E008817") + QByteArray(1, 0)).toHex());
}

TEST(FakeBrokerSession, FlagsFollowTheConfiguredCredentials)
{
    struct Case
    {
        QString user;
        QString password;
        quint8 flags;
        QByteArray tail; // what follows the client identifier
    };
    // Both texts are expected trimmed. In the last row the user name is blank but a password is
    // set: the user name flag stays on with a zero-length string, since MQTT 3.1 and 3.1.1 do not
    // allow a password without a user name.
    const Case cases[] = {
        {{}, {}, 0x02, {}},
        {QStringLiteral("u"), {}, 0x82, mqttString("u")},
        {QStringLiteral(" u "), QStringLiteral(" p\t"), 0xC2, mqttString("u") + mqttString("p")},
        {QStringLiteral("   "), QStringLiteral("p"), 0xC2, mqttString("") + mqttString("p")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user.toStdString() + "/" + c.password.toStdString());
        FakeBroker broker;
        Simulator sim(broker, c.user, c.password, QStringLiteral("d"));
        sim.state._connectMQTT();
        ASSERT_TRUE(waitUntil([&] { return broker.connectionCount() == 1 && !broker.packets(0).isEmpty(); }));
        const QByteArray connect = broker.packets(0).first();
        // Index 11: two bytes of fixed header, eight of the "MQIsdp" field, one of protocol level,
        // then the flags.
        EXPECT_EQ(quint8(connect[2 + 8 + 1]), c.flags);
        const QByteArray clientId = mqttString("hydrant_client_d");
        // The client identifier starts at 14, after the flags and the two keep-alive bytes, and
        // takes 2 + 16 = 18 bytes, so the credentials begin at 32. With no credentials nothing may
        // follow, and the tail is empty.
        EXPECT_EQ(connect.mid(2 + 8 + 4 + clientId.size()).toHex(), c.tail.toHex());
        sim.state.dispose();
    }
}

TEST(FakeBrokerSession, SilentBrokerGetsThreeConnectionsFiveSecondsApart)
{
    FakeBroker broker; // never answers
    Simulator sim(broker, {}, {});
    sim.state._connectMQTT();
    // Three CONNACK waits of five seconds take about 15 seconds, hence the long limit.
    ASSERT_TRUE(sim.waitForStatus(QStringLiteral("连接异常"), 30s));
    ASSERT_EQ(broker.connectionCount(), 3);
    // One packet each: a silent broker gets the CONNECT and nothing after it.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(broker.packets(i).size(), 1) << "connection " << i;
    // Lower bounds only: each attempt waited its full CONNACK time.
    EXPECT_GE(broker.connection(1).acceptedAtMs - broker.connection(0).acceptedAtMs, 4500);
    EXPECT_GE(broker.connection(2).acceptedAtMs - broker.connection(1).acceptedAtMs, 4500);
    // One error line covers all three attempts; single attempts are not logged.
    ASSERT_EQ(sim.lines.size(), 2);
    EXPECT_TRUE(sim.lines[0].startsWith(QStringLiteral("❌ 连接异常: ")));
    EXPECT_TRUE(sim.lines[0].contains(QStringLiteral("no CONNACK")));
    EXPECT_EQ(sim.lines[1], kDisconnected);
}

TEST(FakeBrokerSession, RefusalNamesTheLastReturnCode)
{
    FakeBroker broker;
    // Every packet is answered with a refusal, so every attempt fails by an answer and not by a
    // timeout. A refusal still uses up all three attempts.
    broker.onPacket = [](FakeBroker& b, int c, const QByteArray&) { b.send(c, FakeBroker::connack(2)); };
    Simulator sim(broker, {}, {});
    sim.state._connectMQTT();
    ASSERT_TRUE(sim.waitForStatus(QStringLiteral("连接异常")));
    EXPECT_EQ(broker.connectionCount(), 3);
    ASSERT_EQ(sim.lines.size(), 2);
    EXPECT_TRUE(sim.lines[0].contains(QStringLiteral("return code 2"))) << sim.lines[0].toStdString();
}

// The CONNECT of each MQTT version: protocol name and level, then the same
// flags, keep-alive and client identifier; in MQTT 5 properties come before
// the identifier, where libmosquitto announces a receive maximum of 20.
TEST(FakeBrokerSession, ConnectCarriesTheProtocolNameAndLevelOfTheVersion)
{
    struct Case
    {
        pump::mqtt::ProtocolVersion version;
        QByteArray variableHeader;
    };
    // In the MQTT 5 row, 03 is the length of the properties and 21 00 14 is one property:
    // identifier 0x21 (receive maximum) with the value 20. The earlier versions have no property
    // block, so their client identifier follows the keep-alive directly.
    const Case cases[] = {
        {pump::mqtt::ProtocolVersion::V31, mqttString("MQIsdp") + QByteArray::fromHex("03020014")},
        {pump::mqtt::ProtocolVersion::V311, mqttString("MQTT") + QByteArray::fromHex("04020014")},
        {pump::mqtt::ProtocolVersion::V5, mqttString("MQTT") + QByteArray::fromHex("05020014"
                                                                                   "03"
                                                                                   "210014")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variableHeader.toHex().toStdString());
        FakeBroker broker;
        pump::BrokerSettings settings = pump::test::brokerAt(QStringLiteral("127.0.0.1"), broker.port());
        // Has to be set before the simulator is built from these settings.
        settings._mqttVersion = c.version;
        pump::test::Simulator sim(settings, QStringLiteral("d"));
        sim.state._connectMQTT();
        ASSERT_TRUE(waitUntil([&] { return broker.connectionCount() == 1 && !broker.packets(0).isEmpty(); }));
        const QByteArray body = c.variableHeader + mqttString("hydrant_client_d");
        EXPECT_EQ(broker.packets(0).first().toHex(),
                  (QByteArray::fromHex("10") + QByteArray(1, char(body.size())) + body).toHex());
        sim.state.dispose();
    }
}

// Each version's own words for a refusal; MQTT 5 brokers may add a reason
// string, which is shown as the broker sent it.
TEST(FakeBrokerSession, RefusalsNameTheCodeAsTheirVersionDefinesIt)
{
    struct Case
    {
        pump::mqtt::ProtocolVersion version;
        QByteArray connack;
        QStringList mentions;
        QStringList absent;
    };
    const QByteArray reason = "pump quota used up";
    // The first MQTT 5 row is sized by hand. The reason text has 18 bytes, so its property takes 1
    // + 2 + 18 = 21, and the remaining length is 24 with the flags, the reason code and the
    // property length added. The two shorter packets end in a property length of zero, so they
    // carry no reason string.
    const Case cases[] = {
        {pump::mqtt::ProtocolVersion::V311,
         FakeBroker::connack(5),
         {QStringLiteral("return code 5 (Connection Refused: not authorised.)")},
         {}},
        {pump::mqtt::ProtocolVersion::V5,
         QByteArray::fromHex("20") + QByteArray(1, char(3 + 3 + reason.size())) + QByteArray::fromHex("0087") +
             QByteArray(1, char(3 + reason.size())) + QByteArray::fromHex("1f") + mqttString(reason),
         {QStringLiteral("reason code 135 (0x87: Not authorized)"),
          QStringLiteral("reason string \"pump quota used up\"")},
         {}},
        {pump::mqtt::ProtocolVersion::V5,
         QByteArray::fromHex("2003008600"),
         {QStringLiteral("reason code 134 (0x86: Bad User Name or Password)")},
         {QStringLiteral("reason string")}},
        {pump::mqtt::ProtocolVersion::V5,
         QByteArray::fromHex("2003009f00"),
         {QStringLiteral("reason code 159 (0x9F: Connection rate exceeded)")},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.connack.toHex().toStdString());
        FakeBroker broker;
        const QByteArray connack = c.connack;
        broker.onPacket = [connack](FakeBroker& b, int i, const QByteArray&) { b.send(i, connack); };
        pump::BrokerSettings settings = pump::test::brokerAt(QStringLiteral("127.0.0.1"), broker.port());
        settings._mqttVersion = c.version;
        pump::test::Simulator sim(settings, QStringLiteral("d"));
        sim.state._connectMQTT();
        ASSERT_TRUE(sim.waitForStatus(QStringLiteral("连接异常")));
        EXPECT_EQ(broker.connectionCount(), 3);
        ASSERT_EQ(sim.lines.size(), 2);
        EXPECT_TRUE(sim.lines[0].contains(QStringLiteral("the broker answered the last CONNECT with ")))
            << sim.lines[0].toStdString();
        for (const QString& part : c.mentions)
            EXPECT_TRUE(sim.lines[0].contains(part)) << sim.lines[0].toStdString() << "\nlacks " << part.toStdString();
        // Guards against an empty reason string being announced when the broker sent none.
        for (const QString& part : c.absent)
            EXPECT_FALSE(sim.lines[0].contains(part)) << sim.lines[0].toStdString();
    }
}

TEST(FakeBrokerSession, HangUpRightAfterAcceptEndsTheConnectWithoutHanging)
{
    FakeBroker broker;
    // The socket is closed on accept, without waiting for a CONNECT, so the client can find the
    // connection gone before or after it has written.
    broker.onAccept = [](FakeBroker& b, int c) { b.close(c); };
    Simulator sim(broker, {}, {});
    sim.state._connectMQTT();
    ASSERT_TRUE(sim.waitForStatus(QStringLiteral("连接异常"), 30s));
    // Only an upper bound: this test does not pin how many attempts reach the broker, just that
    // there are no more than three.
    EXPECT_LE(broker.connectionCount(), 3);
    ASSERT_EQ(sim.lines.size(), 2);
    EXPECT_TRUE(sim.lines[0].startsWith(QStringLiteral("❌ 连接异常: ")));
    // The last attempt's outcome is named as it was, not as a missing CONNACK.
    EXPECT_TRUE(sim.lines[0].contains(QStringLiteral("closed the connection"))) << sim.lines[0].toStdString();
    EXPECT_FALSE(sim.lines[0].contains(QStringLiteral("no CONNACK"))) << sim.lines[0].toStdString();
    EXPECT_EQ(sim.lines[1], kDisconnected);
}

// A broker that hangs up on every CONNECT (as one at its connection limit
// does) must not get the attempts within milliseconds: each keeps its whole
// CONNACK wait, and the error still names the hang-up.
TEST(FakeBrokerSession, HangUpAfterTheConnectLeavesEachAttemptItsWholeWait)
{
    FakeBroker broker;
    broker.onPacket = [](FakeBroker& b, int c, const QByteArray&) { b.close(c); };
    Simulator sim(broker, {}, {});
    // A shorter CONNACK wait keeps three full attempts near three seconds. The setup has to be
    // installed before _connectMQTT().
    sim.state.setSessionSetup([](pump::mqtt::ConnectSettings& settings) { settings.connackTimeout = 1000ms; });
    sim.state._connectMQTT();
    ASSERT_TRUE(sim.waitForStatus(QStringLiteral("连接异常"), 30s));
    ASSERT_EQ(broker.connectionCount(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(broker.packets(i).size(), 1) << "connection " << i;
    // Lower bounds only.
    EXPECT_GE(broker.connection(1).acceptedAtMs - broker.connection(0).acceptedAtMs, 900);
    EXPECT_GE(broker.connection(2).acceptedAtMs - broker.connection(1).acceptedAtMs, 900);
    ASSERT_EQ(sim.lines.size(), 2);
    EXPECT_TRUE(sim.lines[0].contains(QStringLiteral("(3)"))) << sim.lines[0].toStdString();
    EXPECT_TRUE(sim.lines[0].contains(QStringLiteral("closed the connection after the last CONNECT")))
        << sim.lines[0].toStdString();
    // What a TLS port does with plain MQTT: the error asks about the port.
    EXPECT_TRUE(sim.lines[0].contains(QStringLiteral("; is %1 the broker's plain port?").arg(broker.port())))
        << sim.lines[0].toStdString();
    EXPECT_EQ(sim.lines[1], kDisconnected);
}

// A listening socket whose accept queue is full drops further SYNs, as a
// broker behind a dead route would: the TCP connection never comes up.
TEST(FakeBrokerSession, UnestablishedTcpConnectionIsNamedAsSuch)
{
    // A plain socket is used because QTcpServer accepts connections by itself when the event loop
    // runs, which would empty the queue this test needs full.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Backlog 0 asks for the shortest queue, so a few sockets fill it. Nothing here calls
    // accept(), so it stays full.
    ASSERT_EQ(::listen(listener, 0), 0);
    // The address was bound with port 0, so the system chose a free port; it has to be read back,
    // in network byte order, before anyone can connect.
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const quint16 port = ntohs(address.sin_port);
    // Fill the queue: once two handshakes wait for accept(), SYNs are dropped.
    std::vector<std::unique_ptr<QTcpSocket>> fillers;
    for (int i = 0; i < 3; ++i) {
        fillers.push_back(std::make_unique<QTcpSocket>());
        fillers.back()->connectToHost(QHostAddress::LocalHost, port);
    }
    // connectToHost() only starts a connection. The loop must run so that the fillers take their
    // places before the simulator tries.
    pump::test::runFor(300ms);

    pump::test::Simulator sim(pump::test::brokerAt(QStringLiteral("127.0.0.1"), port), QStringLiteral("d"));
    sim.state.setSessionSetup([](pump::mqtt::ConnectSettings& settings) { settings.connackTimeout = 400ms; });
    sim.state._connectMQTT();
    ASSERT_TRUE(sim.waitForStatus(QStringLiteral("连接异常"), 30s));
    ::close(listener);
    ASSERT_EQ(sim.lines.size(), 2);
    EXPECT_TRUE(sim.lines[0].contains(QStringLiteral("not established"))) << sim.lines[0].toStdString();
    EXPECT_TRUE(sim.lines[0].contains(QStringLiteral("(3)"))) << sim.lines[0].toStdString();
}

TEST(FakeBrokerSession, RefusedSubscriptionIsReportedAsRefused)
{
    FakeBroker broker;
    // 0x80 is the SUBACK code for a failed subscription; lower codes grant a QoS.
    acceptSessions(broker, quint8(0x80));
    Simulator sim(broker, {}, {}, QStringLiteral("dev9"));
    sim.state._connectMQTT();
    ASSERT_TRUE(sim.waitForLine(QStringLiteral("❌ 订阅被拒绝: pump/control/dev9")));
    EXPECT_FALSE(sim.lines.contains(QStringLiteral("📥 已订阅 pump/control/dev9")));
    // A refused subscription does not end the session: it stays connected, only without the
    // control topic.
    EXPECT_EQ(sim.state.statusText(), QStringLiteral("等待指令..."));
    EXPECT_EQ(sim.state.sessionStatus(), pump::SessionStatus::Connected);
}

// Texts that libmosquitto would refuse (some of them without a word) fail
// the connect with the field named, before anything is opened.
TEST(FakeBrokerSession, TextsMqttForbidsFailTheConnectBeforeAnythingIsOpened)
{
    struct Case
    {
        QString deviceId;
        QString user;
        QString password;
        QString expected;  // part of the error line
        QString forbidden; // must not show
    };
    const Case cases[] = {
        // The position counts within the device identifier as typed, not
        // within the client identifier that carries it.
        {QStringLiteral("a\tb"), {}, {}, QStringLiteral("device identifier: character U+0009 at position 2 "), {}},
        {QStringLiteral("a\x1b[2J"), {}, {}, QStringLiteral("U+001B at position 2 "), {}},
        {QStringLiteral("a\u007f"), {}, {}, QStringLiteral("U+007F"), {}},
        {QStringLiteral("d"),
         QStringLiteral("pu\x01mp"),
         QStringLiteral("pw"),
         QStringLiteral("user name: character U+0001"),
         {}},
        {QStringLiteral("d"), QStringLiteral("pump"), QStringLiteral("se\u0000cret"), QStringLiteral("password"),
         QStringLiteral("cret")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        FakeBroker broker;
        Simulator sim(broker, c.user, c.password, c.deviceId);
        sim.state._connectMQTT();
        ASSERT_TRUE(sim.waitForStatus(QStringLiteral("连接异常")));
        ASSERT_EQ(sim.lines.size(), 2);
        EXPECT_TRUE(sim.lines[0].startsWith(QStringLiteral("❌ 连接异常: ")));
        EXPECT_TRUE(sim.lines[0].contains(c.expected)) << sim.lines[0].toStdString();
        if (!c.forbidden.isEmpty()) {
            EXPECT_FALSE(sim.lines[0].contains(c.forbidden)) << sim.lines[0].toStdString();
        }
        EXPECT_EQ(sim.lines[1], kDisconnected);
        // The fake broker counts connections from the event loop, so the loop has to run for a
        // while before a count of zero means anything.
        pump::test::runFor(100ms);
        EXPECT_EQ(broker.connectionCount(), 0);
    }
}

TEST(FakeBrokerSession, WildcardIdentifiersFormFiltersByMqttRules)
{
    struct Case
    {
        QString deviceId;
        bool subscribes;
    };
    // A wildcard must fill a whole topic level, and # must be the last one. So pump/control/+ and
    // pump/control/x/+/y are valid filters, while pump/control/a# and pump/control/a+ are not.
    for (const Case& c :
         {Case{QStringLiteral("+"), true}, Case{QStringLiteral("#"), true}, Case{QStringLiteral("a#"), false},
          Case{QStringLiteral("a+"), false}, Case{QStringLiteral("x/+/y"), true}}) {
        SCOPED_TRACE(c.deviceId.toStdString());
        FakeBroker broker;
        acceptSessions(broker);
        Simulator sim(broker, {}, {}, c.deviceId);
        sim.state._connectMQTT();
        // This status is reached in the invalid cases too: a filter that cannot be used costs the
        // subscription, not the session.
        ASSERT_TRUE(sim.waitForStatus(QStringLiteral("等待指令...")));
        // Gives SUBSCRIBE and its answer time to pass, and in the invalid cases gives a wrongly
        // sent one time to show up.
        pump::test::runFor(200ms);
        const QList<QByteArray> packets = broker.packets(0);
        // The size check comes first, since without a subscription there is no second packet to
        // index.
        const bool subscribed = packets.size() >= 2 && (quint8(packets[1][0]) >> 4) == 8;
        EXPECT_EQ(subscribed, c.subscribes);
        EXPECT_EQ(sim.lines.contains(QStringLiteral("📥 已订阅 pump/control/") + c.deviceId), c.subscribes);
        // The client identifier carries the identifier unchanged.
        EXPECT_TRUE(packets[0].contains(("hydrant_client_" + c.deviceId).toUtf8()));
        sim.state.dispose();
    }
}

TEST(FakeBrokerSession, MissingPingResponseEndsTheSession)
{
    FakeBroker broker;
    acceptSessions(broker, quint8(0), /*answerPings=*/false);
    Simulator sim(broker, {}, {});
    // Five seconds (libmosquitto's least) instead of twenty keeps the test
    // short; the logic is the same.
    sim.state.setSessionSetup([](pump::mqtt::ConnectSettings& settings) { settings.keepAliveSeconds = 5; });
    sim.state._connectMQTT();
    ASSERT_TRUE(sim.waitForStatus(QStringLiteral("等待指令...")));
    // The ping goes out after about one keep-alive interval and its answer is awaited for about
    // another, so roughly ten seconds pass before the session ends.
    ASSERT_TRUE(sim.waitForStatus(QStringLiteral("断开连接"), 30s));
    EXPECT_EQ(sim.lines.count(kDisconnected), 1);
    EXPECT_FALSE(sim.state.reportTimer()->isActive());
    // Looks for c000, a PINGREQ with an empty body. Without it the session could have ended for
    // some other reason and the test would still pass.
    bool pinged = false;
    for (const QByteArray& p : broker.packets(0))
        pinged |= p.toHex() == "c000";
    EXPECT_TRUE(pinged);
}

TEST(FakeBrokerSession, AnsweredPingsKeepTheSessionUp)
{
    FakeBroker broker;
    acceptSessions(broker);
    Simulator sim(broker, {}, {});
    sim.state.setSessionSetup([](pump::mqtt::ConnectSettings& settings) { settings.keepAliveSeconds = 5; });
    sim.state._connectMQTT();
    ASSERT_TRUE(sim.waitForStatus(QStringLiteral("等待指令...")));
    // Two pings are needed: the second shows that the session outlived the first. A single ping
    // would also be seen from a session about to end.
    ASSERT_TRUE(waitUntil(
        [&] {
            int pings = 0;
            for (const QByteArray& p : broker.packets(0))
                pings += p.toHex() == "c000";
            return pings >= 2;
        },
        30s));
    EXPECT_EQ(sim.state.statusText(), QStringLiteral("等待指令..."));
    EXPECT_EQ(sim.lines.count(kDisconnected), 0);
}

TEST(FakeBrokerSession, NonAsciiIdentifierFailsAtOnceWithoutAConnect)
{
    FakeBroker broker;
    Simulator sim(broker, {}, {}, QStringLiteral("泵1"));
    sim.state._connectMQTT();
    ASSERT_TRUE(sim.waitForStatus(QStringLiteral("连接异常")));
    ASSERT_EQ(sim.lines.size(), 2);
    // U+6CF5 is the first character of the identifier; for an identifier the offending character
    // may be named.
    EXPECT_TRUE(sim.lines[0].contains(QStringLiteral("U+6CF5"))) << sim.lines[0].toStdString();
    EXPECT_EQ(sim.lines[1], kDisconnected);
    pump::test::runFor(100ms);
    // Weaker than a connection count of zero: a TCP connection is tolerated here, but no MQTT
    // packet may be sent on it.
    for (int i = 0; i < broker.connectionCount(); ++i)
        EXPECT_TRUE(broker.packets(i).isEmpty());
}

TEST(FakeBrokerSession, NonAsciiPasswordFailsWithoutShowingAnyOfIt)
{
    FakeBroker broker;
    Simulator sim(broker, QStringLiteral("pump"), QStringLiteral("pässwort"));
    sim.state._connectMQTT();
    ASSERT_TRUE(sim.waitForStatus(QStringLiteral("连接异常")));
    ASSERT_EQ(sim.lines.size(), 2);
    EXPECT_TRUE(sim.lines[0].contains(QStringLiteral("password")));
    // Unlike for the identifier, even the code point is kept out: U+00E4 would give away one
    // character of the password. The comparison ignores case so that 00e4 is caught too.
    EXPECT_FALSE(sim.lines[0].contains(QStringLiteral("00E4"), Qt::CaseInsensitive));
    EXPECT_FALSE(sim.lines[0].contains(QStringLiteral("ä")));
    EXPECT_FALSE(sim.lines[0].contains(QStringLiteral("sswort")));
}

TEST(FakeBrokerSession, OverlongIdentifierFailsLikeAnyFailedConnect)
{
    FakeBroker broker;
    // MQTT strings carry a 16-bit length, so 65535 bytes is the limit and 70000 cannot be encoded
    // at all.
    Simulator sim(broker, {}, {}, QString(70000, u'x'));
    sim.state._connectMQTT();
    ASSERT_TRUE(sim.waitForStatus(QStringLiteral("连接异常")));
    ASSERT_EQ(sim.lines.size(), 2);
    EXPECT_TRUE(sim.lines[0].startsWith(QStringLiteral("❌ 连接异常: ")));
    EXPECT_EQ(broker.connectionCount(), 0);
}

TEST(FakeBrokerSession, PressWhileAnAttemptWaitsLeavesTheNewAttemptInCharge)
{
    FakeBroker broker;
    // Silent on the first connection, accepting on later ones.
    broker.onPacket = [](FakeBroker& b, int c, const QByteArray& packet) {
        const auto type = static_cast<quint8>(packet.at(0)) >> 4;
        // Connections are numbered from 0 in the order of arrival. SUBSCRIBE is not answered on
        // any of them, so no subscription line can appear in the list compared at the end.
        if (c > 0 && type == 1)
            b.send(c, FakeBroker::connack(0));
    };
    Simulator sim(broker, {}, {});
    // A long interval keeps periodic reports out of the waits below.
    sim.state.typeText(pump::PumpSimulatorState::Input::ReportInterval, QStringLiteral("3600"));
    sim.state._connectMQTT();
    // The second press must come while the first attempt is waiting for its CONNACK, so the test
    // first makes sure that the first CONNECT has arrived.
    ASSERT_TRUE(waitUntil([&] { return broker.connectionCount() == 1 && !broker.packets(0).isEmpty(); }));

    sim.state._connectMQTT();
    ASSERT_TRUE(sim.waitForStatus(QStringLiteral("等待指令...")));
    // The superseded attempt neither retries nor reports, however long we wait.
    pump::test::runFor(6s);
    // Six seconds is longer than the five-second CONNACK wait, so a first attempt that was still
    // alive would have opened a third connection by now.
    EXPECT_EQ(broker.connectionCount(), 2);
    EXPECT_EQ(sim.state.statusText(), QStringLiteral("等待指令..."));
    // The whole list is compared, order included: the replaced attempt logs its disconnect before
    // the new one reports success, and no error line appears.
    EXPECT_EQ(sim.lines, (QStringList{kDisconnected, QStringLiteral("✅ MQTT 连接成功")}));
    // The simulator closes the abandoned connection itself; this broker never closes one.
    EXPECT_TRUE(broker.connection(0).closedByPeer);
}

} // namespace
