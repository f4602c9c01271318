// The keep-alive turns a session loop gives its clients: once a second each,
// spread over the second so that thousands of sessions never hold the loop
// at once.

#include "broker/Session.h"
#include "loop/manual/ManualEventLoop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

using pump::loop::ManualEventLoop;
using pump::mqtt::SessionLoop;
using namespace std::chrono_literals;

namespace {

struct Counted final : SessionLoop::Client
{
    void handle(const SessionLoop::Event&) override {}
    void housekeeping() override { turns->push_back({id, loop->now().count()}); }

    struct Turn
    {
        int id;
        long long ms;
    };
    int id = 0;
    ManualEventLoop* loop = nullptr;
    std::vector<Turn>* turns = nullptr;
};

// For each client, the times of its turns; and the most turns in one tick.
struct Seen
{
    std::map<int, std::vector<long long>> times;
    std::size_t mostAtOnce = 0;
};

Seen seen(const std::vector<Counted::Turn>& turns)
{
    Seen s;
    std::map<long long, std::size_t> perTick;
    for (const auto& t : turns) {
        s.times[t.id].push_back(t.ms);
        s.mostAtOnce = std::max(s.mostAtOnce, ++perTick[t.ms]);
    }
    return s;
}

TEST(Housekeeping, EachClientHasOneTurnASecondAndNoSliceHoldsMoreThanATenth)
{
    struct Case
    {
        int clients;
        std::size_t mostAtOnce;
        long long lastFirstTurn; // ms: when the last client's first turn comes at the latest
    };
    // A few clients have their turns together at the whole second, as one
    // walk always did; many are spread over the second.
    for (const Case c :
         {Case{1, 1, 1000}, Case{64, 64, 1000}, Case{65, 64, 1100}, Case{1000, 100, 1900}, Case{20000, 2000, 1900}}) {
        SCOPED_TRACE(c.clients);
        ManualEventLoop loop;
        SessionLoop sessions(loop);
        std::vector<Counted::Turn> turns;
        std::vector<Counted> clients(std::size_t(c.clients));
        for (int i = 0; i < c.clients; ++i) {
            clients[std::size_t(i)].id = i;
            clients[std::size_t(i)].loop = &loop;
            clients[std::size_t(i)].turns = &turns;
            sessions.enrol(clients[std::size_t(i)]);
        }
        loop.advance(3900ms);
        const Seen s = seen(turns);
        EXPECT_EQ(s.mostAtOnce, c.mostAtOnce);
        ASSERT_EQ(s.times.size(), std::size_t(c.clients));
        for (const auto& [id, times] : s.times) {
            ASSERT_EQ(times.size(), 3u) << "client " << id;
            EXPECT_GE(times[0], 1000) << id;
            EXPECT_LE(times[0], c.lastFirstTurn) << id;
            EXPECT_EQ(times[1] - times[0], 1000) << id;
            EXPECT_EQ(times[2] - times[1], 1000) << id;
        }
        for (Counted& client : clients)
            sessions.withdraw(client);
    }
}

// A client withdrawn while a walk is under way, even the one the walk goes
// on from, has no further turn, and the others keep theirs.
TEST(Housekeeping, AClientWithdrawnDuringAWalkIsSkippedAndTheWalkGoesOn)
{
    ManualEventLoop loop;
    SessionLoop sessions(loop);
    std::vector<Counted::Turn> turns;
    std::vector<Counted> clients(300);
    for (int i = 0; i < 300; ++i) {
        clients[std::size_t(i)].id = i;
        clients[std::size_t(i)].loop = &loop;
        clients[std::size_t(i)].turns = &turns;
        sessions.enrol(clients[std::size_t(i)]);
    }
    loop.advance(1000ms); // the walk's first slice: 64 clients
    ASSERT_EQ(turns.size(), 64u);
    // The newest enrolled comes first; withdraw the next in line and one
    // further on.
    const int next = turns.back().id - 1;
    sessions.withdraw(clients[std::size_t(next)]);
    sessions.withdraw(clients[5]);
    loop.advance(1900ms);
    const Seen s = seen(turns);
    EXPECT_EQ(s.times.count(next), 0u);
    EXPECT_EQ(s.times.count(5), 0u);
    EXPECT_EQ(s.times.size(), 298u);
    for (const auto& [id, times] : s.times)
        EXPECT_EQ(times.size(), 2u) << id;
    for (Counted& client : clients)
        sessions.withdraw(client);
}

} // namespace
