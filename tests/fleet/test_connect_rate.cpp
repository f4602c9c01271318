// The rate at which a fleet opens connections, on a clock the tests turn:
// the grid connects go out on, the rate held over time, the burst after an
// idle time, and a queue that is cleared.

#include "fleet/ConnectRate.h"
#include "loop/manual/ManualEventLoop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

using pump::fleet::ConnectRate;
using pump::loop::ManualEventLoop;
using namespace std::chrono_literals;

namespace {

using Instants = std::vector<std::pair<long long, std::size_t>>; // ms, connects let out then

// A rate whose bucket starts at 0 ms, and what it let out when.
struct Gate
{
    explicit Gate(double perSecond) : rate(loop, perSecond, [this](std::uint32_t slot) { opened(slot); })
    {
        rate.start(loop.now());
    }

    void push(std::uint32_t from, std::uint32_t count)
    {
        for (std::uint32_t slot = from; slot < from + count; ++slot)
            rate.push(slot);
    }
    void advanceTo(long long ms) { loop.advance(std::chrono::milliseconds(ms) - loop.now()); }

    Instants instants() const
    {
        Instants out;
        for (const long long at : times) {
            if (out.empty() || out.back().first != at)
                out.emplace_back(at, 0);
            ++out.back().second;
        }
        return out;
    }

    ManualEventLoop loop;
    ConnectRate rate;
    std::vector<long long> times;
    std::vector<std::uint32_t> slots;
    std::function<void(std::uint32_t)> onOpen;

private:
    void opened(std::uint32_t slot)
    {
        times.push_back(loop.now().count());
        slots.push_back(slot);
        if (onOpen)
            onOpen(slot);
    }
};

TEST(ConnectRate, WaitingConnectsGoOutInTheirOrderOnTheRatesGrid)
{
    const struct
    {
        double perSecond;
        std::uint32_t queued;
        long long until;
        Instants expected;
    } cases[] = {
        // The starting token at once, then one every 5 ms.
        {200, 5, 20, {{0, 1}, {5, 1}, {10, 1}, {15, 1}, {20, 1}}},
        // The timer looks at most a second apart: two looks per token.
        {0.5, 3, 4000, {{0, 1}, {2000, 1}, {4000, 1}}},
        // It looks at least 5 ms apart: 5000 tokens per look.
        {1e6, 10001, 10, {{0, 1}, {5, 5000}, {10, 5000}}},
        // 333 ms earns 0.999 of a token; the part left over is not lost.
        {3, 4, 1332, {{0, 1}, {666, 1}, {999, 1}, {1332, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.perSecond);
        Gate gate(c.perSecond);
        gate.push(0, c.queued);
        gate.advanceTo(c.until);
        EXPECT_EQ(gate.instants(), c.expected);
        for (std::size_t i = 0; i < gate.slots.size(); ++i)
            ASSERT_EQ(gate.slots[i], i);
    }
}

TEST(ConnectRate, OverTimeTheRateHoldsToWithinOneConnect)
{
    // Rates whose timer period is not a whole number of tokens' time, and
    // ones at either clamp of the period.
    const struct
    {
        double perSecond;
        long long span;
    } cases[] = {{0.3, 60000}, {0.7, 60000}, {3, 10000},   {9, 10000}, {12, 10000},
                 {30, 10000},  {200, 10000}, {999, 10000}, {1e6, 1000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.perSecond);
        // The starting token, and the rate's worth over the span.
        const double due = 1 + c.perSecond * double(c.span) / 1000;
        Gate gate(c.perSecond);
        gate.push(0, std::uint32_t(due) + 10);
        gate.advanceTo(c.span);
        EXPECT_LE(double(gate.times.size()), due);
        EXPECT_GE(double(gate.times.size()), due - 1);
    }
}

TEST(ConnectRate, AfterAnIdleTimeATwentiethOfASecondsWorthGoesAtOnce)
{
    const struct
    {
        double perSecond;
        long long idle;
        std::uint32_t pushed;
        std::size_t atOnce;
        std::pair<long long, std::size_t> next; // after the push
    } cases[] = {
        {200, 10000, 30, 10, {5, 1}},
        {1e6, 1000, 60000, 50000, {5, 5000}},
        // Less than one connect's worth: one all the same.
        {0.5, 60000, 3, 1, {2000, 1}},
        {10, 60000, 3, 1, {100, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.perSecond);
        Gate gate(c.perSecond);
        gate.advanceTo(c.idle);
        gate.push(0, c.pushed);
        gate.advanceTo(c.idle + c.next.first);
        const Instants expected{{c.idle, c.atOnce}, {c.idle + c.next.first, c.next.second}};
        EXPECT_EQ(gate.instants(), expected);
    }
}

TEST(ConnectRate, ClearedConnectsNeverGoAndTheQueueStartsAfresh)
{
    Gate gate(200);
    gate.push(0, 5);
    gate.rate.clear();
    gate.advanceTo(1000);
    EXPECT_EQ(gate.instants(), (Instants{{0, 1}}));
    EXPECT_FALSE(gate.loop.nextDue()); // nothing left to look at

    gate.push(10, 1);
    EXPECT_EQ(gate.slots, (std::vector<std::uint32_t>{0, 10}));
}

TEST(ConnectRate, AConnectQueuedWhileOneGoesOutWaitsBehindTheOthers)
{
    Gate gate(200);
    gate.onOpen = [&](std::uint32_t slot) {
        if (slot == 1)
            gate.rate.push(7);
    };
    gate.push(0, 3);
    gate.advanceTo(20);
    EXPECT_EQ(gate.slots, (std::vector<std::uint32_t>{0, 1, 2, 7}));
    EXPECT_EQ(gate.times, (std::vector<long long>{0, 5, 10, 15}));
}

} // namespace
