// --scenario, --report and `merge` on the command line: what a scenario
// sets and what the command line overrides, what is refused, and bad
// scenario files, each a usage error that names the file and the key.

#include "TestFiles.h"

#include "config/Config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace config = pump::config;
using Loaded = pump::Expected<config::RunConfig, config::UsageError>;
using pump::test::contains;
using pump::test::environmentOf;
using namespace std::chrono_literals;

// The text starts right after the opening bracket, so the file has no empty first line, and a test
// compares the loaded text with it exactly. The interval of 2 differs from the form's usual 5,
// which makes it visible that the file's value was used.
const char* const kScenario = R"(name: nightly
pumps: 30
interval: 2
seed: 17
twin: { start_time: 4 }
stages:
  - { name: steady, duration: 10s }
  - { name: faults, duration: 10s, faults: { kind: dry_run, share: 5% } }
expect:
  - { name: answered, after: fault, command: off, within: 5s }
)";

// Runs the load on a scenario file that is written anew for each test. The tests pass command
// lines and look either at the resulting run or at the refusal.
class ScenarioOptions : public ::testing::Test
{
protected:
    // The broker host is part of every load, so the refusal for a missing host cannot stand in for
    // the one a test expects. The settings file named here is not written by any test.
    Loaded load(std::vector<std::string> arguments) const
    {
        arguments.insert(arguments.begin(), "pump-simulator");
        return config::load({std::move(arguments), environmentOf({{"PUMP_SIMULATOR_BROKER_HOST", "broker.example"}}),
                             dir.filePath("default.ini")});
    }
    // Loads and keeps just the message. An empty string means that the command line was accepted,
    // which is how a test can check that something is allowed.
    std::string errorOf(std::vector<std::string> arguments) const
    {
        const Loaded loaded = load(std::move(arguments));
        return loaded ? std::string() : loaded.error().text;
    }

    // Must stay declared before the file below: members are initialised in the order of their
    // declaration, and writing the file needs the folder.
    pump::test::TempDir dir;
    const std::string file = dir.write("nightly.yaml", kScenario);
};

