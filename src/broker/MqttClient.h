#pragma once

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

class QSocketNotifier;
class QTimer;

namespace pump {

// An error raised by the MQTT client. Its text is what the simulator logs.
class MqttError : public std::runtime_error
{
public:
    explicit MqttError(const QString& text) : std::runtime_error(text.toStdString()), m_text(text) {}
    const QString& text() const { return m_text; }

private:
    QString m_text;
};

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
    bool cleanSession = true;
};

// One MQTT 3.1 client over plain TCP: a thin layer over one libmosquitto
// client, driven from the Qt event loop (no threads). It adds what the
// simulator relies on: connect attempts with a CONNACK time-out, a connected
// notification that runs before the connect completes, a disconnect that is
// synchronous in every state, and errors for calls the current state forbids.
class MqttClient : public QObject
{
    Q_OBJECT
public:
    enum class State { Disconnected, Connecting, Connected, Failed };
    Q_ENUM(State)

    using ConnectDone = std::function<void(const std::optional<MqttError>& error)>;

    // No network activity until connectToBroker().
    MqttClient(const QString& host, const QString& provisionalClientId, QObject* parent = nullptr);
    // Closes the connection without DISCONNECT and without notifications.
    ~MqttClient() override;

    void setPort(qint64 port);
    void setLogging(bool enabled);
    void setKeepAlivePeriod(int seconds);
    // Defaults: 3 attempts, 5000 ms to wait for CONNACK in each.
    void setConnectAttempts(int attempts);
    void setConnackTimeout(int milliseconds);
    // Throws MqttError when a text exceeds 65,535 bytes.
    void setConnectMessage(const ConnectMessage& message);

    // Notifications. They run on the event loop, never inside libmosquitto,
    // so a handler may call back into the client (subscribe, disconnect).
    std::function<void()> onConnected;
    std::function<void()> onDisconnected;
    std::function<void(const QString& topicFilter)> onSubscribed;

    // Asynchronous. `done` runs exactly once: without an error only when the
    // broker accepted the session, right after onConnected and before any
    // further network input is handled; with an error otherwise.
    // Disconnecting while the connect is under way ends it without calling
    // `done`.
    void connectToBroker(ConnectDone done);

    State state() const { return m_state; }
    const QString& host() const { return m_host; }
    qint64 port() const { return m_port; }
    const QString& provisionalClientId() const { return m_provisionalClientId; }

    // Throws MqttError unless connected. Returns the message identifier of
    // the (new or already held) subscription, or nothing for a filter that
    // breaks MQTT's rules, in which case nothing is sent.
    std::optional<int> subscribe(const QString& topicFilter, int qos);

    // Throws MqttError unless connected or when the topic is not a valid
    // topic name. The PUBLISH is handed to the socket before this returns.
    int publish(const QString& topic, const QByteArray& payload, int qos, bool retain);

    // Synchronous, in every state: sends DISCONNECT when the session is up,
    // closes the connection, cancels a connect under way and runs
    // onDisconnected before it returns.
    void disconnect();

    static bool isValidTopicFilter(const QString& filter);
    static bool isValidTopicName(const QString& topic);

signals:
    // One message per list; nothing after the session has ended.
    void messagesReceived(const QList<pump::MqttMessage>& messages);

private:
    void endSession();

    struct Impl;
    std::unique_ptr<Impl> d;
    friend struct Impl;

    QString m_host;
    QString m_provisionalClientId;
    qint64 m_port = 1883;
    State m_state = State::Disconnected;
};

} // namespace pump

Q_DECLARE_METATYPE(pump::MqttMessage)
