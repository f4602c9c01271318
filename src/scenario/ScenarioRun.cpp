/*
 * Plays a scenario's stages on a fleet by answering the fleet's hooks and running three timers:
 * one for stage changes, one for connects falling due, one for reaction deadlines. started() fixes
 * time zero and starts the first stage; stopping() freezes the end time and figures before the
 * pumps disconnect, and report() reads from those afterwards. A fault enters through
 * faultReaction(), which sets one bit per reaction expectation and queues its deadlines. settle()
 * then clears a bit for each outcome that is certain, so each expectation counts a fault once.
 */
#include "scenario/ScenarioRun.h"

#include "scenario/Text.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace pump::scenario {

namespace {

// A negative lateness counts as 0, since the cast to unsigned would turn it into a huge value: -3
// ms gives 0, 12 ms gives 12000.
std::uint64_t micros(std::chrono::milliseconds ms)
{
    return std::uint64_t(std::max<std::int64_t>(0, ms.count())) * 1000;
}

} // namespace

std::string startLine(const ScenarioConfig& config, const fleet::FleetConfig& fleet)
{
    const scenario::Scenario& s = config.scenario;
    std::string line = "🎬 场景 " + oneLine(s.name) + "  泵 " + std::to_string(config.runPumps);
    if (config.shardCount > 1)
        line += " (分片 " + std::to_string(config.shardIndex) + "/" + std::to_string(config.shardCount) + ": 泵 " +
                std::to_string(fleet.pumps.first) + ".." + std::to_string(fleet.pumps.last) + ")";
    line += "  代理 " + oneLine(fleet.broker.host) + ":" + std::to_string(fleet.broker.port) + "  阶段";
    for (std::size_t i = 0; i < s.stages.size(); ++i)
        line += (i ? ", " : " ") + std::to_string(i + 1) + " " + oneLine(s.stages[i].name) + " " +
                durationText(s.stages[i].duration);
    return line + "  共 " + durationText(s.duration());
}

// m_ramp is built from m_config, not from the parameter, which has been moved from by then; this
// needs m_config declared before m_ramp.
ScenarioRun::ScenarioRun(ScenarioConfig config, fleet::Fleet& fleet)
    : m_config(std::move(config)), m_fleet(fleet), m_ramp(m_config.scenario, m_config.runPumps)
{
    for (const scenario::Expectation& e : m_config.scenario.expectations) {
        // Counter expectations get no tally here. A tally's index in m_reactions is also its bit
        // number in m_pending.
        if (const scenario::Reaction* r = e.reaction()) {
            ReactionTally tally;
            tally.name = e.name;
            for (const twin::CommandRequest::Kind kind : r->commands)
                tally.kinds.add(kind);
            tally.within = r->within;
            // The highest percentile bound that is given: with p50 at 200 and p90 at 800 it is
            // 800. Without any bound it stays empty and no answer is noted as slow.
            tally.slowAfter = r->p99 ? r->p99 : r->p90 ? r->p90 : r->p50;
            // Expectations with the same `within` share a queue: bounds of 5000, 5000 and 8000
            // make two queues.
            if (std::none_of(m_deadlines.begin(), m_deadlines.end(),
                             [&](const DeadlineQueue& q) { return q.within == r->within; }))
                m_deadlines.push_back({r->within, {}});
            m_reactions.push_back(std::move(tally));
        }
    }
    // Rounded up to whole words: 1 to 64 expectations need one word, 65 need two. With none it is
    // 0, so pending() is false for every slot.
    m_words = (m_reactions.size() + 63) / 64;
    loop::EventLoop& loop = m_fleet.loop();
    // Fires at the end of the current stage. After the last one m_complete is set before the fleet
    // is stopped, which tells a full run from one that was stopped early.
    m_stageTimer = loop.createTimer([this] {
        if (m_stage + 1 < m_config.scenario.stages.size())
            return startStage(m_stage + 1);
        m_complete = true;
        m_fleet.stop();
    });
    m_connectTimer = loop.createTimer([this] { connectDue(); });
    m_settleTimer = loop.createTimer([this] { settleDue(); });
    m_pending.assign(std::size_t(m_fleet.size()) * m_words, 0);
    // The smallest value stands for "no fault yet", so that a pump's first fault does not look
    // like one already counted.
    if (!m_reactions.empty())
        m_counted.assign(m_fleet.size(), std::numeric_limits<Millis>::min());
    // Done last, so that a hook finds the timers and the per-slot vectors in place.
    m_fleet.setHooks(this);
}

