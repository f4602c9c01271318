/*
 * Tests the way from a command's payload to the ack that reports it. parseCommandRequest() turns
 * the bytes into a kind, a text, an id and a problem, and ackJson() writes these together with an
 * outcome and a time. The outcomes are built by hand, so no state machine runs and only the texts
 * are under test. The last tests pin down how numbers and times are written, down to the single
 * character.
 */
#include "pump/CommandRequest.h"
#include "pump/StateMachine.h"
#include "pump/TwinTexts.h"
#include "telemetry/NumberText.h"

#include "pump/Protocol.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace pump::twin;
using pump::formatFixed;
using Kind = CommandRequest::Kind;

namespace {

// Null pointers mark what a command lacks. The loop compares a null problem with the empty string,
// which is what a command without a problem carries.
struct CommandCase
{
    const char* payload;
    Kind kind;
    const char* text;
    // The id as JSON source, not as a value: a text keeps its quotes and -1.5e3 does not become
    // -1500. That lets the ack give back the id just as the sender wrote it.
    const char* idJson;  // nullptr: none
    const char* problem; // nullptr: none
};

} // namespace

TEST(TwinCommand, ReadsPlainTextAndJson)
{
    // Unknown means that the payload was read but names no known command; Invalid means that it
    // could not be read as one, and then there is a problem. An id survives a missing command, so
    // that such a refusal can still be matched to its sender. The last two payloads are a
    // three-byte UTF-8 sequence cut short and an encoded surrogate, which UTF-8 forbids.
    const CommandCase cases[] = {
        {"on", Kind::On, "on", nullptr, nullptr},
        {"ON", Kind::On, "ON", nullptr, nullptr},
        {"oFf", Kind::Off, "oFf", nullptr, nullptr},
        {"Reset", Kind::Reset, "Reset", nullptr, nullptr},
        // Plain text is not trimmed, as the plain pump reads it.
        {" on", Kind::Unknown, " on", nullptr, nullptr},
        {"", Kind::Unknown, "", nullptr, nullptr},
        {"start", Kind::Unknown, "start", nullptr, nullptr},
        {R"({"command":"on","id":"c-17"})", Kind::On, "on", R"("c-17")", nullptr},
        {R"( { "id" : 42 , "command" : "OFF" } )", Kind::Off, "OFF", "42", nullptr},
        {R"({"command":"\u0072eset","extra":[1,{"a":null}],"id":-1.5e3})", Kind::Reset, "reset", "-1.5e3", nullptr},
        {R"({"command":"jump","id":"x"})", Kind::Unknown, "jump", R"("x")", nullptr},
        {R"({"command":"on")", Kind::Invalid, "", nullptr, "the payload is malformed JSON"},
        {R"({"command":"on"} x)", Kind::Invalid, "", nullptr, "the payload is malformed JSON"},
        {R"({"command":'on'})", Kind::Invalid, "", nullptr, "the payload is malformed JSON"},
        {R"({"command":"on","id":01})", Kind::Invalid, "", nullptr, "the payload is malformed JSON"},
        {R"({"command":"\ud800"})", Kind::Invalid, "", nullptr, "the payload is malformed JSON"},
        {R"({"id":"c-1"})", Kind::Invalid, "", R"("c-1")", "the JSON has no \"command\" text"},
        {R"({"command":1})", Kind::Invalid, "", nullptr, "the JSON has no \"command\" text"},
        {R"({"command":"on","id":true})", Kind::Invalid, "", nullptr, "\"id\" must be a text or a number"},
        {"o\xFF", Kind::Invalid, "", nullptr, "the payload is not UTF-8"},
        {"\xE2\x82", Kind::Invalid, "", nullptr, "the payload is not UTF-8"},
        {"\xED\xA0\x80", Kind::Invalid, "", nullptr, "the payload is not UTF-8"},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.payload);
        const CommandRequest command = parseCommandRequest(c.payload);
        EXPECT_EQ(command.kind, c.kind);
        EXPECT_EQ(command.text, c.text);
        EXPECT_EQ(command.idJson.has_value(), c.idJson != nullptr);
        // Both sides are tested first, so a mismatch is reported by the line above and no empty
        // optional is read.
        if (c.idJson && command.idJson) {
            EXPECT_EQ(*command.idJson, c.idJson);
        }
        EXPECT_EQ(command.problem, c.problem ? c.problem : "");
    }
}

TEST(TwinAck, IsCompactJsonWithTheOutcome)
{
    using namespace std::chrono;
    // A fixed time makes the whole ack comparable as one string; the 7 ms must come out padded, as
    // .007.
    const auto at = sys_days{2026y / 3 / 14} + 8h + 30min + 5s + 7ms;

    // The fields are filled by position: accepted, changed, state, reason. The payload says "ON"
    // and the ack "on", as a known command is written in its lower-case form. "changed" appears in
    // the accepted acks and "reason" in the refused ones.
    Outcome started{true, true, PumpState::Starting, {}};
    EXPECT_EQ(ackJson("p1", parseCommandRequest(R"({"command":"ON","id":"c-17"})"), started, at),
              R"({"deviceId":"p1","command":"on","id":"c-17","accepted":true,"changed":true,"state":"starting",)"
              R"("receivedAt":"2026-03-14T08:30:05.007Z"})");

    Outcome same{true, false, PumpState::Running, {}};
    EXPECT_EQ(ackJson("p1", parseCommandRequest("on"), same, at),
              R"({"deviceId":"p1","command":"on","accepted":true,"changed":false,"state":"running",)"
              R"("receivedAt":"2026-03-14T08:30:05.007Z"})");

    // An unknown command is echoed as given, escaped; an unreadable payload
    // has no command to echo.
    Outcome refused{false, false, PumpState::Off, "unknown command"};
    // The payload ends in a real line break, which is kept and not trimmed. In the raw string
    // below, \n is a backslash and an n, the JSON escape for it; the quote in the device id is
    // escaped likewise.
    EXPECT_EQ(ackJson("p\"1", parseCommandRequest("Jump\n"), refused, at),
              R"({"deviceId":"p\"1","command":"Jump\n","accepted":false,"state":"off","reason":"unknown command",)"
              R"("receivedAt":"2026-03-14T08:30:05.007Z"})");
    const CommandRequest bad = parseCommandRequest("{");
    // The parser's problem is handed on as the reason of the outcome, which is how it reaches the
    // ack.
    Outcome malformed{false, false, PumpState::Off, bad.problem};
    EXPECT_EQ(ackJson("p1", bad, malformed, at),
              R"({"deviceId":"p1","accepted":false,"state":"off","reason":"the payload is malformed JSON",)"
              R"("receivedAt":"2026-03-14T08:30:05.007Z"})");
}

