// Twin pumps end to end: the built program against a real mosquitto.

#include "support/qt/FleetRun.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

using pump::test::FleetRun;
using pump::test::ProgramRun;
using pump::test::waitUntil;
using pump::test::qt::MosquittoBroker;
using pump::test::qt::Subscriber;
using namespace std::chrono_literals;

namespace {

// The device id behind the topics and the expected acks. The log lines awaited below spell it out
// as [twin-1], so a change here has to be made there too.
const QString kId = QStringLiteral("twin-1");

struct TopicMessage
{
    QString topic;
    QByteArray payload;
    // A payload that is not a JSON object yields an empty object. Its fields then read as empty
    // strings, zero or false, and a comparison on them fails rather than crashes.
    QJsonObject json() const { return QJsonDocument::fromJson(payload).object(); }
};

// Splits the subscriber's lines at the first space, which is where the topic ends; later spaces
// belong to the payload. "pump/ack/twin-1 {"a": 1}" gives the topic pump/ack/twin-1 and the
// payload {"a": 1}. The default empty prefix matches every topic.
QList<TopicMessage> messages(Subscriber& subscriber, const QString& topicPrefix = {})
{
    QList<TopicMessage> out;
    for (const QByteArray& line : subscriber.payloads()) {
        const qsizetype space = line.indexOf(' ');
        TopicMessage m{QString::fromUtf8(line.left(space)), space < 0 ? QByteArray() : line.mid(space + 1)};
        if (m.topic.startsWith(topicPrefix))
            out << m;
    }
    return out;
}

// Keeps the order of arrival and compares the whole topic, so an index into the result is the
// position of that message on its topic since the subscription began.
QList<QJsonObject> jsonOn(Subscriber& subscriber, const QString& topic)
{
    QList<QJsonObject> out;
    for (const TopicMessage& m : messages(subscriber)) {
        if (m.topic == topic)
            out << m.json();
    }
    return out;
}

// A twin model file in a folder of its own.
class ModelFile
{
public:
    // The file is closed, and so flushed, when the local QFile goes out of scope at the end of the
    // constructor. A program started afterwards reads the complete text.
    explicit ModelFile(const QByteArray& text)
    {
        QFile file(path());
        file.open(QIODevice::WriteOnly);
        file.write(text);
    }
    QString path() const { return m_dir.filePath(QStringLiteral("twin.yaml")); }

private:
    // Removes the folder together with this object, so a ModelFile must outlive the programs that
    // are given its path.
    QTemporaryDir m_dir;
};

// One twin pump without a window, as a back end sees it: everything under
// pump/ through one subscription.
struct TwinPump
{
    // The subscriber is set up before the program starts, so that the records can be checked from
    // the first one on. Further options go in through extra, after the fixed ones.
    explicit TwinPump(const ModelFile& model, QStringList extra = {})
        : all(broker, QStringLiteral("pump/#")),
          run(broker.port(),
              QStringList{QStringLiteral("--headless"), QStringLiteral("--twin=") + model.path(),
                          QStringLiteral("--device-id"), kId, QStringLiteral("--interval"), QStringLiteral("1")} +
                  extra)
    {
        run.start();
    }

