#include "fleet/Fleet.h"

#include "pump/Protocol.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace pump::fleet {

namespace {

std::string text(std::string_view a, std::string_view b)
{
    std::string out;
    out.reserve(a.size() + b.size());
    out += a;
    out += b;
    return out;
}

} // namespace

// One simulated pump: the single pump's rules on the wire, without the
// window's history, reconnecting by itself after a delay.
class Pump final : private mqtt::SessionObserver
{
public:
    Pump(Fleet& fleet, const std::string& deviceId, const std::string* bindAddress)
        : m_fleet(fleet),
          m_session(*fleet.m_sessions, fleet.m_config.broker, text(kClientIdPrefix, deviceId),
                    static_cast<mqtt::SessionObserver&>(*this)),
          m_timer(fleet.m_loop->createTimer([this] { onTimer(); })),
          m_statusTopic(text(kStatusTopicPrefix, deviceId))
    {
        m_session.setBindAddress(bindAddress);
        if (const auto& settings = fleet.m_config.twin) {
            m_twin = std::make_unique<twin::Pump>(settings->parameters, settings->seed, deviceId,
                                                  fleet.m_loop->now().count());
            // A pump that vanishes without a word is shown offline by the
            // broker.
            m_session.setWill(mqtt::Will{text(settings->parameters.onlinePrefix, deviceId), "offline", 1, true});
        }
    }

    std::string_view deviceId() const { return std::string_view(m_session.clientId()).substr(kClientIdPrefix.size()); }

    // The limiter's go-ahead: for a new connect, or for the next attempt of
    // the connect under way.
    void connect()
    {
        m_queued = false;
        if (m_session.state() == mqtt::State::Connecting)
            return m_session.continueConnect();
        if (m_session.state() == mqtt::State::Connected)
            return;
        m_session.connect();
    }

    void stop()
    {
        m_timer->stop();
        if (m_twin && m_session.state() == mqtt::State::Connected)
            publishOnline("offline"); // a clean stop says so before its DISCONNECT
        if (m_session.state() == mqtt::State::Connected || m_session.state() == mqtt::State::Connecting)
            m_session.disconnect();
    }

    bool queued() const { return m_queued; }
    void setQueued() { m_queued = true; }
    const twin::Pump* twinPump() const { return m_twin.get(); }

private:
    void log(std::string_view line) { m_fleet.log(*this, line); }
    void logStatus(std::string_view status) { m_fleet.log(*this, text(console::kStatus, status)); }

    void onSessionConnected() override
    {
        Stats& stats = m_fleet.m_stats;
        ++stats.connected;
        if (m_hadSession || m_failures > 0)
            ++stats.reconnects;
        if (!m_firstConnectEnded) {
            m_firstConnectEnded = true;
            m_fleet.firstConnectEnded(true, {});
        }
        m_hadSession = true;
        m_failures = 0;
        m_up = true;

        log(console::kConnected);
        if (m_twin)
            publishOnline("online");
        try {
            // Refused filters cannot occur: identifiers with wildcards are
            // refused before the fleet starts. A twin takes its commands at
            // least once: each of them is owed an ack.
            m_session.subscribe(text(kControlTopicPrefix, deviceId()), m_twin ? 1 : 0);
        } catch (const mqtt::Error& error) {
            log(text(console::kUnhandledError, error.what()));
        }
        logStatus(statusText(SessionStatus::Connected, Command::None, false));
        m_timer->startRepeating(m_fleet.m_config.reportPeriod);
    }

    void onConnectFailed(const std::string& error) override
    {
        ++m_fleet.m_stats.connectFailures;
        log(text(console::kConnectError, error));
        m_session.disconnect(); // as the window does: "🚫" follows the error
        logStatus(statusText(SessionStatus::Failed, Command::None, true));
        if (!m_firstConnectEnded) {
            m_firstConnectEnded = true;
            m_fleet.firstConnectEnded(false, error);
        }
        retryLater();
    }

    void onSessionEnded(bool asked) override
    {
        m_timer->stop();
        log(console::kDisconnected);
        if (m_up) {
            m_up = false;
            --m_fleet.m_stats.connected;
        }
        if (asked)
            return; // a stop, or the close after a failed connect
        ++m_fleet.m_stats.sessionsLost;
        logStatus(statusText(SessionStatus::Ended, Command::None, true));
        retryLater();
    }

    // Every TCP connection the fleet opens passes the connect rate, the
    // attempts after a refusal or a hang-up too.
    bool onAttemptDue() override
    {
        m_fleet.queueConnect(*this);
        return false;
    }

    void onSubscribed(const std::string& filter, bool granted) override
    {
        log(text(granted ? console::kSubscribed : console::kSubscriptionRefused, filter));
    }

