#include "fleet/Fleet.h"

#include "pump/Protocol.h"
#include "telemetry/DeviceStatus.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace pump::fleet {

// A pump of the fleet: the one pump's rules on the wire, and what the fleet
// adds around it, reconnecting by itself after a delay as device firmware
// would.
class FleetPump final : public Pump
{
public:
    using Pump::Pump;

    std::uint8_t failures = 0; // in a row, since the last session
    bool firstConnectEnded = false;
    bool queued = false;
};

Fleet::Fleet(FleetConfig config, FleetOutput output, loop::EventLoop& loop)
    : m_config(std::move(config)), m_output(std::move(output)), m_loop(&loop),
      m_sessions(std::make_unique<mqtt::SessionLoop>(loop)), m_random(std::random_device{}())
{
    m_stats.pumps = m_config.pumps.size();
    m_stats.tls = m_config.broker.tls.enabled;
    m_host = std::make_unique<PumpHost>(*m_sessions, static_cast<PumpSink&>(*this), m_stats.counters,
                                        m_config.twin ? &*m_config.twin : nullptr);
    const std::vector<std::string>& local = m_config.bindAddresses;
    for (std::uint64_t n = m_config.pumps.first; n <= m_config.pumps.last && n != 0; ++n)
        m_pumps.emplace_back(*m_host, m_config.broker, m_config.idTemplate.format(n),
                             local.empty() ? nullptr : &local[n % local.size()]);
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

    for (FleetPump& pump : m_pumps)
        queueConnect(pump);
    m_statsTimer->startRepeating(m_config.statsInterval);
    m_loop->run();
    return m_exitStatus;
}

void Fleet::queueConnect(FleetPump& pump)
{
    if (m_stopping || pump.queued)
        return;
    pump.queued = true;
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
        FleetPump* pump = m_connectQueue.front();
        m_connectQueue.pop_front();
        m_connectTokens -= 1.0;
        pump->queued = false;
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
        for (const FleetPump& pump : m_pumps)
            ++m_stats.pumpsByState[std::size_t(pump.twinPump()->stateAt(m_config.twin->parameters, now))];
    }
    if (m_output.linesDropped)
        m_stats.counters.linesDropped = m_output.linesDropped();
    return m_stats;
}

void Fleet::writeStats(bool final)
{
    if (m_output.out)
        m_output.out(formatStats(stats(), m_config.statsFormat, final));
}

void Fleet::line(const pump::Pump& pump, std::string_view head, std::string_view tail)
{
    if (!m_config.verbose || !m_output.out)
        return;
    std::string prefixed;
    prefixed.reserve(head.size() + tail.size() + 24);
    prefixed += '[';
    prefixed += pump.deviceId();
    prefixed += "] ";
    prefixed += head;
    prefixed += tail;
    m_output.out(prefixed);
}

// The status lines of a fleet: what came of a connect, each command, and a
// session the fleet did not end itself (the pump then tries again).
void Fleet::statusSet(const pump::Pump& pump)
{
    if (pump.sessionStatus() != SessionStatus::Ended)
        line(pump, console::kStatus, statusText(pump.sessionStatus(), pump.lastCommand(), true));
}

void Fleet::connected(pump::Pump& pump)
{
    auto& self = static_cast<FleetPump&>(pump);
    if (!self.firstConnectEnded) {
        self.firstConnectEnded = true;
        firstConnectEnded(true, {});
    }
    self.failures = 0;
}

void Fleet::connectFailed(pump::Pump& pump, const std::string& error)
{
    auto& self = static_cast<FleetPump&>(pump);
    if (!self.firstConnectEnded) {
        self.firstConnectEnded = true;
        firstConnectEnded(false, error);
    }
    retryLater(self);
}

void Fleet::sessionEnded(pump::Pump& pump, bool asked)
{
    if (asked)
        return; // a stop, or the close after a failed connect
    line(pump, console::kStatus, statusText(SessionStatus::Ended, Command::None, true));
    retryLater(static_cast<FleetPump&>(pump));
}

// Every TCP connection the fleet opens passes the connect rate, the
// attempts after a refusal or a hang-up too.
bool Fleet::attemptDue(pump::Pump& pump)
{
    queueConnect(static_cast<FleetPump&>(pump));
    return false;
}

void Fleet::waitOver(pump::Pump& pump)
{
    queueConnect(static_cast<FleetPump&>(pump));
}

RecordDraws Fleet::draws(const pump::Pump&)
{
    return drawRecord([this] { return draw(); });
}

void Fleet::retryLater(FleetPump& pump)
{
    if (m_stopping)
        return;
    pump.waitThenAsk(backoffDelay(pump.failures));
    if (pump.failures < 64)
        ++pump.failures;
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
    for (FleetPump& pump : m_pumps)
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