// The scenario gives the pumps, the interval, the seed and the twins;
// --fleet, --interval and --seed override the first three. Without
// --headless a scenario runs a fleet.
TEST_F(ScenarioOptions, TheScenarioSetsTheRunAndTheCommandLineOverrides)
{
    // The first and last pump are the ones this process plays, while runPumps counts the whole
    // run. With 50 pumps and shard 1/2 the process plays the second half, 26 to 50, and runPumps
    // stays 50. Headless plays pump 1 alone, so all three are 1 although the file asks for 30.
    const struct
    {
        std::vector<std::string> arguments;
        std::uint64_t first, last, runPumps;
        std::chrono::milliseconds period;
        std::uint64_t seed;
        std::uint64_t shard;
    } cases[] = {
        {{"--scenario", file}, 1, 30, 30, 2s, 17, 0},
        {{"--scenario", file, "--fleet", "50", "--interval", "3", "--seed", "9"}, 1, 50, 50, 3s, 9, 0},
        {{"--scenario=" + file, "--fleet", "50", "--shard", "1/2"}, 26, 50, 50, 2s, 17, 1},
        {{"--headless", "--scenario", file}, 1, 1, 1, 2s, 17, 0},
    };
    for (const auto& c : cases) {
        // The first and last argument are enough to tell the rows apart in a failure.
        SCOPED_TRACE(c.arguments.front() + " " + c.arguments.back());
        const Loaded loaded = load(c.arguments);
        ASSERT_TRUE(loaded) << loaded.error().text;
        const config::RunConfig& run = *loaded;
        // The expected mode is read off the first argument, so a headless row has to begin with
        // --headless; anything else in front is taken to be a fleet.
        EXPECT_EQ(run.mode, c.arguments.front() == "--headless" ? config::Mode::Headless : config::Mode::Fleet);
        EXPECT_EQ(run.fleet.pumps.first, c.first);
        EXPECT_EQ(run.fleet.pumps.last, c.last);
        EXPECT_EQ(run.fleet.reportPeriod, c.period);
        // An assertion, because the seed and the parameters are read through this optional value
        // further down.
        ASSERT_TRUE(run.fleet.twin) << "a scenario's pumps are twins";
        EXPECT_TRUE(run.twin);
        EXPECT_EQ(run.fleet.twin->seed, c.seed);
        // No option in these rows changes the start time, so it must be the file's 4 in each of
        // them.
        EXPECT_EQ(run.fleet.twin->parameters.startSeconds, 4);
        ASSERT_TRUE(run.scenario);
        EXPECT_EQ(run.scenario->scenario.name, "nightly");
        // The scenario keeps the file's text as written, not a form rebuilt from what was parsed.
        EXPECT_EQ(run.scenario->text, kScenario);
        EXPECT_EQ(run.scenario->runPumps, c.runPumps);
        EXPECT_EQ(run.scenario->seed, c.seed);
        // The period is in milliseconds and the scenario keeps whole seconds: 2s is 2000, and 2000
        // / 1000 gives 2.
        EXPECT_EQ(run.scenario->intervalSeconds, c.period.count() / 1000);
        EXPECT_EQ(run.scenario->shardIndex, c.shard);
        // Works for the rows above because they use either no shard, index 0 of 1, or the last
        // shard of two, index 1 of 2. A row such as 0/2 would need a column of its own for the
        // count.
        EXPECT_EQ(run.scenario->shardCount, c.shard + 1);
        EXPECT_FALSE(run.reportFile);
    }

    // Headless plays one pump, says so, and still writes stats lines for
    // the scenario's progress and health.
    const Loaded headless = load(
        {"--headless", "--scenario", file, "--report", dir.filePath("r.json"), "--junit", dir.filePath("j.xml")});
    ASSERT_TRUE(headless) << headless.error().text;
    EXPECT_EQ(headless->junitFile, dir.filePath("j.xml"));
    // The complete list is compared, so this must be the only warning. The file's pump count is
    // set aside with a notice rather than refused.
    EXPECT_EQ(headless->warnings, std::vector<std::string>{"--headless plays one pump: the scenario's pumps: 30 is "
                                                           "not used"});
    EXPECT_EQ(headless->fleet.statsInterval, 5s);
    EXPECT_EQ(headless->reportFile, dir.filePath("r.json"));

    // Without pumps in the file, --fleet must give them.
    const std::string noPumps = dir.write("nopumps.yaml", "name: n\nstages: [{ name: s, duration: 1s }]\n");
    // The file itself is valid here; what is missing can come from either place, so the message
    // names both.
    EXPECT_EQ(errorOf({"--scenario", noPumps}),
              "scenario file \"" + noPumps + "\" names no pumps: give them with pumps: in the file or with --fleet N");
    const Loaded given = load({"--scenario", noPumps, "--fleet", "7"});
    ASSERT_TRUE(given) << given.error().text;
    // The range includes both ends, so pumps 1 to 7 count as seven.
    EXPECT_EQ(given->fleet.pumps.size(), 7u);
    EXPECT_EQ(given->fleet.reportPeriod, 5s) << "the form's interval";
    // A bare --twin says nothing the scenario does not.
    EXPECT_EQ(errorOf({"--scenario", file, "--twin"}), "");
}

