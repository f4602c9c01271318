#include "broker/Session.h"

#include "broker/MqttTexts.h"
#include "broker/WakeupPair.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace pump::mqtt {

namespace {

void initLibraryOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

int protocolOf(ProtocolVersion version)
{
    switch (version) {
    case ProtocolVersion::V31:
        return MQTT_PROTOCOL_V31;
    case ProtocolVersion::V311:
        return MQTT_PROTOCOL_V311;
    case ProtocolVersion::V5:
        return MQTT_PROTOCOL_V5;
    }
    return MQTT_PROTOCOL_V31;
}

struct ConnectTexts
{
    std::optional<std::string_view> user;
    std::optional<std::string_view> password;
};

// The flags follow the texts as configured; the texts go out trimmed. MQTT
// 3.1 sends a password only together with a user name.
ConnectTexts connectTexts(const ConnectSettings& settings)
{
    ConnectTexts texts;
    if (!settings.user.empty())
        texts.user = trimWhiteSpace(settings.user);
    if (texts.user && !settings.password.empty())
        texts.password = trimWhiteSpace(settings.password);
    return texts;
}

// Every enrolled client gets its keep-alive turn once a second, in slices of
// a tenth of a second: walking 20,000 sessions at once holds the loop for
// several milliseconds, and every record due meanwhile goes out late.
constexpr unsigned kSlices = 10;
constexpr std::chrono::milliseconds kSlicePeriod{100};
constexpr std::size_t kClientsAtOnce = 64; // a walk this short is not worth spreading

// A burst of connects: so many, then quiet for a while or going on for long.
constexpr std::uint32_t kTrimAfterConnects = 256;
constexpr std::chrono::milliseconds kTrimWhenQuietFor{1000};
constexpr std::chrono::milliseconds kTrimAtLatestAfter{30000};

} // namespace

const char* stateName(State state)
{
    switch (state) {
    case State::Disconnected:
        return "disconnected";
    case State::Connecting:
        return "connecting";
    case State::Connected:
        return "connected";
    case State::Failed:
        return "failed";
    }
    return "unknown";
}

// What only a connect under way needs. Sessions borrow it from their loop
// for the length of a connect (SessionLoop::borrowConnect).
struct ConnectState
{
    explicit ConnectState(loop::EventLoop& loop)
        : timer(loop.createTimer([this] {
              if (owner)
                  owner->onTimer();
          }))
    {}

    Session* owner = nullptr;
    std::uint64_t serial = 0;                      // one per loan
    std::unique_ptr<loop::EventLoop::Timer> timer; // the next step, or the wait for the CONNACK
    std::string address;                           // the broker host, resolved
    std::string lastReason;                        // the last refusal's MQTT 5 reason string
    std::unique_ptr<tls::Trouble> tlsTrouble;      // the current attempt's, with TLS
    int lastConnackCode = 0;
    std::uint8_t attempt = 0;
    Session::Outcome outcome = Session::Outcome::None;
    Session::Wait wait = Session::Wait::None;
    bool connectWritten = false;
};

// --- SessionLoop

SessionLoop::SessionLoop(loop::EventLoop& loop)
    : m_loop(loop), m_housekeeping(loop.createTimer([this] { housekeeping(); })),
      m_trim(loop.createTimer([this] { trimHeap(); }))
{
    initLibraryOnce();
}

SessionLoop::~SessionLoop() = default;

void SessionLoop::queue(Event event)
{
    m_events.push_back(std::move(event));
}

