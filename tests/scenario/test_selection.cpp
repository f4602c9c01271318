#include "scenario/Selection.h"

#include "fleet/FleetConfig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace pump::scenario;

std::string deviceId(std::uint64_t n)
{
    char id[32];
    std::snprintf(id, sizeof id, "KTV42BD3E%06llu", static_cast<unsigned long long>(n));
    return id;
}

Scenario stages(std::vector<Stage> list)
{
    Scenario s;
    s.name = "t";
    s.stages = std::move(list);
    return s;
}

TEST(PumpSelection, EachShareIsMetWithinSamplingErrorOnManyPumps)
{
    constexpr std::uint64_t kPumps = 100'000;
    for (const double share : {0.0, 0.001, 0.05, 0.2, 0.5, 1.0}) {
        std::uint64_t hits = 0;
        for (std::uint64_t n = 1; n <= kPumps; ++n)
            hits += isHit(17, "dry-run", Action::Faults, deviceId(n), share);
        const double expected = share * kPumps;
        const double sigma = std::sqrt(kPumps * share * (1 - share));
        EXPECT_LE(std::abs(double(hits) - expected), 5 * sigma + 0.5) << "share " << share << ": " << hits;
    }
}

// The faults and the drop of a stage, two stages and two seeds draw apart:
// the pumps both hit are about the product of the shares, not the same set.
TEST(PumpSelection, StagesActionsAndSeedsDrawIndependently)
{
    constexpr std::uint64_t kPumps = 100'000;
    const struct
    {
        const char* what;
        std::uint64_t seed;
        const char* stage;
        Action action;
    } others[] = {
        {"the same stage's drop", 17, "dry-run", Action::Drop},
        {"another stage's faults", 17, "storm", Action::Faults},
        {"another seed", 18, "dry-run", Action::Faults},
    };
    for (const auto& other : others) {
        std::uint64_t both = 0;
        for (std::uint64_t n = 1; n <= kPumps; ++n) {
            const std::string id = deviceId(n);
            both += isHit(17, "dry-run", Action::Faults, id, 0.2) &&
                    isHit(other.seed, other.stage, other.action, id, 0.2);
        }
        // 4 % expected, with a standard deviation of about 62 pumps.
        EXPECT_NEAR(double(both), 0.04 * kPumps, 400) << other.what;
    }
}

// Shards of a run may be built and started apart: a draw that changed
// between versions or platforms would hit other pumps in one shard.
TEST(PumpSelection, DrawsAreTheSameInEveryRunAndOnEveryPlatform)
{
    EXPECT_EQ(hitDraw(17, "dry-run", Action::Faults, "KTV42BD3E000001"),
              hitDraw(17, "dry-run", Action::Faults, "KTV42BD3E000001"));
    const struct
    {
        std::uint64_t seed;
        const char* stage;
        Action action;
        const char* id;
        double draw;
    } fixed[] = {
        {17, "dry-run", Action::Faults, "KTV42BD3E000001", 0x1.67ea36c5b8e4cp-1},
        {17, "dry-run", Action::Drop, "KTV42BD3E000001", 0x1.0cd5f66e6c99p-5},
        {0, "storm", Action::Drop, "pump-7", 0x1.c39ef43d156bep-2},
    };
    for (const auto& f : fixed)
        EXPECT_EQ(hitDraw(f.seed, f.stage, f.action, f.id), f.draw)
            << f.stage << " " << f.id << ": " << std::hexfloat << hitDraw(f.seed, f.stage, f.action, f.id);
}

