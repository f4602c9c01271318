/*
 * Checks how numbers and yes/no words typed by a user are read, first through config::load with
 * whole command lines, environments and settings files, then by calling wholeNumber, port,
 * decimalNumber and boolean directly. The tests of load look at the stored setting or at the text
 * of the error, which must name the option and its range. The direct tests see only a value or
 * nullopt, so a malformed text and one out of range look alike there. Settings files live in a
 * TempDir and the environment is built from a list, which keeps the machine's own settings out of
 * the results.
 */
#include "TestFiles.h"

#include "config/Config.h"
#include "config/Numbers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace config = pump::config;
using Loaded = pump::Expected<config::RunConfig, config::UsageError>;
using pump::test::contains;
using pump::test::environmentOf;
using pump::test::Variables;

// A port is read the same wherever it is given: the broker's port from an
// option, the environment or the settings file, and the metrics port.
TEST(PortTexts, ReadTheSameFromEverySource)
{
    const struct
    {
        const char* text;
        std::optional<int> port; // nothing: refused
    } cases[] = {
        {"80", 80},
        {"1", 1},
        {"65535", 65535},
        {"0080", 80},
        {" 8883 ", 8883},
        {"\t443\t", 443},
        {"\u00a0"
         "80\u3000",
         80}, // blanks of other scripts are blanks too
        {"0", std::nullopt},
        {"65536", std::nullopt},
        {"99999999999999999999999", std::nullopt}, // beyond 64 bits
        {"+80", std::nullopt},
        {"-80", std::nullopt},
        {"8 0", std::nullopt},
        {"80.0", std::nullopt},
        {"8e1", std::nullopt},
        {"0x50", std::nullopt},
        {"\xd9\xa8\xd9\xa0", std::nullopt},         // Arabic-Indic digits
        {"\xef\xbc\x98\xef\xbc\x90", std::nullopt}, // full-width digits
        {"http", std::nullopt},
    };
    pump::test::TempDir dir;
    // Nothing in this test writes default.ini, so the settings come only from the arguments, the
    // variables and the file that a row names with --config.
    const std::string noDefault = dir.filePath("default.ini");
    const auto load = [&](std::vector<std::string> arguments, Variables environment = {}) {
        // The program's name goes first, as in argv, so the cases list only what follows it.
        arguments.insert(arguments.begin(), "pump-simulator");
        return config::load({std::move(arguments), environmentOf(std::move(environment)), noDefault});
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Must be written before the sources table is built: the load calls run while that array
        // is initialised, and the one with --config reads this file.
        const std::string file = dir.write("port.ini", std::string("[broker]\nport=") + c.text + "\n");
        // The same text goes through four ways in, each with the part of the message that tells
        // the user where the bad port was given.
        const struct
        {
            const char* source;
            Loaded loaded;
            std::string refusal; // part of the message when refused
        } sources[] = {
            {"option", load({"--broker-port", c.text}), "from option --broker-port"},
            {"environment", load({}, {{"PUMP_SIMULATOR_BROKER_PORT", c.text}}),
             "from environment variable PUMP_SIMULATOR_BROKER_PORT"},
            {"settings file", load({"--config", file}), "(key port in [broker])"},
            {"metrics port", load({"--headless", "--metrics-port", c.text}, {{"PUMP_SIMULATOR_BROKER_HOST", "h"}}),
             "--metrics-port needs a TCP port"},
        };
        for (const auto& s : sources) {
            SCOPED_TRACE(s.source);
            if (!c.port) {
                // The streamed text reads s.loaded-> although a refusal is expected. It is
                // evaluated only when the assertion fails, and then there is a value to read.
                ASSERT_FALSE(s.loaded) << "taken as " << s.loaded->broker._brokerPort;
                EXPECT_TRUE(contains(s.loaded.error().text, s.refusal)) << s.loaded.error().text;
                // The permitted range has to be in the message whatever the source, next to the
                // part that names the source.
                EXPECT_TRUE(contains(s.loaded.error().text, "1 to 65535")) << s.loaded.error().text;
                continue;
            }
            ASSERT_TRUE(s.loaded) << s.loaded.error().text;
            // Only the last row passes --metrics-port, so metrics is set there and its port is the
            // one under test. In the other rows it is unset and the broker's port is compared.
            const int read = s.loaded->metrics ? s.loaded->metrics->port : s.loaded->broker._brokerPort;
            EXPECT_EQ(read, *c.port);
        }
    }

    // Empty is the one difference, and a rule of its own: an empty variable
    // or key counts as unset, an empty option value is a mistake.
    dir.write("empty.ini", "[broker]\nport=\n");
    // 1883 is the port when none is given. The empty variable and the empty key must both end
    // there instead of being refused as a bad number.
    EXPECT_EQ(load({}, {{"PUMP_SIMULATOR_BROKER_PORT", ""}})->broker._brokerPort, 1883);
    EXPECT_EQ(load({"--config", dir.filePath("empty.ini")})->broker._brokerPort, 1883);
    EXPECT_FALSE(load({"--broker-port", ""}));
    EXPECT_FALSE(load({"--headless", "--metrics-port", ""}));
}

