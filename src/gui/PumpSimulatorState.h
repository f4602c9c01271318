#pragma once

#include "gui/BrokerSettings.h"
#include "gui/TextInput.h"
#include "pump/Protocol.h"
#include "gui/MqttClient.h"
#include "telemetry/DeviceStatus.h"
#include "gui/ReportTimer.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// Texts of the form as it first shows.
namespace pump::form_defaults {
inline const QString deviceId = QStringLiteral("KTV42BD3E008817");
inline const QString voltageBase = QStringLiteral("220");
inline const QString currentBase = QStringLiteral("5");
inline const QString voltageRange = QStringLiteral("10");
inline const QString currentRange = QStringLiteral("2");
inline const QString reportInterval = QStringLiteral("5");
} // namespace pump::form_defaults


namespace pump {
// One line per event, no levels and no timestamps: the console is where
// back-end engineers watch the simulator, so it stays plain text.
using LogSink = std::function<void(const QString& line)>;

// A UTF-8 text of the console or the status line, for Qt.
inline QString consoleText(std::string_view utf8)
{
    return QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
}
} // namespace pump

// All run-time state of the simulator screen: the form inputs, the broker
// settings, the MQTT client of the latest connect attempt, the report timer,
// the status text and the report history. Widget-free: the window binds to
// it, headless mode and the tests drive it directly.
class PumpSimulatorState : public QObject
{
    Q_OBJECT
public:
    explicit PumpSimulatorState(BrokerSettings settings, QObject* parent = nullptr);
    ~PumpSimulatorState() override;

    // --- Form inputs (owned for the whole life of the state).
    TextInput* _deviceIdInput;
    TextInput* _voltageBaseInput;
    TextInput* _currentBaseInput;
    TextInput* _voltageRangeInput;
    TextInput* _currentRangeInput;
    TextInput* _reportIntervalInput;

    // The session and the last command of the session, as values; the
    // status text shown after "当前状态：" is derived from them.
    pump::SessionStatus sessionStatus() const { return _sessionStatus; }
    pump::Command lastCommand() const { return _lastCommand; }
    QString statusText() const;
    const QStringList& reportHistory() const { return _reportHistory; }
    const BrokerSettings& brokerSettings() const { return _brokerSettings; }
    pump::MqttClient* brokerClient() const { return _brokerClient; }
    pump::ReportTimer* reportTimer() const { return _reportTimer; }
    bool isDisposed() const { return m_disposed; }

    // What the simulator has done so far, for metrics.
    struct Activity
    {
        quint64 published = 0;
        quint64 commandsOn = 0;
        quint64 commandsOff = 0;
        quint64 commandsUnknown = 0;
        quint64 sessionsLost = 0;    // ended by the broker or the network
        quint64 connectFailures = 0; // connects that ended without a session
    };
    const Activity& activity() const { return m_activity; }

    // The one way a change reaches the screen: `change` runs at once, then
    // stateChanged() is emitted once on the next turn of the event loop,
    // however many requests came in meanwhile. During and after the teardown
    // the change still runs but nothing is redrawn.
    void setState(const std::function<void()>& change);

    // The changes the screen shows, each in one state-change request. A
    // new session status starts without a command.
    void _setSessionStatus(pump::SessionStatus status);
    void _setCommand(pump::Command command);
    void _addToHistory(const QString& record);

    // Teardown: disconnects the client, releases the inputs, cancels the
    // timer. Runs once; later calls do nothing.
    void dispose();

    // --- Broker session.
    void _connectMQTT();
    void _onBrokerDisconnected();

    // --- Telemetry.
    QString _generateDeviceStatus(const QString& deviceId);
    void _report(const QString& deviceId, const QString& topic);

    // --- Seams for tests and headless mode; the program uses the defaults.
    void setLogSink(pump::LogSink sink) { m_log = std::move(sink); }
    // Applied to every new client before it connects (tests shorten the
    // CONNACK wait with it).
    void setClientSetup(std::function<void(pump::MqttClient&)> setup) { m_clientSetup = std::move(setup); }

signals:
    // Emitted once before the next frame after one or more state changes.
    void stateChanged();
    // Emitted at once, for every status set (also when it does not change
    // the text); headless mode prints them.
    void statusChanged();

private:
    struct Attempt;

    void log(const QString& line) const;
    void _onBrokerConnected(const std::shared_ptr<Attempt>& attempt);
    void _onSubscriptionConfirmed(const QString& topicFilter, bool granted);
    void _onMessagesReceived(const pump::MqttMessage& message);
    void finishConnect(const std::shared_ptr<Attempt>& attempt);
    void failConnect(const std::shared_ptr<Attempt>& attempt, const QString& errorText);
    void startReporting(const std::shared_ptr<Attempt>& attempt);
    void _onReportTick(const QString& deviceId, const QString& statusTopic);
    void flushRebuild();
    void disconnectClient(pump::MqttClient* client);

    pump::SessionStatus _sessionStatus = pump::SessionStatus::Idle;
    pump::Command _lastCommand = pump::Command::None;
    bool m_earlierClientEnded = false;
    QPointer<pump::MqttClient> _brokerClient;
    QPointer<pump::ReportTimer> _reportTimer;
    BrokerSettings _brokerSettings;
    QStringList _reportHistory;

    std::shared_ptr<Attempt> m_currentAttempt;
    pump::LogSink m_log;
    std::function<void(pump::MqttClient&)> m_clientSetup;
    Activity m_activity;
    bool m_disconnectAsked = false; // a disconnect() of ours is running
    bool m_rebuildScheduled = false;
    bool m_disposing = false;
    bool m_disposed = false;
};