// Takes the hooks back, so that the fleet keeps no pointer to a destroyed run.
ScenarioRun::~ScenarioRun()
{
    m_fleet.setHooks(nullptr);
}

ScenarioRun::Millis ScenarioRun::sinceStart() const
{
    return (m_fleet.loop().now() - m_start).count();
}

void ScenarioRun::started()
{
    m_started = true;
    m_start = m_fleet.loop().now();
    // Without a clock the base is 0, and noted faults then carry milliseconds since the run's
    // start.
    m_wallStartMs = m_config.wallClockMs ? m_config.wallClockMs() : 0;
    // A console line, not a stats line: with JSON stats it stays off the
    // stream that carries them.
    const fleet::FleetOutput& output = m_fleet.output();
    if (const auto& say = output.lines ? output.lines : output.out)
        say(startLine(m_config, m_fleet.config()));
    m_intervalStart = m_start;
    m_idleAtIntervalStart = m_fleet.loop().idleTime();

    // The shard's pumps in the order the whole run's ramp reaches them.
    const std::uint64_t first = m_fleet.config().pumps.first;
    // The ramp counts in the whole run's pump numbers, so the slot is offset by the shard's first
    // pump: with first 1001, slot 4 asks for pump 1005. A pump without a due time is left out and
    // never connected from here.
    std::vector<std::pair<Millis, std::uint32_t>> due;
    for (std::uint32_t slot = 0; slot < m_fleet.size(); ++slot)
        if (const auto at = m_ramp.dueAt(first + slot))
            due.emplace_back(*at, slot);
    // Stable, so that pumps due at the same millisecond connect in slot order.
    std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    m_connectOrder.reserve(due.size());
    for (const auto& [at, slot] : due)
        m_connectOrder.push_back(slot);

    // The first stage's faults and drop come before the ramp's first connect.
    startStage(0);
    connectDue();
}

// Connects every pump whose time has come, then sets the timer for the next one. With pumps due at
// 0, 0, 40 and 90 and the clock at 50, it connects three and waits 40 ms. A late call catches up
// in one go, and after the last pump the timer is not started again.
void ScenarioRun::connectDue()
{
    if (m_stopped)
        return;
    const Millis now = sinceStart();
    const std::uint64_t first = m_fleet.config().pumps.first;
    while (m_connected < m_connectOrder.size()) {
        const std::uint32_t slot = m_connectOrder[m_connected];
        const Millis at = m_ramp.dueAt(first + slot).value_or(0);
        if (at > now)
            return m_connectTimer->start(std::chrono::milliseconds(at - now));
        m_fleet.connect(slot);
        ++m_connected;
    }
}

void ScenarioRun::startStage(std::size_t index)
{
    m_stage = index;
    const scenario::Stage& stage = m_config.scenario.stages[index];
    scenario::StageStart& started = m_stageStarts.emplace_back();
    started.name = stage.name;
    // The time the stage really started, which may be later than the planned stageStart(index).
    started.atMs = sinceStart();
    if (const auto& faults = stage.faults) {
        std::uint64_t asked = 0;
        std::uint64_t injected = 0;
        for (std::uint32_t slot = 0; faults->share > 0 && slot < m_fleet.size(); ++slot) {
            pump::Pump& pump = m_fleet.pumpAt(slot);
            if (!scenario::isHit(m_config.seed, stage.name, scenario::Action::Faults, pump.deviceId(), faults->share))
                continue;
            // Counts the draw, while `injected` counts the pumps that took the fault; the report
            // gets both.
            ++asked;
            injected += pump.injectFault(faults->kind) ? 1 : 0;
        }
        m_faultsInjected += injected;
        started.faultsAsked = asked;
        started.faultsInjected = injected;
        if (injected < asked && m_fleet.output().error)
            m_fleet.output().error("stage \"" + oneLine(stage.name) + "\": faults asked of " + std::to_string(asked) +
                                   " pumps, " + std::to_string(injected) +
                                   " injected: faults only hit running pumps (twin: { initial_state: running } "
                                   "starts them running)");
    }
    if (const auto& drop = stage.drop; drop && drop->share > 0) {
        for (std::uint32_t slot = 0; slot < m_fleet.size(); ++slot) {
            if (scenario::isHit(m_config.seed, stage.name, scenario::Action::Drop, m_fleet.pumpAt(slot).deviceId(),
                                drop->share))
                m_fleet.drop(slot, drop->how == scenario::DropHow::Abrupt);
        }
    }
    // On the run's own grid: a late stage start does not push the next.
    const Millis next = m_config.scenario.stageStart(index + 1);
    // If the second of two 10 s stages starts at 10020, the timer gets 9980 ms and the run still
    // ends at 20000. For the last stage `next` is the run's duration. A stage already over gets 0,
    // not a negative delay.
    m_stageTimer->start(std::chrono::milliseconds(std::max<Millis>(0, next - sinceStart())));
}

