// What outsiders send reaches the console only as visible text: the built
// program, headless, against a real mosquitto.

#include "support/qt/Mosquitto.h"
#include "support/qt/Wait.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using pump::test::waitUntil;
using pump::test::qt::MosquittoBroker;

namespace {

TEST(Console, ControlCharactersFromAPublisherShowAsEscapesOnOneLine)
{
    MosquittoBroker broker;
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PUMP_SIMULATOR_BROKER_USER"), MosquittoBroker::user);
    env.insert(QStringLiteral("PUMP_SIMULATOR_BROKER_PASSWORD"), MosquittoBroker::password);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path());
    QProcess program;
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(PUMP_SIMULATOR_BINARY),
                  {QStringLiteral("--headless"), QStringLiteral("--broker-host"), QStringLiteral("127.0.0.1"),
                   QStringLiteral("--broker-port"), QString::number(broker.port()), QStringLiteral("--device-id"),
                   QStringLiteral("esc-1"), QStringLiteral("--interval"), QStringLiteral("3600")});
    QByteArray output;
    const auto hasLine = [&](const QString& line) {
        output += program.readAllStandardOutput();
        return QString::fromUtf8(output).split(u'\n').contains(line);
    };
    ASSERT_TRUE(
        waitUntil([&] { return hasLine(QStringLiteral("📥 已订阅 pump/control/esc-1")); }, std::chrono::seconds(15)));

    // Clears the screen, retitles the terminal, returns the cursor to forge a
    // status over the line, starts a line of its own; then a C1 CSI and DEL.
    const QByteArray payload = "\x1b[2J\x1b]0;pwned\x07ON\r当前状态：断开连接\n"
                               "\xc2\x9b"
                               "31m\x7f";
    ASSERT_TRUE(broker.publish(QStringLiteral("pump/control/esc-1"), payload));
    ASSERT_TRUE(waitUntil([&] { return hasLine(QStringLiteral("当前状态：未知命令")); }));
    EXPECT_TRUE(
        hasLine(QStringLiteral("📩 收到消息: \\x1b[2J\\x1b]0;pwned\\x07ON\\r当前状态：断开连接\\n\\x9b31m\\x7f")))
        << output.toStdString();

    program.terminate();
    ASSERT_TRUE(program.waitForFinished(15000));
    EXPECT_EQ(program.exitCode(), 0);
    output += program.readAllStandardOutput();
    // The forged status never stands on a line of its own: the only one is
    // the real end of the session.
    EXPECT_EQ(QString::fromUtf8(output).split(u'\n').count(QStringLiteral("当前状态：断开连接")), 1);
    for (const char byte : output)
        EXPECT_TRUE(byte == '\n' || (static_cast<unsigned char>(byte) >= 0x20 && byte != 0x7f))
            << "raw control byte " << int(byte);
    EXPECT_FALSE(QString::fromUtf8(output).contains(QChar(0x9b)));
}

} // namespace
