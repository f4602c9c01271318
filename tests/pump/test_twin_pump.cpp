#include "pump/StateMachine.h"
#include "pump/TwinTexts.h"
#include "pump/ValueWalks.h"
#include "telemetry/NumberText.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <tuple>
#include <string>
#include <vector>

using namespace pump::twin;
using pump::formatFixed;

namespace {

// A twin as its records show it: the state machine, and the value walks
// that follow it, as the pump's twin role drives them.
struct Pump : StateMachine
{
    Pump(const Parameters& parameters, std::uint64_t seed, std::string_view deviceId, Millis start)
        : StateMachine(parameters, seed, deviceId, start), values(seed, deviceId)
    {}

    Reading read(const Parameters& parameters, const pump::SimulationNumbers& nominal, Millis now)
    {
        advance(parameters, now);
        return values.next(parameters, nominal, phase(), now);
    }
    std::string record(const Parameters& parameters, const pump::SimulationNumbers& nominal, std::string_view deviceId,
                       Millis now, std::chrono::system_clock::time_point wallTime)
    {
        return recordJson(deviceId, read(parameters, nominal, now), wallTime);
    }

    ValueWalks values;
};

// The pump under test with a clock that only moves when told to.
struct TwinFixture : ::testing::Test
{
    Parameters parameters;
    pump::SimulationNumbers nominal; // 220 V +/- 5, 5 A +/- 1
    Millis now = 1'000'000;

    Pump make(std::string_view id = "pump-1", std::uint64_t seed = 7) { return Pump(parameters, seed, id, now); }

    Outcome send(Pump& pump, const char* payload) { return pump.apply(parameters, parseCommandRequest(payload), now); }

    double readCurrent(Pump& pump) { return std::stod(pump.read(parameters, nominal, now).current); }
    double readVoltage(Pump& pump) { return std::stod(pump.read(parameters, nominal, now).voltage); }
};

} // namespace

TEST_F(TwinFixture, CommandsDriveTheStatesOnTheClock)
{
    Pump pump = make();
    EXPECT_EQ(pump.stateAt(parameters, now), PumpState::Off);

    // An off pump has nothing to stop or reset: accepted, nothing changes.
    for (const char* payload : {"off", "reset"}) {
        const Outcome o = send(pump, payload);
        EXPECT_TRUE(o.accepted);
        EXPECT_FALSE(o.changed);
        EXPECT_EQ(o.state, PumpState::Off);
    }

    Outcome o = send(pump, "on");
    EXPECT_TRUE(o.accepted && o.changed);
    EXPECT_EQ(o.state, PumpState::Starting);
    now += 2999;
    EXPECT_EQ(pump.stateAt(parameters, now), PumpState::Starting);
    o = send(pump, "ON");
    EXPECT_TRUE(o.accepted && !o.changed);
    now += 1;
    EXPECT_EQ(pump.stateAt(parameters, now), PumpState::Running);
    o = send(pump, "on");
    EXPECT_TRUE(o.accepted && !o.changed);
    EXPECT_EQ(o.state, PumpState::Running);

    o = send(pump, "off");
    EXPECT_EQ(o.state, PumpState::Stopping);
    now += 1999;
    EXPECT_EQ(pump.stateAt(parameters, now), PumpState::Stopping);
    now += 1;
    EXPECT_EQ(pump.stateAt(parameters, now), PumpState::Off);

    // An "off" while starting stops at once, and "on" while stopping starts
    // again.
    send(pump, "on");
    now += 500;
    EXPECT_EQ(send(pump, "off").state, PumpState::Stopping);
    now += 500;
    EXPECT_EQ(send(pump, "on").state, PumpState::Starting);

    o = send(pump, "jump");
    EXPECT_FALSE(o.accepted);
    EXPECT_EQ(o.reason, "unknown command");
    EXPECT_EQ(o.state, PumpState::Starting);
    o = send(pump, "{\"command\":");
    EXPECT_FALSE(o.accepted);
    EXPECT_EQ(o.reason, "the payload is malformed JSON");
}