// Each record goes into two histograms: the whole run's, and the current interval's, which
// closeInterval() empties. Records before the start or after the stop are left out.
void ScenarioRun::recordLate(const pump::Pump&, std::chrono::milliseconds late)
{
    if (!m_started || m_stopped)
        return;
    m_punctuality.record(micros(late));
    m_lateInInterval.record(micros(late));
}

bool ScenarioRun::pending(std::uint32_t slot) const
{
    for (std::size_t w = 0; w < m_words; ++w)
        if (m_pending[slot * m_words + w])
            return true;
    return false;
}

// Takes up a new fault or passes on news of one already taken up. With no bit pending it is a new
// fault if the reaction is open and its start differs from the last one counted for this slot.
void ScenarioRun::faultReaction(pump::Pump& pump)
{
    if (m_reactions.empty() || !m_started)
        return;
    const std::uint32_t slot = pump.slot();
    const pump::Reaction& reaction = pump.reaction();
    if (!pending(slot)) {
        // A fault begins: every expectation has it to judge. A command that
        // comes after every expectation has judged the fault (a late off,
        // an on) belongs to the same fault, which is counted once.
        if (!reaction.open() || m_stopped || m_counted[slot] == reaction.start())
            return;
        m_counted[slot] = reaction.start();
        // Expectation 70 is bit 6 of the slot's second word.
        for (std::size_t i = 0; i < m_reactions.size(); ++i)
            m_pending[slot * m_words + i / 64] |= std::uint64_t(1) << (i % 64);
        // Appending keeps each queue sorted by deadline, as faults are taken up in the order they
        // begin and `within` is constant per queue.
        for (DeadlineQueue& queue : m_deadlines)
            queue.faults.push_back({reaction.start(), slot});
        armSettleTimer();
    }
    settle(pump);
}

// Asks the reaction for its outcome under each expectation that still has its bit set. Several may
// be settled in one call, while others stay pending for a later answer or deadline.
void ScenarioRun::settle(pump::Pump& pump)
{
    const std::uint32_t slot = pump.slot();
    const pump::Reaction& reaction = pump.reaction();
    // The loop's own clock, not the time since the run's start, because reaction.start() is on
    // that clock too.
    const Millis now = m_fleet.loop().now().count();
    for (std::size_t i = 0; i < m_reactions.size(); ++i) {
        std::uint64_t& word = m_pending[slot * m_words + i / 64];
        const std::uint64_t bit = std::uint64_t(1) << (i % 64);
        if (!(word & bit))
            continue;
        ReactionTally& e = m_reactions[i];
        scenario::ReactionFigures& f = e.figures;
        const auto noted = [&](scenario::NotedFault::Outcome outcome, Millis after) {
            // Moves the fault's start from the loop's clock to the wall clock: with m_start 500, a
            // fault at 2500 is noted 2000 ms after m_wallStartMs.
            f.note(
                {std::string(pump.deviceId()), m_wallStartMs + (reaction.start() - m_start.count()), outcome, after});
        };
        switch (reaction.outcome(e.kinds, e.within, now)) {
        case pump::Reaction::Outcome::Pending:
            // Continues the for loop, not just the switch, so the bit below stays set.
            continue;
        case pump::Reaction::Outcome::Answered: {
            const Millis after = reaction.answer(e.kinds)->after;
            ++f.answered;
            f.times.record(std::uint64_t(after) * 1000);
            // The bound itself is not slow: with 800, an answer after 800 ms is not noted, one
            // after 801 ms is.
            if (e.slowAfter && after > *e.slowAfter)
                noted(scenario::NotedFault::Outcome::Slow, after);
            break;
        }
        case pump::Reaction::Outcome::Missed:
            ++f.missed;
            noted(scenario::NotedFault::Outcome::Missed, 0);
            break;
        case pump::Reaction::Outcome::Ended:
        case pump::Reaction::Outcome::None:
            // The run's end is no answer, nor the lack of one.
            if (m_stopped) {
                ++f.unfinished;
            } else {
                ++f.ended;
                noted(scenario::NotedFault::Outcome::Ended, 0);
            }
            break;
        }
        word &= ~bit;
    }
}

