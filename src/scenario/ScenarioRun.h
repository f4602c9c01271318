#pragma once

#include "fleet/Fleet.h"
#include "loop/EventLoop.h"
#include "pump/Reaction.h"
#include "scenario/Report.h"
#include "scenario/Scenario.h"
#include "scenario/Selection.h"
#include "scenario/Series.h"
#include "telemetry/Histogram.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pump::scenario {

// What a scenario run is told, besides its fleet's settings.
struct ScenarioConfig
{
    scenario::Scenario scenario;
    std::string text;             // the scenario file as read, for the report
    std::uint64_t runPumps = 1;   // N, the whole run's pumps over every shard
    std::uint64_t shardIndex = 0; // I of --shard I/K
    std::uint64_t shardCount = 1; // K
    std::uint64_t seed = 0;       // the twins' seed, which also picks the pumps a stage hits
    std::int64_t intervalSeconds = 1;
    // The wall clock, milliseconds since 1970 UTC: read once as the run
    // starts, to give each fault the back end is to answer its time of
    // day. Tests give their own.
    std::function<std::int64_t()> wallClockMs = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
};

// The line a run writes as it starts, so that its length is never a
// surprise: the scenario, the pumps (and this shard's), the broker, the
// stages with their durations and the whole run's length.
std::string startLine(const ScenarioConfig& config, const fleet::FleetConfig& fleet);

// A scenario played by a fleet of twins, on the fleet's loop and clock: the
// stages one after the other from run() on, the ramp of connections, the
// faults and drops at a stage's start, the back end's reaction to every
// fault against every reaction expectation, the records' punctuality and
// the loop's busy share; at the end (after the last stage, or when the
// fleet is stopped) the report of what ran.
//
// - The connects follow the scenario's ramp (scenario::Ramp) in the whole
//   run's order, so that the shards together follow the run's ramp; a pump
//   whose turn never comes stays unconnected. Pumps that lose their session
//   come back by the fleet's rules.
// - At a stage's start its faults come first, then its drop; which pumps
//   each hits is drawn from the seed, the stage's name and the device id
//   alone. Faults hit the drawn pumps that are running then; a drop the
//   drawn pumps whose session is up then.
// - A stage whose faults hit fewer pumps than the draw did (faults only hit
//   running pumps) says so on the fleet's error output as it starts, and
//   the report keeps both counts.
// - A fault is judged for each reaction expectation from the pump's
//   Reaction as soon as that expectation's outcome is certain: its answer
//   came, the fault ended, or its `within` is over. Faults still open when
//   the run ends are ended there: unfinished unless their `within` was
//   already over. Missed, ended and slow faults (answered later than the
//   expectation's highest percentile bound) are noted by device id and
//   wall-clock time.
// - The loop's busy share is taken per stats interval; the last, partial
//   interval is closed when the run stops, before the pumps disconnect, and
//   joins the one before it when it is shorter than half an interval, so
//   that a few milliseconds of shutdown never count as an interval of their
//   own.
class ScenarioRun final : private fleet::FleetHooks
{
public:
    // Becomes the fleet's hooks; both must outlive the fleet's run.
    ScenarioRun(ScenarioConfig config, fleet::Fleet& fleet);
    ~ScenarioRun();
    ScenarioRun(const ScenarioRun&) = delete;
    ScenarioRun& operator=(const ScenarioRun&) = delete;

    // What this process ran, once Fleet::run() has returned (or at any
    // time, for what ran so far).
    scenario::Report report() const;
    const ScenarioConfig& config() const { return m_config; }

    // Whether the last stage ended (else the run was stopped early).
    bool complete() const { return m_complete; }

private:
    void started() override;
    void recordLate(const pump::Pump& pump, std::chrono::milliseconds late) override;
    void faultReaction(pump::Pump& pump) override;
    void progress(Stats& stats) override;
    void statsLine(Stats& stats, bool final) override;
    void stopping() override;

    using Millis = std::int64_t;
    Millis sinceStart() const;
    void startStage(std::size_t index);
    void connectDue();
    void settleDue();
    // Judges the pump's open fault for each reaction expectation whose
    // outcome is certain now.
    void settle(pump::Pump& pump);
    bool pending(std::uint32_t slot) const;
    void closeInterval(bool last);

    // A reaction expectation and what it has judged so far.
    struct ReactionTally
    {
        std::string name;
        CommandKinds kinds;
        Millis within = 0;
        std::optional<Millis> slowAfter; // its highest percentile bound: an answer later is noted
        scenario::ReactionFigures figures;
    };
    // When a `within` is over for the faults that began before it: one
    // queue per distinct `within`, each in the order the faults began,
    // which is the order of their deadlines.
    struct Deadline
    {
        Millis start;
        std::uint32_t slot;
    };
    struct DeadlineQueue
    {
        Millis within = 0;
        std::deque<Deadline> faults;
    };
    void armSettleTimer();

    ScenarioConfig m_config;
    fleet::Fleet& m_fleet;
    scenario::Ramp m_ramp;
    std::vector<ReactionTally> m_reactions; // the reaction expectations, in the scenario's order

    std::unique_ptr<loop::EventLoop::Timer> m_stageTimer;
    std::unique_ptr<loop::EventLoop::Timer> m_connectTimer;
    std::unique_ptr<loop::EventLoop::Timer> m_settleTimer;
    std::chrono::milliseconds m_start{0};
    std::int64_t m_wallStartMs = 0; // the wall clock at m_start
    bool m_started = false;
    bool m_stopped = false;
    bool m_complete = false;
    std::size_t m_stage = 0;
    std::vector<scenario::StageStart> m_stageStarts;
    Millis m_endedMs = 0;

    // The slots in the order their connects fall due, and how far the ramp
    // has got through them.
    std::vector<std::uint32_t> m_connectOrder;
    std::size_t m_connected = 0;

    // By slot, m_words words each: one bit per reaction expectation that
    // has yet to judge the pump's fault.
    std::size_t m_words = 0;
    std::vector<std::uint64_t> m_pending;
    // By slot, when the last fault that the expectations took up began, so
    // that one fault is never taken up twice.
    std::vector<Millis> m_counted;
    std::vector<DeadlineQueue> m_deadlines;
    std::uint64_t m_faultsInjected = 0;

    telemetry::Histogram m_punctuality;     // every record of the run
    telemetry::Histogram m_lateInInterval;  // those of the stats interval under way
    std::optional<std::uint64_t> m_lateP99; // of the last interval that ended
    std::optional<double> m_lastBusy;
    BusyDownsampler m_busy{kSeriesCeiling}; // per stats interval
    std::chrono::milliseconds m_intervalStart{0};
    std::optional<std::chrono::microseconds> m_idleAtIntervalStart;
    std::chrono::milliseconds m_lastIntervalLength{0};

    SeriesDownsampler m_series{kSeriesCeiling};        // one point per stats line
    std::map<std::string, std::uint64_t> m_endFigures; // the stats line's figures as the run stopped
    telemetry::Histogram m_endAck;
};

} // namespace pump::scenario