// Each shard decides for its own pumps only: together they hit exactly the
// pumps one process running all of them hits, and connect on the same plan.
TEST(PumpSelection, ShardsHitAndConnectTheSamePumpsAsTheWholeRun)
{
    constexpr std::uint64_t kPumps = 1000;
    Scenario s = stages({{"up", 10'000, 0.8, std::nullopt, std::nullopt}, {"f", 1000, std::nullopt, {}, {}}});
    const Ramp whole(s, kPumps);
    std::set<std::string> wholeHits;
    for (std::uint64_t n = 1; n <= kPumps; ++n)
        if (isHit(5, "f", Action::Faults, deviceId(n), 0.3))
            wholeHits.insert(deviceId(n));

    for (const std::uint64_t count : {1u, 3u, 7u}) {
        std::set<std::string> shardHits;
        std::uint64_t played = 0;
        for (std::uint64_t index = 0; index < count; ++index) {
            const ShardPumps mine = shardPumps(kPumps, index, count);
            const pump::fleet::PumpRange fleets = pump::fleet::shardRange(kPumps, {index, count});
            ASSERT_EQ(mine.first, fleets.first);
            ASSERT_EQ(mine.last, fleets.last);
            const Ramp own(s, kPumps); // built in the shard's own process
            for (std::uint64_t n = mine.first; n <= mine.last; ++n, ++played) {
                if (isHit(5, "f", Action::Faults, deviceId(n), 0.3))
                    shardHits.insert(deviceId(n));
                ASSERT_EQ(own.dueAt(n), whole.dueAt(n)) << n;
            }
        }
        EXPECT_EQ(played, kPumps);
        EXPECT_EQ(shardHits, wholeHits) << count << " shards";
    }
}

TEST(ConnectRamp, WithoutConnectedEveryPumpIsDueAtTheStart)
{
    const Ramp ramp(stages({{"a", 5000, std::nullopt, std::nullopt, std::nullopt}}), 10);
    for (std::uint64_t n = 1; n <= 10; ++n)
        EXPECT_EQ(ramp.dueAt(n), 0);
    EXPECT_EQ(ramp.targetAt(0), 10u);
}

// Over stages that ramp, hold and ramp again: the target moves linearly in
// whole pumps, each pump's due time is exactly when the target passes its
// turn, and the turns are every position once.
TEST(ConnectRamp, DueTimesFollowTheTargetOverEveryStage)
{
    const Scenario s = stages({{"hold-off", 1000, std::nullopt, std::nullopt, std::nullopt},
                               {"half", 6000, 0.5, std::nullopt, std::nullopt},
                               {"hold", 2000, std::nullopt, std::nullopt, std::nullopt},
                               {"most", 3001, 0.9, std::nullopt, std::nullopt},
                               {"after", 1000, std::nullopt, std::nullopt, std::nullopt}});
    for (const std::uint64_t pumps : {1u, 2u, 3u, 10u, 37u, 1000u, 1024u}) {
        SCOPED_TRACE(pumps);
        const Ramp ramp(s, pumps);
        std::set<std::uint64_t> positions;
        for (std::uint64_t n = 1; n <= pumps; ++n)
            positions.insert(ramp.position(n));
        ASSERT_EQ(positions.size(), pumps);
        ASSERT_EQ(*positions.rbegin(), pumps - 1);

        EXPECT_EQ(ramp.targetAt(0), 0u);
        EXPECT_EQ(ramp.targetAt(1000), 0u);
        EXPECT_EQ(ramp.targetAt(4000), pumps / 4);
        EXPECT_EQ(ramp.targetAt(7000), pumps / 2);
        EXPECT_EQ(ramp.targetAt(9000), pumps / 2);
        EXPECT_EQ(ramp.targetAt(12'001), std::uint64_t(std::floor(0.9 * double(pumps) + 1e-6)));
        EXPECT_EQ(ramp.targetAt(100'000), ramp.targetAt(12'001));
        for (Millis t = 0; t <= 13'001; t += pumps > 100 ? 7 : 1) {
            std::uint64_t connected = 0;
            for (std::uint64_t n = 1; n <= pumps; ++n) {
                const auto due = ramp.dueAt(n);
                const bool byThen = due && *due <= t;
                ASSERT_EQ(byThen, ramp.position(n) < ramp.targetAt(t)) << "pump " << n << " at " << t;
                connected += byThen;
            }
            ASSERT_EQ(connected, ramp.targetAt(t)) << t;
        }
    }
}

// 30 % of 10 pumps is 3, although 0.3 · 10 is just below 3 in binary.
TEST(ConnectRamp, SharesThatAreWholePumpsAreNotRoundedDown)
{
    const Ramp ramp(stages({{"a", 1000, 0.3, std::nullopt, std::nullopt}}), 10);
    EXPECT_EQ(ramp.targetAt(1000), 3u);
}

// The turns spread each shard over the ramp: halfway, every shard has about
// half its pumps connected, not the first shards all and the last none.
TEST(ConnectRamp, EveryShardConnectsAtItsShareOfTheRate)
{
    constexpr std::uint64_t kPumps = 10'000;
    const Ramp ramp(stages({{"up", 60'000, 1.0, std::nullopt, std::nullopt}}), kPumps);
    for (const Millis t : {6000, 30'000, 54'000}) {
        const double share = double(ramp.targetAt(t)) / kPumps;
        for (std::uint64_t index = 0; index < 8; ++index) {
            const ShardPumps mine = shardPumps(kPumps, index, 8);
            std::uint64_t connected = 0;
            for (std::uint64_t n = mine.first; n <= mine.last; ++n)
                connected += ramp.dueAt(n) && *ramp.dueAt(n) <= t;
            EXPECT_NEAR(double(connected), share * double(mine.last - mine.first + 1), 15)
                << "shard " << index << " at " << t;
        }
    }
}

} // namespace