    bool send(const QByteArray& payload) { return broker.publish(QStringLiteral("pump/control/") + kId, payload); }
    QList<QJsonObject> acks() { return jsonOn(all, QStringLiteral("pump/ack/") + kId); }
    QList<QJsonObject> records() { return jsonOn(all, QStringLiteral("pump/status/") + kId); }
    // The count is the total since the start, not the number still to come: after a second command
    // the caller asks for 2.
    bool waitForAcks(qsizetype count)
    {
        return waitUntil([&] { return acks().size() >= count; }, 15s);
    }
    // Waits for a record in the given state, looking from index after onwards. Without that start
    // index an old record would satisfy the wait at once, for instance the off from before the
    // pump was switched on. The record is copied to found when there is a match; after a timeout
    // found is left untouched.
    bool waitForRecordIn(const QString& state, QJsonObject* found = nullptr, qsizetype after = 0)
    {
        return waitUntil(
            [&] {
                // This local list hides the member of the same name inside the lambda; records()
                // still reads the subscriber.
                const QList<QJsonObject> all = records();
                for (qsizetype i = after; i < all.size(); ++i) {
                    if (all[i][QStringLiteral("state")].toString() == state) {
                        if (found)
                            *found = all[i];
                        return true;
                    }
                }
                return false;
            },
            15s);
    }
    // Tests wait for this before the first command, because a command published before the program
    // has subscribed would not reach it.
    bool subscribed() { return run.waitForLine(QStringLiteral("[twin-1] 📥 已订阅 pump/control/twin-1")); }

    // The order of these members matters. They are constructed from top to bottom, and both the
    // subscriber and the program need the broker's port; they are destroyed in reverse, so the
    // program goes first and the broker last.
    MosquittoBroker broker;
    Subscriber all;
    ProgramRun run;
};

// Short transitions, so that starting and stopping fit well within the 15 s waits. The text ends
// with a newline because the fault test appends further keys to it.
const QByteArray kQuickModel = "start_time: 1\nstop_time: 1\n";

} // namespace

TEST(Twin, OnOffAndResetDriveTheStateWithRecordsAndAcks)
{
    ModelFile model(kQuickModel);
    TwinPump pump(model, {QStringLiteral("--seed"), QStringLiteral("17")});
    ASSERT_TRUE(pump.subscribed()) << pump.run.errors().toStdString();
    // Makes sure that an off record from before the first command exists. The later wait for off
    // has to look past it.
    ASSERT_TRUE(pump.waitForRecordIn(QStringLiteral("off")));

    // Sent with a capital letter on purpose: the ack must name the command in lower case.
    ASSERT_TRUE(pump.send("On"));
    ASSERT_TRUE(pump.waitForAcks(1));
    QJsonObject ack = pump.acks()[0];
    EXPECT_EQ(ack["deviceId"].toString(), kId);
    EXPECT_EQ(ack["command"].toString(), QStringLiteral("on"));
    EXPECT_TRUE(ack["accepted"].toBool());
    // The ack carries the state right after the command was taken, which is starting. Running
    // shows up later, in the records.
    EXPECT_EQ(ack["state"].toString(), QStringLiteral("starting"));
    // A plain text command has no id, so the ack must leave the key out altogether.
    EXPECT_FALSE(ack.contains(QStringLiteral("id")));
    EXPECT_TRUE(QDateTime::fromString(ack["receivedAt"].toString(), Qt::ISODateWithMs).isValid())
        << ack["receivedAt"].toString().toStdString();
    EXPECT_TRUE(ack["receivedAt"].toString().endsWith(u'Z'));

    QJsonObject running;
    ASSERT_TRUE(pump.waitForRecordIn(QStringLiteral("running"), &running));
    // Values travel as strings in the records, hence the conversion by way of toString(). The
    // limit lies a little below the 4 to 6 A band of normal running.
    EXPECT_GT(running["current"].toString().toDouble(), 3.5);

    ASSERT_TRUE(pump.send("off"));
    ASSERT_TRUE(pump.waitForAcks(2));
    EXPECT_EQ(pump.acks()[1]["state"].toString(), QStringLiteral("stopping"));
    // Marks the end of the records seen so far, so the wait below needs a newer off record and
    // cannot be met by those from before the pump was started.
    const qsizetype before = pump.records().size();
    QJsonObject off;
    ASSERT_TRUE(pump.waitForRecordIn(QStringLiteral("off"), &off, before));
    EXPECT_EQ(off["current"].toString(), QStringLiteral("0.00"));

    // Nothing to reset: accepted, and the ack says nothing changed.
    ASSERT_TRUE(pump.send("RESET"));
    ASSERT_TRUE(pump.waitForAcks(3));
    ack = pump.acks()[2];
    EXPECT_TRUE(ack["accepted"].toBool());
    EXPECT_FALSE(ack["changed"].toBool());
    EXPECT_EQ(ack["state"].toString(), QStringLiteral("off"));

    // Records count from 1 without gaps, with the two new keys last.
    const QList<QJsonObject> records = pump.records();
    // Record i must carry the number i + 1, so the first one is "1". A record lost at the start or
    // on the way, or one delivered twice, would shift the numbers and fail here.
    for (qsizetype i = 0; i < records.size(); ++i)
        EXPECT_EQ(records[i]["seq"].toString(), QString::number(i + 1));
    EXPECT_EQ(records[0].keys().size(), 8);
}