// The fleet's numbers and the seed go through the same parsers: blanks
// around them are forgiven, a sign or a bound just beyond is not.
TEST(NumberOptions, TheFleetsNumbersAndTheSeedShareTheParsers)
{
    pump::test::TempDir dir;
    // The broker's host comes from the environment in every call, so the argument lists hold only
    // the options that a case is about.
    const auto load = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "pump-simulator");
        return config::load({std::move(arguments), environmentOf({{"PUMP_SIMULATOR_BROKER_HOST", "broker.example"}}),
                             dir.filePath("default.ini")});
    };
    // The beginnings of the four messages. Each row adds the typed text in quotes and the whole
    // message is compared, so a change of wording or of a bound in the program must be made here
    // too.
    const std::string count = "--fleet needs a whole number of pumps from 1 to 100000000, not ";
    const std::string rate = "--connect-rate needs a number of connects per second from 0.01 to 1000000, not ";
    const std::string interval = "--stats-interval needs a number of seconds from 0.1 to 86400, not ";
    const std::string seed = "--seed needs a whole number from 0 to 18446744073709551615, not ";
    // Many rows sit just outside a bound: 100000001 pumps against at most 100000000, 0.0099
    // connects against at least 0.01, 0.09 seconds against at least 0.1, and a seed one above the
    // largest 64-bit number.
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused{
        {{"--fleet", "0"}, count + "\"0\""},
        {{"--fleet", "100000001"}, count + "\"100000001\""},
        {{"--fleet", "+3"}, count + "\"+3\""},
        {{"--fleet", "3.0"}, count + "\"3.0\""},
        {{"--fleet", "2", "--connect-rate", "0.0099"}, rate + "\"0.0099\""},
        {{"--fleet", "2", "--connect-rate", "1000000.1"}, rate + "\"1000000.1\""},
        {{"--fleet", "2", "--connect-rate", "+5"}, rate + "\"+5\""},
        {{"--fleet", "2", "--connect-rate", "inf"}, rate + "\"inf\""},
        {{"--fleet", "2", "--stats-interval", "0.09"}, interval + "\"0.09\""},
        {{"--fleet", "2", "--stats-interval", "nan"}, interval + "\"nan\""},
        {{"--fleet", "2", "--twin", "--seed", "18446744073709551616"}, seed + "\"18446744073709551616\""},
        {{"--fleet", "2", "--twin", "--seed", "-1"}, seed + "\"-1\""},
    };
    for (const auto& [arguments, message] : refused) {
        // The refused value is the last argument of each row, which makes it a fitting name for
        // the trace. New rows should keep that order.
        SCOPED_TRACE(arguments.back());
        const Loaded loaded = load(arguments);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().text, message);
    }

    // Takes the largest fleet, interval and seed and the smallest connect rate in one run. With
    // 100000000 pumps in as many shards, each shard has one pump, so shard 0 plays pump 1 alone
    // and both first and last are 1.
    const Loaded ends = load({"--fleet", " 100000000 ", "--shard", "0/100000000", "--connect-rate", "0.01",
                              "--stats-interval", "86400", "--twin", "--seed", "18446744073709551615"});
    ASSERT_TRUE(ends) << ends.error().text;
    EXPECT_EQ(ends->fleet.pumps.first, 1u);
    EXPECT_EQ(ends->fleet.pumps.last, 1u);
    EXPECT_EQ(ends->fleet.connectRate, 0.01);
    EXPECT_EQ(ends->fleet.statsInterval, std::chrono::hours(24));
    EXPECT_EQ(ends->fleet.twin->seed, std::numeric_limits<std::uint64_t>::max());

    // The opposite ends of the rate and the interval. An exponent is allowed in a decimal number,
    // so 1e6 is the upper bound 1000000, and 0.1 seconds must become exactly 100 milliseconds.
    const Loaded others = load({"--fleet", "2", "--connect-rate", "1e6", "--stats-interval", " 0.1\t"});
    ASSERT_TRUE(others) << others.error().text;
    EXPECT_EQ(others->fleet.connectRate, 1e6);
    EXPECT_EQ(others->fleet.statsInterval, std::chrono::milliseconds(100));
}

