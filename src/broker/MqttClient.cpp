/*
 * Drives one MQTT 3.1 connection through libmosquitto on the Qt event loop, without a thread of
 * its own. connectToBroker() checks the settings on a later turn, resolves the host and starts
 * attempts until a CONNACK accepts one or the allowed number is used up. Socket notifiers and a
 * timer call into libmosquitto; after such a call afterCall() brings the notifiers in line with
 * the socket and hands the queued events to handle(), which acts by the client's state. Work put
 * off to a later turn carries a generation number, so that a connect that has ended or been
 * replaced cannot be continued by it. The outcome goes through finish(), while a lost or closed
 * session goes through endSession().
 */
#include "broker/MqttClient.h"

#include "broker/SocketErrors.h"

#include <QHash>
#include <QHostAddress>
#include <QHostInfo>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <mosquitto.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <mutex>

namespace pump {

namespace {

// MQTT puts a 16-bit length before a string, hence this limit. It is compared with QString sizes,
// which count UTF-16 units; for ASCII text these equal the bytes sent.
constexpr int kMaxStringBytes = 65535;

QString stateName(MqttClient::State state)
{
    switch (state) {
    case MqttClient::State::Disconnected: return QStringLiteral("disconnected");
    case MqttClient::State::Connecting: return QStringLiteral("connecting");
    case MqttClient::State::Connected: return QStringLiteral("connected");
    case MqttClient::State::Failed: return QStringLiteral("failed");
    }
    return QStringLiteral("unknown");
}

// The texts of a CONNECT, each with the name an error gives it.
std::array<std::pair<QString, QString>, 3> connectTexts(const ConnectMessage& message)
{
    // connectToBroker() compares the name with "password" to decide what must not be quoted in an
    // error: change that name here and there together.
    return {{{QStringLiteral("client identifier"), message.clientId},
             {QStringLiteral("user name"), message.userName},
             {QStringLiteral("password"), message.password}}};
}

// MQTT 3.1 strings in the CONNECT hold ASCII only (their length is checked
// when the message is set). A secret is never quoted, not even one character
// of it.
std::optional<QString> encodingError(const QString& what, const QString& text, bool secret)
{
    for (const QChar c : text) {
        if (c.unicode() <= 0x7F)
            continue;
        if (secret)
            return QStringLiteral("cannot encode the %1 of the CONNECT: it holds a character outside U+0000..U+007F")
                .arg(what);
        // The first offending character is named, in at least four hex digits: 0xE9 gives "e9",
        // then "E9", then U+00E9. The loop sees UTF-16 units, so a character beyond U+FFFF shows
        // up as its high surrogate.
        return QStringLiteral("cannot encode the %1 of the CONNECT: character U+%2 is outside U+0000..U+007F")
            .arg(what, QString::number(c.unicode(), 16).toUpper().rightJustified(4, u'0'));
    }
    return std::nullopt;
}

void initLibraryOnce()
{
    // libmosquitto wants its global initialisation before other calls. The flag is shared by all
    // clients of the process, so only the first one constructed runs it.
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

} // namespace

// Everything that touches libmosquitto. Its callbacks only record events;
// they are handled after the libmosquitto call that produced them has
// returned, so our handlers may call back into the client (subscribe,
// disconnect, destroy) without re-entering the library.
struct MqttClient::Impl
{
    struct Event
    {
        enum class Kind { Connack, ConnectionLost, Suback, Message };
        Kind kind;
        int code = 0;       // CONNACK return code, or libmosquitto error
        int savedErrno = 0; // for ConnectionLost
        int mid = 0;        // SUBACK
        MqttMessage message;
    };

