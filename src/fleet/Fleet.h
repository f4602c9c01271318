#pragma once

#include "broker/Session.h"
#include "fleet/FleetConfig.h"
#include "fleet/Stats.h"
#include "pump/Pump.h"
#include "pump/Twin.h"
#include "telemetry/StatusRecord.h"

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace pump::fleet {

using TwinSettings = pump::TwinSettings;

struct FleetConfig
{
    PumpRange pumps;              // the numbers this process plays
    DeviceIdTemplate idTemplate;  // their identifiers
    SimulationNumbers simulation; // the form's four values, read once for the fleet
    std::chrono::milliseconds reportPeriod{5000};
    mqtt::ConnectSettings broker; // shared by every pump
    double connectRate = 200;     // new connection attempts per second, for the whole process
    std::chrono::milliseconds statsInterval{5000};
    StatsFormat statsFormat = StatsFormat::Text;
    bool verbose = false;
    // Reconnect delays: doubling from the first to the last, each with
    // +/- jitter, so that a broker restart does not bring every pump back in
    // the same second.
    std::chrono::milliseconds backoffFirst{1000};
    std::chrono::milliseconds backoffMax{60000};
    double backoffJitter = 0.2;
    // Local addresses the pumps' connections start from, in turn; empty for
    // the system's choice.
    std::vector<std::string> bindAddresses;
    // Twins instead of plain pumps; nothing for plain pumps.
    std::optional<TwinSettings> twin;
};

// Where the fleet writes: stats lines and (verbose) the pumps' console
// lines to `out`, one line per call; a last word on why it gave up to
// `error`.
struct FleetOutput
{
    std::function<void(std::string_view line)> out;
    std::function<void(std::string_view line)> error;
    // How many lines `out` has dropped so far because its reader did not
    // keep up; for the stats.
    std::function<std::uint64_t()> linesDropped;
};

class FleetPump;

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
    // Every pump that is connected sends DISCONNECT; then run() returns.
    void stop();

    const Stats& stats();
    loop::EventLoop& loop() { return *m_loop; }

private:
    // What the pumps ask of the fleet, and what they tell it.
    void line(const pump::Pump& pump, std::string_view head, std::string_view tail) override;
    void statusSet(const pump::Pump& pump) override;
    void connected(pump::Pump& pump) override;
    void connectFailed(pump::Pump& pump, const std::string& error) override;
    void sessionEnded(pump::Pump& pump, bool asked) override;
    bool attemptDue(pump::Pump& pump) override;
    void waitOver(pump::Pump& pump) override;
    std::chrono::milliseconds reportPeriod(const pump::Pump&) override { return m_config.reportPeriod; }
    SimulationNumbers simulationNumbers(const pump::Pump&) override { return m_config.simulation; }
    RecordDraws draws(const pump::Pump&) override;

    void queueConnect(FleetPump& pump);
    void retryLater(FleetPump& pump);
    void releaseConnects();
    void writeStats(bool final);
    void finish(int exitStatus);
    double draw() { return static_cast<double>(m_random() >> 11) * 0x1.0p-53; }
    std::chrono::milliseconds backoffDelay(unsigned failures);
    void firstConnectEnded(bool connected, const std::string& error);

    FleetConfig m_config;
    FleetOutput m_output;
    loop::EventLoop* m_loop;
    std::unique_ptr<mqtt::SessionLoop> m_sessions;
    Stats m_stats;
    std::unique_ptr<PumpHost> m_host;
    std::deque<FleetPump> m_pumps;
    std::mt19937_64 m_random; // one generator for all records, seeded once

    std::deque<FleetPump*> m_connectQueue;
    std::unique_ptr<loop::EventLoop::Timer> m_connectTimer;
    double m_connectTokens = 0;
    std::chrono::milliseconds m_lastRelease{0};

    std::unique_ptr<loop::EventLoop::Timer> m_statsTimer;
    std::unique_ptr<loop::EventLoop::TerminationWatch> m_termination;
    std::chrono::milliseconds m_started{0};
    std::uint64_t m_firstConnectsFailed = 0;
    bool m_anyConnected = false;
    bool m_stopping = false;
    int m_exitStatus = 0;
};

} // namespace pump::fleet