TEST(Twin, RefusesWithReasonsAndEchoesAJsonId)
{
    ModelFile model(kQuickModel);
    TwinPump pump(model);
    ASSERT_TRUE(pump.subscribed()) << pump.run.errors().toStdString();

    // The reason is null where the command is accepted, and is then not compared. The byte 0xFF
    // cannot occur in UTF-8, and the third payload lacks its closing brace, so the two fail at
    // different stages: decoding and parsing.
    const struct
    {
        QByteArray payload;
        bool accepted;
        const char* reason;
    } cases[] = {
        {"jump", false, "unknown command"},
        {"o\xff", false, "the payload is not UTF-8"},
        {"{\"command\":\"on\"", false, "the payload is malformed JSON"},
        {R"({"command":"ON","id":"c-17"})", true, nullptr},
    };
    // All four go out before the first ack is checked. The comparison below goes by index and so
    // relies on the acks coming back in the order of the commands.
    for (const auto& c : cases)
        ASSERT_TRUE(pump.send(c.payload));
    ASSERT_TRUE(pump.waitForAcks(std::size(cases)));
    const QList<QJsonObject> acks = pump.acks();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].payload.toStdString());
        EXPECT_EQ(acks[qsizetype(i)]["accepted"].toBool(), cases[i].accepted);
        if (cases[i].reason) {
            EXPECT_EQ(acks[qsizetype(i)]["reason"].toString(), QString::fromUtf8(cases[i].reason));
        }
    }
    EXPECT_EQ(acks[0]["command"].toString(), QStringLiteral("jump"));
    EXPECT_EQ(acks[3]["id"].toString(), QStringLiteral("c-17"));
    // The three refused payloads must leave the pump alone: it was still off, so this command
    // takes it to starting.
    EXPECT_EQ(acks[3]["state"].toString(), QStringLiteral("starting"));
}

TEST(Twin, AFaultShowsInTheValuesAndResetClearsIt)
{
    // 360000 is the highest rate the model file accepts, so a fault comes soon after the pump
    // runs. With over_current as the sole kind, the test knows that the current is the value to
    // look at.
    ModelFile model(kQuickModel + "fault_rate: 360000\nfault_kinds: [over_current]\n");
    TwinPump pump(model);
    ASSERT_TRUE(pump.subscribed()) << pump.run.errors().toStdString();
    ASSERT_TRUE(pump.send("on"));
    QJsonObject fault;
    ASSERT_TRUE(pump.waitForRecordIn(QStringLiteral("fault"), &fault));
    // Over-current: far above the 4..6 A band, then tripped to nothing.
    EXPECT_GT(fault["current"].toString().toDouble(), 12.0);
    // The whole record is compared, and its own seq makes it unique, so this finds exactly the
    // record that ended the wait above.
    const qsizetype firstFault = pump.records().indexOf(fault);
    // The next record may not have arrived yet, and indexing it before it exists would run past
    // the end of the list.
    ASSERT_TRUE(waitUntil([&] { return pump.records().size() > firstFault + 1; }, 15s));
    EXPECT_EQ(pump.records()[firstFault + 1]["current"].toString(), QStringLiteral("0.00"));

    // Ack 0 belongs to the first "on". This second one must be refused as ack 1 while the fault
    // lasts, and the reset follows as ack 2.
    ASSERT_TRUE(pump.send("on"));
    ASSERT_TRUE(pump.send("reset"));
    ASSERT_TRUE(pump.waitForAcks(3));
    const QList<QJsonObject> acks = pump.acks();
    EXPECT_FALSE(acks[1]["accepted"].toBool());
    EXPECT_EQ(acks[1]["reason"].toString(), QStringLiteral("the pump is in fault; reset it first"));
    EXPECT_TRUE(acks[2]["accepted"].toBool());
    EXPECT_EQ(acks[2]["state"].toString(), QStringLiteral("off"));
    // The current size is passed as the starting index, so the off records from before the pump
    // was switched on do not count. Only a record published after the reset can end this wait.
    ASSERT_TRUE(pump.waitForRecordIn(QStringLiteral("off"), nullptr, pump.records().size()));
}

