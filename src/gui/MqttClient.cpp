/*
 * Puts Qt types and signals around an mqtt::Session. Calls convert their arguments and go straight
 * to the session, whose observer callbacks come back here and leave as signals. The setters only
 * write m_settings, while the client identifier is handed to the session itself.
 */
#include "gui/MqttClient.h"

#include "broker/MqttTexts.h"
#include "loop/qt/QtEventLoop.h"

namespace pump {

namespace {

mqtt::SessionLoop& sessionLoop()
{
    // Created when the first client is constructed and shared by every later one, so their
    // sessions run on the same Qt event loop.
    static mqtt::SessionLoop loop(loop::QtEventLoop::instance());
    return loop;
}

} // namespace

QString errorText(const std::exception& error)
{
    return QString::fromUtf8(error.what());
}

MqttClient::MqttClient(const QString& host, const QString& provisionalClientId, QObject* parent)
    : QObject(parent), m_provisionalClientId(provisionalClientId)
{
    m_settings.host = host.toStdString();
    // The host is set first, so the session is constructed with it. The cast has to be made here:
    // the observer base is private, and make_unique could not convert to it from outside the
    // class.
    m_session = std::make_unique<mqtt::Session>(sessionLoop(), m_settings, provisionalClientId.toStdString(),
                                                static_cast<mqtt::SessionObserver&>(*this));
}

// m_session is declared last and so destroyed first, while m_settings and the observer it was
// given still exist.
MqttClient::~MqttClient() = default;

void MqttClient::setPort(quint16 port) { m_settings.port = port; }
void MqttClient::setLogging(bool enabled) { m_settings.logging = enabled; }
void MqttClient::setKeepAlivePeriod(int seconds) { m_settings.keepAliveSeconds = seconds; }
// At least one attempt is made: 0 or a negative number counts as 1.
void MqttClient::setConnectAttempts(int attempts) { m_settings.attempts = std::max(1, attempts); }
void MqttClient::setConnackTimeout(int milliseconds) { m_settings.connackTimeout = std::chrono::milliseconds(milliseconds); }
void MqttClient::setProtocolVersion(mqtt::ProtocolVersion version) { m_settings.version = version; }
void MqttClient::setTls(const mqtt::TlsSettings& tls) { m_settings.tls = tls; }

// All checks come before the first change, so a call that throws leaves the identifier, user name
// and password as they were.
void MqttClient::setConnectMessage(const ConnectMessage& message)
{
    const std::string clientId = message.clientId.toStdString();
    const std::string user = message.userName.toStdString();
    const std::string password = message.password.toStdString();
    for (const auto& [what, text] : {std::pair{"client identifier", &clientId}, std::pair{"user name", &user},
                                     std::pair{"password", &password}}) {
        // The limit counts UTF-8 bytes, not characters: 30,000 Chinese characters of three bytes
        // each make 90,000 bytes and are refused.
        if (text->size() > mqtt::kMaxStringBytes)
            throw MqttError(std::string("the ") + what + " is longer than " +
                            std::to_string(mqtt::kMaxStringBytes) + " bytes");
    }
    if (state() == State::Connecting || state() == State::Connected)
        throw MqttError(std::string("cannot change the connect message: the client is ") + mqtt::stateName(state()));
    // An empty identifier goes back to the provisional one, even if another was set before.
    m_session->setClientId(clientId.empty() ? m_provisionalClientId.toStdString() : clientId);
    m_settings.user = user;
    m_settings.password = password;
}

void MqttClient::connectToBroker() { m_session->connect(); }
void MqttClient::disconnect() { m_session->disconnect(); }
MqttClient::State MqttClient::state() const { return m_session->state(); }

std::optional<int> MqttClient::subscribe(const QString& topicFilter, int qos)
{
    return m_session->subscribe(topicFilter.toStdString(), qos);
}

int MqttClient::publish(const QString& topic, const QByteArray& payload, int qos, bool retain)
{
    // The size is passed along, so a payload with zero bytes in it is not cut short. The view only
    // borrows the caller's bytes for the call.
    return m_session->publish(topic.toStdString(), std::string_view(payload.constData(), size_t(payload.size())), qos,
                              retain);
}

void MqttClient::onSessionConnected() { emit connected(); }
void MqttClient::onConnectFailed(const std::string& error) { emit connectFailed(QString::fromStdString(error)); }
void MqttClient::onSessionEnded(bool) { emit disconnected(); }

void MqttClient::onSubscribed(const std::string& filter, bool granted)
{
    emit subscribed(QString::fromStdString(filter), granted);
}

void MqttClient::onMessage(const mqtt::Message& message)
{
    // QByteArray copies the bytes here, so a slot may keep the payload after the session's message
    // is gone.
    emit messageReceived({QString::fromStdString(message.topic),
                          QByteArray(message.payload.data(), qsizetype(message.payload.size())), message.qos,
                          message.retain});
}

void MqttClient::onStateChanged(mqtt::State state) { emit stateChanged(state); }

} // namespace pump