    void onMessage(const mqtt::Message& message) override
    {
        if (m_twin)
            return onTwinCommand(message);
        if (!isWellFormedUtf8(message.payload)) {
            log(text(console::kUnhandledError, "the payload of a message on \"" + message.topic +
                                              "\" is not well-formed UTF-8; the message was ignored"));
            return;
        }
        Stats& stats = m_fleet.m_stats;
        const Command command = interpretCommand(message.payload);
        ++stats.commands;
        ++(command == Command::On ? stats.commandsOn : command == Command::Off ? stats.commandsOff : stats.commandsUnknown);
        log(text(console::kReceived, message.payload));
        logStatus(statusText(SessionStatus::Connected, command, false));
    }

    void onTimer()
    {
        if (m_session.state() == mqtt::State::Connected)
            return report();
        m_fleet.queueConnect(*this);
    }

    void report()
    {
        if (m_twin)
            return publishRecord(twinRecord());
        Fleet& fleet = m_fleet;
        RecordDraws draws{};
        draws.voltage = fleet.draw();
        draws.current = fleet.draw();
        draws.latitude = fleet.draw();
        draws.longitude = fleet.draw();
        fleet.m_idJson.clear();
        appendJsonString(fleet.m_idJson, deviceId());
        fleet.m_record.clear();
        appendDeviceStatus(fleet.m_record, fleet.m_idJson, fleet.m_config.simulation, draws, fleet.m_timestamp.now());
        publishRecord(fleet.m_record);
    }

    void publishRecord(std::string_view payload)
    {
        try {
            m_session.publish(m_statusTopic, payload, 0, false);
        } catch (const mqtt::Error& error) {
            // As in the window: nothing went out, and reporting stops until
            // the next session.
            log(text(console::kUnhandledError, error.what()));
            m_timer->stop();
            return;
        }
        ++m_fleet.m_stats.published;
        if (m_fleet.m_config.verbose)
            log(text(console::kReported, payload));
    }

    void publishOnline(std::string_view word)
    {
        try {
            m_session.publish(text(m_fleet.m_config.twin->parameters.onlinePrefix, deviceId()), word, 1, true);
        } catch (const mqtt::Error& error) {
            log(text(console::kUnhandledError, error.what()));
        }
    }

    void onTwinCommand(const mqtt::Message& message)
    {
        const auto started = std::chrono::steady_clock::now();
        const auto receivedAt = std::chrono::system_clock::now();
        const TwinSettings& settings = *m_fleet.m_config.twin;
        Stats& stats = m_fleet.m_stats;
        ++stats.commands;
        if (isWellFormedUtf8(message.payload))
            log(text(console::kReceived, message.payload));
        const twin::Command command = twin::parseCommand(message.payload);
        const twin::Outcome outcome = m_twin->apply(settings.parameters, command, m_fleet.m_loop->now().count());
        ++(outcome.accepted ? stats.commandsAccepted : stats.commandsRefused);
        const std::string ack = twin::ackJson(deviceId(), command, outcome, receivedAt);
        // With MQTT 5 the sender may name where its answer goes.
        const bool reply = !message.responseTopic.empty();
        try {
            m_session.publish(reply ? message.responseTopic : text(settings.parameters.ackPrefix, deviceId()), ack,
                              1, false, reply ? std::string_view(message.correlationData) : std::string_view());
        } catch (const mqtt::Error& error) {
            log(text(console::kUnhandledError, error.what()));
            return;
        }
        ++stats.acksSent;
        stats.countAck(std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count()));
        log(text("↩️ 应答: ", ack));
    }

    std::string twinRecord()
    {
        const TwinSettings& settings = *m_fleet.m_config.twin;
        return m_twin->record(settings.parameters, settings.nominal, deviceId(), m_fleet.m_loop->now().count(),
                              std::chrono::system_clock::now());
    }

    void retryLater()
    {
        if (m_fleet.m_stopping)
            return;
        m_timer->start(m_fleet.backoffDelay(m_failures));
        if (m_failures < 64)
            ++m_failures;
    }

    Fleet& m_fleet;
    mqtt::Session m_session;
    std::unique_ptr<loop::EventLoop::Timer> m_timer; // reports while up, the wait before reconnecting otherwise
    std::unique_ptr<twin::Pump> m_twin;              // only in a twin fleet
    const std::string m_statusTopic;
    std::uint8_t m_failures = 0; // in a row, since the last session
    bool m_up = false;
    bool m_hadSession = false;
    bool m_firstConnectEnded = false;
    bool m_queued = false;
};

Fleet::Fleet(FleetConfig config, FleetOutput output, loop::EventLoop& loop)
    : m_config(std::move(config)), m_output(std::move(output)), m_loop(&loop),
      m_sessions(std::make_unique<mqtt::SessionLoop>(loop)), m_random(std::random_device{}())
{
    m_stats.pumps = m_config.pumps.size();
    const std::vector<std::string>& local = m_config.bindAddresses;
    for (std::uint64_t n = m_config.pumps.first; n <= m_config.pumps.last && n != 0; ++n)
        m_pumps.emplace_back(*this, m_config.idTemplate.format(n), local.empty() ? nullptr : &local[n % local.size()]);
    m_connectTimer = m_loop->createTimer([this] { releaseConnects(); });
    m_statsTimer = m_loop->createTimer([this] { writeStats(false); });
}