// Each row is refused with one exact message. The kinds of refusal are an option without the mode
// it belongs to, two options that contradict each other, an empty file name, and an output path
// that cannot be written to. Paths are checked at start, so a long run does not end with nowhere
// to put its report.
TEST_F(ScenarioOptions, WhatDoesNotGoWithAScenarioIsRefused)
{
    // This folder exists so that it can be given where a file is wanted. The folder "none" in
    // other rows is never made, which gives the other path error.
    std::filesystem::create_directory(dir.filePath("reports"));
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"--fleet", "2", "--report", "r.json"}, "--report is only used with --scenario"},
        {{"--fleet", "2", "--junit", "j.xml"}, "--junit is only used with --scenario"},
        {{"--scenario", file, "--junit="}, "--junit needs a file name"},
        {{"--scenario", file, "--junit", dir.filePath("none/j.xml")},
         "--junit \"" + dir.filePath("none/j.xml") + "\": its folder \"" + dir.filePath("none") + "\" does not exist"},
        {{"--scenario", file, "--twin=" + file},
         "--twin=FILE and --scenario exclude each other: a scenario's pumps are twins whose parameters its twin: "
         "keys set"},
        {{"--scenario="}, "--scenario needs a file name"},
        {{"--scenario", file, "--report", dir.filePath("reports")},
         "--report \"" + dir.filePath("reports") + "\" is a folder, not a file"},
        {{"--scenario", file, "--report", dir.filePath("none/r.json")},
         "--report \"" + dir.filePath("none/r.json") + "\": its folder \"" + dir.filePath("none") +
             "\" does not exist"},
        {{"--fleet", "2", "--html", "r.html"}, "--html is only used with --scenario"},
        {{"--scenario", file, "--html="}, "--html needs a file name"},
        {{"--scenario", file, "--html", dir.filePath("reports")},
         "--html \"" + dir.filePath("reports") + "\" is a folder, not a file"},
        {{"--scenario", file, "--report", "r.json", "--html", dir.filePath("none/r.html")},
         "--html \"" + dir.filePath("none/r.html") + "\": its folder \"" + dir.filePath("none") + "\" does not exist"},
        {{"--fleet", "2", "--json", "m.json"}, "--json is only used with merge"},
        {{"--headless", "--scenario", file, "--fleet", "3"}, "--headless and --fleet exclude each other"},
        {{"--headless", "--scenario", file, "--shard", "0/2"}, "--shard is only used with --fleet"},
        {{"--scenario", file, "--seed", "x"}, "--seed needs a whole number from 0 to 18446744073709551615, not \"x\""},
    };
    // Each command line is expected to fail for the reason its row gives, even when it holds other
    // valid options: with "--report r.json" next to a bad --html path, the message is about
    // --html.
    for (const auto& [arguments, message] : cases) {
        SCOPED_TRACE(arguments.back());
        const Loaded loaded = load(arguments);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().text, message);
        EXPECT_TRUE(loaded.error().unattended) << "no message box for a run without a window";
    }
}

