#include "scenario/Selection.h"

#include "pump/Random.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace pump::scenario {

double hitDraw(std::uint64_t seed, std::string_view stage, Action action, std::string_view deviceId)
{
    // Each part is folded in and mixed before the next, so that no two
    // parts can cancel out.
    std::uint64_t state = seed;
    const auto absorb = [&state](std::uint64_t part) {
        state ^= part;
        state = twin::splitmix64(state);
    };
    absorb(twin::hashId(stage));
    absorb(std::uint64_t(action) + 1);
    absorb(twin::hashId(deviceId));
    return double(state >> 11) * 0x1.0p-53;
}

Ramp::Ramp(const Scenario& scenario, std::uint64_t pumps) : m_pumps(pumps)
{
    const bool ramps = std::any_of(scenario.stages.begin(), scenario.stages.end(),
                                   [](const Stage& s) { return s.connected.has_value(); });
    m_initial = ramps ? 0 : pumps;
    std::uint64_t target = m_initial;
    Millis start = 0;
    for (const Stage& stage : scenario.stages) {
        if (stage.connected) {
            // A hair above, so that 30 % of 10 pumps is 3 although 0.3 · 10
            // is 2.9999999999999996 in binary.
            const auto to = std::min(pumps, std::uint64_t(std::floor(*stage.connected * double(pumps) + 1e-6)));
            m_segments.push_back({start, stage.duration, target, std::max(target, to)});
            target = std::max(target, to);
        }
        start += stage.duration;
    }
    // The stride: near N·0.618 and coprime with N, so that (n-1)·stride mod
    // N visits every position once.
    if (pumps > 2) {
        m_stride = std::clamp<std::uint64_t>(std::uint64_t(std::llround(double(pumps) * 0.6180339887498949)), 1,
                                             pumps - 1);
        while (std::gcd(m_stride, pumps) != 1)
            m_stride = m_stride + 1 < pumps ? m_stride + 1 : 1;
    } else {
        m_stride = 1;
    }
}

std::uint64_t Ramp::position(std::uint64_t number) const
{
    if (m_pumps == 0)
        return 0;
    // Below 2^64 while N < 2^32: (N-1)·stride < N².
    return ((number - 1) % m_pumps) * m_stride % m_pumps;
}

std::uint64_t Ramp::targetAt(Millis t) const
{
    std::uint64_t target = m_initial;
    for (const Segment& s : m_segments) {
        if (t < s.start)
            break;
        if (t >= s.start + s.duration) {
            target = s.to;
            continue;
        }
        return s.from + (s.to - s.from) * std::uint64_t(t - s.start) / std::uint64_t(s.duration);
    }
    return target;
}

std::optional<Millis> Ramp::dueAt(std::uint64_t number) const
{
    const std::uint64_t p = position(number);
    if (p < m_initial)
        return 0;
    for (const Segment& s : m_segments) {
        if (s.to <= p)
            continue;
        // The first x with from + floor((to-from)·x/d) >= p+1.
        const std::uint64_t rise = s.to - s.from;
        const std::uint64_t need = p + 1 - s.from;
        const std::uint64_t d = std::uint64_t(s.duration);
        return s.start + Millis((need * d + rise - 1) / rise);
    }
    return std::nullopt;
}

ShardPumps shardPumps(std::uint64_t pumps, std::uint64_t index, std::uint64_t count)
{
    if (count == 0 || index >= count)
        return {1, 0};
    // floor(i·N/K) without overflow while K fits 32 bits: i·(N mod K) < K².
    const std::uint64_t quotient = pumps / count;
    const std::uint64_t remainder = pumps % count;
    const auto boundary = [&](std::uint64_t i) { return i * quotient + i * remainder / count; };
    return {boundary(index) + 1, boundary(index + 1)};
}

} // namespace pump::scenario
