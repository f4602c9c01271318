#pragma once

#include "broker/Session.h"
#include "fleet/Backoff.h"
#include "fleet/ConnectRate.h"
#include "fleet/FleetConfig.h"
#include "fleet/StatsLine.h"
#include "pump/Pump.h"
#include "pump/Stats.h"
#include "telemetry/StatusRecord.h"

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pump::fleet {

// Where the fleet writes: stats lines and (verbose) the pumps' console
// lines to `out`, one line per call; console lines that are no stats line
// (the pumps', a scenario's start line) to `lines` instead where that is
// set; a last word on why it gave up to `error`.
struct FleetOutput
{
    std::function<void(std::string_view line)> out;
    std::function<void(std::string_view line)> lines;
    std::function<void(std::string_view line)> error;
    // How many lines `out` has dropped so far because its reader did not
    // keep up; for the stats.
    std::function<std::uint64_t()> linesDropped;
    // Where set, the stats go here instead of as lines to `out` (a status
    // line on a terminal): at every stats interval and at exit (`final`).
    std::function<void(const Stats& stats, bool final)> progress;
};

// What drives a fleet beyond keeping every pump connected (a scenario):
// it decides when each pump first connects, and it hears what the pumps do
// that a scenario measures. Every call comes from the fleet's loop.
class FleetHooks
{
public:
    // run() has begun; from here on the hooks connect the pumps
    // (Fleet::connect): none connects by itself at the start.
    virtual void started() = 0;
    // As PumpSink::recordLate and PumpSink::faultReaction.
    virtual void recordLate(const pump::Pump&, std::chrono::milliseconds) {}
    virtual void faultReaction(pump::Pump&) {}
    // Fleet::stats() is being made (a stats line, the metrics page): the
    // hooks add theirs.
    virtual void progress(Stats&) {}
    // A stats line is about to be written from `stats`: a stats interval
    // ends here. The last line (`final`) comes after stopping().
    virtual void statsLine(Stats&, bool /*final*/) {}
    // stop() was called (the hooks' own end, a termination request, no pump
    // could connect), before the pumps disconnect.
    virtual void stopping() {}

protected:
    ~FleetHooks() = default;
};

// Many simulated pumps in one process on one event loop (libuv's in the
// program), each with its own MQTT session under the same session rules as
// the window, its control topic and its records. Unlike the window, a pump
// reconnects by itself, as device firmware would.
//
// The fleet takes all its time from the loop's now(): the connect rate, the
// stats' elapsed time, the twins' clocks. It relies on now() being read
// fresh (as EventLoop promises), so that a stop that walks through thousands
// of pumps still counts the time it took in the last stats line.
class Fleet final : private PumpSink
{
public:
    // The loop must outlive the fleet.
    Fleet(FleetConfig config, FleetOutput output, loop::EventLoop& loop);
    ~Fleet();
    Fleet(const Fleet&) = delete;
    Fleet& operator=(const Fleet&) = delete;

    // Runs until stop() or a termination request (SIGINT/SIGTERM); returns
    // the exit status: 0 after a stop, 1 when no pump ever connected and
    // every pump's first connect failed. `stopRequestedAlready` is asked once
    // the requests are watched, for one that came before. From then on until
    // the fleet is destroyed, requests only stop it: a second one during the
    // shutdown does not end the process abruptly.
    int run(const std::function<bool()>& stopRequestedAlready = {});
    // What run() does before it runs the loop, for a caller that turns the
    // loop itself (tests on a manual clock): false when the fleet has
    // stopped already. exitStatus() then tells run()'s result.
    bool start(const std::function<bool()>& stopRequestedAlready = {});
    int exitStatus() const { return m_exitStatus; }
    // Every pump that is connected sends DISCONNECT; then run() returns.
    void stop();

    const Stats& stats();
    loop::EventLoop& loop() { return *m_loop; }

    // Set before run(); must outlive the fleet's run.
    void setHooks(FleetHooks* hooks) { m_hooks = hooks; }
    // The pumps under their slots, 0..size()-1: the slot of pump number n
    // (of 1..N) is n - config().pumps.first.
    std::uint32_t size() const { return std::uint32_t(m_pumps.size()); }
    pump::Pump& pumpAt(std::uint32_t slot) { return m_pumps[slot]; }
    const FleetConfig& config() const { return m_config; }
    // Where the fleet writes; the hooks' own lines go there too.
    const FleetOutput& output() const { return m_output; }
    // Puts the pump's connect in line at the connect rate; nothing when it
    // is in line already or the fleet is stopping.
    void connect(std::uint32_t slot) { queueConnect(slot); }
    // Ends the pump's session if it is up: `abrupt` drops it without
    // DISCONNECT (the broker publishes its will) and counts it as lost, else
    // it sends DISCONNECT. Either way the pump is put in line to connect
    // again at once, through the connect rate. False when it was not up.
    bool drop(std::uint32_t slot, bool abrupt);

private:
    // What the pumps ask of the fleet, and what they tell it.
    void line(const pump::Pump& pump, std::string_view head, std::string_view tail) override;
    void statusSet(const pump::Pump& pump) override;
    void connected(pump::Pump& pump) override;
    void connectFailed(pump::Pump& pump, const std::string& error) override;
    void sessionEnded(pump::Pump& pump, bool asked) override;
    bool attemptDue(pump::Pump& pump) override;
    void waitOver(pump::Pump& pump) override;
    void recordLate(const pump::Pump& pump, std::chrono::milliseconds late) override;
    void faultReaction(pump::Pump& pump) override;
    std::chrono::milliseconds reportPeriod(const pump::Pump&) override { return m_config.reportPeriod; }
    SimulationNumbers simulationNumbers(const pump::Pump&) override { return m_config.simulation; }
    RecordDraws draws(const pump::Pump&) override;

    // What the fleet keeps of each pump beside the pump itself, under the
    // pump's slot (its place in m_pumps).
    struct Slot
    {
        std::uint8_t failures = 0; // in a row, since the last session
        bool firstConnectEnded = false;
        bool queued = false;
        bool dropped = false; // its session is being dropped on purpose: connect again at once
    };

    void queueConnect(std::uint32_t slot);
    void retryLater(pump::Pump& pump);
    void writeStats(bool final);
    void finish(int exitStatus);
    double draw() { return static_cast<double>(m_random() >> 11) * 0x1.0p-53; }
    void firstConnectEnded(bool connected, const std::string& error);

    FleetConfig m_config;
    FleetOutput m_output;
    loop::EventLoop* m_loop;
    std::unique_ptr<mqtt::SessionLoop> m_sessions;
    Stats m_stats;
    std::unique_ptr<PumpHost> m_host;
    std::deque<pump::Pump> m_pumps; // each under its slot
    std::vector<Slot> m_slots;
    std::mt19937_64 m_random; // one generator for all records and backoffs, seeded once

    std::unique_ptr<ConnectRate> m_connects;
    Backoff m_backoff;

    FleetHooks* m_hooks = nullptr;
    std::unique_ptr<loop::EventLoop::Timer> m_statsTimer;
    std::unique_ptr<loop::EventLoop::TerminationWatch> m_termination;
    std::chrono::milliseconds m_started{0};
    std::uint64_t m_firstConnectsFailed = 0;
    bool m_anyConnected = false;
    // The connect errors told on standard error so far, each once for the
    // whole fleet; at most kErrorsTold of them.
    std::set<std::string, std::less<>> m_errorsTold;
    static constexpr std::size_t kErrorsTold = 32;
    bool m_stopping = false;
    int m_exitStatus = 0;
};

} // namespace pump::fleet