Fleet::~Fleet()
{
    m_connectTimer.reset();
    m_statsTimer.reset();
    // Sessions close their sockets before the loop goes.
    m_pumps.clear();
    m_termination.reset();
}

int Fleet::run(const std::function<bool()>& stopRequestedAlready)
{
    m_started = m_loop->now();
    // The bucket starts with one connect in it and fills at the rate.
    m_lastRelease = m_started;
    m_connectTokens = 1.0;
    m_termination = m_loop->watchTermination([this] { stop(); });
    if (stopRequestedAlready && stopRequestedAlready()) {
        finish(0);
        return m_exitStatus;
    }

    for (Pump& pump : m_pumps)
        queueConnect(pump);
    m_statsTimer->startRepeating(m_config.statsInterval);
    m_loop->run();
    return m_exitStatus;
}

void Fleet::queueConnect(Pump& pump)
{
    if (m_stopping || pump.queued())
        return;
    pump.setQueued();
    m_connectQueue.push_back(&pump);
    if (!m_connectTimer->isActive())
        releaseConnects();
}

// A token bucket: the rate holds for the whole process, and at most a
// twentieth of a second's worth goes out at once.
void Fleet::releaseConnects()
{
    const double rate = m_config.connectRate;
    const std::chrono::milliseconds now = m_loop->now();
    m_connectTokens = std::min(m_connectTokens + double((now - m_lastRelease).count()) * rate / 1000.0,
                               std::max(1.0, rate / 20.0));
    m_lastRelease = now;
    while (m_connectTokens >= 1.0 && !m_connectQueue.empty() && !m_stopping) {
        Pump* pump = m_connectQueue.front();
        m_connectQueue.pop_front();
        m_connectTokens -= 1.0;
        pump->connect();
    }
    if (m_connectQueue.empty() || m_stopping) {
        m_connectTimer->stop();
        return;
    }
    if (!m_connectTimer->isActive()) {
        const auto period = std::chrono::milliseconds(std::clamp<long long>(std::llround(1000.0 / rate), 5, 1000));
        m_connectTimer->startRepeating(period);
    }
}

std::chrono::milliseconds Fleet::backoffDelay(unsigned failures)
{
    double delay = double(m_config.backoffFirst.count());
    for (unsigned i = 0; i < failures && delay < double(m_config.backoffMax.count()); ++i)
        delay *= 2;
    delay = std::min(delay, double(m_config.backoffMax.count()));
    delay *= 1.0 + m_config.backoffJitter * (2.0 * draw() - 1.0);
    return std::chrono::milliseconds(std::llround(delay));
}

void Fleet::firstConnectEnded(bool connected, const std::string& error)
{
    if (connected) {
        m_anyConnected = true;
        return;
    }
    // A wrong host or port should not sit there retrying in CI: when every
    // pump has tried once and none ever got in, give up.
    if (++m_firstConnectsFailed == m_stats.pumps && !m_anyConnected) {
        if (m_output.error)
            m_output.error("no pump could connect; the last error: " + error);
        stop();
        m_exitStatus = 1;
    }
}

const Stats& Fleet::stats()
{
    m_stats.elapsedSeconds = double((m_loop->now() - m_started).count()) / 1000.0;
    if (m_config.twin) {
        // Counted when asked for: a pump's timed changes happen lazily.
        m_stats.twin = true;
        m_stats.pumpsByState.fill(0);
        const twin::Millis now = m_loop->now().count();
        for (const Pump& pump : m_pumps)
            ++m_stats.pumpsByState[std::size_t(pump.twinPump()->stateAt(m_config.twin->parameters, now))];
    }
    if (m_output.linesDropped)
        m_stats.linesDropped = m_output.linesDropped();
    return m_stats;
}

void Fleet::writeStats(bool final)
{
    if (m_output.out)
        m_output.out(formatStats(stats(), m_config.statsFormat, final));
}

void Fleet::log(const Pump& pump, std::string_view line)
{
    if (!m_config.verbose || !m_output.out)
        return;
    std::string prefixed;
    prefixed.reserve(line.size() + 24);
    prefixed += '[';
    prefixed += pump.deviceId();
    prefixed += "] ";
    prefixed += line;
    m_output.out(prefixed);
}

void Fleet::stop()
{
    if (m_stopping)
        return;
    m_stopping = true;
    m_connectQueue.clear();
    m_connectTimer->stop();
    // DISCONNECT goes out from every pump whose session is up before the
    // call returns; attempts under way are cancelled.
    for (Pump& pump : m_pumps)
        pump.stop();
    finish(0);
}

void Fleet::finish(int exitStatus)
{
    m_stopping = true;
    m_exitStatus = exitStatus;
    m_statsTimer->stop();
    writeStats(true);
    // The termination watch stays: a second request during the shutdown
    // (coreutils' timeout may send two) only calls stop() again.
    m_loop->stop();
}

} // namespace pump::fleet