void SessionLoop::dispatch()
{
    if (m_dispatching)
        return; // the outer call carries on with what is queued
    m_dispatching = true;
    struct Reset
    {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{m_dispatching};
    while (!m_events.empty()) {
        Event event = std::move(m_events.front());
        m_events.pop_front();
        event.client->handle(event);
    }
}

void SessionLoop::purge(const Client& client)
{
    std::erase_if(m_events, [&client](const Event& e) { return e.client == &client; });
}

void SessionLoop::enrol(Client& client)
{
    if (client.m_enrolled)
        return;
    client.m_enrolled = true;
    client.m_prevEnrolled = nullptr;
    client.m_nextEnrolled = m_firstEnrolled;
    if (m_firstEnrolled)
        m_firstEnrolled->m_prevEnrolled = &client;
    m_firstEnrolled = &client;
    ++m_enrolledCount;
    if (!m_housekeeping->isActive()) {
        m_slice = 0;
        m_housekeepingNext = nullptr;
        m_housekeeping->startRepeating(kSlicePeriod);
    }
}

void SessionLoop::withdraw(Client& client)
{
    if (!client.m_enrolled)
        return;
    client.m_enrolled = false;
    --m_enrolledCount;
    if (m_housekeepingNext == &client)
        m_housekeepingNext = client.m_nextEnrolled;
    if (client.m_prevEnrolled)
        client.m_prevEnrolled->m_nextEnrolled = client.m_nextEnrolled;
    else
        m_firstEnrolled = client.m_nextEnrolled;
    if (client.m_nextEnrolled)
        client.m_nextEnrolled->m_prevEnrolled = client.m_prevEnrolled;
    client.m_prevEnrolled = client.m_nextEnrolled = nullptr;
    if (!m_firstEnrolled)
        m_housekeeping->stop();
}

// Keep-alive: a walk of the enrolled clients starts at each whole second
// (the last slice of the ten) and goes on over the next slices, a tenth of
// the clients each, so every client has its turn once a second; up to
// kClientsAtOnce clients all have it at the whole second. A client enrolled
// during a walk waits for the next one. libmosquitto only queues events
// here, and they are handled once the slice's clients have had their turn,
// so no handler runs while the list is being walked.
void SessionLoop::housekeeping()
{
    m_slice = (m_slice + 1) % kSlices;
    if (m_slice == 0) {
        m_housekeepingNext = m_firstEnrolled;
        m_housekeepingPerSlice = std::max(kClientsAtOnce, (m_enrolledCount + kSlices - 1) / kSlices);
    }
    for (std::size_t n = 0; n < m_housekeepingPerSlice && m_housekeepingNext; ++n) {
        Client* c = m_housekeepingNext;
        m_housekeepingNext = c->m_nextEnrolled;
        c->housekeeping();
    }
    dispatch();
}

std::unique_ptr<ConnectState> SessionLoop::borrowConnect()
{
    std::unique_ptr<ConnectState> state;
    if (m_spareConnects.empty()) {
        state = std::make_unique<ConnectState>(m_loop);
    } else {
        state = std::move(m_spareConnects.back());
        m_spareConnects.pop_back();
    }
    state->serial = ++m_connectSerial;
    return state;
}

void SessionLoop::returnConnect(std::unique_ptr<ConnectState> state)
{
    m_spareConnects.push_back(std::move(state));
    // A TLS handshake holds some 40 KB of buffers, certificates and keys for
    // a moment, between allocations that outlive it; after a burst of them
    // (a fleet's ramp, a reconnect storm) the heap keeps the pages they were
    // freed from, as many as the handshakes that ran at once. They go back
    // to the system once the connects have been quiet for a second, or 30 s
    // into a burst that does not end.
    if (++m_connectsSinceTrim < kTrimAfterConnects)
        return;
    const std::chrono::milliseconds now = m_loop.now();
    if (!m_trim->isActive())
        m_trimDueBy = now + kTrimAtLatestAfter;
    m_trim->start(std::clamp(m_trimDueBy - now, std::chrono::milliseconds::zero(), kTrimWhenQuietFor));
}

void SessionLoop::trimHeap()
{
    m_connectsSinceTrim = 0;
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

void SessionLoop::lookupHost(const std::string& host, std::function<void(const loop::EventLoop::Lookup&)> done)
{
    m_loop.lookupHost(host, [alive = std::weak_ptr<char>(m_alive),
                             done = std::move(done)](const loop::EventLoop::Lookup& found) {
        if (!alive.expired())
            done(found);
    });
}

// --- Session

Session::Session(SessionLoop& loop, const ConnectSettings& settings, std::string clientId, SessionObserver& observer)
    : m_loop(loop), m_settings(settings), m_observer(observer), m_clientId(std::move(clientId))
{}

Session::~Session()
{
    closeConnection();
    endConnect();
}

void Session::wait(Wait what, std::chrono::milliseconds delay)
{
    m_connect->wait = what;
    m_connect->timer->start(delay);
}

void Session::endConnect()
{
    if (!m_connect)
        return;
    ConnectState& c = *m_connect;
    c.timer->stop();
    c.owner = nullptr;
    c.address.clear();
    c.lastReason.clear();
    c.tlsTrouble.reset();
    m_loop.returnConnect(std::move(m_connect));
}

void Session::connect()
{
    if (m_state == State::Connecting || m_state == State::Connected)
        throw Error(std::string("cannot connect: the client is already ") + stateName(m_state));
    ++m_generation;
    m_connect = m_loop.borrowConnect();
    ConnectState& c = *m_connect;
    c.owner = this;
    c.attempt = 0;
    c.wait = Wait::None;
    m_state = State::Connecting;
    // Everything, failures included, is reported on a later turn of the loop.
    wait(Wait::Start, std::chrono::milliseconds::zero());
}

void Session::start()
{
    if (m_settings.host.empty())
        return failConnect("no broker host given");
    if (m_settings.port < 1 || m_settings.port > 65535)
        return failConnect("invalid broker port " + std::to_string(m_settings.port));
    if (m_clientId.empty())
        return failConnect("the client identifier is empty");
    // Nothing is opened for texts that would be refused: libmosquitto would
    // refuse some of them without a word, or fail in ways that name the
    // wrong cause.
    const ConnectTexts texts = connectTexts(m_settings);
    if (auto checked = checkConnectText("client identifier", m_clientId, false); !checked)
        return failConnect(checked.error());
    if (texts.user) {
        if (auto checked = checkConnectText("user name", *texts.user, false); !checked)
            return failConnect(checked.error());
    }
    if (texts.password) {
        if (auto checked = checkConnectText("password", *texts.password, true); !checked)
            return failConnect(checked.error());
    }

    // The session or its connect may be gone by the time the answer comes:
    // the loan's serial tells. A lent state is never freed while its loop
    // lives, and the loop calls nothing once it is gone.
    ConnectState* connect = m_connect.get();
    const std::uint64_t serial = connect->serial;
    m_loop.lookupHost(m_settings.host, [connect, serial](const loop::EventLoop::Lookup& found) {
        if (connect->serial != serial || !connect->owner)
            return;
        Session& session = *connect->owner;
        if (!found.error.empty())
            return session.failConnect("cannot resolve broker host \"" + session.m_settings.host +
                                       "\": " + found.error);
        connect->address = found.address;
        session.startAttempt();
    });
}

Expected<void> Session::openConnection()
{
    closeConnection();
    errno = 0;
    {
        // No wake-up pair: see WakeupPair.h.
        const WithoutWakeupPair noPair;
        m_mosq = mosquitto_new(m_clientId.c_str(), true, this);
    }
    if (!m_mosq)
        return fail("cannot create the MQTT client: " + resultText(MOSQ_ERR_ERRNO, errno ? errno : ENOMEM));
    m_loop.enrol(*this);

    if (const int rc = mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, protocolOf(m_settings.version));
        rc != MOSQ_ERR_SUCCESS)
        return fail("cannot set the MQTT protocol version: " + resultText(rc, errno));
    if (m_settings.tls.enabled) {
        const Expected<void*> found = m_loop.tlsContexts().context(m_settings.host, m_settings.tls);
        if (!found)
            return fail(found.error());
        // Our own context, not libmosquitto's defaults: it checks the host
        // name and records why a handshake failed (see Tls.h).
        if (const int rc = mosquitto_void_option(m_mosq, MOSQ_OPT_SSL_CTX, *found); rc != MOSQ_ERR_SUCCESS)
            return fail("cannot use TLS: " + resultText(rc, errno));
        if (const int rc = mosquitto_int_option(m_mosq, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0); rc != MOSQ_ERR_SUCCESS)
            return fail("cannot use TLS: " + resultText(rc, errno));
    }
    // The MQTT 5 form serves every version, and brings the reason string.
    mosquitto_connect_v5_callback_set(m_mosq, onConnectCallback);
    mosquitto_disconnect_callback_set(m_mosq, onDisconnectCallback);
    mosquitto_subscribe_callback_set(m_mosq, onSubscribeCallback);
    // The MQTT 5 form too: it brings a command's response topic.
    mosquitto_message_v5_callback_set(m_mosq, onMessageCallback);
    if (m_settings.logging)
        mosquitto_log_callback_set(m_mosq, onLogCallback);

    if (m_will) {
        if (const int rc = mosquitto_will_set(m_mosq, m_will->topic.c_str(), static_cast<int>(m_will->payload.size()),
                                              m_will->payload.data(), m_will->qos, m_will->retain);
            rc != MOSQ_ERR_SUCCESS)
            return fail("cannot set the will on \"" + m_will->topic + "\": " + resultText(rc, errno));
    }

    const ConnectTexts texts = connectTexts(m_settings);
    const std::string user(texts.user.value_or(""));
    const std::string password(texts.password.value_or(""));
    if (const int rc = mosquitto_username_pw_set(m_mosq, texts.user ? user.c_str() : nullptr,
                                                 texts.password ? password.c_str() : nullptr);
        rc != MOSQ_ERR_SUCCESS)
        return fail("cannot set the user name and password: " + resultText(rc, errno));
    return {};
}

void Session::startAttempt()
{
    ConnectState& c = *m_connect;
    ++c.attempt;
    c.outcome = Outcome::None;
    c.lastConnackCode = 0;
    c.connectWritten = false;
    c.lastReason.clear();
    if (m_settings.tls.enabled) {
        c.tlsTrouble = std::make_unique<tls::Trouble>();
        if (!m_resumption)
            m_resumption = std::make_unique<tls::Resumption>();
    } else {
        c.tlsTrouble.reset();
    }
    if (auto opened = openConnection(); !opened)
        return failConnect(opened.error());
    int rc = MOSQ_ERR_SUCCESS;
    int savedErrno = 0;
    {
        tls::Recorder recording(c.tlsTrouble.get(), m_resumption.get());
        errno = 0;
        rc = m_bindAddress
                 ? mosquitto_connect_bind_async(m_mosq, c.address.c_str(), m_settings.port, m_settings.keepAliveSeconds,
                                                m_bindAddress->c_str())
                 : mosquitto_connect_async(m_mosq, c.address.c_str(), m_settings.port, m_settings.keepAliveSeconds);
        savedErrno = errno;
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        if (c.tlsTrouble && c.tlsTrouble->failed())
            return failHandshake(*c.tlsTrouble);
        return failConnect(resultText(rc, savedErrno));
    }
    // The wait for the CONNACK runs from the start of the attempt, so it
    // bounds the TCP handshake as well: a broker whose address swallows SYNs
    // does not hang the connect on the system's TCP time-out.
    wait(Wait::Connack, m_settings.connackTimeout);
    afterCall();
}

void Session::onTimer()
{
    ConnectState* c = connecting();
    if (!c)
        return;
    const Wait what = std::exchange(c->wait, Wait::None);
    switch (what) {
    case Wait::Start:
        return start();
    case Wait::NextAttempt:
        return attemptDue();
    case Wait::Connack:
        // A handshake that waits for the broker has its ClientHello out, so
        // the TCP connection stands.
        if (c->connectWritten)
            c->outcome = Outcome::NoConnack;
        else if (inTlsHandshake() && !tls::handshakeWantsWrite(mosquitto_ssl_get(m_mosq)))
            c->outcome = Outcome::TlsNotEstablished;
        else
            c->outcome = Outcome::TcpNotEstablished;
        return nextAttempt();
    case Wait::None:
    case Wait::Admission:
        return;
    }
}

void Session::attemptDue()
{
    // Marked first: the owner may let the attempt go from inside the call.
    m_connect->wait = Wait::Admission;
    if (m_observer.onAttemptDue())
        continueConnect();
}

void Session::continueConnect()
{
    ConnectState* c = connecting();
    if (!c || c->wait != Wait::Admission)
        return;
    c->wait = Wait::None;
    startAttempt();
}

void Session::nextAttempt()
{
    closeConnection();
    const ConnectState& c = *m_connect;
    if (c.attempt < m_settings.attempts) {
        // On a later turn: a new connection from inside the handling of the
        // old one's last packet would re-enter libmosquitto.
        return wait(Wait::NextAttempt, std::chrono::milliseconds::zero());
    }
    const std::string wait = std::to_string(m_settings.connackTimeout.count()) + " ms";
    std::string outcome;
    switch (c.outcome) {
    case Outcome::Refused:
        outcome = "the broker answered the last CONNECT with " +
                  connackRefusal(c.lastConnackCode, m_settings.version == ProtocolVersion::V5, c.lastReason);
        break;
    case Outcome::Closed:
        outcome = "the broker closed the connection after the last CONNECT without sending a CONNACK";
        // What a TLS port does with plain MQTT; the handshake failure of the
        // reverse case asks the same about the TLS port.
        if (!m_settings.tls.enabled)
            outcome += "; is " + std::to_string(m_settings.port) + " the broker's plain port?";
        break;
    case Outcome::TcpNotEstablished:
        outcome = "the last TCP connection to the broker was not established within " + wait;
        break;
    case Outcome::TlsNotEstablished:
        outcome = "the broker did not complete the TLS handshake of the last connection within " + wait;
        break;
    case Outcome::NoConnack:
    case Outcome::None:
        outcome = "the broker sent no CONNACK within " + wait + " of the last CONNECT";
        break;
    }
    failConnect("the allowed number of connection attempts (" + std::to_string(m_settings.attempts) +
                ") was exceeded; " + outcome);
}

void Session::accept()
{
    endConnect();
    m_state = State::Connected;
    m_observer.onSessionConnected();
}

// The session offered may be what the broker refused: the next connect
// starts afresh.
void Session::failHandshake(const tls::Trouble& trouble)
{
    if (m_resumption)
        m_resumption->forget();
    failConnect(tls::describe(trouble, m_settings.host, m_settings.port, m_settings.tls));
}

void Session::failConnect(const std::string& text)
{
    closeConnection();
    endConnect();
    m_state = State::Failed;
    m_observer.onConnectFailed(text);
}

void Session::disconnect()
{
    if (m_state == State::Connected && m_mosq && mosquitto_socket(m_mosq) >= 0)
        mosquitto_disconnect(m_mosq); // written at once: never called from inside libmosquitto
    ++m_generation;                   // a connect under way ends here without reporting back
    endConnect();
    endSession(true);
}

void Session::abandon()
{
    if (m_state != State::Connected)
        return disconnect();
    ++m_generation;
    endSession(false);
}

void Session::endSession(bool asked)
{
    closeConnection();
    m_subscriptions.clear();
    m_state = State::Disconnected;
    m_observer.onSessionEnded(asked);
}

void Session::closeConnection()
{
    // The watch goes before the socket: an event loop must never watch a
    // descriptor that has been closed (libuv aborts on it).
    m_watch.reset();
    m_socket = -1;
    if (m_mosq) {
        mosquitto_destroy(m_mosq);
        m_mosq = nullptr;
    }
    m_loop.withdraw(*this);
    m_loop.purge(*this);
}

void Session::housekeeping()
{
    if (m_mosq) {
        mosquitto_loop_misc(m_mosq);
        syncWatch();
    }
}

// libmosquitto closes sockets itself on errors: follow it after every call,
// and keep write interest only while it has data to write.
void Session::syncWatch()
{
    const int current = m_mosq ? mosquitto_socket(m_mosq) : -1;
    if (current != m_socket) {
        m_watch.reset();
        m_socket = current;
        if (current >= 0)
            m_watch = m_loop.loop().watchSocket(current, *this);
    }
    if (!m_watch)
        return;
    // In a handshake libmosquitto reports write interest from the first
    // time OpenSSL had to wait for the socket until the CONNECT is out,
    // which would wake the loop for nothing while the broker is answering.
    m_watch->setWriteInterest(inTlsHandshake() ? tls::handshakeWantsWrite(mosquitto_ssl_get(m_mosq))
                                               : mosquitto_want_write(m_mosq));
}

bool Session::inTlsHandshake() const
{
    if (!m_mosq)
        return false;
    void* ssl = mosquitto_ssl_get(m_mosq);
    return ssl && !tls::handshakeDone(ssl);
}

tls::Trouble* Session::troubleToRecord() const
{
    const ConnectState* c = connecting();
    return c ? c->tlsTrouble.get() : nullptr;
}

void Session::afterCall()
{
    // A failed handshake ends the connect like a refused TCP connection:
    // libmosquitto does not always report it (a refused certificate leaves
    // it waiting with the socket closed), and after a broker's alert it would
    // look like a broker that hung up after the CONNECT.
    if (const tls::Trouble* trouble = troubleToRecord(); trouble && trouble->failed()) {
        failHandshake(*trouble);
        m_loop.dispatch();
        return;
    }
    if (m_resumption) {
        if (const tls::Resumption::Handshake done = m_resumption->takeHandshake();
            done != tls::Resumption::Handshake::None)
            m_loop.queue({.client = this,
                          .kind = SessionLoop::Event::Kind::TlsHandshake,
                          .granted = done == tls::Resumption::Handshake::Resumed});
    }
    // With TLS the CONNECT can only leave once the handshake is done.
    if (ConnectState* c = connecting();
        c && m_mosq && mosquitto_socket(m_mosq) >= 0 && !mosquitto_want_write(m_mosq) && !inTlsHandshake())
        c->connectWritten = true;
    syncWatch();
    m_loop.dispatch();
}

void Session::onSocketReadable()
{
    if (m_mosq && mosquitto_socket(m_mosq) >= 0) {
        tls::Recorder recording(troubleToRecord());
        noteHandshakeResult(mosquitto_loop_read(m_mosq, 1));
    }
    afterCall();
}

void Session::onSocketWritable()
{
    if (m_mosq && mosquitto_socket(m_mosq) >= 0) {
        tls::Recorder recording(troubleToRecord());
        // libmosquitto's external loop moves a handshake on only when asked
        // to read; its write call waits for the handshake to end.
        if (inTlsHandshake())
            noteHandshakeResult(mosquitto_loop_read(m_mosq, 1));
        else
            mosquitto_loop_write(m_mosq, 1);
    }
    afterCall();
}

// Only a handshake step returns MOSQ_ERR_TLS, and it closes the socket
// without a disconnect callback: the connect must not wait for a CONNACK
// that cannot come, even if OpenSSL left nothing to word.
void Session::noteHandshakeResult(int rc)
{
    if (tls::Trouble* trouble = troubleToRecord(); rc == MOSQ_ERR_TLS && trouble && !trouble->failed())
        trouble->unexplained = true;
}

void Session::handle(const SessionLoop::Event& event)
{
    using Kind = SessionLoop::Event::Kind;
    switch (m_state) {
    case State::Connecting: {
        ConnectState& c = *m_connect;
        if (event.kind == Kind::TlsHandshake)
            return m_observer.onTlsHandshake(event.granted);
        if (event.kind == Kind::Connack) {
            if (event.code == 0)
                return accept();
            c.outcome = Outcome::Refused;
            c.lastConnackCode = event.code;
            c.lastReason = event.reason;
            return nextAttempt();
        }
        if (event.kind == Kind::ConnectionLost) {
            // Ended after a handshake in which the broker asked for a client
            // certificate, before it said anything else: over the
            // certificate, even when its alert was lost (TLS 1.3 judges the
            // certificate after the client's handshake is done). Another
            // attempt would meet the same certificate.
            if (c.tlsTrouble && c.tlsTrouble->endsOverCertificate() && !c.tlsTrouble->failed()) {
                c.tlsTrouble->closed = true;
                return failHandshake(*c.tlsTrouble);
            }
            // Refused or unreachable before the CONNECT could go out: the
            // broker is not there, another attempt would not help.
            if (!c.connectWritten)
                return failConnect(resultText(event.code, event.savedErrno));
            c.outcome = Outcome::Closed;
            if (c.attempt < m_settings.attempts) {
                // The attempt keeps the rest of its CONNACK wait (its timer
                // runs on): a broker that hangs up on every CONNECT, as one
                // at its connection limit does, must not get the next
                // attempts within milliseconds.
                closeConnection();
                c.wait = Wait::NextAttempt;
                return;
            }
            return nextAttempt();
        }
        return;
    }
    case State::Connected:
        switch (event.kind) {
        case Kind::ConnectionLost:
            return endSession(false);
        case Kind::Suback: {
            const auto it = std::find_if(m_subscriptions.begin(), m_subscriptions.end(),
                                         [&](const Subscription& s) { return s.pending && s.mid == event.mid; });
            if (it == m_subscriptions.end())
                return;
            it->pending = false;
            const std::string filter = it->filter;
            if (!event.granted)
                m_subscriptions.erase(it);
            return m_observer.onSubscribed(filter, event.granted);
        }
        case Kind::Message:
            return m_observer.onMessage(event.message);
        case Kind::TlsHandshake:
            return m_observer.onTlsHandshake(event.granted);
        case Kind::Connack:
            return;
        }
        return;
    case State::Disconnected:
    case State::Failed:
        return;
    }
}

std::optional<int> Session::subscribe(std::string_view filter, int qos)
{
    if (m_state != State::Connected || !m_mosq)
        throw Error("cannot subscribe to \"" + std::string(filter) +
                    "\": the connection must be in the connected state, but it is " + stateName(m_state));
    for (const Subscription& s : m_subscriptions) {
        if (s.filter == filter)
            return s.mid;
    }
    if (!isValidTopicFilter(filter))
        return std::nullopt;
    int mid = 0;
    const std::string text(filter);
    errno = 0;
    const int rc = mosquitto_subscribe(m_mosq, &mid, text.c_str(), qos);
    const int savedErrno = errno;
    syncWatch();
    if (rc != MOSQ_ERR_SUCCESS)
        throw Error("cannot subscribe to \"" + text + "\": " + resultText(rc, savedErrno));
    m_subscriptions.push_back({mid, true, text});
    return mid;
}

int Session::publish(std::string_view topic, std::string_view payload, int qos, bool retain)
{
    return publish(topic, payload, qos, retain, {});
}

void Session::setWill(std::optional<Will> will)
{
    m_will = will ? std::make_unique<Will>(std::move(*will)) : nullptr;
}

int Session::publish(std::string_view topic, std::string_view payload, int qos, bool retain,
                     std::string_view correlationData)
{
    if (m_state != State::Connected || !m_mosq)
        throw Error("cannot publish to \"" + std::string(topic) +
                    "\": the connection must be in the connected state, but it is " + stateName(m_state));
    if (!isValidTopicName(topic))
        throw Error("invalid topic \"" + std::string(topic) +
                    "\": publishing to a topic that is empty, too long, not printable ASCII or contains the MQTT "
                    "wildcards # or + is not possible");
    // libmosquitto wants a C string; a topic fits on the stack nearly always.
    char small[128];
    std::string large;
    const char* name = small;
    if (topic.size() < sizeof small) {
        std::copy(topic.begin(), topic.end(), small);
        small[topic.size()] = '\0';
    } else {
        large.assign(topic);
        name = large.c_str();
    }
    int mid = 0;
    errno = 0;
    int rc = MOSQ_ERR_SUCCESS;
    if (correlationData.empty()) {
        rc = mosquitto_publish(m_mosq, &mid, name, static_cast<int>(payload.size()), payload.data(), qos, retain);
    } else {
        mosquitto_property* properties = nullptr;
        rc = mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA, correlationData.data(),
                                           static_cast<std::uint16_t>(
                                               std::min<std::size_t>(correlationData.size(), 65535)));
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_publish_v5(m_mosq, &mid, name, static_cast<int>(payload.size()), payload.data(), qos, retain,
                                      properties);
        mosquitto_property_free_all(&properties);
    }
    const int savedErrno = errno;
    syncWatch();
    if (rc != MOSQ_ERR_SUCCESS)
        throw Error("cannot publish to \"" + std::string(topic) + "\": " + resultText(rc, savedErrno));
    return mid;
}

