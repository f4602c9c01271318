#pragma once

#include "broker/Session.h"

#include <QByteArray>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace pump {

// The one error type of the MQTT layer: calls that the client's state or
// their arguments forbid throw it. Asynchronous outcomes come as signals.
using MqttError = mqtt::Error;

// The text of an error, as the simulator logs it.
QString errorText(const std::exception& error);

struct MqttMessage
{
    QString topic;
    QByteArray payload;
    int qos = 0;
    bool retain = false;
};

// What the CONNECT carries besides protocol name, level and keep-alive.
struct ConnectMessage
{
    QString clientId;
    QString userName;
    QString password;
};

// One MQTT client for Qt's event loop (window, headless mode): the session
// rules of mqtt::Session behind Qt signals. Signals are emitted on the event
// loop, never from inside libmosquitto, so a slot may call back into the
// client (subscribe, disconnect); a slot must not delete the client
// directly (deleteLater() is fine).
class MqttClient : public QObject, private mqtt::SessionObserver
{
    Q_OBJECT
public:
    using State = mqtt::State;

    // No network activity until connectToBroker().
    MqttClient(const QString& host, const QString& provisionalClientId, QObject* parent = nullptr);
    // Closes the connection without DISCONNECT and without signals.
    ~MqttClient() override;

    // In force from the next connect on.
    void setPort(quint16 port);
    void setLogging(bool enabled);
    void setKeepAlivePeriod(int seconds);
    // Defaults: 3 attempts, 5000 ms to wait for CONNACK in each.
    void setConnectAttempts(int attempts);
    void setConnackTimeout(int milliseconds);
    void setProtocolVersion(mqtt::ProtocolVersion version);
    void setTls(const mqtt::TlsSettings& tls);
    // Throws MqttError when a text exceeds 65,535 bytes. An empty client
    // identifier means the provisional one.
    void setConnectMessage(const ConnectMessage& message);

    // Asynchronous: ends with connected() (the broker accepted the session)
    // or connectFailed(). Throws MqttError while connecting or connected.
    void connectToBroker();

    // Synchronous, in every state: sends DISCONNECT when the session is up,
    // closes the connection, cancels a connect under way (which then reports
    // nothing) and emits disconnected() before it returns.
    void disconnect();

    // Throws MqttError unless connected. Returns the message identifier of
    // the (new or already held) subscription, or nothing for a filter that
    // breaks MQTT's rules, in which case nothing is sent.
    std::optional<int> subscribe(const QString& topicFilter, int qos);

    // Throws MqttError unless connected or when the topic is not a valid
    // topic name. The PUBLISH is handed to the socket before this returns.
    int publish(const QString& topic, const QByteArray& payload, int qos, bool retain);

    State state() const;

signals:
    void connected();
    // Every end of a session or attempt: asked for by disconnect() or not.
    void disconnected();
    // A SUBACK answered a subscription; `granted` is false when the broker
    // refused it.
    void subscribed(const QString& topicFilter, bool granted);
    void messageReceived(const pump::MqttMessage& message);
    void stateChanged(pump::MqttClient::State state);
    void connectFailed(const QString& error);

private:
    void onSessionConnected() override;
    void onConnectFailed(const std::string& error) override;
    void onSessionEnded(bool asked) override;
    void onSubscribed(const std::string& filter, bool granted) override;
    void onMessage(const mqtt::Message& message) override;
    void onStateChanged(mqtt::State state) override;

    QString m_provisionalClientId;
    mqtt::ConnectSettings m_settings;
    std::unique_ptr<mqtt::Session> m_session;
};

} // namespace pump

Q_DECLARE_METATYPE(pump::MqttMessage)
