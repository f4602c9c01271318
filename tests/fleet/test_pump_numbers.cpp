// How a fleet names its pumps and splits them between processes.

#include "fleet/PumpNumbers.h"

#include <gtest/gtest.h>

#include <set>

using namespace pump::fleet;

namespace {

// Checks how device ids are built from a template and a pump number, how a run of pumps is cut
// into blocks, and how many pumps a descriptor limit leaves room for. Template texts that must be
// valid go through the helper here; the error test calls parse itself, since there a refusal is
// the expected result. The tests share no state.
DeviceIdTemplate parsed(std::string_view text)
{
    auto result = DeviceIdTemplate::parse(text);
    // ADD_FAILURE marks the test failed and carries on, so a value can still be returned; FAIL and
    // the ASSERT macros work only in functions returning void.
    if (!result)
        ADD_FAILURE() << result.error();
    return result.value_or(DeviceIdTemplate());
}

TEST(DeviceIdTemplate, NumbersArePutInAndPadded)
{
    const struct
    {
        std::string_view text;
        std::uint64_t number;
        std::string_view id;
    } cases[] = {
        {DeviceIdTemplate::kDefault, 1, "KTV42BD3E000001"},
        {DeviceIdTemplate::kDefault, 123456, "KTV42BD3E123456"},
        {DeviceIdTemplate::kDefault, 1234567, "KTV42BD3E1234567"}, // wider than the padding: all digits stay
        {"pump-{n}", 42, "pump-42"},
        {"{n:3}-{n}", 7, "007-7"},
        {"site/{n:2}", 5, "site/05"},
        {"fixed", 9, "fixed"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parsed(c.text).format(c.number), c.id) << c.text;
    EXPECT_TRUE(parsed("a{n}").hasNumber());
    EXPECT_FALSE(parsed("a").hasNumber());
}

TEST(DeviceIdTemplate, AnythingButTheTwoPlaceholdersIsAnError)
{
    for (const std::string_view text : {"a{m}", "a{n", "a}n", "{n:}", "{n:x}", "{n:0}", "{n:21}", "{{n}}", "{N}"}) {
        auto result = DeviceIdTemplate::parse(text);
        EXPECT_FALSE(result.has_value()) << text;
    }
}

TEST(Shard, BlocksCoverEveryPumpExactlyOnce)
{
    for (const std::uint64_t total : {1ull, 7ull, 300ull, 1000ull, 20001ull}) {
        for (const std::uint64_t count : {1ull, 2ull, 3ull, 7ull}) {
            if (count > total)
                continue;
            // The first pump not yet covered. A block must start exactly here, so a gap or an
            // overlap fails: 300 over 3 moves it from 1 to 101, 201 and finally 301.
            std::uint64_t next = 1;
            for (std::uint64_t index = 0; index < count; ++index) {
                const PumpRange range = shardRange(total, {index, count});
                EXPECT_EQ(range.first, next) << total << " " << index << "/" << count;
                // Blocks differ by at most one pump.
                EXPECT_LE(range.size(), total / count + 1);
                EXPECT_GE(range.size(), total / count);
                next = range.last + 1;
            }
            EXPECT_EQ(next, total + 1) << total << " over " << count;
        }
    }
    const PumpRange middle = shardRange(300, {1, 3});
    EXPECT_EQ(middle.first, 101u);
    EXPECT_EQ(middle.last, 200u);
}

TEST(FleetNumbers, EachPumpHoldsOneDescriptorBesidesTheProcessReserve)
{
    EXPECT_EQ(pumpCapacity(20000), 19936u);
    EXPECT_EQ(pumpCapacity(65), 1u);
    EXPECT_EQ(pumpCapacity(64), 0u);
    // A limit below the reserve of 64 gives 0; a bare unsigned 10 - 64 would wrap to a huge
    // capacity.
    EXPECT_EQ(pumpCapacity(10), 0u);
    EXPECT_EQ(pumpCapacity(1024), 960u);
}

} // namespace