    // Runs from the initialiser list of MqttClient, when only the QObject base of `q` is sure to
    // be ready: it may serve as a connection context here, but its members must not be read yet.
    explicit Impl(MqttClient* q) : q(q)
    {
        // libmosquitto leaves keep-alive pings and their timeouts to mosquitto_loop_misc(), which
        // a program with its own event loop has to call about once a second.
        miscTimer.setInterval(1000);
        QObject::connect(&miscTimer, &QTimer::timeout, q, [this] { onMiscTimer(); });
        connackTimer.setSingleShot(true);
        QObject::connect(&connackTimer, &QTimer::timeout, q, [this] { onConnackTimeout(); });
    }

    // Does not call `done`: a client destroyed while connecting reports nothing.
    ~Impl() { closeConnection(); }

    MqttClient* q;
    mosquitto* mosq = nullptr;
    // The socket the two notifiers watch, or -1 when there are none; syncNotifiers() compares it
    // with the one libmosquitto has now.
    int fd = -1;
    QSocketNotifier* readNotifier = nullptr;
    QSocketNotifier* writeNotifier = nullptr;
    QTimer miscTimer;
    QTimer connackTimer;

    int keepAliveSeconds = 60;
    int attemptsAllowed = 3;
    int connackTimeoutMs = 5000;
    bool logging = false;
    ConnectMessage message;

    // The connect under way.
    ConnectDone done;
    QString address; // the broker host, resolved
    int attempt = 0;
    // Belongs to the current attempt only: startAttempt() clears it, so the final error speaks of
    // the last CONNECT and not of an earlier refusal.
    std::optional<int> lastConnackCode;
    // Set once the socket is open and libmosquitto has nothing left to write. It decides whether a
    // connection lost while connecting ends the connect or leads to another attempt.
    bool connectWritten = false;
    // Raised when a connect starts, finishes or is cancelled by disconnect(). Deferred lambdas
    // keep the value they were made with and do nothing if it has moved on.
    quint64 connectGeneration = 0;

    QHash<int, QString> pendingSubscriptions; // by message id
    // Keeps a filter after its SUBACK too, so that subscribing to it again yields the first
    // message id and sends nothing.
    QHash<QString, int> subscriptions;        // pending and active, by filter

    std::deque<Event> events;
    // True while dispatch() is on the stack; a nested call then leaves the events to the outer
    // one.
    bool dispatching = false;

    // --- libmosquitto callbacks: record only.
    static Impl* self(void* obj) { return static_cast<Impl*>(obj); }

    static void cbConnect(mosquitto*, void* obj, int rc)
    {
        self(obj)->events.push_back({Event::Kind::Connack, rc, 0, 0, {}});
    }
    static void cbDisconnect(mosquitto*, void* obj, int rc)
    {
        // Taken before the event is queued, because an allocation in push_back() may change errno.
        const int e = errno;
        self(obj)->events.push_back({Event::Kind::ConnectionLost, rc, e, 0, {}});
    }
    static void cbSubscribe(mosquitto*, void* obj, int mid, int, const int*)
    {
        self(obj)->events.push_back({Event::Kind::Suback, 0, 0, mid, {}});
    }
    static void cbMessage(mosquitto*, void* obj, const mosquitto_message* m)
    {
        // The library frees its message when the callback returns, so topic and payload are copied
        // into the event.
        MqttMessage message;
        message.topic = QString::fromUtf8(m->topic);
        message.payload = QByteArray(static_cast<const char*>(m->payload), m->payloadlen);
        message.qos = m->qos;
        message.retain = m->retain;
        self(obj)->events.push_back({Event::Kind::Message, 0, 0, 0, std::move(message)});
    }
    static void cbLog(mosquitto*, void*, int, const char* text)
    {
        qDebug("libmosquitto: %s", text);
    }

    // --- Connection handling.

