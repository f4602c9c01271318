#pragma once

#include "loop/EventLoop.h"
#include "broker/Tls.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace pump::mqtt {

// An error raised by a call that the session's state or its arguments
// forbid. Its text (UTF-8) is what the simulator logs.
class Error : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

enum class State : std::uint8_t { Disconnected, Connecting, Connected, Failed };
const char* stateName(State state);

enum class ProtocolVersion : std::uint8_t { V31, V311, V5 };

struct Message
{
    std::string topic;
    std::string payload;
    // Delivered as the broker's retained message for the topic, at a
    // subscription.
    bool retain = false;
    // MQTT 5: where the sender wants its answer, and what to send back with
    // it; empty when the PUBLISH carried none.
    std::string responseTopic;
    std::string correlationData;
};

// The message a broker publishes for a session that ends without a
// DISCONNECT.
struct Will
{
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retain = false;
};

// How sessions reach the broker. One object may serve many sessions (a
// fleet shares one); it must outlive them. Texts are UTF-8.
struct ConnectSettings
{
    std::string host;
    int port = 1883;
    // As configured: a non-empty text sets its flag in the CONNECT, and the
    // text goes out with surrounding white space removed (so a user name of
    // blanks sets its flag and is sent empty). MQTT 3.1 sends a password only
    // together with a user name.
    std::string user;
    std::string password;
    int keepAliveSeconds = 60;
    int attempts = 3;
    std::chrono::milliseconds connackTimeout{5000};
    ProtocolVersion version = ProtocolVersion::V31;
    // With TLS, libmosquitto is still given the resolved address, so that
    // it never resolves a name on the loop itself; the host name goes into
    // the certificate check and the server name of the handshake.
    TlsSettings tls;
    bool logging = false;
};

// What a session tells its owner. Every call comes from the event loop,
// never from inside libmosquitto, so an observer may call back into the
// session (subscribe, publish, disconnect). It must not destroy the session
// from inside a call; later on the loop is fine.
class SessionObserver
{
public:
    // The broker accepted the session; it is connected and usable. This is
    // also where a connect ends well.
    virtual void onSessionConnected() = 0;
    // The connect ended without a session; the session is Failed.
    virtual void onConnectFailed(const std::string& error) = 0;
    // The session is Disconnected: asked for by disconnect() (in any state),
    // or not asked for when an established session was closed by the broker
    // or the network.
    virtual void onSessionEnded(bool asked) = 0;
    // A SUBACK answered a pending subscription. `granted` is false when the
    // broker refused it (0x80, or no grant at all).
    virtual void onSubscribed(const std::string& filter, bool granted) = 0;
    virtual void onMessage(const Message& message) = 0;
    // A further attempt of the connect is due to open its connection (the
    // first opens when the connect starts). True lets it open now; false
    // holds it until the owner calls Session::continueConnect(), which is how
    // a fleet puts every connection it opens through its connect rate.
    virtual bool onAttemptDue() { return true; }
    // A TLS handshake with the broker completed: a full one, or one that
    // resumed the session of an earlier connection.
    virtual void onTlsHandshake(bool /*resumed*/) {}

protected:
    ~SessionObserver() = default;
};

struct ConnectState;

// The sessions that one event loop drives: the queue through which
// libmosquitto's callbacks reach the sessions, one timer that runs
// libmosquitto's housekeeping (keep-alive) for all of them once a second,
// and what their connects share (the state of connects under way, TLS
// contexts, host lookups).
class SessionLoop
{
public:
    explicit SessionLoop(loop::EventLoop& loop);
    ~SessionLoop();
    SessionLoop(const SessionLoop&) = delete;
    SessionLoop& operator=(const SessionLoop&) = delete;

    loop::EventLoop& loop() const { return m_loop; }

    class Client;
    // What a libmosquitto callback saw, kept until the call that produced it
    // has returned.
    struct Event
    {
        enum class Kind : std::uint8_t { Connack, ConnectionLost, Suback, Message, TlsHandshake };
        Client* client = nullptr;
        Kind kind = Kind::Connack;
        bool granted = false; // Suback; TlsHandshake: resumed
        int code = 0;         // CONNACK return or reason code, or libmosquitto's result code
        int savedErrno = 0;   // ConnectionLost
        int mid = 0;          // Suback
        Message message{};
        std::string reason{}; // Connack: an MQTT 5 broker's reason string
    };