TEST(Twin, OnlineIsRetainedAndTheWillOrAStopSaysOffline)
{
    ModelFile model("online_prefix: site/online/\n");
    MosquittoBroker broker;
    const QString onlineTopic = QStringLiteral("site/online/") + kId;
    const QStringList arguments{QStringLiteral("--headless"), QStringLiteral("--twin=") + model.path(),
                                QStringLiteral("--device-id"), kId};
    // Reads what the broker holds for the topic by subscribing afresh each time, because a
    // retained message is delivered to a new subscriber straight away. The result is the topic, a
    // space and the value, or empty when nothing arrives within 5 s, which matches none of the
    // expected texts.
    const auto retained = [&] {
        Subscriber late(broker, onlineTopic);
        QByteArray value;
        waitUntil(
            [&] {
                const auto lines = late.payloads();
                if (!lines.isEmpty())
                    value = lines.last();
                return !lines.isEmpty();
            },
            5s);
        return value;
    };

    {
        // A killed process sends nothing: the broker's will says offline.
        ProgramRun run(broker.port(), arguments);
        run.start();
        ASSERT_TRUE(run.waitForLine(QStringLiteral("[twin-1] 📥 已订阅 pump/control/twin-1")));
        EXPECT_EQ(retained(), onlineTopic.toUtf8() + " online");
        ::kill(pid_t(run.process().processId()), SIGKILL);
        // Waits for the killed process to be gone. The will follows once the broker notices the
        // broken connection, which is why the next check polls.
        run.waitForExit();
        ASSERT_TRUE(waitUntil([&] { return retained() == onlineTopic.toUtf8() + " offline"; }, 15s));
    }
    {
        ProgramRun run(broker.port(), arguments);
        run.start();
        ASSERT_TRUE(run.waitForLine(QStringLiteral("[twin-1] 📥 已订阅 pump/control/twin-1")));
        // The offline from the killed run is still retained when this one starts, so the new
        // online must have replaced it by the time the subscription is reported.
        EXPECT_EQ(retained(), onlineTopic.toUtf8() + " online");

        // Back after the broker restarts: online again, retained.
        broker.stop();
        broker.start();
        // The longer limit covers the program's reconnect. A single call of retained() may itself
        // use up to 5 s while nothing is there.
        ASSERT_TRUE(waitUntil([&] { return retained() == onlineTopic.toUtf8() + " online"; }, 30s));

        // A clean stop says offline itself, then disconnects (no will).
        run.terminate();
        EXPECT_EQ(run.waitForExit(), 0);
        // Checked without polling: the exit above must not happen before offline has reached the
        // broker.
        EXPECT_EQ(retained(), onlineTopic.toUtf8() + " offline");
        // A lower bound, because other clients use this broker and write to the same log.
        EXPECT_GE(pump::test::cleanDisconnects(broker.log()), 1);
    }
}