    void openConnection()
    {
        // Each attempt gets a new library handle, so no socket, queued packet or event of the
        // previous one carries over.
        closeConnection();
        const QString clientId = message.clientId.isEmpty() ? q->m_provisionalClientId : message.clientId;
        // The library copies the identifier, so the temporary need only last for this statement.
        // `this` comes back as `obj` in the callbacks.
        mosq = mosquitto_new(clientId.toLatin1().constData(), message.cleanSession, this);
        if (!mosq)
            throw MqttError(QStringLiteral("cannot create the MQTT client: %1")
                                .arg(mosquittoErrorText(MOSQ_ERR_ERRNO, errno)));
        mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V31);
        mosquitto_connect_callback_set(mosq, cbConnect);
        mosquitto_disconnect_callback_set(mosq, cbDisconnect);
        mosquitto_subscribe_callback_set(mosq, cbSubscribe);
        mosquitto_message_callback_set(mosq, cbMessage);
        if (logging)
            mosquitto_log_callback_set(mosq, cbLog);

        // The flags follow the texts as configured; the texts go out trimmed.
        // MQTT sends a password only together with a user name.
        const QByteArray user = message.userName.trimmed().toLatin1();
        const QByteArray password = message.password.trimmed().toLatin1();
        // Tested before trimming: a user name of two spaces sets hasUser and is sent as an empty
        // string, whereas an empty one passes a null pointer and leaves the field out. A password
        // without a user name is dropped.
        const bool hasUser = !message.userName.isEmpty();
        const bool hasPassword = hasUser && !message.password.isEmpty();
        mosquitto_username_pw_set(mosq, hasUser ? user.constData() : nullptr,
                                  hasPassword ? password.constData() : nullptr);
    }

    void closeConnection()
    {
        connackTimer.stop();
        miscTimer.stop();
        // Before mosquitto_destroy(), which closes the socket: a notifier must not go on watching
        // a closed descriptor, whose number the system may give to something else.
        dropNotifiers();
        if (mosq) {
            mosquitto_destroy(mosq);
            mosq = nullptr;
        }
        // What the old connection still had queued must not be handled on behalf of the next one.
        // dispatch() has already moved the event in hand out of the queue, so clearing it from a
        // handler does no harm.
        events.clear();
    }

    void dropNotifiers()
    {
        // Goes over the addresses of the two members so that they are nulled as well. Disabling
        // takes effect at once, while the deletion waits for the event loop.
        for (QSocketNotifier** n : {&readNotifier, &writeNotifier}) {
            if (*n) {
                (*n)->setEnabled(false);
                // It may be the notifier whose signal we are in.
                (*n)->deleteLater();
                *n = nullptr;
            }
        }
        fd = -1;
    }