// --- libmosquitto callbacks: they only record what happened.

void Session::onConnectCallback(mosquitto*, void* self, int rc, int, const mosquitto_property* properties)
{
    auto* s = static_cast<Session*>(self);
    SessionLoop::Event event{.client = s, .kind = SessionLoop::Event::Kind::Connack, .code = rc};
    char* reason = nullptr;
    if (rc != 0 && properties && mosquitto_property_read_string(properties, MQTT_PROP_REASON_STRING, &reason, false)) {
        event.reason = reason ? reason : "";
        std::free(reason);
    }
    s->m_loop.queue(std::move(event));
}

void Session::onDisconnectCallback(mosquitto*, void* self, int rc)
{
    const int savedErrno = errno;
    auto* s = static_cast<Session*>(self);
    s->m_loop.queue(
        {.client = s, .kind = SessionLoop::Event::Kind::ConnectionLost, .code = rc, .savedErrno = savedErrno});
}

void Session::onSubscribeCallback(mosquitto*, void* self, int mid, int count, const int* granted)
{
    auto* s = static_cast<Session*>(self);
    const bool ok = count > 0 && granted && granted[0] >= 0 && granted[0] <= 2;
    s->m_loop.queue({.client = s, .kind = SessionLoop::Event::Kind::Suback, .granted = ok, .mid = mid});
}

void Session::onMessageCallback(mosquitto*, void* self, const mosquitto_message* m,
                                const mosquitto_property* properties)
{
    auto* s = static_cast<Session*>(self);
    Message message;
    message.topic = m->topic ? m->topic : "";
    message.retain = m->retain;
    if (m->payload && m->payloadlen > 0)
        message.payload.assign(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
    if (properties) {
        char* responseTopic = nullptr;
        if (mosquitto_property_read_string(properties, MQTT_PROP_RESPONSE_TOPIC, &responseTopic, false)) {
            message.responseTopic = responseTopic ? responseTopic : "";
            std::free(responseTopic);
        }
        void* data = nullptr;
        std::uint16_t length = 0;
        if (mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &data, &length, false)) {
            if (data && length > 0)
                message.correlationData.assign(static_cast<const char*>(data), length);
            std::free(data);
        }
    }
    s->m_loop.queue({.client = s, .kind = SessionLoop::Event::Kind::Message, .message = std::move(message)});
}

void Session::onLogCallback(mosquitto*, void*, int, const char* text)
{
    std::fprintf(stderr, "libmosquitto: %s\n", text);
}

} // namespace pump::mqtt
