// The libuv side of the session rules: timers in one heap, socket watches,
// posted tasks, shared host lookups.

#include "loop/uv/UvEventLoop.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

using pump::loop::EventLoop;
using pump::loop::UvEventLoop;
using namespace std::chrono_literals;

namespace {

// Stops the loop after `timeout` whatever happens, so that a fault shows as
// a failed expectation, not as a hung test.
std::unique_ptr<EventLoop::Timer> safetyNet(UvEventLoop& loop, std::chrono::milliseconds timeout = 5s)
{
    auto timer = loop.createTimer([&loop] { loop.stop(); });
    timer->start(timeout);
    return timer;
}

TEST(UvEventLoop, TimersFireInTheOrderTheyFallDueAndStoppedOnesNever)
{
    UvEventLoop loop;
    std::vector<int> fired;
    std::vector<std::unique_ptr<EventLoop::Timer>> timers;
    const int delays[] = {50, 10, 30, 20, 40};
    for (int i = 0; i < 5; ++i) {
        timers.push_back(loop.createTimer([&fired, i] { fired.push_back(i); }));
        timers.back()->start(std::chrono::milliseconds(delays[i]));
    }
    timers[2]->stop();
    timers[4]->start(5ms); // re-armed: now the first
    auto done = loop.createTimer([&loop] { loop.stop(); });
    done->start(100ms);
    loop.run();
    EXPECT_EQ(fired, (std::vector<int>{4, 1, 3, 0}));
    EXPECT_FALSE(timers[0]->isActive());
}

TEST(UvEventLoop, ALateRepeatingTickRunsOnceAndKeepsTheGrid)
{
    UvEventLoop loop;
    std::vector<std::chrono::milliseconds> ticks;
    auto repeating = loop.createTimer([&] {
        ticks.push_back(loop.now());
        if (ticks.size() == 1)
            std::this_thread::sleep_for(350ms); // the loop is busy for three and a half periods
        if (ticks.size() == 4)
            loop.stop();
    });
    const std::chrono::milliseconds start = loop.now();
    repeating->startRepeating(100ms);
    auto net = safetyNet(loop);
    loop.run();
    ASSERT_EQ(ticks.size(), 4u);
    // The ticks that fell due meanwhile are not made up: one late tick, then
    // the next points of the same grid.
    const auto offset = [&](std::size_t i) { return (ticks[i] - start).count(); };
    EXPECT_GE(offset(1), 400);
    EXPECT_GE(offset(2) - offset(1), 20); // made-up ticks would follow at once
    EXPECT_GE(offset(3) - offset(2), 90);
    EXPECT_LT(offset(2) % 100, 20); // on the grid of the start
    EXPECT_LT(offset(3) % 100, 20);
}

// A handler that restarts its timer with no delay waits for the next turn of
// the loop; otherwise it would spin inside one turn and starve everything.
TEST(UvEventLoop, TimersRestartedWithoutDelayTakeTurnsWithEverythingElse)
{
    UvEventLoop loop;
    int a = 0;
    int b = 0;
    std::unique_ptr<EventLoop::Timer> first;
    std::unique_ptr<EventLoop::Timer> second;
    first = loop.createTimer([&] {
        ++a;
        first->start(0ms);
    });
    second = loop.createTimer([&] {
        ++b;
        second->start(0ms);
    });
    bool stopped = false;
    auto stop = loop.createTimer([&] {
        stopped = true;
        loop.stop();
    });
    first->start(0ms);
    second->start(0ms);
    stop->start(20ms);
    loop.run();
    EXPECT_TRUE(stopped);
    EXPECT_GT(a, 1);
    EXPECT_GT(b, 1);
    EXPECT_LE(std::abs(a - b), 1); // they alternate
}

TEST(UvEventLoop, PostedTasksRunLaterInOrder)
{
    UvEventLoop loop;
    std::vector<int> order;
    loop.post([&] {
        order.push_back(1);
        loop.post([&] {
            order.push_back(3);
            loop.stop();
        });
    });
    loop.post([&] { order.push_back(2); });
    EXPECT_TRUE(order.empty());
    auto net = safetyNet(loop);
    loop.run();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

struct Handler : EventLoop::SocketHandler
{
    std::function<void()> readable;
    std::function<void()> writable;
    void onSocketReadable() override { readable(); }
    void onSocketWritable() override { writable(); }
};

TEST(UvEventLoop, SocketWatchesReportReadinessAndMayBeDroppedFromTheirHandler)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    UvEventLoop loop;
    Handler handler;
    int readable = 0;
    int writable = 0;
    std::unique_ptr<EventLoop::SocketWatch> watch;
    handler.writable = [&] {
        ++writable;
        watch->setWriteInterest(false); // a connected socket is always writable
        ASSERT_EQ(::write(pair[1], "x", 1), 1);
    };
    handler.readable = [&] {
        ++readable;
        char byte;
        ASSERT_EQ(::read(pair[0], &byte, 1), 1);
        watch.reset(); // then the descriptor may be closed at once
        ::close(pair[0]);
        loop.post([&loop] { loop.stop(); });
    };
    watch = loop.watchSocket(pair[0], handler);
    watch->setWriteInterest(true);
    auto net = safetyNet(loop);
    loop.run();
    ::close(pair[1]);
    EXPECT_EQ(writable, 1);
    EXPECT_EQ(readable, 1);
}

TEST(UvEventLoop, HostLookupsPreferIpv4AndAnswerEveryoneWhoAsks)
{
    UvEventLoop loop;
    std::vector<EventLoop::Lookup> answers;
    const auto record = [&](const EventLoop::Lookup& found) {
        answers.push_back(found);
        if (answers.size() == 4)
            loop.stop();
    };
    loop.lookupHost("localhost", record);
    loop.lookupHost("localhost", record);
    loop.lookupHost("127.0.0.1", record);
    loop.lookupHost("no-such-host.invalid", record);
    auto net = safetyNet(loop, 20s);
    loop.run();
    ASSERT_EQ(answers.size(), 4u);
    int failed = 0;
    for (const auto& a : answers) {
        if (!a.error.empty()) {
            ++failed;
            continue;
        }
        EXPECT_EQ(a.address, "127.0.0.1");
    }
    EXPECT_EQ(failed, 1);
}

} // namespace