    // libmosquitto closes sockets itself on errors: follow it after every
    // call, and keep the write notifier on only while it has data to write.
    void syncNotifiers()
    {
        const int current = mosq ? mosquitto_socket(mosq) : -1;
        // On a first call with socket 7, `fd` is -1, so there is nothing to drop and both
        // notifiers are made below. On the next call 7 equals 7 and they stay. After the library
        // closes the socket, -1 removes them.
        if (current != fd || current < 0)
            dropNotifiers();
        if (current < 0)
            return;
        if (!readNotifier) {
            fd = current;
            readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, q);
            QObject::connect(readNotifier, &QSocketNotifier::activated, q, [this] { onReadable(); });
            writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, q);
            QObject::connect(writeNotifier, &QSocketNotifier::activated, q, [this] { onWritable(); });
        }
        // An idle socket is writable nearly all the time, so a write notifier left on would wake
        // the event loop without pause.
        writeNotifier->setEnabled(mosquitto_want_write(mosq));
    }

    void onReadable()
    {
        if (!mosq || mosquitto_socket(mosq) < 0)
            return afterCall();
        // The return code is not used: afterCall() learns what happened from the library's socket
        // and from the events its callbacks queued.
        mosquitto_loop_read(mosq, 1);
        // Comes last because the handlers it runs may destroy the client, and this object with it.
        afterCall();
    }

    void onWritable()
    {
        if (!mosq || mosquitto_socket(mosq) < 0)
            return afterCall();
        mosquitto_loop_write(mosq, 1);
        afterCall();
    }

    void onMiscTimer()
    {
        if (!mosq)
            return;
        mosquitto_loop_misc(mosq);
        afterCall();
    }

    void afterCall()
    {
        // Must be settled before dispatch(), since handle() reads connectWritten when the same
        // library call also reported the connection lost.
        if (q->m_state == State::Connecting && mosq && mosquitto_socket(mosq) >= 0 &&
            !mosquitto_want_write(mosq))
            connectWritten = true;
        syncNotifiers();
        dispatch();
    }

    // --- Events, handled one by one outside libmosquitto.

    void dispatch()
    {
        // Reached when a handler calls subscribe() or publish(), which end in afterCall() as well.
        // Returning keeps the events in order and handlers from nesting.
        if (dispatching)
            return; // the outer loop carries on with what is queued
        dispatching = true;
        // A handler may delete the client, which deletes this Impl too: `events` and `dispatching`
        // may be touched only while the guard holds.
        QPointer<MqttClient> guard(q);
        while (guard && !events.empty()) {
            Event event = std::move(events.front());
            events.pop_front();
            handle(event);
        }
        if (guard)
            dispatching = false;
    }

    void handle(const Event& event)
    {
        // The state that counts is the one at the time of handling, not of recording: an earlier
        // event in the queue may have changed it.
        switch (q->m_state) {
        case State::Connecting:
            if (event.kind == Event::Kind::Connack) {
                if (event.code == 0)
                    return accept();
                // A refusal is not final: it uses up one attempt, and the code is kept for the
                // error text in case no attempt is left.
                lastConnackCode = event.code;
                return nextAttempt();
            }
            if (event.kind == Event::Kind::ConnectionLost) {
                // Refused or unreachable before the CONNECT could go out:
                // the broker is not there, another attempt would not help.
                if (!connectWritten)
                    return failConnect(mosquittoErrorText(event.code, event.savedErrno));
                // Closed by the broker without a CONNACK.
                return nextAttempt();
            }
            return;
        case State::Connected:
            switch (event.kind) {
            case Event::Kind::ConnectionLost:
                return q->endSession();
            case Event::Kind::Suback: {
                const auto it = pendingSubscriptions.find(event.mid);
                if (it == pendingSubscriptions.end())
                    return;
                // Copied and erased before the callback runs: erasing invalidates the iterator,
                // and the callback may subscribe again or disconnect, which changes the table.
                const QString filter = it.value();
                pendingSubscriptions.erase(it);
                if (q->onSubscribed)
                    q->onSubscribed(filter);
                return;
            }
            case Event::Kind::Message:
                emit q->messagesReceived({event.message});
                return;
            case Event::Kind::Connack:
                return;
            }
            return;
        case State::Disconnected:
        case State::Failed:
            return;
        }
    }

    // libmosquitto would resolve a host name with a blocking getaddrinfo()
    // on the event loop, freezing the window for as long as DNS takes: look
    // it up asynchronously once per connect and hand libmosquitto the address.
    void resolveThenStart()
    {
        const QHostAddress literal(q->m_host);
        if (!literal.isNull()) {
            // An address given as such needs no lookup. This or the lookup's result serves all
            // attempts of one connect.
            address = literal.toString();
            return startAttempt();
        }
        const quint64 generation = connectGeneration;
        QHostInfo::lookupHost(q->m_host, q, [this, generation](const QHostInfo& info) {
            // The lookup may answer after disconnect() or after a newer connect has begun; its
            // result is then dropped.
            if (generation != connectGeneration || q->m_state != State::Connecting)
                return;
            const QList<QHostAddress> found = info.addresses();
            if (info.error() != QHostInfo::NoError || found.isEmpty())
                return failConnect(QStringLiteral("cannot resolve broker host \"%1\": %2")
                                       .arg(q->m_host, info.errorString()));
            // Prefer IPv4, as brokers in service are usually reached by it.
            const auto v4 = std::find_if(found.cbegin(), found.cend(), [](const QHostAddress& a) {
                return a.protocol() == QAbstractSocket::IPv4Protocol;
            });
            address = (v4 != found.cend() ? *v4 : found.first()).toString();
            startAttempt();
        });
    }

    void startAttempt()
    {
        ++attempt;
        lastConnackCode.reset();
        connectWritten = false;
        q->m_state = State::Connecting;
        // This runs from the event loop, where no caller could catch the exception, so it becomes
        // the outcome of the connect.
        try {
            openConnection();
        } catch (const MqttError& e) {
            return failConnect(e.text());
        }
        // Cleared so that a failure that does not set errno is not explained by an older error,
        // and saved right after the call, before anything else can change it.
        errno = 0;
        const int rc = mosquitto_connect_async(mosq, address.toUtf8().constData(), static_cast<int>(q->m_port),
                                               keepAliveSeconds);
        const int savedErrno = errno;
        if (rc != MOSQ_ERR_SUCCESS)
            return failConnect(mosquittoErrorText(rc, savedErrno));
        // Runs from the start of the TCP connection, so the limit covers reaching the broker as
        // well as waiting for its CONNACK. Both timers start before afterCall(), which may already
        // handle a failure and stop them; started later, they would run on for a closed
        // connection.
        connackTimer.start(connackTimeoutMs);
        miscTimer.start();
        afterCall();
    }

    void nextAttempt()
    {
        closeConnection();
        // `attempt` counts from 1: with 3 allowed, the failures of attempts 1 and 2 lead to
        // another one and that of attempt 3 ends the connect. The state stays Connecting in
        // between, so connectToBroker() keeps refusing.
        if (attempt < attemptsAllowed) {
            // On the loop: a new connection from inside the handling of the
            // old one's last packet would re-enter libmosquitto.
            const quint64 generation = connectGeneration;
            QTimer::singleShot(0, q, [this, generation] {
                if (generation == connectGeneration && q->m_state == State::Connecting)
                    startAttempt();
            });
            return;
        }
        const QString outcome =
            lastConnackCode
                ? QStringLiteral("the broker answered the last CONNECT with return code %1 (%2)")
                      .arg(*lastConnackCode)
                      .arg(QString::fromUtf8(mosquitto_connack_string(*lastConnackCode)))
                : QStringLiteral("the broker sent no CONNACK within %1 ms of the last CONNECT").arg(connackTimeoutMs);
        failConnect(QStringLiteral("the allowed number of connection attempts (%1) was exceeded; %2")
                        .arg(attemptsAllowed)
                        .arg(outcome));
    }

    void onConnackTimeout()
    {
        if (q->m_state == State::Connecting)
            nextAttempt();
    }

    void accept()
    {
        // The state is set before onConnected runs, so that the callback can subscribe and
        // publish; `done` is told afterwards.
        connackTimer.stop();
        q->m_state = State::Connected;
        QPointer<MqttClient> guard(q);
        if (q->onConnected)
            q->onConnected();
        // If onConnected disconnected, `done` has been dropped; if it also began a new connect,
        // `done` belongs to that one and must not be called for this success.
        if (!guard || q->m_state != State::Connected)
            return;
        finish(std::nullopt);
    }

    void failConnect(const QString& text)
    {
        // Closed and marked Failed before the report, so that the callback finds a client it can
        // connect again.
        closeConnection();
        q->m_state = State::Failed;
        finish(MqttError(text));
    }

    void finish(const std::optional<MqttError>& error)
    {
        // The callback is moved out and the generation raised before it is called: it may start a
        // new connect, which stores its own `done`, or delete the client. Nothing may follow the
        // call.
        ConnectDone callback = std::move(done);
        done = nullptr;
        ++connectGeneration;
        if (callback)
            callback(error);
    }
};

