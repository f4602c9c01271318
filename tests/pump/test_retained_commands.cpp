// What a twin remembers of its commands so that a retained one is obeyed
// once per process, as a sequence of deliveries: live, or retained at a
// subscription.

#include "pump/RetainedCommands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One call of alreadyHandled() and the answer expected from it. A live delivery is never skipped,
// but it is remembered, so a retained one with the same payload is skipped later.
struct Delivery
{
    std::string payload;
    bool retained;
    bool skipped; // expected
};

} // namespace

TEST(RetainedCommands, ARetainedDeliveryIsSkippedOnlyWhenItsPayloadWasHandled)
{
    // The memory holds four payloads. In the case of the repeat, a b c d becomes b c d a when "a"
    // comes again, and "e" then pushes out "b": the retained "a" is skipped and "b" is obeyed.
    const struct
    {
        const char* name;
        std::vector<Delivery> deliveries;
    } cases[] = {
        {"new retained commands are obeyed", {{"on", true, false}, {"off", true, false}}},
        {"the same retained again", {{"on", true, false}, {"on", true, true}, {"on", true, true}}},
        {"live commands are never skipped", {{"on", false, false}, {"on", false, false}}},
        {"retained while listening, then others", {{"on", false, false}, {"off", false, false}, {"on", true, true}}},
        {"a repeat keeps its place",
         {{"a", false, false},
          {"b", false, false},
          {"c", false, false},
          {"d", false, false},
          {"a", false, false},
          {"e", false, false},
          {"a", true, true},
          {"b", true, false}}},
        {"the oldest of five is forgotten",
         {{"1", false, false},
          {"2", false, false},
          {"3", false, false},
          {"4", false, false},
          {"5", false, false},
          {"1", true, false},
          {"5", true, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pump::RetainedCommands memory;
        for (std::size_t i = 0; i < c.deliveries.size(); ++i) {
            const Delivery& d = c.deliveries[i];
            // The call both asks and records, so each delivery is passed once and in order; a
            // second call for the same one could change the answers that follow.
            EXPECT_EQ(memory.alreadyHandled(d.payload, d.retained), d.skipped) << i << ": " << d.payload;
        }
    }
}