// --shard I/K: which block of the pumps this process plays, or the error
// that names what was typed.
TEST(ShardOption, OnlyIOverKWithIBelowKAndAPumpInEveryShard)
{
    pump::test::TempDir dir;
    const auto load = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "pump-simulator");
        return config::load({std::move(arguments), environmentOf({{"PUMP_SIMULATOR_BROKER_HOST", "broker.example"}}),
                             dir.filePath("default.ini")});
    };
    const struct
    {
        std::string count, shard;
        // Pumps count from 1, and last belongs to the shard. The rows agree with first = I*N/K + 1
        // and last = (I+1)*N/K, both divisions rounded down: for 7 pumps and shard 3/4 that is
        // 21/4 + 1 = 6 and 28/4 = 7. Giving the spare pumps to the first shards would leave this
        // one with pump 7 only.
        std::uint64_t first, last;
    } taken[] = {{"300", "0/1", 1, 300}, {"300", "1/3", 101, 200}, {"7", "3/4", 6, 7}, {"5", " 4/5 ", 5, 5}};
    for (const auto& c : taken) {
        SCOPED_TRACE(c.shard);
        const Loaded loaded = load({"--fleet", c.count, "--shard", c.shard});
        ASSERT_TRUE(loaded) << loaded.error().text;
        EXPECT_EQ(loaded->fleet.pumps.first, c.first);
        EXPECT_EQ(loaded->fleet.pumps.last, c.last);
    }
    // Blanks around the whole text were accepted above in " 4/5 ", but blanks beside the slash are
    // not. In 0/4294967296 the K is 2 to the power of 32, and it gets this message, not the one
    // about shards without a pump.
    for (const std::string text :
         {"", "4/4", "1/0", "-1/3", "1", "a/b", "1/3/4", "1 /3", "1/ 3", "0x1/3", "0/4294967296"}) {
        SCOPED_TRACE(text);
        const Loaded loaded = load({"--fleet", "10", "--shard", text});
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().text,
                  "--shard \"" + text + "\" is not I/K with whole numbers 0 <= I < K (for example 0/4)");
    }
    // 0/4 is well formed, so the refusal comes from comparing K with the fleet's size and has a
    // message of its own, with both counts in it.
    const Loaded empty = load({"--fleet", "3", "--shard", "0/4"});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text, "--shard 0/4: 4 shards of 3 pumps would leave shards without a pump");
}

// Digits with leading zeros are read as decimal, so "007" is 7. Blanks are dropped at the ends
// only, and a sign is refused even where the number itself would fit, as in "-0".
TEST(WholeNumber, PlainDigitsWithinTheBoundsAndNothingElse)
{
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const struct
    {
        // A std::string so that the row "7\0", built with its length of 2, keeps its NUL; from a
        // plain literal it would be just "7" and be accepted.
        std::string text;
        // Both bounds belong to the range: with 0 and 10, "10" is taken and "11" is not.
        std::uint64_t min, max;
        std::optional<std::uint64_t> value;
    } cases[] = {
        {"0", 0, 10, 0},
        {"10", 0, 10, 10},
        {"11", 0, 10, std::nullopt},
        {"0", 1, 10, std::nullopt},
        {"007", 0, 10, 7},
        {"18446744073709551615", 0, kMax, kMax},
        {"18446744073709551616", 0, kMax, std::nullopt}, // one beyond 64 bits
        {"99999999999999999999999999", 0, kMax, std::nullopt},
        {" 7 ", 0, 10, 7},
        {"\t7\r\n", 0, 10, 7},
        {"\u00a0"
         "7\u3000",
         0, 10, 7},
        {"\ufeff"
         "7",
         0, 10, 7}, // a byte-order mark counts as a blank
        {"", 0, 10, std::nullopt},
        {"   ", 0, 10, std::nullopt},
        {"\u3000", 0, 10, std::nullopt},
        {"+1", 0, 10, std::nullopt},
        {"-0", 0, 10, std::nullopt},
        {"-1", 0, 10, std::nullopt},
        {"1 0", 0, 100, std::nullopt},
        {"1,000", 0, 10000, std::nullopt},
        {"1_000", 0, 10000, std::nullopt},
        {"0x7", 0, 10, std::nullopt},
        {"7.", 0, 10, std::nullopt},
        {"1e1", 0, 100, std::nullopt},
        {"\xd9\xa7", 0, 10, std::nullopt},     // Arabic-Indic seven
        {"\xef\xbc\x97", 0, 10, std::nullopt}, // full-width seven
        {"\xc2\xb2", 0, 10, std::nullopt},     // superscript two
        {"7\xff", 0, 10, std::nullopt},        // not UTF-8
        {std::string("7\0", 2), 0, 10, std::nullopt},
    };
    for (const auto& c : cases) {
        // PrintToString escapes what cannot be printed, so rows with a NUL or a stray byte can be
        // told apart in a failure.
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(config::wholeNumber(c.text, c.min, c.max), c.value);
    }
    // port takes no bounds from its caller, so the two edges of its own range, 1 to 65535, are
    // tried here.
    EXPECT_EQ(config::port("65535"), 65535);
    EXPECT_EQ(config::port("65536"), std::nullopt);
    EXPECT_EQ(config::port("0"), std::nullopt);
}