TEST(Twin, AnMqtt5RequestGetsItsAckOnTheResponseTopicWithItsCorrelationData)
{
    ModelFile model(kQuickModel);
    MosquittoBroker broker;
    ProgramRun run(broker.port(),
                   {QStringLiteral("--headless"), QStringLiteral("--twin=") + model.path(),
                    QStringLiteral("--device-id"), kId, QStringLiteral("--mqtt-version"), QStringLiteral("5")});
    run.start();
    ASSERT_TRUE(run.waitForLine(QStringLiteral("[twin-1] 📥 已订阅 pump/control/twin-1"))) << run.errors().toStdString();

    QProcess replies;
    // stdbuf -oL makes mosquitto_sub flush after each line, since output to a pipe would otherwise
    // wait in its buffer. The format prints topic, correlation data and payload with | between
    // them, and -C 1 ends the program after one message, however many requests are sent below.
    replies.start(QStringLiteral("stdbuf"),
                  {QStringLiteral("-oL"), QStringLiteral("mosquitto_sub"), QStringLiteral("-h"),
                   QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QString::number(broker.port()),
                   QStringLiteral("-u"), MosquittoBroker::user, QStringLiteral("-P"), MosquittoBroker::password,
                   QStringLiteral("-V"), QStringLiteral("5"), QStringLiteral("-t"), QStringLiteral("backend/replies/#"),
                   QStringLiteral("-F"), QStringLiteral("%t|%D|%p"), QStringLiteral("-C"), QStringLiteral("1")});
    ASSERT_TRUE(replies.waitForStarted(5000));
    QProcess request;
    QByteArray seen;
    // Until the reply subscription is live, a request's ack goes nowhere.
    ASSERT_TRUE(waitUntil(
        [&] {
            request.start(QStringLiteral("mosquitto_pub"), {QStringLiteral("-h"),
                                                            QStringLiteral("127.0.0.1"),
                                                            QStringLiteral("-p"),
                                                            QString::number(broker.port()),
                                                            QStringLiteral("-u"),
                                                            MosquittoBroker::user,
                                                            QStringLiteral("-P"),
                                                            MosquittoBroker::password,
                                                            QStringLiteral("-V"),
                                                            QStringLiteral("5"),
                                                            QStringLiteral("-t"),
                                                            QStringLiteral("pump/control/") + kId,
                                                            QStringLiteral("-D"),
                                                            QStringLiteral("publish"),
                                                            QStringLiteral("response-topic"),
                                                            QStringLiteral("backend/replies/7"),
                                                            QStringLiteral("-D"),
                                                            QStringLiteral("publish"),
                                                            QStringLiteral("correlation-data"),
                                                            QStringLiteral("req-42"),
                                                            QStringLiteral("-m"),
                                                            QStringLiteral(R"({"command":"off","id":7})")});
            // The same QProcess serves the next attempt, so it has to finish before start() is
            // called again.
            request.waitForFinished(5000);
            // Output is collected before and after the pause, so a reply that arrives during the
            // 300 ms ends the loop without another request.
            seen += replies.readAllStandardOutput();
            if (seen.isEmpty())
                pump::test::runFor(300ms);
            seen += replies.readAllStandardOutput();
            return !seen.isEmpty();
        },
        15s));
    // The trim drops the line end. Exactly three parts are expected, so the ack's JSON must not
    // contain a | itself.
    const QList<QByteArray> parts = seen.trimmed().split('|');
    ASSERT_EQ(parts.size(), 3) << seen.toStdString();
    EXPECT_EQ(parts[0], "backend/replies/7");
    EXPECT_EQ(parts[1], "req-42");
    const QJsonObject ack = QJsonDocument::fromJson(parts[2]).object();
    // toInt() gives 0 for a string, so this also shows that a numeric id comes back as a number
    // and not as "7".
    EXPECT_EQ(ack["id"].toInt(), 7);
    EXPECT_TRUE(ack["accepted"].toBool());
    EXPECT_EQ(ack["state"].toString(), QStringLiteral("off"));
    // Covers a subscriber that is still running; waiting afterwards keeps the QProcess from being
    // destroyed with a live child.
    replies.kill();
    replies.waitForFinished(3000);
}

