/*
 * Tests how a Reaction times a fault and the commands that answer it, on timestamps passed in by
 * hand, so that no clock runs. The first test sends lists of events through play() into a fresh
 * Reaction and then puts an expectation to the result: a set of kinds, a bound and a present time.
 * The second drives one Reaction call by call and checks the bool that each change returns, so its
 * lines depend on the order they stand in.
 */
#include "pump/Reaction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using pump::CommandKinds;
using pump::Reaction;
using Kind = pump::twin::CommandRequest::Kind;
using Outcome = Reaction::Outcome;

namespace {

// What happens to a pump, in order: records in fault or not, commands, and
// the end of the fault by hand.
struct Event
{
    enum { Record, RecordNotInFault, Command, End } what;
    Reaction::Millis at;
    // Read for Command events only; the other helpers leave it at Invalid, and play() does not
    // look at it there.
    Kind kind = Kind::Invalid;
};

Event fault(Reaction::Millis at)
{
    return {Event::Record, at};
}
Event normal(Reaction::Millis at)
{
    return {Event::RecordNotInFault, at};
}
Event command(Kind kind, Reaction::Millis at)
{
    return {Event::Command, at, kind};
}
Event endByHand(Reaction::Millis at)
{
    return {Event::End, at};
}

// Applies the events in the order of the list, not of their times, so a case can hand over an
// earlier time later, as the one with off at 300 and then at 100 does. The bools the calls return
// are dropped here; the step-by-step test checks them.
Reaction play(const std::vector<Event>& events)
{
    Reaction r;
    for (const Event& e : events) {
        switch (e.what) {
        case Event::Record:
            r.recordHanded(true, e.at);
            break;
        case Event::RecordNotInFault:
            r.recordHanded(false, e.at);
            break;
        case Event::Command:
            r.commandArrived(e.kind, e.at);
            break;
        case Event::End:
            r.end(e.at);
            break;
        }
    }
    return r;
}

const CommandKinds kOffOrReset{Kind::Off, Kind::Reset};
const CommandKinds kOff{Kind::Off};

} // namespace

