// Password and settings files as the built program meets them: pipes from
// the shell, files that others can read, devices that never end.

#include "support/qt/Mosquitto.h"
#include "support/qt/Wait.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using pump::test::waitUntil;
using pump::test::qt::MosquittoBroker;

namespace {

// Starts the built simulator as a child process and checks how it takes its password from a shell
// pipe, a file that others can read, an endless device and FIFOs. The fixture gives every test its
// own broker, an empty configuration home and an environment that sets the broker's user name but
// not its password. Each test starts the program itself, with headless() and a password file
// option. Where a session should come up, connectAndStop() then waits for it, ends the program and
// returns its standard error; the other tests wait for the exit themselves.
class SettingsFiles : public ::testing::Test
{
protected:
    SettingsFiles()
    {
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path());
        env.insert(QStringLiteral("PUMP_SIMULATOR_BROKER_USER"), MosquittoBroker::user);
        // The process keeps its own copy of the environment, so a later change to env has no
        // effect until it is set again, as the pipe test does.
        program.setProcessEnvironment(env);
    }

    ~SettingsFiles() override
    {
        // A failed ASSERT leaves the test at once, possibly with the program still running. It is
        // ended here, while the broker and the home directory still exist.
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished(5000);
        }
    }

    QStringList headless(const QString& deviceId) const
    {
        return {QStringLiteral("--headless"),
                QStringLiteral("--broker-host"),
                QStringLiteral("127.0.0.1"),
                QStringLiteral("--broker-port"),
                QString::number(broker.port()),
                QStringLiteral("--device-id"),
                deviceId};
    }

    // Runs until the session is up, then stops it; returns standard error.
    QString connectAndStop()
    {
        QByteArray output;
        const bool connected = waitUntil(
            [&] {
                // Each read drains the pipe, so the pieces are gathered: a message may arrive
                // split over two reads.
                output += program.readAllStandardOutput();
                // An early exit also ends the wait, so a failed start is reported without using up
                // the 15 s.
                return output.contains("📥 已订阅") || program.state() == QProcess::NotRunning;
            },
            std::chrono::seconds(15));
        // EXPECT rather than ASSERT: ASSERT cannot be used in a function that returns a value, and
        // the program must still be stopped.
        EXPECT_TRUE(connected && output.contains("✅ MQTT 连接成功")) << output.toStdString();
        program.terminate();
        EXPECT_TRUE(program.waitForFinished(15000));
        EXPECT_EQ(program.exitCode(), 0);
        return QString::fromUtf8(program.readAllStandardError());
    }

    MosquittoBroker broker;
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    QProcess program;
};

TEST_F(SettingsFiles, PasswordFromAShellPipeConnectsWithoutAWarning)
{
    // bash's process substitution hands the program a /dev/fd path to a
    // pipe. The password reaches bash through its environment, not its
    // arguments.
    QProcessEnvironment withPassword = env;
    withPassword.insert(QStringLiteral("PW"), MosquittoBroker::password);
    program.setProcessEnvironment(withPassword);
    // After -c and its script, bash takes the next argument as $0, here the simulator, and the
    // rest as $@. The exec replaces bash, so terminate() later reaches the simulator itself.
    program.start(QStringLiteral("bash"),
                  QStringList{QStringLiteral("-c"),
                              QStringLiteral("exec \"$0\" \"$@\" --broker-password-file <(printf '%s\\n' \"$PW\")"),
                              QStringLiteral(PUMP_SIMULATOR_BINARY)} +
                      headless(QStringLiteral("pipe-1")));
    const QString errors = connectAndStop();
    EXPECT_FALSE(errors.contains(QStringLiteral("warning"))) << errors.toStdString();
}