// Every key not named, a wrong type or a value out of range stops the start
// with a usage error (exit status 2) naming the file and the key; so does a
// file that is no file.
TEST_F(ScenarioOptions, BadScenarioFilesAreUsageErrorsNamingTheFileAndKey)
{
    // The folder's name ends like a scenario file's, so nothing but its being a folder can be the
    // reason for the refusal.
    std::filesystem::create_directory(dir.filePath("folder.yaml"));
    // Each text has one mistake. Most of them name no pumps either, and no --fleet is given, yet
    // the expected message is about the mistake: a problem inside the file is reported ahead of a
    // missing pump count.
    const struct
    {
        const char* what;
        std::string text; // empty: the path below as it is
        // Parts that must all appear in the message. They leave its remaining words free, so
        // broken YAML need only mention a line.
        std::vector<std::string> mentions;
    } cases[] = {
        {"an unknown key",
         "name: n\nstages: [{ name: s, duration: 1s }]\npumpz: 3\n",
         {"line 3", "unknown key \"pumpz\""}},
        {"an unknown stage key",
         "name: n\nstages: [{ name: s, duration: 1s, conected: 50% }]\n",
         {"stage \"s\"", "unknown key \"conected\""}},
        {"a wrong type",
         "name: n\npumps: many\nstages: [{ name: s, duration: 1s }]\n",
         {"\"pumps\" must be a whole number"}},
        {"a share out of range",
         "name: n\nstages: [{ name: s, duration: 1s, connected: 150% }]\n",
         {"\"connected\" must be from 0 to 100%"}},
        {"a duration without its unit right",
         "name: n\nstages: [{ name: s, duration: 5 min }]\n",
         {"\"duration\" must be a duration"}},
        {"an unknown fault",
         "name: n\nstages: [{ name: s, duration: 1s, faults: { kind: fire, share: 1% } }]\n",
         {"\"kind\" must be over_current, dry_run or under_voltage"}},
        {"a twin key out of range",
         "name: n\ntwin: { start_time: -1 }\nstages: [{ name: s, duration: 1s }]\n",
         {"twin", "start_time"}},
        {"an unknown counter",
         "name: n\nstages: [{ name: s, duration: 1s }]\nexpect: [{ name: e, counter: bogus, max: 0 }]\n",
         {"\"counter\" must name a figure of the stats line"}},
        {"no stages", "name: n\n", {"\"stages\" is missing"}},
        {"not YAML", "name: [n\n", {"line"}},
        {"a folder", "", {"is a folder, not a file"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty text selects the folder made above; any other text is written over the same
        // bad.yaml.
        const std::string path = c.text.empty() ? dir.filePath("folder.yaml") : dir.write("bad.yaml", c.text);
        const Loaded loaded = load({"--scenario", path});
        ASSERT_FALSE(loaded);
        // The start of the message is the same for every kind of mistake, and holds the path as it
        // was given.
        EXPECT_TRUE(contains(loaded.error().text, "scenario file \"" + path + "\"")) << loaded.error().text;
        for (const std::string& mention : c.mentions)
            EXPECT_TRUE(contains(loaded.error().text, mention)) << loaded.error().text;
        EXPECT_TRUE(loaded.error().unattended);
    }
}

// `merge` reads its own arguments: reports, --json and --junit, nothing of
// the broker or the settings.
TEST_F(ScenarioOptions, MergeTakesReportsAndItsTwoFiles)
{
    // Covers both ways of giving a value, "--json m.json" and "--junit=j.xml". After a lone "--"
    // nothing is read as an option, so "--c.json" becomes a report in spite of its dashes.
    const Loaded merge = load(
        {"merge", "a.json", "b.json", "--json", "m.json", "--junit=j.xml", "--html", "m.html", "--", "--c.json"});
    ASSERT_TRUE(merge) << merge.error().text;
    EXPECT_EQ(merge->action, config::Action::Merge);
    // The reports keep the order in which they were typed. No test writes them: loading collects
    // the names and does not need the files to be there.
    EXPECT_EQ(merge->merge.reports, (std::vector<std::string>{"a.json", "b.json", "--c.json"}));
    EXPECT_EQ(merge->merge.json, "m.json");
    EXPECT_EQ(merge->merge.junit, "j.xml");
    EXPECT_EQ(merge->merge.html, "m.html");

    // Asking for help wins over the merge, even when a report is already named.
    for (const char* asked : {"--help", "-h"}) {
        const Loaded help = load({"merge", "a.json", asked});
        ASSERT_TRUE(help) << asked;
        EXPECT_EQ(help->action, config::Action::ShowHelp) << asked;
    }

    // Flags of a normal run are unknown to merge, and several are named together in one message. A
    // repeated --json is refused even when both times it names the same file. Paths are compared
    // by where they lead, not by spelling: "out/m" and "out/./m" are one file, so the second
    // output would replace the first.
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused{
        {{"merge"},
         "merge needs the reports to add: pump-simulator merge REPORT... [--json FILE] [--junit FILE] [--html FILE]"},
        {{"merge", "a.json", "--json"}, "Missing value after '--json'."},
        {{"merge", "a.json", "--junit="}, "--junit needs a file name"},
        {{"merge", "a.json", "--html="}, "--html needs a file name"},
        {{"merge", "a.json", "--html", "/"}, "--html \"/\" is a folder, not a file"},
        {{"merge", "a.json", "--html", "/no/such/folder/m.html"},
         "--html \"/no/such/folder/m.html\": its folder \"/no/such/folder\" does not exist"},
        {{"merge", "a.json", "--fleet", "3"}, "Unknown option 'fleet'. See --help for every option."},
        {{"merge", "a.json", "-x"}, "Unknown option 'x'. See --help for every option."},
        {{"merge", "a.json", "--seed=1", "--shard", "0/2"},
         "Unknown options: seed, shard. See --help for every option."},
        // A second file of a kind, or one file for both, would lose one.
        {{"merge", "a.json", "--junit", "1.xml", "--junit=2.xml"},
         "--junit is given more than once: merge writes one file of each"},
        {{"merge", "a.json", "--json", "m.json", "--json", "m.json"},
         "--json is given more than once: merge writes one file of each"},
        {{"merge", "a.json", "--json", "out/m", "--junit", "out/./m"},
         "--json and --junit name the same file \"out/m\""},
    };
    for (const auto& [arguments, message] : refused) {
        SCOPED_TRACE(arguments.back());
        const Loaded loaded = load(arguments);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().text, message);
        // Merge opens no window, so its errors must not be shown in one, whichever argument was
        // wrong.
        EXPECT_TRUE(loaded.error().unattended);
    }
}

} // namespace