TEST(Twin, TheSameSeedGivesEachPumpTheSameValuesInAnyLayout)
{
    MosquittoBroker broker;
    // Records without their timestamps, by device and count.
    const auto recordsOf = [&](const QStringList& layout) {
        // A new subscriber for each layout, so that the lines of one run do not mix with those of
        // the other. It is created before the fleet in order to catch the first records.
        Subscriber status(broker, QStringLiteral("pump/status/#"));
        FleetRun run(broker.port(),
                     QStringList{QStringLiteral("10")} + layout +
                         QStringList{QStringLiteral("--twin"), QStringLiteral("--seed"), QStringLiteral("2024"),
                                     QStringLiteral("--interval"), QStringLiteral("1"), QStringLiteral("--device-id"),
                                     QStringLiteral("seed-{n}")});
        // Keyed by device and count, for example "seed-6#1". The subscriber's list is read again
        // on each poll, and inserting the same key twice changes nothing.
        QMap<QString, QJsonObject> byKey;
        waitUntil(
            [&] {
                for (const QByteArray& line : status.payloads()) {
                    QJsonObject record = QJsonDocument::fromJson(line.mid(line.indexOf(' ') + 1)).object();
                    // The time of day differs between two runs whatever the seed is, so it has to
                    // go before records can be compared.
                    record.remove(QStringLiteral("timestamp"));
                    const int seq = record["seq"].toString().toInt();
                    // How far a run gets before it is stopped varies, so records past the third
                    // are ignored and both layouts are cut at the same count.
                    if (seq <= 3)
                        byKey.insert(record["deviceId"].toString() + u'#' + QString::number(seq), record);
                }
                // Counts the records that both layouts have in common: pumps 6 to 10 with three
                // records each, 5 x 3 = 15. The full fleet also collects pumps 1 to 5, but the
                // wait does not depend on them.
                int wanted = 0;
                for (int n = 6; n <= 10; ++n) {
                    for (int seq = 1; seq <= 3; ++seq)
                        wanted += byKey.contains(QStringLiteral("seed-%1#%2").arg(n).arg(seq));
                }
                return wanted == 15;
            },
            30s);
        EXPECT_TRUE(run.consoleLines().contains(QStringLiteral("🎲 孪生种子 2024 (--seed 2024)")));
        run.terminate();
        run.waitForExit();
        return byKey;
    };
    const auto whole = recordsOf({});
    // Shards count from 0, so 1/2 is the second half of ten pumps, 6 to 10. The size check below
    // would also catch a wait that timed out or a shard that ran other pumps.
    const auto shard = recordsOf({QStringLiteral("--shard"), QStringLiteral("1/2")});
    ASSERT_EQ(shard.size(), 15);
    // Goes through the shard's records because they are the smaller set; each must be found in the
    // full fleet's run with identical values.
    for (auto it = shard.begin(); it != shard.end(); ++it) {
        SCOPED_TRACE(it.key().toStdString());
        ASSERT_TRUE(whole.contains(it.key()));
        EXPECT_EQ(whole[it.key()], it.value());
    }
    // Different pumps draw differently.
    EXPECT_NE(whole[QStringLiteral("seed-6#1")]["location"], whole[QStringLiteral("seed-7#1")]["location"]);
}

