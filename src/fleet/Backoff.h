#pragma once

#include <chrono>
#include <cstdint>

namespace pump::fleet {

// How long a pump of a fleet waits before it tries again after a failed
// connect or a lost session: doubling from `first` with every failure in a
// row, up to `max`, then spread by +/- `jitter` of itself so that a broker
// restart does not bring every pump back in the same second.
class Backoff
{
public:
    Backoff(std::chrono::milliseconds first, std::chrono::milliseconds max, double jitter)
        : m_first(first), m_max(max), m_jitter(jitter)
    {}

    // The wait after `failures` failures in a row before this one; `draw`
    // (uniform on [0, 1)) places it in the jitter's band.
    std::chrono::milliseconds delay(unsigned failures, double draw) const;

    // Failures in a row, one more: held at a count that gives the longest
    // wait long before a small counter could wrap round to the first.
    static std::uint8_t afterFailure(std::uint8_t failures)
    {
        return failures < 64 ? std::uint8_t(failures + 1) : failures;
    }

private:
    std::chrono::milliseconds m_first;
    std::chrono::milliseconds m_max;
    double m_jitter;
};

} // namespace pump::fleet
