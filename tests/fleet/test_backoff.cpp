// How long a fleet's pump waits before it tries again: doubling up to the
// longest wait, the jitter's band at both ends, and a failure count that
// cannot wrap round.

#include "fleet/Backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <iterator>

using pump::fleet::Backoff;
using namespace std::chrono_literals;

namespace {

// The largest draw below 1.
const double kLastDraw = std::nextafter(1.0, 0.0);

TEST(Backoff, DoublesFromTheFirstWaitToTheLongestWithinTheJittersBand)
{
    const Backoff backoff(1000ms, 60000ms, 0.2);
    const struct
    {
        unsigned failures;
        double draw;
        long long expected;
    } cases[] = {
        {0, 0.5, 1000},
        {0, 0.0, 800},
        {0, kLastDraw, 1200},
        {1, 0.5, 2000},
        {1, 0.0, 1600},
        {1, kLastDraw, 2400},
        {5, 0.5, 32000},
        {5, 0.0, 25600},
        {5, kLastDraw, 38400},
        // 64 s is past the longest wait: the band is around 60 s.
        {6, 0.5, 60000},
        {6, 0.0, 48000},
        {6, kLastDraw, 72000},
        {64, 0.5, 60000},
        {64, 0.0, 48000},
        {1000, kLastDraw, 72000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(backoff.delay(c.failures, c.draw).count(), c.expected) << c.failures << " failures, draw " << c.draw;
}

TEST(Backoff, TheLongestWaitNeedNotBeADoublingOfTheFirst)
{
    const Backoff backoff(250ms, 5000ms, 0);
    const long long expected[] = {250, 500, 1000, 2000, 4000, 5000, 5000};
    for (unsigned failures = 0; failures < std::size(expected); ++failures)
        EXPECT_EQ(backoff.delay(failures, 0.5).count(), expected[failures]) << failures;
}

TEST(Backoff, TheFailureCountStopsBeforeItCouldWrapRound)
{
    std::uint8_t failures = 0;
    for (int i = 0; i < 1000; ++i)
        failures = Backoff::afterFailure(failures);
    EXPECT_EQ(failures, 64);
    // Still the longest wait, not the first one again.
    EXPECT_EQ(Backoff(1000ms, 60000ms, 0.2).delay(failures, 0.5), 60000ms);
    EXPECT_EQ(Backoff::afterFailure(0), 1);
    EXPECT_EQ(Backoff::afterFailure(63), 64);
}

} // namespace