TEST_F(TwinFixture, FaultsComeFromTheRateRefuseOnAndClearOnReset)
{
    parameters.faultsPerRunningHour = 3600; // one a second on average
    parameters.faultKinds = {FaultKind::DryRun};
    Pump pump = make();
    send(pump, "on");
    // Fault times are running time: nothing happens while starting.
    now += 3000;
    EXPECT_EQ(pump.stateAt(parameters, now), PumpState::Running);
    Millis ran = 0;
    while (pump.stateAt(parameters, now + ran) == PumpState::Running && ran < 600'000)
        ran += 10;
    ASSERT_LT(ran, 600'000) << "no fault in ten minutes at 3600 an hour";
    now += ran;
    EXPECT_EQ(pump.stateAt(parameters, now), PumpState::Fault);

    Outcome o = send(pump, "on");
    EXPECT_FALSE(o.accepted);
    EXPECT_EQ(o.reason, "the pump is in fault; reset it first");
    EXPECT_EQ(o.state, PumpState::Fault);
    o = send(pump, "off");
    EXPECT_TRUE(o.accepted && !o.changed);
    o = send(pump, "reset");
    EXPECT_TRUE(o.accepted && o.changed);
    EXPECT_EQ(o.state, PumpState::Off);

    // Without a rate the pump runs for ever.
    parameters.faultsPerRunningHour = 0;
    Pump steady = make();
    send(steady, "on");
    EXPECT_EQ(steady.stateAt(parameters, now + 3600'000 * 24), PumpState::Running);
}

TEST_F(TwinFixture, CurrentFollowsTheStateAndVoltageStaysInItsBand)
{
    parameters.voltageNoise = 3;
    Pump pump = make();
    for (int i = 0; i < 50; ++i) {
        const auto r = pump.read(parameters, nominal, now += 1000);
        EXPECT_EQ(r.current, "0.00");
        const double v = std::stod(r.voltage);
        EXPECT_GE(v, 215.0);
        EXPECT_LE(v, 225.0);
        EXPECT_EQ(r.state, PumpState::Off);
    }

    send(pump, "on");
    double last = 0;
    for (int i = 1; i <= 5; ++i) {
        now += 500; // 0.5 s .. 2.5 s into the start
        const double current = readCurrent(pump);
        EXPECT_GT(current, last);
        EXPECT_LT(current, 5.0);
        last = current;
    }
    now += 500;
    EXPECT_GT(readCurrent(pump), 3.9); // at the end of the start, near nominal
    for (int i = 0; i < 50; ++i) {
        now += 1000;
        const double current = readCurrent(pump);
        EXPECT_GE(current, 4.0);
        EXPECT_LE(current, 6.0);
    }

    send(pump, "off");
    last = 10;
    for (int i = 1; i <= 3; ++i) {
        now += 600;
        const double current = readCurrent(pump);
        EXPECT_LT(current, last);
        last = current;
    }
    now += 200;
    EXPECT_EQ(readCurrent(pump), 0.0);
}

TEST_F(TwinFixture, EachFaultKindShowsInTheValues)
{
    parameters.faultsPerRunningHour = 360000;
    const struct
    {
        FaultKind kind;
        const char* name;
    } kinds[] = {{FaultKind::OverCurrent, "over_current"},
                 {FaultKind::DryRun, "dry_run"},
                 {FaultKind::UnderVoltage, "under_voltage"}};
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        parameters.faultKinds = {k.kind};
        Pump pump = make();
        send(pump, "on");
        now += 3000 + 60'000; // certainly past the first fault
        const auto first = pump.read(parameters, nominal, now);
        ASSERT_EQ(first.state, PumpState::Fault);
        now += 1000;
        const auto second = pump.read(parameters, nominal, now);
        const double i1 = std::stod(first.current), i2 = std::stod(second.current);
        const double v1 = std::stod(first.voltage);
        switch (k.kind) {
        case FaultKind::OverCurrent:
            EXPECT_GT(i1, 6.0 * 2); // well above the band's top of 6 A
            EXPECT_EQ(i2, 0.0);     // then tripped
            break;
        case FaultKind::DryRun:
            EXPECT_GT(i1, 0.0);
            EXPECT_LT(i1, 2.5);
            EXPECT_LT(i2, 2.5);
            break;
        case FaultKind::UnderVoltage:
            EXPECT_LT(v1, 215.0);
            EXPECT_EQ(i1, 0.0);
            break;
        }
        send(pump, "reset");
        now += 1000;
        const auto after = pump.read(parameters, nominal, now);
        EXPECT_EQ(after.state, PumpState::Off);
        EXPECT_EQ(after.current, "0.00");
        EXPECT_GE(std::stod(after.voltage), 215.0);
    }
}

// An over-current shows once in each fault: a second one, entered before any
// record saw the pump out of the first, shows again before it trips.
TEST_F(TwinFixture, EachOverCurrentShowsOnceBeforeItTrips)
{
    Pump pump = make();
    send(pump, "on");
    now += 3000;
    ASSERT_TRUE(pump.inject(parameters, FaultKind::OverCurrent, now));
    EXPECT_GT(readCurrent(pump), 12.0);
    EXPECT_EQ(readCurrent(pump), 0.0);
    send(pump, "reset");
    send(pump, "on");
    now += 3000;
    ASSERT_TRUE(pump.inject(parameters, FaultKind::OverCurrent, now));
    EXPECT_GT(readCurrent(pump), 12.0);
    now += 1000;
    EXPECT_EQ(readCurrent(pump), 0.0);
}

TEST_F(TwinFixture, RecordHasThePlainKeysThenStateAndSeq)
{
    using namespace std::chrono;
    Pump pump = make("dev\"1");
    const auto wall = sys_days{2026y / 3 / 14} + 8h + 30min + 5s + 999ms;
    const std::string first = pump.record(parameters, nominal, "dev\"1", now, wall);
    const std::regex shape(
        R"re(\{"deviceId":"dev\\"1","timestamp":"2026-03-14 08:30:05","voltage":"(\d+\.\d)","current":"0\.00",)re"
        R"re("power":"(\d+\.\d)","location":\{"lat":"(-?\d+\.\d{6})","lng":"(-?\d+\.\d{6})"\},)re"
        R"re("state":"off","seq":"1"\})re");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(first, m, shape)) << first;
    EXPECT_EQ(m[2], "0.0"); // the product of the two texts
    const std::string second = pump.record(parameters, nominal, "dev\"1", now + 1000, wall);
    EXPECT_NE(second.find(R"("state":"off","seq":"2"})"), std::string::npos) << second;
    // A pump does not move.
    EXPECT_NE(second.find(R"("location":{"lat":")" + std::string(m[3]) + R"(","lng":")" + std::string(m[4])),
              std::string::npos);
}

TEST_F(TwinFixture, PowerIsTheProductOfTheShownTexts)
{
    parameters.currentNoise = 0.7;
    Pump pump = make();
    send(pump, "on");
    now += 3000;
    for (int i = 0; i < 30; ++i) {
        const auto r = pump.read(parameters, nominal, now += 1000);
        EXPECT_EQ(r.power, formatFixed(std::stod(r.voltage) * std::stod(r.current), 1));
    }
}

TEST_F(TwinFixture, TheSeedAndTheIdFixEveryNumber)
{
    parameters.faultsPerRunningHour = 60;
    const auto run = [&](std::string_view id, std::uint64_t seed, Millis start) {
        now = start;
        Pump pump = make(id, seed);
        std::vector<std::string> values;
        send(pump, "on");
        for (int i = 0; i < 400; ++i) {
            now += 5000;
            const auto r = pump.read(parameters, nominal, now);
            values.push_back(r.voltage + " " + r.current + " " + r.latitude + " " + r.longitude + " " +
                             std::string(stateName(r.state)));
        }
        return values;
    };
    const auto a = run("pump-3", 42, 0);
    EXPECT_EQ(run("pump-3", 42, 987'654'321), a); // another start time, the same pump
    EXPECT_NE(run("pump-4", 42, 0), a);
    EXPECT_NE(run("pump-3", 43, 0), a);
}

namespace {

// The first moment `pump` is in fault after `from`, to the millisecond.
Millis firstFault(const Pump& pump, const Parameters& parameters, Millis from, Millis within)
{
    Millis low = from, high = from + within; // running at low, in fault at high
    if (pump.stateAt(parameters, high) != PumpState::Fault)
        return -1;
    while (high - low > 1) {
        const Millis middle = low + (high - low) / 2;
        (pump.stateAt(parameters, middle) == PumpState::Fault ? high : low) = middle;
    }
    return high;
}

} // namespace

// A fault put in by hand must be indistinguishable from the one the pump
// would have drawn at that moment: the records, the answers to commands and
// the way out are the same.
TEST_F(TwinFixture, AnInjectedFaultIsTheDrawnOne)
{
    for (const FaultKind kind : {FaultKind::OverCurrent, FaultKind::DryRun, FaultKind::UnderVoltage}) {
        SCOPED_TRACE(int(kind));
        now = 1'000'000;
        Parameters drawing = parameters;
        drawing.faultsPerRunningHour = 360;
        drawing.faultKinds = {kind};
        Pump drawn(drawing, 7, "pump-1", now);
        Pump injected = make();
        drawn.apply(drawing, parseCommandRequest("on"), now);
        send(injected, "on");
        const Millis at = firstFault(drawn, drawing, now + 3000, 3'600'000);
        ASSERT_GT(at, 0) << "no fault drawn within an hour at 360 an hour";

        // The same records up to the fault, then the injection at its moment.
        const auto reading = [](const Reading& r) {
            return r.voltage + " " + r.current + " " + r.power + " " + std::string(stateName(r.state));
        };
        for (Millis t = now + 1000; t < at; t += 1000)
            ASSERT_EQ(reading(drawn.read(drawing, nominal, t)), reading(injected.read(parameters, nominal, t)));
        ASSERT_TRUE(injected.inject(parameters, kind, at));
        EXPECT_EQ(injected.state(), PumpState::Fault);
        for (Millis t = at; t < at + 5000; t += 1000)
            EXPECT_EQ(reading(drawn.read(drawing, nominal, t)), reading(injected.read(parameters, nominal, t)));

        for (const char* command : {"on", "off", "reset", "on"}) {
            const Outcome a = drawn.apply(drawing, parseCommandRequest(command), at + 6000);
            const Outcome b = injected.apply(parameters, parseCommandRequest(command), at + 6000);
            EXPECT_EQ(std::tuple(a.accepted, a.changed, a.state, a.reason),
                      std::tuple(b.accepted, b.changed, b.state, b.reason))
                << command;
        }
        EXPECT_EQ(injected.state(), PumpState::Starting);
    }
}

TEST_F(TwinFixture, OnlyARunningPumpTakesAnInjectedFault)
{
    Pump pump = make();
    EXPECT_FALSE(pump.inject(parameters, FaultKind::DryRun, now)); // off
    send(pump, "on");
    EXPECT_FALSE(pump.inject(parameters, FaultKind::DryRun, now + 2999)); // still starting
    EXPECT_EQ(pump.state(), PumpState::Starting);
    // Its start is over by now although nothing has looked since.
    EXPECT_TRUE(pump.inject(parameters, FaultKind::DryRun, now + 3000));
    EXPECT_FALSE(pump.inject(parameters, FaultKind::OverCurrent, now + 4000)); // in fault already
    EXPECT_EQ(pump.read(parameters, nominal, now + 4000).state, PumpState::Fault);
    EXPECT_LT(readCurrent(pump), 2.5) << "still the dry run, not an over-current";
    send(pump, "reset");
    send(pump, "on");
    send(pump, "off");
    EXPECT_FALSE(pump.inject(parameters, FaultKind::DryRun, now + 1)); // stopping
    EXPECT_EQ(pump.state(), PumpState::Stopping);
}

// The pump's own faults come at the same running times whether or not one
// was injected before: an injection draws nothing.
TEST_F(TwinFixture, AnInjectionLeavesTheDrawnFaultsWhereTheyWere)
{
    parameters.faultsPerRunningHour = 6;
    Pump plain = make();
    Pump injected = make();
    send(plain, "on");
    send(injected, "on");
    const Millis running = now + 3000;
    const Millis drawnAt = firstFault(plain, parameters, running, 24 * 3'600'000LL);
    ASSERT_GT(drawnAt, running + 10'000);

    // Ten seconds of fault, a reset and a new start cost the injected pump
    // 13 s of running time: its drawn fault comes that much later.
    ASSERT_TRUE(injected.inject(parameters, FaultKind::DryRun, running + 1000));
    injected.apply(parameters, parseCommandRequest("reset"), running + 11'000);
    injected.apply(parameters, parseCommandRequest("on"), running + 11'000);
    EXPECT_EQ(firstFault(injected, parameters, running + 14'000, 24 * 3'600'000LL), drawnAt + 13'000);
}

// The phase a face shows between records: the timed transitions are seen as
// they fall due, with the moment they fell due, and looking changes nothing.
TEST_F(TwinFixture, ThePhaseFollowsTheClockWithoutMovingThePump)
{
    const Millis start = now;
    Pump pump = make();
    const auto phase = [&](Millis at) {
        const Phase p = pump.phaseAt(parameters, at);
        return std::tuple(p.state, p.since, p.fault);
    };
    EXPECT_EQ(phase(start + 60'000), std::tuple(PumpState::Off, start, std::optional<FaultKind>()));
    send(pump, "on");
    EXPECT_EQ(phase(start + 2999), std::tuple(PumpState::Starting, start, std::optional<FaultKind>()));
    EXPECT_EQ(phase(start + 3500), std::tuple(PumpState::Running, start + 3000, std::optional<FaultKind>()));
    EXPECT_EQ(pump.state(), PumpState::Starting) << "only looked at";
    ASSERT_TRUE(pump.inject(parameters, FaultKind::UnderVoltage, start + 4000));
    EXPECT_EQ(phase(start + 9000), std::tuple(PumpState::Fault, start + 4000, std::optional(FaultKind::UnderVoltage)));
}
