#include "fleet/Fleet.h"

#include "pump/Protocol.h"
#include "telemetry/DeviceStatus.h"

#include <chrono>
#include <utility>

namespace pump::fleet {

Fleet::Fleet(FleetConfig config, FleetOutput output, loop::EventLoop& loop)
    : m_config(std::move(config)), m_output(std::move(output)), m_loop(&loop),
      m_sessions(std::make_unique<mqtt::SessionLoop>(loop)), m_random(std::random_device{}()),
      m_backoff(m_config.backoffFirst, m_config.backoffMax, m_config.backoffJitter)
{
    m_stats.pumps = m_config.pumps.size();
    m_stats.tls = m_config.broker.tls.enabled;
    PumpSink& sink = *this;
    m_host = std::make_unique<PumpHost>(*m_sessions, sink, m_stats.counters, m_config.twin ? &*m_config.twin : nullptr);
    const std::vector<std::string>& local = m_config.bindAddresses;
    for (std::uint64_t n = m_config.pumps.first; n <= m_config.pumps.last && n != 0; ++n)
        m_pumps.emplace_back(*m_host, m_config.broker, m_config.idTemplate.format(n),
                             local.empty() ? nullptr : &local[n % local.size()], std::uint32_t(m_pumps.size()));
    m_slots.resize(m_pumps.size());
    m_connects = std::make_unique<ConnectRate>(*m_loop, m_config.connectRate, [this](std::uint32_t slot) {
        m_slots[slot].queued = false;
        m_pumps[slot].connect();
    });
    m_statsTimer = m_loop->createTimer([this] { writeStats(false); });
}

Fleet::~Fleet()
{
    m_connects.reset();
    m_statsTimer.reset();
    // Sessions close their sockets before the loop goes.
    m_pumps.clear();
    m_termination.reset();
}

int Fleet::run(const std::function<bool()>& stopRequestedAlready)
{
    if (start(stopRequestedAlready))
        m_loop->run();
    return m_exitStatus;
}

bool Fleet::start(const std::function<bool()>& stopRequestedAlready)
{
    m_started = m_loop->now();
    m_connects->start(m_started);
    m_termination = m_loop->watchTermination([this] { stop(); });
    if (stopRequestedAlready && stopRequestedAlready()) {
        finish(0);
        return false;
    }

    m_statsTimer->startRepeating(m_config.statsInterval);
    if (m_hooks)
        m_hooks->started();
    else
        for (std::uint32_t slot = 0; slot < m_slots.size(); ++slot)
            queueConnect(slot);
    return !m_stopping;
}

void Fleet::queueConnect(std::uint32_t slot)
{
    if (m_stopping || m_slots[slot].queued)
        return;
    m_slots[slot].queued = true;
    m_connects->push(slot);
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
        for (const pump::Pump& pump : m_pumps)
            ++m_stats.pumpsByState[std::size_t(pump.twinState()->stateAt(m_config.twin->parameters, now))];
    }
    if (m_output.linesDropped)
        m_stats.counters.linesDropped = m_output.linesDropped();
    if (m_hooks)
        m_hooks->progress(m_stats);
    return m_stats;
}

void Fleet::writeStats(bool final)
{
    stats();
    if (m_hooks)
        m_hooks->statsLine(m_stats, final);
    if (m_output.progress)
        m_output.progress(m_stats, final);
    else if (m_output.out)
        m_output.out(formatStats(m_stats, m_config.statsFormat, final));
}

void Fleet::recordLate(const pump::Pump& pump, std::chrono::milliseconds late)
{
    if (m_hooks)
        m_hooks->recordLate(pump, late);
}

void Fleet::faultReaction(pump::Pump& pump)
{
    if (m_hooks)
        m_hooks->faultReaction(pump);
}

bool Fleet::drop(std::uint32_t slot, bool abrupt)
{
    pump::Pump& pump = m_pumps[slot];
    if (m_stopping || !pump.isConnected())
        return false;
    if (abrupt) {
        // Told as a lost session (sessionEnded), which then connects again.
        m_slots[slot].dropped = true;
        pump.abandon();
    } else {
        pump.disconnect();
        queueConnect(slot);
    }
    return true;
}

void Fleet::line(const pump::Pump& pump, std::string_view head, std::string_view tail)
{
    const auto& write = m_output.lines ? m_output.lines : m_output.out;
    if (!m_config.verbose || !write)
        return;
    std::string prefixed;
    prefixed.reserve(head.size() + tail.size() + 24);
    prefixed += '[';
    prefixed += pump.deviceId();
    prefixed += "] ";
    prefixed += head;
    prefixed += tail;
    write(prefixed);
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
    Slot& slot = m_slots[pump.slot()];
    if (!slot.firstConnectEnded) {
        slot.firstConnectEnded = true;
        firstConnectEnded(true, {});
    }
    slot.failures = 0;
}

void Fleet::connectFailed(pump::Pump& pump, const std::string& error)
{
    // Which broker the pumps try to reach and where its address came from,
    // once per kind of failure: a thousand pumps refused are one line.
    if (m_output.error && !m_config.brokerAddress.empty() && m_errorsTold.size() < kErrorsTold &&
        m_errorsTold.insert(error).second)
        m_output.error("connects fail with \"" + error + "\": " + m_config.brokerAddress);
    Slot& slot = m_slots[pump.slot()];
    if (!slot.firstConnectEnded) {
        slot.firstConnectEnded = true;
        firstConnectEnded(false, error);
    }
    retryLater(pump);
}

void Fleet::sessionEnded(pump::Pump& pump, bool asked)
{
    if (asked)
        return; // a stop, a clean drop, or the close after a failed connect
    line(pump, console::kStatus, statusText(SessionStatus::Ended, ShownCommand::None, true));
    if (std::exchange(m_slots[pump.slot()].dropped, false))
        return queueConnect(pump.slot()); // a drop's storm: at once, at the connect rate
    retryLater(pump);
}

// Every TCP connection the fleet opens passes the connect rate, the
// attempts after a refusal or a hang-up too.
bool Fleet::attemptDue(pump::Pump& pump)
{
    queueConnect(pump.slot());
    return false;
}

void Fleet::waitOver(pump::Pump& pump)
{
    queueConnect(pump.slot());
}

RecordDraws Fleet::draws(const pump::Pump&)
{
    return drawRecord([this] { return draw(); });
}

void Fleet::retryLater(pump::Pump& pump)
{
    if (m_stopping)
        return;
    Slot& slot = m_slots[pump.slot()];
    pump.waitThenAsk(m_backoff.delay(slot.failures, draw()));
    slot.failures = Backoff::afterFailure(slot.failures);
}

void Fleet::stop()
{
    if (m_stopping)
        return;
    m_stopping = true;
    m_connects->clear();
    if (m_hooks)
        m_hooks->stopping();
    // DISCONNECT goes out from every pump whose session is up before the
    // call returns; attempts under way are cancelled.
    for (pump::Pump& pump : m_pumps)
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