MqttClient::MqttClient(const QString& host, const QString& provisionalClientId, QObject* parent)
    : QObject(parent), d(std::make_unique<Impl>(this)), m_host(host), m_provisionalClientId(provisionalClientId)
{
    initLibraryOnce();
}

// Defined here because the unique_ptr needs the complete Impl to destroy it.
MqttClient::~MqttClient() = default;

// Kept as given; the range 1 to 65535 is checked when connecting, where an error can go to `done`.
void MqttClient::setPort(qint64 port) { m_port = port; }
void MqttClient::setLogging(bool enabled) { d->logging = enabled; }
// Handed to the library when an attempt starts, so a change does not affect a connection already
// open. The same holds for logging.
void MqttClient::setKeepAlivePeriod(int seconds) { d->keepAliveSeconds = seconds; }
// Zero or a negative number counts as one attempt.
void MqttClient::setConnectAttempts(int attempts) { d->attemptsAllowed = std::max(1, attempts); }
void MqttClient::setConnackTimeout(int milliseconds) { d->connackTimeoutMs = milliseconds; }

void MqttClient::setConnectMessage(const ConnectMessage& message)
{
    // All lengths are checked before the message is stored, so after an exception the previous one
    // is still in force. 65535 units pass, 65536 do not; spaces trimmed later count too.
    for (const auto& [what, text] : connectTexts(message)) {
        if (text.size() > kMaxStringBytes)
            throw MqttError(QStringLiteral("the %1 is longer than %2 characters").arg(what).arg(kMaxStringBytes));
    }
    d->message = message;
}

