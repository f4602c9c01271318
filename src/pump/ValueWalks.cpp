#include "pump/ValueWalks.h"

#include "pump/Random.h"
#include "telemetry/NumberText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace pump::twin {

namespace {

// How far a walk is pulled back to its nominal value each record, so that it
// wanders without drifting to the edge of its band and staying there.
constexpr double kPull = 0.2;
// Faults as the values show them.
constexpr double kOverCurrentFactor = 3.0; // of the nominal current
constexpr double kDryRunFactor = 0.3;
constexpr double kUnderVoltageFactor = 0.8; // of the nominal voltage

double clampTo(double value, double low, double high)
{
    // NaN nominal values pass through as NaN, as in the plain record.
    return std::min(std::max(value, low), high);
}

// One step of a walk pulled back towards `base` and kept in the band of
// width `range` around it.
double walk(double value, double base, double range, double noise, double draw)
{
    const double next = value + kPull * (base - value) + noise * (2 * draw - 1);
    return clampTo(next, base - std::fabs(range) / 2, base + std::fabs(range) / 2);
}

double readBack(const std::string& text)
{
    double v = 0;
    if (text == "NaN")
        return std::numeric_limits<double>::quiet_NaN();
    if (text == "Infinity")
        return std::numeric_limits<double>::infinity();
    if (text == "-Infinity")
        return -std::numeric_limits<double>::infinity();
    std::from_chars(text.data(), text.data() + text.size(), v);
    return v;
}

} // namespace

ValueWalks::ValueWalks(std::uint64_t seed, std::string_view deviceId)
    : m_values(streamSeed(seed, deviceId, 1)), m_place(streamSeed(seed, deviceId, 3))
{}

Reading ValueWalks::next(const Parameters& parameters, const SimulationNumbers& n, const Phase& phase, Millis now)
{
    const double du = uniform(m_values);
    const double di = uniform(m_values);
    if (!m_walking) {
        m_walking = true;
        m_voltage = n.voltageBase;
    }
    m_voltage = walk(m_voltage, n.voltageBase, n.voltageRange, parameters.voltageNoise, du);
    double voltage = m_voltage;

    const double t = double(now - phase.since) / 1000.0;
    double current = 0;
    switch (phase.state) {
    case PumpState::Off:
        current = 0;
        break;
    case PumpState::Starting: {
        // A first-order rise: about 95 % of the nominal current at the end
        // of the start time.
        const double tau = parameters.startSeconds / 3;
        current = tau > 0 ? n.currentBase * (1 - std::exp(-t / tau)) : n.currentBase;
        break;
    }
    case PumpState::Running: {
        const double from = m_current == 0 ? n.currentBase : m_current;
        current = walk(from, n.currentBase, n.currentRange, parameters.currentNoise, di);
        break;
    }
    case PumpState::Stopping: {
        const double tau = parameters.stopSeconds / 3;
        current = tau > 0 ? m_current * std::exp(-t / tau) : 0;
        if (current < 0.005)
            current = 0;
        break;
    }
    case PumpState::Fault:
        switch (phase.fault.value_or(FaultKind::OverCurrent)) {
        case FaultKind::OverCurrent:
            // Shown once in each fault, well above the band, then the
            // protection trips.
            current = m_tripped && m_trippedStint == phase.stint
                          ? 0
                          : n.currentBase * kOverCurrentFactor + std::fabs(n.currentRange);
            m_tripped = true;
            m_trippedStint = phase.stint;
            break;
        case FaultKind::DryRun:
            current = n.currentBase * kDryRunFactor * (1 + 0.05 * (2 * di - 1));
            break;
        case FaultKind::UnderVoltage:
            voltage = std::min(n.voltageBase * kUnderVoltageFactor, n.voltageBase - std::fabs(n.voltageRange));
            current = 0;
            break;
        }
        break;
    }
    // The stop starts from the last current shown, so it is kept only
    // while the pump is turning under its own power.
    if (phase.state == PumpState::Starting || phase.state == PumpState::Running)
        m_current = current;
    else if (phase.state == PumpState::Off || phase.state == PumpState::Fault)
        m_current = 0;

    Reading r;
    r.voltage = formatFixed(voltage, 1);
    r.current = formatFixed(current, 2);
    r.power = formatFixed(readBack(r.voltage) * readBack(r.current), 1);
    // A pump does not move: its place is drawn from the start of its own
    // stream, the same two numbers for every record.
    std::uint64_t place = m_place;
    r.latitude = formatFixed(uniform(place) * 180 - 90, 6);
    r.longitude = formatFixed(uniform(place) * 360 - 180, 6);
    r.state = phase.state;
    r.seq = ++m_seq;
    return r;
}

} // namespace pump::twin