// Sets the timer for the earliest deadline. Looking at each queue's front is enough, since the
// queues are sorted. The deadline is one past the bound: a fault at 1000 with 5000 allowed is due
// at 6001.
void ScenarioRun::armSettleTimer()
{
    std::optional<Millis> next;
    for (const DeadlineQueue& queue : m_deadlines)
        if (!queue.faults.empty())
            next = std::min(next.value_or(queue.faults.front().start + queue.within + 1),
                            queue.faults.front().start + queue.within + 1);
    if (!next)
        return m_settleTimer->stop();
    m_settleTimer->start(std::chrono::milliseconds(std::max<Millis>(0, *next - m_fleet.loop().now().count())));
}

void ScenarioRun::settleDue()
{
    const Millis now = m_fleet.loop().now().count();
    for (DeadlineQueue& queue : m_deadlines) {
        // One past the bound: an answer at the bound itself still counts.
        while (!queue.faults.empty() && queue.faults.front().start + queue.within < now) {
            // Entries of faults judged early stay queued until their deadline, so the start time
            // must match before the pump is settled.
            const Deadline d = queue.faults.front();
            queue.faults.pop_front();
            pump::Pump& pump = m_fleet.pumpAt(d.slot);
            // Judged already when it ended or had its answers; then a later
            // fault of the same pump may be open under a later deadline.
            if (pending(d.slot) && pump.reaction().start() == d.start)
                settle(pump);
        }
    }
    armSettleTimer();
}

void ScenarioRun::closeInterval(bool last)
{
    loop::EventLoop& loop = m_fleet.loop();
    const std::chrono::milliseconds now = loop.now();
    const std::chrono::milliseconds length = now - m_intervalStart;
    const std::optional<std::chrono::microseconds> idle = loop.idleTime();
    // An empty interval would divide by zero below; it stays open and runs on into the next call.
    if (length.count() <= 0)
        return;
    if (idle && m_idleAtIntervalStart) {
        const double waited = double((*idle - *m_idleAtIntervalStart).count());
        // Idle time is in microseconds, the length in milliseconds: 750000 us waited in 1000 ms
        // gives a busy share of 0.25.
        const double busy = std::clamp(1 - waited / (double(length.count()) * 1000), 0.0, 1.0);
        if (double* previous = m_busy.last(); last && length < m_fleet.config().statsInterval / 2 && previous) {
            // Too short to stand alone: part of the interval before it.
            const double before = double(m_lastIntervalLength.count());
            *previous = (*previous * before + busy * double(length.count())) / (before + double(length.count()));
        } else {
            m_busy.add(busy);
        }
        m_lastBusy = busy;
    }
    // Read before the histogram is emptied for the next interval.
    m_lateP99 = m_lateInInterval.percentile(0.99);
    m_lateInInterval = {};
    m_lastIntervalLength = length;
    m_intervalStart = now;
    m_idleAtIntervalStart = idle;
}

void ScenarioRun::stopping()
{
    if (m_stopped)
        return;
    // Set before the open faults are ended below, because settle() reads it to count them as
    // unfinished rather than ended.
    m_stopped = true;
    if (!m_started)
        return;
    m_endedMs = sinceStart();
    m_stageTimer->stop();
    m_connectTimer->stop();
    m_settleTimer->stop();
    // The run's end ends every fault still open; each is judged as it ends.
    for (std::uint32_t slot = 0; slot < m_fleet.size(); ++slot)
        if (pending(slot))
            m_fleet.pumpAt(slot).endReaction();
    for (DeadlineQueue& queue : m_deadlines)
        queue.faults.clear();
    closeInterval(true);
    // The figures as the run stopped, before the pumps disconnect: gauges
    // such as `connected` say what the run had, not what the shutdown left.
    const Stats& stats = m_fleet.stats();
    m_endFigures = scenario::statsFigures(stats);
    m_endAck = stats.counters.ack;
}

