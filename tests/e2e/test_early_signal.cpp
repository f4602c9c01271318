// SIGTERM at any moment of start-up ends the built program in order (exit
// 0), in headless mode and with the window.

#include "support/qt/Mosquitto.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>

using pump::test::qt::MosquittoBroker;

namespace {

// Between exec() and main() the dynamic loader maps Qt for some milliseconds,
// and no program can catch a signal then. The program is therefore started
// with SIGINT and SIGTERM blocked, as a parent may leave them: a signal sent
// that early waits in the kernel instead of killing it, and the program must
// take it over and act on it.
void blockStopSignals()
{
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
}

struct Outcome
{
    int delayMs;
    QString result; // "0" when all is well
};

std::vector<Outcome> terminateEarly(const QStringList& arguments, const QProcessEnvironment& env)
{
    std::vector<Outcome> failures;
    // Dense where start-up is (loader, main(), Qt, the window or the
    // connect), reaching into the running session.
    for (int run = 0; run < 20; ++run) {
        const int delayMs = run * run / 2;
        QProcess program;
        program.setProcessEnvironment(env);
        program.setChildProcessModifier(blockStopSignals);
        program.setProgram(QStringLiteral(PUMP_SIMULATOR_BINARY));
        program.setArguments(arguments);
        program.start();
        if (!program.waitForStarted(10000)) {
            failures.push_back({delayMs, QStringLiteral("did not start")});
            continue;
        }
        QThread::msleep(delayMs);
        program.terminate();
        if (!program.waitForFinished(15000)) {
            program.kill();
            program.waitForFinished(5000);
            failures.push_back({delayMs, QStringLiteral("still running after SIGTERM")});
            break; // it would hang the same way every time
        } else if (program.exitStatus() != QProcess::NormalExit || program.exitCode() != 0) {
            failures.push_back({delayMs, QStringLiteral("exit status %1%2: %3")
                                             .arg(program.exitCode())
                                             .arg(program.exitStatus() == QProcess::CrashExit ? " (killed)" : "")
                                             .arg(QString::fromUtf8(program.readAllStandardError()))});
        }
    }
    return failures;
}

std::string describe(const std::vector<Outcome>& failures)
{
    std::string text;
    for (const Outcome& failure : failures)
        text += "after " + std::to_string(failure.delayMs) + " ms: " + failure.result.toStdString() + "\n";
    return text;
}

class EarlySignal : public ::testing::Test
{
protected:
    EarlySignal()
    {
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    }

    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
};

TEST_F(EarlySignal, HeadlessExitsZeroWhetherOrNotItGotToConnect)
{
    MosquittoBroker broker;
    env.insert(QStringLiteral("PUMP_SIMULATOR_BROKER_USER"), MosquittoBroker::user);
    env.insert(QStringLiteral("PUMP_SIMULATOR_BROKER_PASSWORD"), MosquittoBroker::password);
    const auto failures = terminateEarly({QStringLiteral("--headless"), QStringLiteral("--broker-host"),
                                          QStringLiteral("127.0.0.1"), QStringLiteral("--broker-port"),
                                          QString::number(broker.port()), QStringLiteral("--device-id"),
                                          QStringLiteral("early-1")},
                                         env);
    EXPECT_TRUE(failures.empty()) << describe(failures);
}

TEST_F(EarlySignal, WindowClosesAndExitsZero)
{
    const auto failures = terminateEarly({}, env);
    EXPECT_TRUE(failures.empty()) << describe(failures);
}

} // namespace
