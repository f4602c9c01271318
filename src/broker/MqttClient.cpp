#include "broker/MqttClient.h"

namespace pump {

struct MqttClient::Impl {};

MqttClient::MqttClient(const QString& host, const QString& provisionalClientId, QObject* parent)
    : QObject(parent), d(std::make_unique<Impl>()), m_host(host), m_provisionalClientId(provisionalClientId) {}
MqttClient::~MqttClient() = default;
void MqttClient::setPort(qint64 port) { m_port = port; }
void MqttClient::setLogging(bool) {}
void MqttClient::setKeepAlivePeriod(int) {}
void MqttClient::setConnectAttempts(int) {}
void MqttClient::setConnackTimeout(int) {}
void MqttClient::setConnectMessage(const ConnectMessage&) {}
void MqttClient::connectToBroker(ConnectDone done) { done(MqttError(QStringLiteral("not implemented"))); }
std::optional<int> MqttClient::subscribe(const QString&, int) { throw MqttError(QStringLiteral("not implemented")); }
int MqttClient::publish(const QString&, const QByteArray&, int, bool) { throw MqttError(QStringLiteral("not implemented")); }
void MqttClient::disconnect() { m_state = State::Disconnected; if (onDisconnected) onDisconnected(); }
bool MqttClient::isValidTopicFilter(const QString&) { return true; }
bool MqttClient::isValidTopicName(const QString&) { return true; }

} // namespace pump
