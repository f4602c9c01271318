// What every event loop promises (libuv's, Qt's and the manual one), run as
// the same cases on each: timers, posted tasks, sockets, the clock, run and
// stop, termination requests, host lookups.
//
// Built into two programs: the core's runs the cases on libuv's loop and the
// manual one, the Qt-loop program (PUMP_TEST_QT_LOOP) on Qt's, so that only
// the latter needs Qt.

#include "loop/manual/ManualEventLoop.h"
#ifdef PUMP_TEST_QT_LOOP
#include "loop/qt/QtEventLoop.h"
#endif
#include "loop/uv/UvEventLoop.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <thread>
#include <vector>

using pump::loop::EventLoop;
using pump::loop::ManualEventLoop;
using pump::loop::UvEventLoop;
using namespace std::chrono_literals;

namespace {

struct UvLoop
{
    UvEventLoop loop;
    static constexpr bool exactClock = false;
    // A callback that works this long.
    void busy(std::chrono::milliseconds time) { std::this_thread::sleep_for(time); }
};

#ifdef PUMP_TEST_QT_LOOP
struct QtLoop
{
    EventLoop& loop = pump::loop::QtEventLoop::instance();
    static constexpr bool exactClock = false;
    void busy(std::chrono::milliseconds time) { std::this_thread::sleep_for(time); }
};
#endif

struct ManualLoop
{
    ManualEventLoop loop;
    static constexpr bool exactClock = true;
    void busy(std::chrono::milliseconds time) { loop.pass(time); }
};

template <typename Fixture>
class EventLoopContract : public ::testing::Test
{
protected:
    // Stops the loop after `timeout` whatever happens, so that a fault shows
    // as a failed expectation, not as a hung test.
    void runSafely(std::chrono::milliseconds timeout = 5s)
    {
        bool expired = false;
        auto net = loop().createTimer([&] {
            expired = true;
            loop().stop();
        });
        net->start(timeout);
        loop().run();
        EXPECT_FALSE(expired) << "stopped by the safety net";
    }
    EventLoop& loop() { return m_fixture.loop; }

    Fixture m_fixture;
};

#ifdef PUMP_TEST_QT_LOOP
using Loops = ::testing::Types<QtLoop>;
#else
using Loops = ::testing::Types<UvLoop, ManualLoop>;
#endif
class LoopNames
{
public:
    template <typename T>
    static std::string GetName(int)
    {
        if (std::is_same_v<T, UvLoop>)
            return "uv";
        if (std::is_same_v<T, ManualLoop>)
            return "manual";
        return "qt";
    }
};
TYPED_TEST_SUITE(EventLoopContract, Loops, LoopNames);

TYPED_TEST(EventLoopContract, TimersFireInTheOrderTheyFallDueAndStoppedOnesNever)
{
    EventLoop& loop = this->loop();
    std::vector<int> fired;
    std::vector<std::unique_ptr<EventLoop::Timer>> timers;
    const int delays[] = {50, 10, 30, 20, 40};
    for (int i = 0; i < 5; ++i) {
        timers.push_back(loop.createTimer([&fired, i] { fired.push_back(i); }));
        timers.back()->start(std::chrono::milliseconds(delays[i]));
    }
    timers[2]->stop();
    timers[4]->start(5ms); // re-armed: now the first
    auto destroyed = loop.createTimer([&fired] { fired.push_back(99); });
    destroyed->start(1ms);
    destroyed.reset();
    auto done = loop.createTimer([&loop] { loop.stop(); });
    done->start(100ms);
    this->runSafely();
    EXPECT_EQ(fired, (std::vector<int>{4, 1, 3, 0}));
    EXPECT_FALSE(timers[0]->isActive());
    EXPECT_FALSE(timers[2]->isActive());
}

// A tick that is late because the loop was busy runs once; the ticks after
// it stay on the grid of the start instead of being made up at once or
// counted from the late one. The clock of real loops only gives lower
// bounds (a timer is never early); the manual clock is exact.
TYPED_TEST(EventLoopContract, ARepeatingTimerKeepsItsGrid)
{
    EventLoop& loop = this->loop();
    std::vector<std::chrono::milliseconds> ticks;
    auto repeating = loop.createTimer([&] {
        ticks.push_back(loop.now());
        if (ticks.size() == 1)
            this->m_fixture.busy(175ms); // three and a half periods
        if (ticks.size() == 4)
            loop.stop();
    });
    const std::chrono::milliseconds start = loop.now();
    repeating->startRepeating(50ms);
    this->runSafely();
    ASSERT_EQ(ticks.size(), 4u);
    EXPECT_TRUE(repeating->isActive());
    const std::chrono::milliseconds grid[] = {50ms, 225ms, 250ms, 300ms}; // the second is the late one
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_GE(ticks[i] - start, grid[i]) << "tick " << i;
        if (TypeParam::exactClock) {
            EXPECT_EQ(ticks[i] - start, grid[i]) << "tick " << i;
        }
    }
}

