#include "app/PumpSimulatorState.h"

#include "telemetry/NumberText.h"
#include "telemetry/Reporting.h"

struct PumpSimulatorState::Attempt
{
    QString deviceId;
    QString controlTopic;
    QString statusTopic;
    QPointer<pump::MqttClient> client;
};

PumpSimulatorState::PumpSimulatorState(BrokerSettings settings, QObject* parent)
    : QObject(parent),
      _deviceIdInput(new TextInput(pump::form_defaults::deviceId, this)),
      _voltageBaseInput(new TextInput(pump::form_defaults::voltageBase, this)),
      _currentBaseInput(new TextInput(pump::form_defaults::currentBase, this)),
      _voltageRangeInput(new TextInput(pump::form_defaults::voltageRange, this)),
      _currentRangeInput(new TextInput(pump::form_defaults::currentRange, this)),
      _reportIntervalInput(new TextInput(pump::form_defaults::reportInterval, this)),
      _statusText(pump::status_text::notConnected),
      _brokerSettings(std::move(settings)),
      m_log(pump::writeConsoleLine),
      m_clock([] { return QDateTime::currentDateTimeUtc(); }),
      m_uniformSourceFactory(pump::makeUniformSource)
{
}

PumpSimulatorState::~PumpSimulatorState()
{
    dispose();
}

void PumpSimulatorState::log(const QString& line) const
{
    if (m_log)
        m_log(line);
}

void PumpSimulatorState::setState(const std::function<void()>& change)
{
    change();
    if (m_disposing || m_disposed || m_rebuildScheduled)
        return;
    m_rebuildScheduled = true;
    QMetaObject::invokeMethod(this, &PumpSimulatorState::flushRebuild, Qt::QueuedConnection);
}

void PumpSimulatorState::_setStatus(const QString& statusText)
{
    setState([&] { _statusText = statusText; });
}

void PumpSimulatorState::_addToHistory(const QString& record)
{
    setState([&] { pump::pushReport(_reportHistory, record); });
}

void PumpSimulatorState::flushRebuild()
{
    m_rebuildScheduled = false;
    if (!m_disposing && !m_disposed)
        emit stateChanged();
}

void PumpSimulatorState::dispose()
{
    if (m_disposing || m_disposed)
        return;
    m_disposing = true;
    if (_brokerClient)
        _brokerClient->disconnect();
    for (TextInput* input : {_deviceIdInput, _voltageBaseInput, _currentBaseInput, _voltageRangeInput,
                             _currentRangeInput, _reportIntervalInput})
        input->disconnect();
    if (_reportTimer)
        _reportTimer->cancel();
    m_disposing = false;
    m_disposed = true;
}

void PumpSimulatorState::_connectMQTT()
{
    const QString deviceId = pump::trimBlanks(_deviceIdInput->text()).toString();
    if (deviceId.isEmpty())
        return;
}

void PumpSimulatorState::_onBrokerDisconnected() {}
QString PumpSimulatorState::_interpretCommand(const QString& command)
{
    const QString lower = command.toLower();
    if (lower == u"on")
        return pump::status_text::on;
    if (lower == u"off")
        return pump::status_text::off;
    return pump::status_text::unknownCommand;
}
QString PumpSimulatorState::_generateDeviceStatus(const QString& deviceId)
{
    const pump::SimulationInputs inputs{_voltageBaseInput->text(), _voltageRangeInput->text(),
                                        _currentBaseInput->text(), _currentRangeInput->text()};
    return pump::generateDeviceStatus(deviceId, inputs, m_uniformSourceFactory(), m_clock());
}
void PumpSimulatorState::_report(const QString&, const QString&) {}
void PumpSimulatorState::_onBrokerConnected(const std::shared_ptr<Attempt>&) {}
void PumpSimulatorState::_onSubscriptionConfirmed(const QString&) {}
void PumpSimulatorState::_onMessagesReceived(const QList<pump::MqttMessage>&) {}
void PumpSimulatorState::finishConnect(const std::shared_ptr<Attempt>&, const std::optional<pump::MqttError>&) {}
void PumpSimulatorState::failConnect(const std::shared_ptr<Attempt>&, const QString&) {}
void PumpSimulatorState::startReporting(const std::shared_ptr<Attempt>&) {}
void PumpSimulatorState::_onReportTick(const QString&, const QString&) {}
