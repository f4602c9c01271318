// The example back end that the README's CI walk-through runs scenarios
// against: what it sends, to whom and in which order, on a real broker.

#include "support/Mosquitto.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

namespace {

using pump::test::MosquittoBroker;
using pump::test::Subscriber;
using pump::test::waitUntil;

// A twin's record, laid out as the pump writes it, in `state`.
QByteArray record(const char* id, const char* state)
{
    return QByteArray(R"({"deviceId":")") + id +
           R"(","timestamp":"2026-03-14T08:30:05Z","voltage":"221.3","current":"5.02","power":"1110.9",)"
           R"("location":{"lat":"31.2","lng":"121.4"},"state":")" +
           state + R"(","seq":"7"})";
}

class Backend
{
public:
    Backend(const MosquittoBroker& broker, const QStringList& options)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PUMP_SIMULATOR_BROKER_USER"), MosquittoBroker::user);
        env.insert(QStringLiteral("PUMP_SIMULATOR_BROKER_PASSWORD"), MosquittoBroker::password);
        m_process.setProcessEnvironment(env);
        m_process.start(QStringLiteral(PUMP_EXAMPLE_BACKEND),
                        QStringList{QStringLiteral("--port"), QString::number(broker.port())} + options);
        m_process.waitForStarted(5000);
    }
    ~Backend()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    bool waitForLine(const QByteArray& line)
    {
        return waitUntil([&] {
            m_output += m_process.readAllStandardOutput();
            return m_output.split('\n').contains(line);
        });
    }
    // SIGTERM, and the exit status once it has ended.
    int stop()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(5000) || m_process.exitStatus() != QProcess::NormalExit)
            return -1;
        return m_process.exitCode();
    }

private:
    QProcess m_process;
    QByteArray m_output;
};

TEST(ExampleBackend, AnswersEachFaultOnceWithOffThenReset)
{
    MosquittoBroker broker;
    Subscriber control(broker, QStringLiteral("pump/control/#"));
    Backend backend(broker, {"--delay", "0.2s", "--reset-after", "300ms"});
    ASSERT_TRUE(backend.waitForLine("listening on pump/status/+"));

    ASSERT_TRUE(broker.publish("pump/status/pump-1", record("pump-1", "running")));
    ASSERT_TRUE(broker.publish("pump/status/pump-1", record("pump-1", "fault")));
    ASSERT_TRUE(broker.publish("pump/status/pump-1", record("pump-1", "fault"))); // the same fault, still on
    ASSERT_TRUE(waitUntil([&] { return control.payloads().size() >= 2; }));
    EXPECT_EQ(control.payloads(), (QList<QByteArray>{"pump/control/pump-1 off", "pump/control/pump-1 reset"}));

    // Out of fault and into a new one: answered again. Another pump gets
    // its own answers.
    ASSERT_TRUE(broker.publish("pump/status/pump-1", record("pump-1", "off")));
    ASSERT_TRUE(broker.publish("pump/status/pump-1", record("pump-1", "fault")));
    ASSERT_TRUE(broker.publish("pump/status/pump-2", record("pump-2", "fault")));
    ASSERT_TRUE(waitUntil([&] { return control.payloads().size() >= 6; }));
    const QList<QByteArray> all = control.payloads();
    EXPECT_EQ(all.count("pump/control/pump-1 off"), 2);
    EXPECT_EQ(all.count("pump/control/pump-1 reset"), 2);
    EXPECT_LT(all.lastIndexOf("pump/control/pump-2 off"), all.lastIndexOf("pump/control/pump-2 reset"));
    EXPECT_EQ(backend.stop(), 0);
}

TEST(ExampleBackend, SilentSeesFaultsAndNeverAnswers)
{
    MosquittoBroker broker;
    Subscriber control(broker, QStringLiteral("pump/control/#"));
    Backend backend(broker, {"--silent", "--delay", "0"});
    ASSERT_TRUE(backend.waitForLine("listening on pump/status/+"));
    ASSERT_TRUE(broker.publish("pump/status/pump-1", record("pump-1", "fault")));
    ASSERT_TRUE(backend.waitForLine("fault on pump-1 (silent: no answer)"));
    EXPECT_EQ(backend.stop(), 0);
    // Whatever it had sent would have reached the broker before its
    // DISCONNECT; a message of our own after that marks the end.
    ASSERT_TRUE(broker.publish("pump/control/marker", "end"));
    ASSERT_TRUE(waitUntil([&] { return !control.payloads().isEmpty(); }));
    EXPECT_EQ(control.payloads(), QList<QByteArray>{"pump/control/marker end"});
}

TEST(ExampleBackend, RefusesBadOptionsWithUsage)
{
    for (const QStringList& options :
         {QStringList{"--delay", "soon"}, QStringList{"--port", "0"}, QStringList{"--password", "x"}}) {
        QProcess process;
        process.start(QStringLiteral(PUMP_EXAMPLE_BACKEND), options);
        ASSERT_TRUE(process.waitForFinished(5000));
        EXPECT_EQ(process.exitCode(), 2) << options.join(' ').toStdString();
        EXPECT_TRUE(process.readAllStandardError().contains("usage: pump-example-backend"));
    }
}

} // namespace