    // A session as its loop sees it.
    class Client
    {
    public:
        // An event that was queued for it, from the loop, never from inside
        // libmosquitto.
        virtual void handle(const Event& event) = 0;
        // libmosquitto's keep-alive for its client; events it raises are
        // queued, and handled once every client has had its turn.
        virtual void housekeeping() = 0;

    protected:
        ~Client() = default;

    private:
        friend class SessionLoop; // its list of enrolled clients
        Client* m_prevEnrolled = nullptr;
        Client* m_nextEnrolled = nullptr;
        bool m_enrolled = false;
    };

    void queue(Event event);
    // Hands the queued events to their clients; a call from inside a handler
    // leaves them to the outer one.
    void dispatch();
    // Forgets the queued events of a client whose connection is gone.
    void purge(const Client& client);

    // A client holding a libmosquitto client gets housekeeping once a second
    // while it is enrolled.
    void enrol(Client& client);
    void withdraw(Client& client);

    // The state of a connect under way, lent for its length: a fleet's
    // thousands of connects reuse a few hundred of these instead of leaving
    // holes between the sessions' long-lived allocations. Each loan has a
    // serial of its own.
    std::unique_ptr<ConnectState> borrowConnect();
    void returnConnect(std::unique_ptr<ConnectState> state);

    tls::ContextCache& tlsContexts() { return m_tlsContexts; }

    // The loop's host lookup; `done` is not called once this is gone.
    void lookupHost(const std::string& host, std::function<void(const loop::EventLoop::Lookup&)> done);

private:
    void housekeeping();
    void trimHeap();

    loop::EventLoop& m_loop;
    std::deque<Event> m_events;
    bool m_dispatching = false;
    Client* m_firstEnrolled = nullptr;
    std::size_t m_enrolledCount = 0;
    // Keep-alive work is spread over the second in slices (see housekeeping).
    std::unique_ptr<loop::EventLoop::Timer> m_housekeeping;
    unsigned m_slice = 0;                   // of the second, 0 to kSlices - 1
    Client* m_housekeepingNext = nullptr;   // where this second's walk goes on
    std::size_t m_housekeepingPerSlice = 0; // clients per slice this second
    tls::ContextCache m_tlsContexts;
    std::vector<std::unique_ptr<ConnectState>> m_spareConnects;
    std::uint64_t m_connectSerial = 0;
    // The heap's free pages go back to the system after a burst of connects
    // (see returnConnect).
    std::unique_ptr<loop::EventLoop::Timer> m_trim;
    std::uint32_t m_connectsSinceTrim = 0;
    std::chrono::milliseconds m_trimDueBy{0};
    // Lets a host lookup that is answered late find out that the loop's
    // sessions are gone.
    std::shared_ptr<char> m_alive = std::make_shared<char>();
};

// One MQTT client session over libmosquitto, driven through its external-loop
// API: what the simulator relies on, whatever loop drives it.
// - connect(): up to `attempts` attempts, each on a new TCP connection that
//   waits `connackTimeout` for the CONNACK, counted from the start of the
//   attempt. A broker that closes the connection before its CONNACK does not
//   bring the next attempt forward: it starts when that wait is over, so
//   that a broker hanging up on every CONNECT is not called again within
//   milliseconds. The last attempt has no next one to space out: its
//   connection closed before the CONNACK ends the connect there and then. A
//   refused TCP connection ends the connect at once, and so does a failed
//   TLS handshake (another attempt would meet the same certificates). Texts
//   that libmosquitto or MQTT would refuse fail the connect before anything
//   is opened.
// - With TLS, each connection offers the session of the last one (see
//   tls::Resumption), and onTlsHandshake() tells how each handshake went.
// - The connect ends with onSessionConnected() or onConnectFailed().
// - disconnect() is synchronous in every state: DISCONNECT when the session
//   is up, the connection closed, a connect under way cancelled, and
//   onSessionEnded(true) before it returns.
// - Calls that the state forbids throw Error naming the state.
class Session final : private loop::EventLoop::SocketHandler, private SessionLoop::Client
{
public:
    Session(SessionLoop& loop, const ConnectSettings& settings, std::string clientId, SessionObserver& observer);
    // Closes the connection without DISCONNECT and without notifications.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Asynchronous: nothing is reported from inside this call. Throws Error
    // when the session is connecting or connected already.
    void connect();
    // Opens the connection of the attempt that onAttemptDue() held back;
    // does nothing when no attempt is held back.
    void continueConnect();
    void disconnect();
    // Ends a session that is up as if the network had dropped it: the
    // connection is closed without DISCONNECT, so the broker publishes the
    // will, and onSessionEnded(false) follows before this returns. In any
    // other state there is no session to drop: the same as disconnect().
    void abandon();