// The same timestamps answer every question: which command answered and
// when, and how an expectation with its own kinds and bound sees the fault.
TEST(Reaction, OutcomesFollowTheKindsTheBoundAndTheEnd)
{
    const struct
    {
        const char* what;
        std::vector<Event> events;
        CommandKinds kinds;
        // Counted from the start of the fault, with the bound itself still in time: against 10'000
        // a command at 10'000 is Answered and one at 10'001 is Missed. An end of the fault is
        // measured the same way.
        Reaction::Millis within;
        // A time on the same scale as the events, not an offset. It matters while the fault is
        // open and unanswered: with a start of 0 and a bound of 10'000, 10'000 is still Pending
        // and 10'001 is Missed.
        Reaction::Millis now;
        Outcome outcome;
        // Offset of the first matching command from the start of the fault, such as 2800 - 1000 =
        // 1800. It can be set although the outcome is Missed, because answer() is given the kinds
        // but no bound.
        std::optional<Reaction::Millis> answeredAfter;
    } cases[] = {
        {"nothing timed", {command(Kind::Off, 5)}, kOff, 1000, 2000, Outcome::None, {}},
        {"off within the bound",
         {fault(1000), command(Kind::Off, 2800)},
         kOffOrReset,
         10'000,
         30'000,
         Outcome::Answered,
         1800},
        {"an answer at the bound itself",
         {fault(0), command(Kind::Off, 10'000)},
         kOff,
         10'000,
         30'000,
         Outcome::Answered,
         10'000},
        {"an answer after the bound is missed",
         {fault(0), command(Kind::Off, 10'001)},
         kOff,
         10'000,
         30'000,
         Outcome::Missed,
         10'001},
        {"pending while the bound lasts", {fault(0)}, kOff, 10'000, 10'000, Outcome::Pending, {}},
        {"missed once it is over", {fault(0)}, kOff, 10'000, 10'001, Outcome::Missed, {}},
        {"the first of the kinds counts",
         {fault(0), command(Kind::Reset, 700), command(Kind::Off, 900)},
         kOffOrReset,
         1000,
         5000,
         Outcome::Answered,
         700},
        {"only the first arrival of a kind",
         {fault(0), command(Kind::Off, 300), command(Kind::Off, 100)},
         kOff,
         1000,
         5000,
         Outcome::Answered,
         300},
        {"a refused on is an answer all the same",
         {fault(0), command(Kind::On, 50)},
         CommandKinds{Kind::On},
         1000,
         5000,
         Outcome::Answered,
         50},
        {"unknown and invalid commands never answer",
         {fault(0), command(Kind::Unknown, 10), command(Kind::Invalid, 20)},
         kOffOrReset,
         1000,
         5000,
         Outcome::Missed,
         {}},
        {"a reset that ends the fault answers it",
         {fault(0), command(Kind::Reset, 500), endByHand(500)},
         kOffOrReset,
         1000,
         600,
         Outcome::Answered,
         500},
        {"but not an expectation that awaits off",
         {fault(0), command(Kind::Reset, 500), endByHand(500)},
         kOff,
         1000,
         600,
         Outcome::Ended,
         {}},
        {"a fault that ends at the bound is ended", {fault(0), endByHand(1000)}, kOff, 1000, 5000, Outcome::Ended, {}},
        {"one that ends after the bound was missed",
         {fault(0), endByHand(1001)},
         kOff,
         1000,
         1001,
         Outcome::Missed,
         {}},
        {"a record out of fault ends it", {fault(0), normal(300)}, kOff, 1000, 400, Outcome::Ended, {}},
        {"commands after the end belong to no fault",
         {fault(0), endByHand(100), command(Kind::Off, 200)},
         kOff,
         1000,
         5000,
         Outcome::Ended,
         {}},
        {"a second record of the fault does not restart it",
         {fault(0), fault(4000), command(Kind::Off, 4500)},
         kOff,
         5000,
         6000,
         Outcome::Answered,
         4500},
        {"the next fault forgets the last",
         {fault(0), command(Kind::Off, 100), endByHand(200), fault(1000), command(Kind::Reset, 1100)},
         kOff,
         5000,
         1500,
         Outcome::Pending,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Reaction r = play(c.events);
        EXPECT_EQ(r.outcome(c.kinds, c.within, c.now), c.outcome);
        const auto answer = r.answer(c.kinds);
        // Reduces the answer to its offset, so that a missing answer compares equal to the {} in
        // the table.
        EXPECT_EQ(answer ? std::optional(answer->after) : std::nullopt, c.answeredAfter);
    }
}

// The window shows the last fault: which command answered it, and how long
// after, or that none came; the fleet learns of every change it must judge.
TEST(Reaction, TellsWhatChangedAndWhatTheLastFaultWas)
{
    Reaction r;
    EXPECT_FALSE(r.any());
    EXPECT_FALSE(r.recordHanded(false, 0)) << "no fault to end";
    EXPECT_TRUE(r.recordHanded(true, 1000));
    EXPECT_FALSE(r.recordHanded(true, 2000)) << "the same fault";
    EXPECT_TRUE(r.open());
    EXPECT_EQ(r.start(), 1000);
    EXPECT_FALSE(r.answer(kOffOrReset)) << "no answer yet: the window says so";
    EXPECT_FALSE(r.commandArrived(Kind::Unknown, 2500));
    EXPECT_TRUE(r.commandArrived(Kind::Off, 2800));
    EXPECT_FALSE(r.commandArrived(Kind::Off, 2900)) << "not the first off";
    EXPECT_TRUE(r.commandArrived(Kind::Reset, 3000));
    EXPECT_TRUE(r.end(3000));
    EXPECT_FALSE(r.end(3100)) << "ended already";
    EXPECT_FALSE(r.open());
    // An offset too, not the time of the end: 3000 - 1000 = 2000.
    EXPECT_EQ(r.endedAfter(), std::optional<Reaction::Millis>(2000));
    // The arrivals outlive the end of the fault. Off at 2800 and reset at 3000 both match, and the
    // earlier one is given, 2800 - 1000 = 1800 after the start.
    const auto answer = r.answer(kOffOrReset);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, Kind::Off);
    EXPECT_EQ(answer->after, 1800);
    EXPECT_FALSE(r.commandArrived(Kind::On, 3200)) << "after the fault";
    // A ceiling on the size: a member added to Reaction can fail this line although the timing
    // still works.
    EXPECT_LE(sizeof(Reaction), 24u) << "a fleet's every pump carries one";
}