// Unlike a whole number, this one may have a leading minus, a fraction and an exponent, but a
// leading plus is still refused. Words such as "inf" and "nan" are refused too, although common
// conversion functions accept them.
TEST(DecimalNumber, AFiniteNumberWithinTheBounds)
{
    const struct
    {
        std::string text;
        // The rows for nan and the infinities use bounds close to the largest double. For nan the
        // bounds alone are a poor guard: it compares as neither below the minimum nor above the
        // maximum, so a check for those two cases would let it through.
        double min, max;
        std::optional<double> value;
    } cases[] = {
        {"0.5", 0, 1, 0.5},
        {"1", 0, 1, 1}, // both ends belong
        {"0.01", 0.01, 1, 0.01},
        {"0.0099", 0.01, 1, std::nullopt},
        {"1.0000001", 0, 1, std::nullopt},
        {"-1.5", -2, 0, -1.5},
        {"-1.5", 0, 2, std::nullopt},
        {"1e3", 0, 1e6, 1000},
        {"1E-2", 0, 1, 0.01},
        {" 2.5\t", 0, 10, 2.5},
        {"\u3000"
         "2.5",
         0, 10, 2.5},
        {"+1.5", 0, 2, std::nullopt},
        {"1e400", 0, 1e308, std::nullopt},
        {"nan", -1e308, 1e308, std::nullopt},
        {"inf", -1e308, 1e308, std::nullopt},
        {"infinity", -1e308, 1e308, std::nullopt},
        {"-inf", -1e308, 1e308, std::nullopt},
        {"0x10", 0, 100, std::nullopt},
        {"1,5", 0, 10, std::nullopt},
        {"1..2", 0, 10, std::nullopt},
        {"1.5 s", 0, 10, std::nullopt},
        {"", 0, 10, std::nullopt},
        {" ", 0, 10, std::nullopt},
        {"-", 0, 10, std::nullopt},
        {".", 0, 10, std::nullopt},
        {"\xd9\xa3", 0, 10, std::nullopt}, // Arabic-Indic three
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The doubles are compared exactly, without a tolerance, so "0.01" and "1E-2" must both
        // give the very double that the literal 0.01 has.
        EXPECT_EQ(config::decimalNumber(c.text, c.min, c.max), c.value);
    }
}

// The accepted words are true, yes, on and 1, and false, no, off and 0. They must match whole once
// the blanks around them are gone: "y", "tru" and "truee" are refused, and so is "01", as the
// digits are read as words and not as numbers.
TEST(Boolean, TheUsualWordsInAnyLetterCase)
{
    const struct
    {
        const char* text;
        // There are three outcomes: nullopt for an unknown word is not equal to false, so a
        // mistyped word read as "off" would fail here.
        std::optional<bool> value;
    } cases[] = {
        {"true", true},
        {"TRUE", true},
        {"Yes", true},
        {"on", true},
        {"1", true},
        {"false", false},
        {"no", false},
        {"OFF", false},
        {"0", false},
        {" yes\t", true},
        {"on\u00a0", true},
        {"", std::nullopt},
        {"y", std::nullopt},
        {"tru", std::nullopt},
        {"truee", std::nullopt},
        {"2", std::nullopt},
        {"01", std::nullopt},
        {"+1", std::nullopt},
        {"enabled", std::nullopt},
        {"\xef\xbd\x99\xef\xbd\x85\xef\xbd\x93", std::nullopt}, // full-width "yes"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(config::boolean(c.text), c.value);
    }
}

} // namespace