    // Throws Error unless connected. Returns the message identifier of the
    // (new or already held) subscription, or nothing for a filter that breaks
    // MQTT's rules, in which case nothing is sent.
    std::optional<int> subscribe(std::string_view filter, int qos);

    // Throws Error unless connected, or for a topic that is not a valid topic
    // name. The PUBLISH is handed to the socket before this returns.
    int publish(std::string_view topic, std::string_view payload, int qos, bool retain);
    // The same, carrying MQTT 5 correlation data when it is not empty (an
    // earlier protocol drops it).
    int publish(std::string_view topic, std::string_view payload, int qos, bool retain,
                std::string_view correlationData);

    // In force from the next connect on; nothing for none.
    void setWill(std::optional<Will> will);

    // The local address that connections start from (a numeric address of
    // this machine), or nothing for the system's choice. The text must
    // outlive the session: a fleet hands many sessions one of a few.
    void setBindAddress(const std::string* address) { m_bindAddress = address; }

    State state() const { return m_state; }
    const std::string& clientId() const { return m_clientId; }

private:
    enum class Outcome : std::uint8_t { None, NoConnack, Closed, TcpNotEstablished, TlsNotEstablished, Refused };
    enum class Wait : std::uint8_t { None, Start, NextAttempt, Connack, Admission };
    friend struct ConnectState;
    struct Subscription
    {
        int mid;
        bool pending;
        std::string filter;
    };

    void onSocketReadable() override;
    void onSocketWritable() override;
    void onTimer();
    void handle(const SessionLoop::Event& event) override;
    void housekeeping() override;

    void start();
    void startAttempt();
    Expected<void> openConnection();
    void nextAttempt();
    void attemptDue();
    void accept();
    void failConnect(const std::string& text);
    void failHandshake(const tls::Trouble& trouble);
    void endSession(bool asked);
    void closeConnection();
    void afterCall();
    void syncWatch();
    void wait(Wait what, std::chrono::milliseconds delay);
    void endConnect();
    // The connect under way, or nothing.
    ConnectState* connecting() const { return m_state == State::Connecting ? m_connect.get() : nullptr; }
    bool inTlsHandshake() const;
    tls::Trouble* troubleToRecord() const;
    void noteHandshakeResult(int rc);

    static void onConnectCallback(mosquitto*, void* self, int rc, int flags, const mqtt5__property* properties);
    static void onDisconnectCallback(mosquitto*, void* self, int rc);
    static void onSubscribeCallback(mosquitto*, void* self, int mid, int count, const int* granted);
    static void onMessageCallback(mosquitto*, void* self, const mosquitto_message* message,
                                  const mqtt5__property* properties);
    static void onLogCallback(mosquitto*, void* self, int level, const char* text);

    SessionLoop& m_loop;
    const ConnectSettings& m_settings;
    SessionObserver& m_observer;
    const std::string m_clientId;
    const std::string* m_bindAddress = nullptr;
    mosquitto* m_mosq = nullptr;
    std::unique_ptr<loop::EventLoop::SocketWatch> m_watch;
    // Only while connecting: a fleet holds thousands of sessions that are up.
    std::unique_ptr<ConnectState> m_connect;
    std::unique_ptr<Will> m_will; // a pointer: most sessions have none
    // With TLS only: the session kept from one connection to the next.
    std::unique_ptr<tls::Resumption> m_resumption;
    std::vector<Subscription> m_subscriptions;
    int m_socket = -1;
    std::uint32_t m_generation = 0; // one per connect
    State m_state = State::Disconnected;
};

} // namespace pump::mqtt
