// What pumps count that is more than a sum.

#include "pump/Pump.h"

#include <gtest/gtest.h>

namespace {

// The metrics page derives its classic ack buckets from the histogram: only
// bounds that are edges of its buckets give exact counts.
TEST(Counters, TheAckBoundsAreEdgesOfTheHistogram)
{
    for (const std::uint64_t bound : pump::Counters::kAckBucketMicros)
        EXPECT_TRUE(pump::telemetry::Histogram::isEdge(bound)) << bound;
}

} // namespace