TYPED_TEST(EventLoopContract, PostedTasksRunLaterInOrder)
{
    EventLoop& loop = this->loop();
    std::vector<int> order;
    loop.post([&] {
        order.push_back(1);
        loop.post([&] {
            order.push_back(3);
            loop.stop();
        });
        EXPECT_EQ(order, (std::vector<int>{1})); // not inside the call that posted
    });
    loop.post([&] { order.push_back(2); });
    EXPECT_TRUE(order.empty());
    this->runSafely();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TYPED_TEST(EventLoopContract, StopEndsRunAndAStopBeforeRunEndsTheNextAtOnce)
{
    EventLoop& loop = this->loop();
    bool ran = false;
    loop.post([&] { ran = true; });
    loop.stop();
    loop.run();
    EXPECT_FALSE(ran);
    loop.post([&] { loop.stop(); });
    this->runSafely();
    EXPECT_TRUE(ran);
}

TYPED_TEST(EventLoopContract, NowNeverGoesBackAndTimersAreNeverEarly)
{
    EventLoop& loop = this->loop();
    std::vector<std::chrono::milliseconds> seen;
    std::chrono::milliseconds due{};
    std::unique_ptr<EventLoop::Timer> timer;
    timer = loop.createTimer([&] {
        const auto now = loop.now();
        EXPECT_GE(now, due);
        seen.push_back(now);
        if (seen.size() == 20)
            return loop.stop();
        due = loop.now() + std::chrono::milliseconds(seen.size() % 3);
        timer->start(std::chrono::milliseconds(seen.size() % 3));
    });
    due = loop.now() + 1ms;
    timer->start(1ms);
    this->runSafely();
    ASSERT_EQ(seen.size(), 20u);
    for (std::size_t i = 1; i < seen.size(); ++i)
        EXPECT_GE(seen[i], seen[i - 1]);
}

struct Handler : EventLoop::SocketHandler
{
    std::function<void()> readable = [] {};
    std::function<void()> writable = [] {};
    void onSocketReadable() override { readable(); }
    void onSocketWritable() override { writable(); }
};

struct SocketPair
{
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~SocketPair()
    {
        for (int f : fd)
            if (f >= 0)
                ::close(f);
    }
    int fd[2] = {-1, -1};
};

// Write interest only while asked for; a watch may be dropped from its own
// handler, and then the descriptor may be closed at once.
TYPED_TEST(EventLoopContract, SocketsReportReadinessAndWriteInterestIsOnDemand)
{
    EventLoop& loop = this->loop();
    SocketPair pair;
    Handler handler;
    int readable = 0;
    int writable = 0;
    std::unique_ptr<EventLoop::SocketWatch> watch;
    handler.writable = [&] {
        ++writable;
        watch->setWriteInterest(false); // a connected socket is always writable
        ASSERT_EQ(::write(pair.fd[1], "x", 1), 1);
    };
    handler.readable = [&] {
        ++readable;
        char byte;
        ASSERT_EQ(::read(pair.fd[0], &byte, 1), 1);
        watch.reset();
        ::close(pair.fd[0]);
        pair.fd[0] = -1;
        loop.post([&loop] { loop.stop(); });
    };
    watch = loop.watchSocket(pair.fd[0], handler);
    loop.post([&] { watch->setWriteInterest(true); });
    this->runSafely();
    EXPECT_EQ(writable, 1);
    EXPECT_EQ(readable, 1);
}

TYPED_TEST(EventLoopContract, DestroyedWatchesAndTimersCallNothing)
{
    EventLoop& loop = this->loop();
    SocketPair pair;
    Handler handler;
    int calls = 0;
    handler.readable = handler.writable = [&] { ++calls; };
    auto watch = loop.watchSocket(pair.fd[0], handler);
    watch->setWriteInterest(true);
    ASSERT_EQ(::write(pair.fd[1], "x", 1), 1);
    auto timer = loop.createTimer([&] { ++calls; });
    timer->startRepeating(1ms);
    // Dropped before the loop runs: neither the ready socket nor the timer
    // that falls due reaches its handler.
    watch.reset();
    timer.reset();
    auto done = loop.createTimer([&loop] { loop.stop(); });
    done->start(30ms);
    this->runSafely();
    EXPECT_EQ(calls, 0);
}

TYPED_TEST(EventLoopContract, ATerminationRequestReachesTheHandlerOnTheLoop)
{
    EventLoop& loop = this->loop();
    int requests = 0;
    const auto watch = loop.watchTermination([&] {
        ++requests;
        loop.stop();
    });
    std::raise(SIGTERM); // before the loop runs
    EXPECT_EQ(requests, 0);
    EXPECT_TRUE(pump::loop::terminationRequested());
    this->runSafely();
    EXPECT_EQ(requests, 1);
    loop.post([] { std::raise(SIGINT); }); // while it runs
    this->runSafely();
    EXPECT_EQ(requests, 2);
}

TYPED_TEST(EventLoopContract, HostLookupsPreferIpv4AndAnswerEveryoneWhoAsks)
{
    EventLoop& loop = this->loop();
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
    EXPECT_TRUE(answers.empty());
    this->runSafely(20s);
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

// What follows is no loop's own case: it runs in the core's program only.
#ifndef PUMP_TEST_QT_LOOP

// The lookup policy above every adapter, against a scripted resolver on the
// manual clock: numeric addresses are not looked up, an IPv4 address wins
// wherever the resolver lists it, one lookup answers everyone who asks while
// it runs, an answer is reused for 30 s and failures are not.
class ScriptedResolver final : public EventLoop
{
public:
    std::chrono::milliseconds now() const override { return manual.now(); }
    void run() override { manual.run(); }
    void stop() override { manual.stop(); }
    std::unique_ptr<SocketWatch> watchSocket(int socket, SocketHandler& handler) override
    {
        return manual.watchSocket(socket, handler);
    }
    std::unique_ptr<Timer> createTimer(std::function<void()> onTimeout) override
    {
        return manual.createTimer(std::move(onTimeout));
    }
    void post(std::function<void()> task) override { manual.post(std::move(task)); }

    ManualEventLoop manual;
    std::vector<std::string> asked;
    std::vector<Resolved> answer;
    std::string error;

protected:
    void resolve(const std::string& host,
                 std::function<void(std::vector<Resolved> found, std::string error)> done) override
    {
        asked.push_back(host);
        post([this, done = std::move(done)] { done(answer, error); });
    }
};

TEST(HostLookup, NumericAsIsIpv4FirstOneLookupForAllAndACacheOfThirtySeconds)
{
    ScriptedResolver loop;
    loop.answer = {{"::1", false}, {"10.0.0.7", true}, {"10.0.0.8", true}};
    std::vector<std::string> got;
    const auto record = [&](const EventLoop::Lookup& found) { got.push_back(found.address + found.error); };

    loop.lookupHost("::1", record);
    loop.lookupHost("broker", record);
    loop.lookupHost("broker", record);
    EXPECT_TRUE(got.empty());
    loop.manual.advance(0ms);
    EXPECT_EQ(got, (std::vector<std::string>{"::1", "10.0.0.7", "10.0.0.7"}));
    EXPECT_EQ(loop.asked, (std::vector<std::string>{"broker"}));

    loop.answer = {{"10.0.0.9", true}};
    loop.manual.advance(29'999ms);
    loop.lookupHost("broker", record);
    loop.manual.advance(0ms);
    EXPECT_EQ(got.back(), "10.0.0.7"); // from the cache
    loop.manual.advance(1ms);
    loop.lookupHost("broker", record);
    loop.manual.advance(0ms);
    EXPECT_EQ(got.back(), "10.0.0.9"); // asked again
    EXPECT_EQ(loop.asked.size(), 2u);

    loop.answer = {{"fe80::1", false}};
    loop.lookupHost("v6only", record);
    loop.manual.advance(0ms);
    EXPECT_EQ(got.back(), "fe80::1");

    loop.answer = {};
    loop.error = "no such host";
    for (int i = 0; i < 2; ++i) {
        loop.lookupHost("gone", record);
        loop.manual.advance(0ms);
        EXPECT_EQ(got.back(), "no such host");
    }
    EXPECT_EQ(std::count(loop.asked.begin(), loop.asked.end(), "gone"), 2);
}

// libuv runs a timer that is re-armed with no delay from inside its own
// callback again in the same pass: a handler that restarts its timer at once
// would spin there and starve everything else.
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

// The loop's idle time grows while it waits for a timer, and not while a
// callback works: what the busy share of a stats interval is made of.
TEST(UvEventLoop, IdleTimeGrowsOnlyWhileTheLoopWaits)
{
    UvEventLoop loop;
    ASSERT_TRUE(loop.idleTime().has_value());
    const auto before = *loop.idleTime();
    std::chrono::microseconds atWake{};
    std::chrono::microseconds afterWork{};
    auto timer = loop.createTimer([&] {
        atWake = *loop.idleTime();
        const auto until = std::chrono::steady_clock::now() + 30ms;
        while (std::chrono::steady_clock::now() < until) {
        }
        afterWork = *loop.idleTime();
        loop.stop();
    });
    timer->start(50ms);
    loop.run();
    EXPECT_GE(atWake - before, 25ms) << "the wait for the timer was idle";
    EXPECT_EQ(afterWork, atWake) << "working is not waiting";
}

#endif

} // namespace