// A large command is refused without being read: nothing of it is kept, so
// its ack stays small whatever it held (NULs, which JSON escapes six bytes
// for one, made a 40 MiB command's ack 240 MiB).
TEST(TwinAck, AnOversizedCommandIsRefusedUnreadAndItsAckGivesItsSize)
{
    using namespace std::chrono;
    const auto at = sys_days{2026y / 3 / 14} + 8h + 30min + 5s + 7ms;

    // Exactly at the limit the payload is still read: NULs are valid UTF-8 but no command, so the
    // kind is Unknown, not Invalid, and the whole text is kept.
    const std::string atLimit(pump::kMaxCommandBytes, '\0');
    EXPECT_EQ(parseCommandRequest(atLimit).kind, Kind::Unknown);
    EXPECT_EQ(parseCommandRequest(atLimit).text.size(), pump::kMaxCommandBytes);

    // Well-formed JSON with a known command and an id, too large only by its padding. That the id
    // is missing below shows that the size is checked before anything is parsed.
    const std::string padded = R"({"command":"on","id":"c-1","pad":")" + std::string(pump::kMaxCommandBytes, ' ') +
                               R"("})";
    const std::string huge(40u << 20, '\0');
    for (const std::string* payload : {&padded, &huge}) {
        const CommandRequest command = parseCommandRequest(*payload);
        EXPECT_EQ(command.kind, Kind::Invalid);
        EXPECT_EQ(command.problem, "the command is larger than 4096 bytes");
        EXPECT_TRUE(command.text.empty());
        EXPECT_FALSE(command.idJson);
        // The size is all that is left of the payload; the ack gives it as "bytes" in place of the
        // command.
        EXPECT_EQ(command.oversizedBytes, payload->size());
        const Outcome refused{false, false, PumpState::Off, command.problem};
        EXPECT_EQ(ackJson("p1", command, refused, at),
                  R"({"deviceId":"p1","accepted":false,"state":"off","reason":"the command is larger than 4096 bytes",)"
                  R"("bytes":)" +
                      std::to_string(payload->size()) + R"(,"receivedAt":"2026-03-14T08:30:05.007Z"})");
    }
}

TEST(TwinTexts, FixedPointRoundsHalfwayAwayFromZero)
{
    // Rounding goes by the exact binary value. 0.25 and 0.125 are true halves and move away from
    // zero, while 1.45 and 9.995 are stored slightly below what they say and give 1.4 and 9.99. A
    // negative value that rounds to zero keeps its sign, and from 1e21 on the text has an exponent
    // and no fixed decimals.
    const struct
    {
        double value;
        int decimals;
        const char* text;
    } cases[] = {
        {0.25, 1, "0.3"},  {-0.25, 1, "-0.3"}, {1.45, 1, "1.4"},     {971.046, 1, "971.0"}, {-0.04, 1, "-0.0"},
        {-0.0, 1, "-0.0"}, {9.995, 2, "9.99"}, {9.9951, 2, "10.00"}, {0.125, 2, "0.13"},    {5.0, 2, "5.00"},
        {0, 2, "0.00"},    {1e21, 1, "1e+21"}, {5e21, 1, "5e+21"},   {99.95, 1, "100.0"},   {-99.96, 1, "-100.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(formatFixed(c.value, c.decimals), c.text);
    }
    EXPECT_EQ(formatFixed(std::numeric_limits<double>::quiet_NaN(), 1), "NaN");
    EXPECT_EQ(formatFixed(-std::numeric_limits<double>::infinity(), 1), "-Infinity");
}

// The ack's time: the record's calendar with the milliseconds, also before
// 1970, on the last millisecond of a leap day and after a century's 28th of
// February.
TEST(TwinTexts, ReceivedAtIsIsoUtcWithMilliseconds)
{
    using namespace std::chrono;
    // One millisecond before 1970 has to round down to the day before; cutting towards zero would
    // leave it on 1 January with a negative time of day. 2100 is no leap year, so a day after 28
    // February is 1 March.
    const struct
    {
        sys_time<milliseconds> time;
        const char* text;
    } cases[] = {
        {sys_days{2026y / 3 / 14} + 8h + 30min + 5s + 7ms, "2026-03-14T08:30:05.007Z"},
        {sys_time<milliseconds>{}, "1970-01-01T00:00:00.000Z"},
        {sys_time<milliseconds>{-1ms}, "1969-12-31T23:59:59.999Z"},
        {sys_days{2024y / 2 / 29} + 23h + 59min + 59s + 999ms, "2024-02-29T23:59:59.999Z"},
        {sys_days{2100y / 2 / 28} + 24h, "2100-03-01T00:00:00.000Z"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatIsoMillis(time_point_cast<system_clock::duration>(c.time)), c.text);
}