void MqttClient::connectToBroker(ConnectDone done)
{
    if (m_state == State::Connecting || m_state == State::Connected) {
        const QString text = QStringLiteral("cannot connect: the client is already %1").arg(stateName(m_state));
        // This callback gets its refusal on a later turn and is not stored, so the one waiting for
        // the running connect stays in place.
        QTimer::singleShot(0, this, [done = std::move(done), text] { done(MqttError(text)); });
        return;
    }
    d->done = std::move(done);
    d->attempt = 0;
    ++d->connectGeneration;
    // Set at once, not in the deferred part, so that a second call in the same turn is refused.
    m_state = State::Connecting;
    const quint64 generation = d->connectGeneration;

    // Everything below reports through `done` on a later turn of the loop,
    // never from inside this call.
    QTimer::singleShot(0, this, [this, generation] {
        // disconnect() may have been called before this turn came, possibly followed by a new
        // connect with a lambda of its own.
        if (generation != d->connectGeneration || m_state != State::Connecting)
            return;
        if (m_host.isEmpty())
            return d->failConnect(QStringLiteral("no broker host given"));
        if (m_port < 1 || m_port > 65535)
            return d->failConnect(QStringLiteral("invalid broker port %1").arg(m_port));
        for (const auto& [what, text] : connectTexts(d->message)) {
            if (const auto error = encodingError(what, text, what == QLatin1String("password")))
                return d->failConnect(*error);
        }
        d->resolveThenStart();
    });
}

std::optional<int> MqttClient::subscribe(const QString& topicFilter, int qos)
{
    if (m_state != State::Connected || !d->mosq)
        throw MqttError(QStringLiteral("cannot subscribe to \"%1\": the connection must be in the connected state, "
                                       "but it is %2")
                            .arg(topicFilter, stateName(m_state)));
    // The `qos` of a repeated call has no effect, as no packet is sent.
    if (const auto it = d->subscriptions.constFind(topicFilter); it != d->subscriptions.cend())
        return it.value();
    // An unusable filter gives an empty result, unlike an invalid topic in publish(), which
    // throws.
    if (!isValidTopicFilter(topicFilter))
        return std::nullopt;
    int mid = 0;
    const QByteArray filter = topicFilter.toUtf8();
    const int rc = mosquitto_subscribe(d->mosq, &mid, filter.constData(), qos);
    // Saved before afterCall(), whose library and system calls may overwrite errno.
    const int savedErrno = errno;
    d->afterCall();
    if (rc != MOSQ_ERR_SUCCESS)
        throw MqttError(QStringLiteral("cannot subscribe to \"%1\": %2")
                            .arg(topicFilter, mosquittoErrorText(rc, savedErrno)));
    d->subscriptions.insert(topicFilter, mid);
    // The SUBACK carries only the message id; this entry lets handle() find the filter that
    // onSubscribed is given.
    d->pendingSubscriptions.insert(mid, topicFilter);
    return mid;
}

