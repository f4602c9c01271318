#pragma once

#include "gui/PumpSimulatorState.h"
#include "support/qt/ConsoleLines.h"
#include "support/qt/Mosquitto.h"
#include "support/qt/Wait.h"

#include <QStringList>

#include <optional>

namespace pump::test {

// The window's broker settings for a host and port, with a user and password.
inline BrokerSettings brokerAt(const QString& host, int port, const QString& user = {}, const QString& password = {})
{
    BrokerSettings settings;
    settings._brokerHost = host.toStdString();
    settings._brokerPort = port;
    settings._brokerUser = user.toStdString();
    settings._brokerPassword = password.toStdString();
    return settings;
}

// Settings that reach a test broker with its one account.
inline BrokerSettings settingsFor(const qt::MosquittoBroker& broker,
                                  const QString& password = qt::MosquittoBroker::password)
{
    return brokerAt(QStringLiteral("127.0.0.1"), broker.port(), qt::MosquittoBroker::user, password);
}

// A simulator state object with its console lines collected, for tests that
// drive it against a real or a scripted broker.
struct Simulator
{
    explicit Simulator(const BrokerSettings& settings, const QString& deviceId = QStringLiteral("dev1"),
                       const QString& interval = QStringLiteral("5"), std::optional<TwinSettings> twin = std::nullopt)
        : state(settings, std::move(twin))
    {
        state.setLogSink([this](const QString& line) { lines << line; });
        state.typeText(PumpSimulatorState::Input::DeviceId, deviceId);
        state.typeText(PumpSimulatorState::Input::ReportInterval, interval);
    }

    bool waitForLine(const QString& line, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        return waitUntil([&] { return lines.contains(line); }, timeout);
    }
    bool waitForStatus(const QString& status, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        return waitUntil([&] { return state.statusText() == status; }, timeout);
    }
    // Presses the button and waits for the broker to accept the session.
    bool connect()
    {
        state._connectMQTT();
        return waitForStatus(QStringLiteral("等待指令..."));
    }
    qsizetype count(const QString& line) const { return lines.count(line); }
    QStringList reports() const { return reportedRecords(lines); }
    QStringList unhandled() const { return lines.filter(QStringLiteral("Unhandled error: ")); }

    QStringList lines;
    PumpSimulatorState state;
};

} // namespace pump::test