TEST(TwinWithoutBroker, ABadModelFileStopsTheProgramWithStatusTwo)
{
    // Pairs a model text with the exact message that follows the file name. In the online_prefix
    // case the C++ literal leaves \e in the file, which YAML reads as the ESC character, byte
    // 0x1B; the message must then print it as the four visible characters \x1b.
    const struct
    {
        QByteArray text;
        QString message;
    } cases[] = {
        {"start_time: 3\nspeed: 2\n", QStringLiteral("unknown key \"speed\"")},
        {"stop_time: soon\n", QStringLiteral("\"stop_time\" must be a number, not \"soon\"")},
        {"fault_rate: -1\n", QStringLiteral("\"fault_rate\" must be from 0 to 360000, not -1")},
        // An ESC here failed every connect with status 1; the error line
        // shows it escaped.
        {"online_prefix: \"pump/on\\eline/\"\n",
         QStringLiteral("\"online_prefix\" must be a topic prefix of 1 to 1024 printable ASCII characters without # "
                        "or +, not \"pump/on\\x1bline/\"")},
        // The pump would answer its own acks without end.
        {"ack_prefix: pump/control/\n",
         QStringLiteral("\"ack_prefix\" \"pump/control/\" overlaps the control topics (where it would be taken for "
                        "a command), pump/control/<device id>; neither may begin with the other")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        ModelFile model(c.text);
        // The window reads the file as headless mode does (offscreen here, so
        // no message box waits for a click).
        for (const QStringList& mode :
             {QStringList{QStringLiteral("--headless")}, QStringList{QStringLiteral("--fleet=3")}, QStringList{}}) {
            SCOPED_TRACE(mode.isEmpty() ? "the window" : mode.first().toStdString());
            // Port 1 is a placeholder, since the program has to stop over the model file before a
            // broker matters.
            ProgramRun run(1, mode + QStringList{QStringLiteral("--twin=") + model.path()});
            run.start();
            EXPECT_EQ(run.waitForExit(), 2);
            // The window's Qt may say something of its own (a missing
            // XDG_RUNTIME_DIR, say) when it shows the error in a box.
            QString errors = run.errors();
            // Only the window's output is filtered. The multiline option lets ^ match at the start
            // of any line, so the notice is removed wherever it stands, and the other two modes
            // must match without any allowance.
            if (mode.isEmpty())
                errors.remove(QRegularExpression(QStringLiteral("^QStandardPaths: [^\n]*\n"),
                                                 QRegularExpression::MultilineOption));
            // Compares the whole error output rather than searching in it, so an extra line or a
            // second message fails as well.
            EXPECT_EQ(errors, QStringLiteral("pump-simulator: twin file \"%1\": %2\n").arg(model.path(), c.message));
        }
    }
    // A seed has no use without a model or scenario to draw from, and the program refuses it
    // rather than ignoring it.
    ProgramRun seedAlone(1, {QStringLiteral("--headless"), QStringLiteral("--seed"), QStringLiteral("4")});
    seedAlone.start();
    EXPECT_EQ(seedAlone.waitForExit(), 2);
    EXPECT_EQ(seedAlone.errors(), QStringLiteral("pump-simulator: --seed is only used with --twin or --scenario\n"));
}

// The window as a twin: the program says the seed first, as a headless twin
// does, and closes cleanly when asked to stop.
TEST(TwinRun, TheWindowStartsAsATwinWithItsSeed)
{
    ModelFile model("start_time: 1\n");
    // No broker is started for this test. The seed line has to appear, and the program has to end
    // with status 0, without a connection.
    ProgramRun run(1, {QStringLiteral("--twin=") + model.path(), QStringLiteral("--seed"), QStringLiteral("42")});
    run.start();
    ASSERT_TRUE(run.waitForLine(QStringLiteral("🎲 孪生种子 42 (--seed 42)"))) << run.errors().toStdString();
    EXPECT_EQ(run.lines().first(), QStringLiteral("🎲 孪生种子 42 (--seed 42)"));
    run.terminate();
    EXPECT_EQ(run.waitForExit(), 0) << run.errors().toStdString();
}
