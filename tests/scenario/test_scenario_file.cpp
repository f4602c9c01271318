/*
 * Pins down how scenario texts become a Scenario and how its values are turned back into text. The
 * tests feed parseScenario the documented example, small generated files and a table of faulty
 * ones, then look either at the parsed fields or at the error text. The helper that builds the
 * small files fixes which line a stage and an expectation land on, and the expected messages rely
 * on those positions. The last test checks the formatters alone, without parsing. No state passes
 * between the tests, so they can run in any order.
 */
#include "scenario/Scenario.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

using namespace pump::scenario;
using pump::twin::CommandRequest;
using pump::twin::FaultKind;

// Binary mode keeps the bytes as they are on disk, with no line-ending translation. A path that
// cannot be opened raises nothing here: the result is simply an empty string, so the caller has to
// notice the problem from what the parser makes of it.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The example the README points to parses, and means what its comments say.
TEST(ScenarioFile, TheDocumentedExampleParses)
{
    // PUMP_SOURCE_DIR has to expand to a string literal, because the path is formed by joining
    // adjacent literals at compile time.
    const std::string path = PUMP_SOURCE_DIR "/docs/scenario.yaml";
    const auto parsed = parseScenario(readFile(path), path);
    // ASSERT rather than EXPECT: it leaves the test on failure, so the dereference below is
    // reached only when there is a value.
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    const Scenario& s = *parsed;
    EXPECT_EQ(s.name, "nightly");
    EXPECT_EQ(s.pumps, 1000u);
    EXPECT_EQ(s.intervalSeconds, 1);
    EXPECT_EQ(s.seed, 17u);
    EXPECT_EQ(s.twin.startSeconds, 3);
    // With a rate of 0, the faults that the first expectation times come from the third stage's
    // injection. A reaction expectation with neither source is refused, as the table of bad files
    // shows.
    EXPECT_EQ(s.twin.faultsPerRunningHour, 0);
    // The size is asserted before the indexing below, since operator[] on a vector does not check
    // its range.
    ASSERT_EQ(s.stages.size(), 4u);
    EXPECT_EQ(s.stages[0].connected, 1.0);
    // Durations are held in milliseconds whatever unit the file uses, so five minutes are 5 * 60 *
    // 1000 = 300'000.
    EXPECT_EQ(s.stages[1].duration, 300'000);
    ASSERT_TRUE(s.stages[2].faults.has_value());
    EXPECT_EQ(s.stages[2].faults->kind, FaultKind::DryRun);
    EXPECT_DOUBLE_EQ(s.stages[2].faults->share, 0.05);
    ASSERT_TRUE(s.stages[3].drop.has_value());
    EXPECT_EQ(s.stages[3].drop->how, DropHow::Abrupt);
    // The index counts from 0, so the start of stage 3 is the sum of the three stages before it:
    // 60'000 + 300'000 + 120'000 = 480'000. The total of 540'000 checked next leaves 60'000 for
    // the last stage itself.
    EXPECT_EQ(s.stageStart(3), 60'000 + 300'000 + 120'000);
    EXPECT_EQ(s.duration(), 540'000);
    ASSERT_EQ(s.expectations.size(), 2u);
    // An expectation is one of two kinds, and its accessors return pointers, so the null check
    // comes before the fields are read.
    const Reaction* r = s.expectations[0].reaction();
    ASSERT_NE(r, nullptr);
    // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // comma inside the list would otherwise split the macro's arguments. The vector comparison
    // also fixes the order of the commands as written in the file.
    EXPECT_EQ(r->commands, (std::vector{CommandRequest::Kind::Off, CommandRequest::Kind::Reset}));
    EXPECT_EQ(r->within, 10'000);
    EXPECT_EQ(r->p99, 3000);
    // A percentile bound that the file leaves out stays an empty optional, which is different from
    // a bound of 0.
    EXPECT_FALSE(r->p50.has_value());
    const CounterBound* c = s.expectations[1].counter();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->counter, "commands_refused");
    EXPECT_EQ(c->max, 0u);
    // Only the upper bound is given. The absent lower one must stay empty, while the upper bound
    // of 0 is a real limit that allows no refused command.
    EXPECT_FALSE(c->min.has_value());
}

// A small file around one stage and one expectation, with `stage` and
// `expect` spliced in.
std::string file(const std::string& stage, const std::string& expect = "{ counter: published, min: 1 }")
{
    return "name: t\nstages:\n  - " + stage + "\nexpect:\n  - " + expect + "\n";
}

// A number without a unit counts as seconds, so "2" gives 2000 and "1.5" gives 1500. Fractions
// work with units too: 0.0004h is 0.0004 * 3'600'000 = 1440 ms. The row with inner quotes makes
// the YAML value a quoted string, which must read the same as the bare form.
TEST(ScenarioFile, DurationsAndSharesInEveryWrittenForm)
{
    const struct
    {
        const char* text;
        Millis millis;
    } durations[] = {
        {"250ms", 250}, {"90s", 90'000}, {"5m", 300'000},  {"1h", 3'600'000},   {"1.5", 1500},
        {"2", 2000},    {"0.5s", 500},   {"1.5m", 90'000}, {"\"30s\"", 30'000}, {"0.0004h", 1440},
    };
    for (const auto& d : durations) {
        const auto parsed = parseScenario(file("{ duration: " + std::string(d.text) + " }"), "s.yaml");
        // The row's text goes into the failure message because the loop would otherwise not show
        // which spelling was refused.
        ASSERT_TRUE(parsed.has_value()) << d.text << ": " << parsed.error();
        EXPECT_EQ(parsed->stages[0].duration, d.millis) << d.text;
    }
    const struct
    {
        const char* text;
        // The expected value is a fraction from 0 to 1: "12.5%" is 12.5 / 100 = 0.125. A bare "1"
        // therefore means the whole fleet, the same as "100%", and not one percent.
        double share;
    } shares[] = {{"5%", 0.05}, {"0.05", 0.05}, {"100%", 1}, {"1", 1}, {"0", 0}, {"0%", 0}, {"12.5%", 0.125}};
    for (const auto& s : shares) {
        // The share is tried through a drop, which also requires `how`; without that key the file
        // would be refused for a reason that has nothing to do with the share.
        const auto parsed =
            parseScenario(file("{ duration: 1s, drop: { share: " + std::string(s.text) + ", how: clean } }"), "s.yaml");
        ASSERT_TRUE(parsed.has_value()) << s.text << ": " << parsed.error();
        // The comparison allows a few units in the last place, so a small rounding difference from
        // turning a percentage into a fraction does not fail the row.
        EXPECT_DOUBLE_EQ(parsed->stages[0].drop->share, s.share) << s.text;
    }
}

// Two stages, one named and one not, are enough for a valid file: no expectation is required, and
// an absent key is either left empty or filled with a default.
TEST(ScenarioFile, OptionalKeysHaveTheirDefaults)
{
    const auto parsed = parseScenario("name: t\nstages: [{ duration: 1s }, { name: b, duration: 2s }]\n", "s.yaml");
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    // This tests presence, not value: an optional that held 0 would still convert to true and fail
    // the check.
    EXPECT_FALSE(parsed->pumps || parsed->intervalSeconds || parsed->seed);
    // The made-up name uses the position counted from 1, so index 0 becomes "stage 1". Unnamed
    // expectations follow the same pattern.
    EXPECT_EQ(parsed->stages[0].name, "stage 1");
    EXPECT_EQ(parsed->stages[1].name, "b");
    EXPECT_TRUE(parsed->expectations.empty());
    // Compared with a default-constructed Parameters instead of a written number, so a changed
    // default does not need a change here.
    EXPECT_EQ(parsed->twin.startSeconds, pump::twin::Parameters{}.startSeconds);

    // A reaction's missed share defaults to none; a counter name may be the
    // stats line's JSON key; both faults and drop in one stage.
    const auto both = parseScenario(
        file("{ duration: 1s, faults: { kind: over_current, share: 1 }, drop: { share: 1, how: clean } }",
             "{ after: fault, command: off, within: 2s }\n  - { counter: commandsRefused, min: 0, max: 0 }"),
        "s.yaml");
    ASSERT_TRUE(both.has_value()) << both.error();
    EXPECT_EQ(both->expectations[0].reaction()->missed, 0);
    EXPECT_FALSE(both->expectations[0].reaction()->ended) << "ended faults count as missed";
    EXPECT_EQ(both->expectations[0].name, "expectation 1");

    // `ended` bounds ended faults apart: a number of them, or a share.
    for (const auto& [text, count, share] : {std::tuple{"3", std::optional<std::uint64_t>(3), std::optional<double>()},
                                             {"0", 0, std::nullopt},
                                             {"5%", std::nullopt, 0.05}}) {
        // The three rows separate the two forms: a whole number is a count, a percentage is a
        // share. "0" must come out as a count of 0, a bound that allows no ended fault, and not as
        // if the key were absent.
        const auto ended = parseScenario(file("{ duration: 1s, faults: { kind: dry_run, share: 5% } }",
                                              std::string("{ after: fault, command: off, within: 2s, ended: ") + text +
                                                  " }"),
                                         "s.yaml");
        ASSERT_TRUE(ended.has_value()) << ended.error();
        ASSERT_TRUE(ended->expectations[0].reaction()->ended) << text;
        // Comparing optionals checks both halves at once: two empty ones are equal, and an empty
        // one never equals a filled one. For "5%" the count must therefore be empty, and for "3"
        // the share must be.
        EXPECT_EQ(ended->expectations[0].reaction()->ended->count, count) << text;
        EXPECT_EQ(ended->expectations[0].reaction()->ended->share, share) << text;
    }
    // The file wrote commandsRefused, but the stored name is the underscore form, the same one the
    // documented example yields. Code that reads the parsed name has one spelling to deal with.
    EXPECT_EQ(both->expectations[1].counter()->counter, "commands_refused");
}

// Every bad file stops with a message naming the file, the line and the
// place of the fault.
TEST(ScenarioFile, BadFilesAreRefusedNamingFileLineAndKey)
{
    const struct
    {
        std::string text;
        std::string message; // after `scenario file "s.yaml", `
    } cases[] = {
        // Unknown keys, at every level.
        {"name: t\nstges: []\n",
         R"(line 2: unknown key "stges"; the keys are name, pumps, interval, seed, twin, stages and expect)"},
        {file("{ duration: 1s, fautls: {} }"),
         R"(line 3: stage 1: unknown key "fautls"; the keys are name, duration, connected, faults and drop)"},
        {file("{ name: a, duration: 1s, faults: { kind: dry_run, shar: 5% } }"),
         R"(line 3: stage "a": faults: unknown key "shar"; the keys are kind and share)"},
        {file("{ duration: 1s, drop: { share: 5%, hwo: clean } }"),
         R"(line 3: stage 1: drop: unknown key "hwo"; the keys are share and how)"},
        {file("{ duration: 1s }", "{ name: e, counter: published, mx: 3 }"),
         R"(line 5: expectation "e": unknown key "mx"; the keys are name, after, command, within, missed, ended, p50, p90, p99, counter, min and max)"},
        {"name: t\ntwin:\n  start_tme: 3\nstages: [{ duration: 1s }]\n", R"(line 3: twin: unknown key "start_tme")"},
        {"name: t\nname: u\nstages: [{ duration: 1s }]\n", R"(line 2: "name" is given twice)"},
        // Wrong types.
        {"name: t\npumps: ten\nstages: [{ duration: 1s }]\n",
         R"(line 2: "pumps" must be a whole number from 1 to 100000000, not "ten")"},
        {"name: t\npumps: \"10\"\nstages: [{ duration: 1s }]\n",
         R"(line 2: "pumps" must be a whole number from 1 to 100000000, not "10")"},
        {"name: [t]\nstages: [{ duration: 1s }]\n", R"(line 1: "name" must be a text that is not empty, not a list)"},
        {"name: t\nstages: { duration: 1s }\n", R"(line 2: "stages" must be a list of one or more stages)"},
        {"name: t\ntwin: [1]\nstages: [{ duration: 1s }]\n",
         R"(line 2: twin: "twin" must be a mapping of the twin file's keys, not a list)"},
        {"name: t\ntwin: { start_time: soon }\nstages: [{ duration: 1s }]\n",
         R"(line 2: twin: "start_time" must be a number, not "soon")"},
        {file("{ duration: 1s, faults: 5% }"),
         R"(line 3: stage 1: faults: "faults" must be a mapping of keys to values, not "5%")"},
        // A fraction without its % sign could be a share or a count.
        {file("{ duration: 1s }", "{ after: fault, command: off, within: 2s, ended: 0.05 }"),
         R"(line 5: expectation 1: "ended" must be a number of faults such as 3 or a share such as 5%, not "0.05")"},
        {file("{ duration: 1s }", "{ after: fault, command: off, within: 2s, ended: 150% }"),
         R"(line 5: expectation 1: "ended" must be from 0 to 100% (0 to 1), not 150%)"},
        {file("{ duration: 1s }", "{ counter: published, max: -1 }"),
         R"(line 5: expectation 1: "max" must be a whole number from 0 to 18446744073709551615, not "-1")"},
        // Out of range.
        {"name: t\npumps: 0\nstages: [{ duration: 1s }]\n", R"(line 2: "pumps" must be from 1 to 100000000, not 0)"},
        {"name: t\nseed: 18446744073709551616\nstages: [{ duration: 1s }]\n",
         R"(line 2: "seed" must be from 0 to 18446744073709551615, not 18446744073709551616)"},
        {"name: t\ninterval: 1.5\nstages: [{ duration: 1s }]\n",
         R"(line 2: "interval" must be a whole number of seconds, not 1.5)"},
        {"name: t\ninterval: 2d\nstages: [{ duration: 1s }]\n",
         R"(line 2: "interval" must be a duration such as 250ms, 90s, 5m or 1h, or a number of seconds, not "2d")"},
        {"name: t\ninterval: 0\nstages: [{ duration: 1s }]\n", R"(line 2: "interval" must be from 1s to 24h, not 0)"},
        {file("{ duration: 0ms }"), R"(line 3: stage 1: "duration" must be from 1ms to 168h, not 0ms)"},
        {file("{ duration: 1s }", "{ after: fault, command: off, within: 2h }"),
         "expectation 1: \"within\" must be from 1ms to 1h, not 2h"},
        {file("{ duration: 1s, connected: 120% }"),
         R"(line 3: stage 1: "connected" must be from 0 to 100% (0 to 1), not 120%)"},
        {file("{ duration: 1s, connected: 5 }"),
         R"(line 3: stage 1: "connected" must be from 0 to 100% (0 to 1), not 5; a percentage needs its % sign)"},
        // Texts that are not durations or shares.
        {file("{ duration: 5 min }"),
         R"("duration" must be a duration such as 250ms, 90s, 5m or 1h, or a number of seconds, not "5 min")"},
        {file("{ duration: -1s }"), R"(not "-1s")"},
        {file("{ duration: 1e3 }"), R"(not "1e3")"},
        {file("{ duration: ms }"), R"(not "ms")"},
        {file("{ duration: 1.s }"), R"(not "1.s")"},
        {file("{ duration: 1s, connected: 5 % }"),
         R"("connected" must be a share such as 5% or 0.05 (from 0 to 100%), not "5 %")"},
        {file("{ duration: 1s, connected: half }"), R"(not "half")"},
        {file("{ duration: 1s, connected: \"%\" }"), R"(not "%")"},
        // Values a key does not take.
        {file("{ duration: 1s, faults: { kind: leak, share: 5% } }"),
         R"(stage 1: faults: "kind" must be over_current, dry_run or under_voltage, not "leak")"},
        {file("{ duration: 1s, drop: { share: 5%, how: soft } }"),
         R"(stage 1: drop: "how" must be abrupt or clean, not "soft")"},
        {file("{ duration: 1s, faults: { kind: dry_run } }"), R"(stage 1: faults: "share" is missing)"},
        {file("{ duration: 1s, drop: { share: 5% } }"), R"(stage 1: drop: "how" is missing)"},
        {file("{ name: a }"), R"(line 3: stage "a": "duration" is missing)"},
        {"stages: [{ duration: 1s }]\n", R"(line 1: "name" is missing)"},
        {"name: t\n", R"(line 1: "stages" is missing)"},
        {"name: t\nstages: []\n", R"(line 2: "stages" must be a list of one or more stages)"},
        {"- a\n- b\n", "the top level must be a mapping of keys to values"},
        {"name: t\nstages: [{ duration: 1s }\n", "line 3, column 1: "},
        // Expectations: their shape and the rules between their keys.
        {file("{ duration: 1s, faults: { kind: dry_run, share: 5% } }", "{ after: alarm, command: off, within: 1s }"),
         R"("after" must be fault, not "alarm")"},
        {file("{ duration: 1s, faults: { kind: dry_run, share: 5% } }",
              "{ after: fault, command: [off, stop], within: 1s }"),
         R"("command" must be on, off or reset, or a list of them, not "stop")"},
        {file("{ duration: 1s, faults: { kind: dry_run, share: 5% } }", "{ after: fault, command: off }"),
         R"(expectation 1: "within" is missing)"},
        {file("{ duration: 1s, faults: { kind: dry_run, share: 5% } }",
              "{ after: fault, command: off, within: 2s, p99: 3s }"),
         R"(expectation 1: "p99" (3s) must not exceed "within" (2s))"},
        {file("{ duration: 1s, faults: { kind: dry_run, share: 5% } }", "{ after: fault, counter: published, max: 1 }"),
         "an expectation is either a reaction (after: fault, command, within...) or a counter (counter, min, max), not "
         "both"},
        {file("{ duration: 1s }", "{ name: e }"),
         R"(expectation "e": an expectation needs either "after: fault" (a reaction) or "counter")"},
        {file("{ duration: 1s }", "{ counter: refusals, max: 0 }"),
         R"(expectation 1: "counter" must name a figure of the stats line (pumps, connected, published)"},
        {file("{ duration: 1s }", "{ counter: published }"), R"(a counter expectation needs "min", "max" or both)"},
        {file("{ duration: 1s }", "{ counter: published, min: 5, max: 4 }"), R"("min" (5) is above "max" (4))"},
        // Rules across the file.
        {file("{ duration: 1s }", "{ name: r, after: fault, command: off, within: 1s }"),
         R"(line 5: expectation "r": it times the reaction to faults, but no stage injects any (faults: with a share above 0) and the twin's fault_rate is 0)"},
        {file("{ duration: 1s, faults: { kind: dry_run, share: 0% } }", "{ after: fault, command: off, within: 1s }"),
         "no stage injects any"},
        {"name: t\nstages:\n  - { name: a, duration: 1s }\n  - { name: a, duration: 1s }\n",
         R"(line 4: the stage name "a" is used twice)"},
        {"name: t\nstages: [{ duration: 1s }]\nexpect:\n  - { name: e, counter: published, min: 1 }\n"
         "  - { name: e, counter: published, max: 9 }\n",
         R"(line 5: the expectation name "e" is used twice)"},
        {"name: t\nstages:\n  - { name: up, duration: 1s, connected: 50% }\n  - { name: down, duration: 1s, connected: "
         "20% }\n",
         R"(line 4: stage "down": "connected" (20%) is below an earlier stage's (50%); a ramp only adds pumps, and drop: ends connections)"},
    };
    for (const auto& c : cases) {
        const auto parsed = parseScenario(c.text, "s.yaml");
        // Reading error() needs a result without a value, so an accepted bad file ends the test
        // here, and the rows after it are not tried.
        ASSERT_FALSE(parsed.has_value()) << c.text;
        // Searching backwards from position 0 can only match at the very start, so this is a
        // "starts with" check. It holds the prefix for the whole table, which is why the rows
        // leave it out.
        EXPECT_EQ(parsed.error().rfind("scenario file \"s.yaml\"", 0), 0u) << parsed.error();
        // A row may hold just a fragment, so the message is searched for anywhere. The row with
        // the unclosed list, for example, fixes only the line and column and leaves the wording of
        // the syntax error open.
        EXPECT_NE(parsed.error().find(c.message), std::string::npos)
            << "file:\n"
            << c.text << "\nwanted: " << c.message << "\ngot:    " << parsed.error();
    }
}

// The unit is chosen so that the number stays easy to read: 300'000 becomes "5m", but 90'000 stays
// "90s" instead of "1.5m", and 61'250 becomes "61.25s". Zero is written in seconds.
TEST(ScenarioFile, TextsOfDurationsSharesAndTimes)
{
    const struct
    {
        Millis millis;
        const char* text;
    } durations[] = {{250, "250ms"},    {1500, "1.5s"}, {90'000, "90s"},   {300'000, "5m"},
                     {3'600'000, "1h"}, {0, "0s"},      {61'250, "61.25s"}};
    for (const auto& d : durations)
        EXPECT_EQ(durationText(d.millis), d.text);
    EXPECT_EQ(shareText(0.05), "5%");
    EXPECT_EQ(shareText(0.125), "12.5%");
    EXPECT_EQ(shareText(1), "100%");
    // The text keeps three decimals at most, so it is rounded and would not parse back to the same
    // share. The 1.0 matters: 1 / 3 in integers would be 0.
    EXPECT_EQ(shareText(1.0 / 3), "33.333%");
    const struct
    {
        // Microseconds, a finer unit than the milliseconds of the durations above.
        std::uint64_t micros;
        const char* text;
    } times[] = {{850, "850us"},
                 {1000, "1ms"},
                 {12'346, "12.346ms"},
                 {250'000, "250ms"},
                 {1'525'000, "1.525s"},
                 {3'000'001, "3.000001s"},
                 {3'600'400'000, "3600.4s"}};
    // The unit changes at 1000 us and at one second, and seconds are the largest: 3'600'400'000 us
    // is "3600.4s", with no minutes or hours. Trailing zeros go, but no digit is rounded away, as
    // 3'000'001 giving "3.000001s" shows.
    for (const auto& t : times)
        EXPECT_EQ(microsText(t.micros), t.text);
}

} // namespace