// Also works before the start and after the stop: the time is then 0 or the frozen end time, so
// the remaining time does not drift once the run is over.
void ScenarioRun::progress(Stats& stats)
{
    if (!stats.scenario)
        stats.scenario.emplace();
    ScenarioStats& p = *stats.scenario;
    const std::vector<scenario::Stage>& stages = m_config.scenario.stages;
    const std::size_t index = std::min(m_stage, stages.size() - 1);
    const Millis at = !m_started ? 0 : m_stopped ? m_endedMs : sinceStart();
    p.stage = stages[index].name;
    p.stageNumber = index + 1;
    p.stageCount = stages.size();
    p.runLeftSeconds = double(std::max<Millis>(0, m_config.scenario.duration() - at)) / 1000;
    p.stageSeconds = double(stages[index].duration) / 1000;
    p.stageElapsedSeconds = std::clamp(double(at - m_config.scenario.stageStart(index)) / 1000, 0.0, p.stageSeconds);
    p.faultsInjected = m_faultsInjected;
    // The two totals come from the first reaction expectation; adding them up over all of them
    // would count one fault several times.
    p.faultsAnswered = m_reactions.empty() ? 0 : m_reactions.front().figures.answered;
    p.faultsMissed = m_reactions.empty() ? 0 : m_reactions.front().figures.missed;
    p.lateP99Micros = m_lateP99;
    p.busy = m_lastBusy;
    p.reactions.resize(m_reactions.size());
    for (std::size_t i = 0; i < m_reactions.size(); ++i) {
        const ReactionTally& e = m_reactions[i];
        p.reactions[i] = {e.name, e.figures.answered, e.figures.missed, e.figures.ended, e.figures.times};
    }
    p.punctuality = m_punctuality;
}

// Needs stats.scenario to be filled by progress() beforehand. Closing the interval here changes
// the lateness and busy share, so both are written again before the point is taken.
void ScenarioRun::statsLine(Stats& stats, bool final)
{
    if (!m_started)
        return;
    if (!final && !m_stopped) {
        closeInterval(false);
        stats.scenario->lateP99Micros = m_lateP99;
        stats.scenario->busy = m_lastBusy;
    }
    scenario::SeriesPoint point;
    // The final point after a stop uses the end time and figures kept by stopping(), so pumps
    // disconnecting since then do not show in it.
    point.elapsedMs = m_stopped && final ? m_endedMs : sinceStart();
    point.stage = stats.scenario->stage;
    point.figures = m_stopped && final ? m_endFigures : scenario::statsFigures(stats);
    // The generator's health over the interval the point ends, beside the
    // busy share: the HTML report draws it over time.
    if (m_lateP99)
        point.figures[std::string(kPunctualityP99Figure)] = *m_lateP99;
    m_series.add(std::move(point));
}

// Describes this process as a single shard entry. Before the stop it reads the fleet's live
// figures, afterwards the ones that stopping() kept.
scenario::Report ScenarioRun::report() const
{
    scenario::Report r;
    r.scenario = m_config.scenario.name;
    r.scenarioText = m_config.text;
    r.seed = m_config.seed;
    r.pumps = m_config.runPumps;
    r.intervalSeconds = m_config.intervalSeconds;
    r.shardCount = m_config.shardCount;

    scenario::ShardRun shard;
    shard.index = m_config.shardIndex;
    shard.first = m_fleet.config().pumps.first;
    shard.last = m_fleet.config().pumps.last;
    shard.stages = m_stageStarts;
    shard.endedMs = m_stopped ? m_endedMs : m_started ? sinceStart() : 0;
    shard.complete = m_complete;
    shard.series = m_series.values();
    shard.busy = m_busy.values();
    shard.punctuality = m_punctuality;
    r.shards.push_back(std::move(shard));

    if (m_stopped && m_started) {
        r.counters = m_endFigures;
        r.histograms["ack"] = m_endAck;
    } else {
        const Stats& stats = m_fleet.stats();
        r.counters = scenario::statsFigures(stats);
        r.histograms["ack"] = stats.counters.ack;
    }
    r.histograms["punctuality"] = m_punctuality;
    for (const ReactionTally& e : m_reactions)
        r.reactions[e.name] = e.figures;
    return r;
}

} // namespace pump::scenario