TEST_F(SettingsFiles, SharedPasswordFileWarnsOnceAndStillConnects)
{
    const QString path = home.filePath(QStringLiteral("password"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(MosquittoBroker::password.toUtf8() + "\n");
    // Closing flushes the buffered write, so the program finds the whole password.
    file.close();
    // These bits add up to mode 0644, whatever the umask was when the file was created.
    ASSERT_TRUE(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                                                QFileDevice::ReadOther));
    program.start(QStringLiteral(PUMP_SIMULATOR_BINARY),
                  headless(QStringLiteral("shared-1")) + QStringList{QStringLiteral("--broker-password-file"), path});
    const QString errors = connectAndStop();
    const QStringList warnings = errors.split(u'\n').filter(QStringLiteral("warning"));
    // Exactly one line may hold the word; the ASSERT also guards the index below against an empty
    // list.
    ASSERT_EQ(warnings.size(), 1) << errors.toStdString();
    EXPECT_TRUE(warnings[0].contains(path));
    EXPECT_TRUE(warnings[0].contains(QStringLiteral("chmod 600")));
}

TEST_F(SettingsFiles, EndlessPasswordFileIsAUsageError)
{
    if (!QFile::exists(QStringLiteral("/dev/zero")))
        GTEST_SKIP() << "no /dev/zero here";
    program.start(QStringLiteral(PUMP_SIMULATOR_BINARY),
                  headless(QStringLiteral("zero-1")) +
                      QStringList{QStringLiteral("--broker-password-file"), QStringLiteral("/dev/zero")});
    // The device yields neither an end of file nor a newline, so reading on until either would run
    // into this limit.
    ASSERT_TRUE(program.waitForFinished(15000));
    EXPECT_EQ(program.exitCode(), 2);
    const QString errors = QString::fromUtf8(program.readAllStandardError());
    EXPECT_TRUE(errors.contains(QStringLiteral("--broker-password-file"))) << errors.toStdString();
    EXPECT_TRUE(errors.contains(QStringLiteral("/dev/zero"))) << errors.toStdString();
    EXPECT_TRUE(program.readAllStandardOutput().isEmpty());
}

// A FIFO that nobody writes, as the password file: the start waits for it,
// and SIGTERM ends the wait (exit 0, as for any stop during the start).
TEST_F(SettingsFiles, AFifoThatNobodyWritesHoldsTheStartOnlyUntilSigterm)
{
    const QString fifo = home.filePath(QStringLiteral("password.fifo"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    program.start(QStringLiteral(PUMP_SIMULATOR_BINARY),
                  headless(QStringLiteral("fifo-1")) + QStringList{QStringLiteral("--broker-password-file"), fifo});
    ASSERT_TRUE(program.waitForStarted(5000));
    // False means a timeout here. It would also be returned for a program that had already ended,
    // but then the second wait below fails.
    EXPECT_FALSE(program.waitForFinished(1000)); // waiting for a writer
    program.terminate();
    ASSERT_TRUE(program.waitForFinished(5000)) << "SIGTERM did not end the wait";
    // Death by an unhandled SIGTERM would count as CrashExit.
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_TRUE(program.readAllStandardOutput().isEmpty());
}

// A writer that comes late is waited for: the password arrives and is used.
TEST_F(SettingsFiles, AFifoWhoseWriterComesLateStillGivesThePassword)
{
    const QString fifo = home.filePath(QStringLiteral("late.fifo"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    program.start(QStringLiteral(PUMP_SIMULATOR_BINARY),
                  headless(QStringLiteral("fifo-2")) + QStringList{QStringLiteral("--broker-password-file"), fifo});
    ASSERT_TRUE(program.waitForStarted(5000));
    pump::test::runFor(std::chrono::milliseconds(500));
    // Opened without waiting: fails until the program has the FIFO open.
    int writer = -1;
    ASSERT_TRUE(waitUntil([&] {
        // A blocking open would hang the test if the program never opened its end.
        writer = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
        return writer >= 0;
    }));
    const QByteArray password = MosquittoBroker::password.toUtf8() + "\n";
    ASSERT_EQ(::write(writer, password.constData(), size_t(password.size())), password.size());
    ::close(writer);
    // The writer is closed by now, so a program that reads to the end of the file is not kept
    // waiting.
    const QString errors = connectAndStop();
    EXPECT_FALSE(errors.contains(QStringLiteral("warning"))) << errors.toStdString();
}

} // namespace