int MqttClient::publish(const QString& topic, const QByteArray& payload, int qos, bool retain)
{
    if (m_state != State::Connected || !d->mosq)
        throw MqttError(QStringLiteral("cannot publish to \"%1\": the connection must be in the connected state, "
                                       "but it is %2")
                            .arg(topic, stateName(m_state)));
    if (!isValidTopicName(topic))
        throw MqttError(QStringLiteral("invalid topic \"%1\": publishing to a topic that is empty, too long, "
                                       "not ASCII or contains the MQTT wildcards # or + is not possible")
                            .arg(topic));
    int mid = 0;
    // Loses nothing: isValidTopicName() has let only ASCII through.
    const QByteArray name = topic.toLatin1();
    const int rc = mosquitto_publish(d->mosq, &mid, name.constData(), static_cast<int>(payload.size()),
                                     payload.constData(), qos, retain);
    const int savedErrno = errno;
    d->afterCall();
    if (rc != MOSQ_ERR_SUCCESS)
        throw MqttError(QStringLiteral("cannot publish to \"%1\": %2").arg(topic, mosquittoErrorText(rc, savedErrno)));
    return mid;
}

void MqttClient::disconnect()
{
    if (m_state == State::Connected && d->mosq && mosquitto_socket(d->mosq) >= 0)
        mosquitto_disconnect(d->mosq); // written at once: we are never inside a libmosquitto callback here
    // A connect under way ends here without reporting back.
    d->done = nullptr;
    ++d->connectGeneration;
    // Clears any event that mosquitto_disconnect() queued, so onDisconnected is not called a
    // second time for it. It is called even if there was no connection, and a Failed client
    // becomes Disconnected.
    endSession();
}

void MqttClient::endSession()
{
    d->closeConnection();
    // Message ids and filters belong to the session that ended. If they stayed, subscribe() on the
    // next connection would return an old id without sending anything.
    d->pendingSubscriptions.clear();
    d->subscriptions.clear();
    m_state = State::Disconnected;
    // Last, with everything already reset, so that the callback may connect again or delete the
    // client.
    if (onDisconnected)
        onDisconnected();
}

bool MqttClient::isValidTopicFilter(const QString& filter)
{
    if (filter.isEmpty() || filter.size() > kMaxStringBytes)
        return false;
    const qsizetype hash = filter.indexOf(u'#');
    if (hash >= 0) {
        // The first # must also be the last character, which rules out a second one, and it must
        // stand alone in its level: "#" and "a/#" pass, "a#" and "#/a" do not.
        if (hash != filter.size() - 1)
            return false;
        if (filter.size() > 1 && filter.at(hash - 1) != u'/')
            return false;
    }
    const auto levels = QStringView(filter).split(u'/');
    for (const QStringView level : levels) {
        // A + must fill its level: "+/b" passes because that level is one character long, "a+/b"
        // fails. Empty levels, as in "a//b", are allowed.
        if (level.size() > 1 && (level.contains(u'+') || level.contains(u'#')))
            return false;
    }
    return true;
}

bool MqttClient::isValidTopicName(const QString& topic)
{
    if (topic.isEmpty() || topic.size() > kMaxStringBytes)
        return false;
    for (const QChar c : topic) {
        // Only ASCII passes, so the size tested above is also the number of bytes sent.
        if (c == u'#' || c == u'+' || c.unicode() > 0x7F)
            return false;
    }
    return true;
}

} // namespace pump
