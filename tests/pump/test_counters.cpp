// What pumps count that is more than a sum.

#include "pump/Pump.h"

#include <gtest/gtest.h>

namespace {

TEST(Counters, AckTimesFallIntoTheirBuckets)
{
    pump::Counters s;
    for (const std::uint64_t micros : {0, 100, 101, 5000, 100000, 100001, 9999999})
        s.countAck(micros);
    EXPECT_EQ(s.ackMicros[0], 2u); // up to 100 us, inclusive
    EXPECT_EQ(s.ackMicros[1], 1u);
    EXPECT_EQ(s.ackMicros[5], 1u);  // 5 ms
    EXPECT_EQ(s.ackMicros[9], 1u);  // 100 ms
    EXPECT_EQ(s.ackMicros[10], 2u); // above every bound
    EXPECT_EQ(s.ackMicrosSum, 0u + 100 + 101 + 5000 + 100000 + 100001 + 9999999);
}

} // namespace
