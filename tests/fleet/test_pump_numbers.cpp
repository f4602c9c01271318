// How a fleet names its pumps and splits them between processes.

#include "fleet/PumpNumbers.h"

#include <gtest/gtest.h>

#include <set>

using namespace pump::fleet;

namespace {

DeviceIdTemplate parsed(std::string_view text)
{
    auto result = DeviceIdTemplate::parse(text);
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

TEST(Shard, OnlyIOverKWithIBelowKReads)
{
    const auto ok = [](std::string_view text, std::uint64_t index, std::uint64_t count) {
        const auto result = parseShard(text);
        ASSERT_TRUE(result.has_value()) << text;
        EXPECT_EQ(result->index, index);
        EXPECT_EQ(result->count, count);
    };
    ok("0/1", 0, 1);
    ok("3/4", 3, 4);
    for (const std::string_view text : {"", "4/4", "1/0", "-1/3", "1", "a/b", "1/3/4", " 1/3", "1/ 3", "0x1/3"})
        EXPECT_FALSE(parseShard(text).has_value()) << text;
}

TEST(FleetNumbers, CountsAndRatesAreReadStrictly)
{
    EXPECT_EQ(parseCount("2000", 10000), 2000u);
    for (const std::string_view text : {"0", "-1", "1.5", "", "1e3", "10001", " 5"})
        EXPECT_FALSE(parseCount(text, 10000)) << text;
    EXPECT_EQ(parsePositive("250"), 250.0);
    EXPECT_EQ(parsePositive("0.5"), 0.5);
    for (const std::string_view text : {"0", "-3", "", "inf", "nan", "5/s"})
        EXPECT_FALSE(parsePositive(text)) << text;
    // Both ends are included; what lies beyond them, however far, is not.
    EXPECT_EQ(parseNumberIn("0.1", 0.1, 86400), 0.1);
    EXPECT_EQ(parseNumberIn("86400", 0.1, 86400), 86400.0);
    for (const std::string_view text : {"0.09", "86400.5", "1e16", "1e-300", "1e400", "0"})
        EXPECT_FALSE(parseNumberIn(text, 0.1, 86400)) << text;
}

// The fleet's options as typed: a value, or the whole error line, which
// names the option, its bounds and what was typed.
TEST(FleetOptions, AValueOrAnErrorThatNamesTheOptionAndWhatWasTyped)
{
    EXPECT_EQ(parsePumpCount("100000000").value_or(0), 100'000'000u);
    EXPECT_EQ(parseConnectRate("0.01").value_or(0), 0.01);
    EXPECT_EQ(parseStatsInterval("86400").value_or(0), 86400.0);
    const auto all = pumpRange(300, std::nullopt);
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(all->first, 1u);
    EXPECT_EQ(all->last, 300u);
    const auto middle = pumpRange(300, "1/3");
    ASSERT_TRUE(middle) << middle.error();
    EXPECT_EQ(middle->first, 101u);
    EXPECT_EQ(middle->last, 200u);

    const auto errorOf = [](const auto& parsed) { return parsed ? std::string("(accepted)") : parsed.error(); };
    const struct
    {
        std::string error;
        std::string_view expected;
    } cases[] = {
        {errorOf(parsePumpCount("100000001")),
         R"(--fleet needs a whole number of pumps from 1 to 100000000, not "100000001")"},
        {errorOf(parsePumpCount("")), R"(--fleet needs a whole number of pumps from 1 to 100000000, not "")"},
        {errorOf(pumpRange(3, "0/4")), "--shard 0/4: 4 shards of 3 pumps would leave shards without a pump"},
        {errorOf(pumpRange(3, "4/4")), R"(--shard "4/4" is not I/K with whole numbers 0 <= I < K (for example 0/4))"},
        {errorOf(parseConnectRate("0.001")),
         R"(--connect-rate needs a number of connects per second from 0.01 to 1000000, not "0.001")"},
        {errorOf(parseConnectRate("1000001")),
         R"(--connect-rate needs a number of connects per second from 0.01 to 1000000, not "1000001")"},
        {errorOf(parseStatsInterval("fast")),
         R"(--stats-interval needs a number of seconds from 0.1 to 86400 (one day), not "fast")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.error, c.expected);
}

TEST(FleetNumbers, EachPumpHoldsOneDescriptorBesidesTheProcessReserve)
{
    EXPECT_EQ(pumpCapacity(20000), 19936u);
    EXPECT_EQ(pumpCapacity(65), 1u);
    EXPECT_EQ(pumpCapacity(64), 0u);
    EXPECT_EQ(pumpCapacity(10), 0u);
    EXPECT_EQ(pumpCapacity(1024), 960u);
}

} // namespace
