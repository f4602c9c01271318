// What pumps count that is more than a sum.

#include "pump/Pump.h"
#include "pump/StatsFigures.h"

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

// Each figure of the table reads its value one way: a counter of Counters,
// or a reader of the stats, never both and never neither.
TEST(Counters, EveryStatsFigureReadsItsValueOneWay)
{
    for (const pump::StatsFigure& f : pump::kStatsFigures) {
        SCOPED_TRACE(f.key);
        EXPECT_NE(f.counter == nullptr, f.read == nullptr);
    }
}
