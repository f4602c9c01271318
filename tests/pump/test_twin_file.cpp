/*
 * Tests how the YAML text of a twin file becomes either a Parameters or one error message.
 * parseParameters() is given the text and the name that its messages quote, while loadParameters()
 * is given a path and reads the file itself. The tests check has_value() before they touch the
 * value or the error, since a result holds one or the other. Messages are compared whole, so a
 * change of wording there needs a change here.
 */
#include "pump/TwinFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

using namespace pump::twin;

// Empty text is a valid file in which every key is left out, so its result shows the defaults. The
// full text then gives each key a value, with stop_time at 0, the lowest that is allowed.
TEST(TwinFile, EmptyFileKeepsTheDefaultsAndAFullOneSetsEverything)
{
    const auto empty = parseParameters("", "t.yaml");
    ASSERT_TRUE(empty.has_value()) << empty.error();
    const Parameters& d = *empty;
    EXPECT_EQ(d.startSeconds, 3);
    EXPECT_EQ(d.stopSeconds, 2);
    EXPECT_EQ(d.faultsPerRunningHour, 0);
    EXPECT_EQ(d.initialState, PumpState::Off);
    EXPECT_EQ(d.ackPrefix, "pump/ack/");
    EXPECT_EQ(d.onlinePrefix, "pump/online/");

    const auto full = parseParameters(R"(
# all of them
start_time: 1.5
stop_time: 0
fault_rate: 12
fault_kinds: [dry_run, under_voltage]
voltage_noise: 2
current_noise: 0.25
initial_state: running
ack_prefix: site/ack/
online_prefix: site/online/
)",
                                      "t.yaml");
    ASSERT_TRUE(full.has_value()) << full.error();
    const Parameters& p = *full;
    // Exact comparison of doubles works here because 1.5 and 0.25 have exact binary forms.
    EXPECT_EQ(p.startSeconds, 1.5);
    EXPECT_EQ(p.stopSeconds, 0);
    EXPECT_EQ(p.faultsPerRunningHour, 12);
    // The outer parentheses keep the comma between the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(p.faultKinds, (std::vector{FaultKind::DryRun, FaultKind::UnderVoltage}));
    EXPECT_EQ(p.voltageNoise, 2);
    EXPECT_EQ(p.currentNoise, 0.25);
    EXPECT_EQ(p.initialState, PumpState::Running);
    EXPECT_EQ(p.ackPrefix, "site/ack/");
    EXPECT_EQ(p.onlinePrefix, "site/online/");
}

TEST(TwinFile, RefusesUnknownKeysWrongTypesAndValuesOutOfRange)
{
    // The messages quote a wrong value as the file has it: a text in quotes, a number bare and
    // unconverted (1e9), a list or mapping by its sort alone. A "3" in quotes is a text in YAML
    // and thus no number, and .nan is refused as not a number before any range applies.
    const struct
    {
        const char* text;
        // One message per file, even where several rules are broken: "pump/" is the beginning of
        // the control and the status topics alike, and only the control topics are named. Overlap
        // is judged both ways, so a prefix that lies inside another's topics is refused as well as
        // one that contains them. The defaults take part: "pump/online/" as ack_prefix collides
        // with an online_prefix that the file never sets.
        const char* message;
    } cases[] = {
        {"start_tme: 3", R"(twin file "m.yaml": unknown key "start_tme")"},
        {"start_time: soon", R"(twin file "m.yaml": "start_time" must be a number, not "soon")"},
        {"start_time: \"3\"", R"(twin file "m.yaml": "start_time" must be a number, not "3")"},
        {"stop_time: [1]", R"(twin file "m.yaml": "stop_time" must be a number, not a list)"},
        {"start_time: -1", R"(twin file "m.yaml": "start_time" must be from 0 to 3600, not -1)"},
        {"fault_rate: 1e9", R"(twin file "m.yaml": "fault_rate" must be from 0 to 360000, not 1e9)"},
        {"voltage_noise: .nan", R"(twin file "m.yaml": "voltage_noise" must be a number, not ".nan")"},
        {"current_noise: 1001", R"(twin file "m.yaml": "current_noise" must be from 0 to 1000, not 1001)"},
        {"fault_kinds: dry_run",
         R"(twin file "m.yaml": "fault_kinds" must be a list of one or more of over_current, dry_run and under_voltage)"},
        {"fault_kinds: [dry_run, flood]",
         R"(twin file "m.yaml": "fault_kinds" holds "flood"; the kinds are over_current, dry_run and under_voltage)"},
        {"initial_state: on",
         R"(twin file "m.yaml": "initial_state" must be off, starting, running, stopping or fault, not "on")"},
        {"ack_prefix: a/+/", R"(twin file "m.yaml": "ack_prefix" must be a topic prefix of 1 to 1024 printable ASCII )"
                             R"(characters without # or +, not "a/+/")"},
        // What a device identifier may not hold either: control characters
        // (an ESC in the online prefix failed every connect), and
        // characters outside ASCII.
        {"online_prefix: \"on\\eline/\"", "twin file \"m.yaml\": \"online_prefix\" must be a topic prefix of 1 to 1024 "
                                          "printable ASCII characters without # or +, not \"on\x1bline/\""},
        {"ack_prefix: \"ack\\x7f/\"", "twin file \"m.yaml\": \"ack_prefix\" must be a topic prefix of 1 to 1024 "
                                      "printable ASCII characters without # or +, not \"ack\x7f/\""},
        {"ack_prefix: 泵/ack/", R"(twin file "m.yaml": "ack_prefix" must be a topic prefix of 1 to 1024 printable )"
                                R"(ASCII characters without # or +, not "泵/ack/")"},
        // Topics that would feed back: a pump would take its own ack for a
        // command, and ack that, without end.
        {"ack_prefix: pump/control/",
         R"(twin file "m.yaml": "ack_prefix" "pump/control/" overlaps the control topics (where it would be taken )"
         R"(for a command), pump/control/<device id>; neither may begin with the other)"},
        {"ack_prefix: pump/control/acks/",
         R"(twin file "m.yaml": "ack_prefix" "pump/control/acks/" overlaps the control topics (where it would be )"
         R"(taken for a command), pump/control/<device id>; neither may begin with the other)"},
        {"online_prefix: pump/", // "pump/" + "status/7" is pump 7's status topic
         R"(twin file "m.yaml": "online_prefix" "pump/" overlaps the control topics (where it would be taken for )"
         R"(a command), pump/control/<device id>; neither may begin with the other)"},
        {"online_prefix: pump/status/online/",
         R"(twin file "m.yaml": "online_prefix" "pump/status/online/" overlaps the status topics (where it would )"
         R"(be taken for a record), pump/status/<device id>; neither may begin with the other)"},
        {"ack_prefix: pump/online/",
         R"(twin file "m.yaml": "ack_prefix" "pump/online/" and "online_prefix" "pump/online/" overlap: acks and )"
         R"(online states would share topics; neither may begin with the other)"},
        {"ack_prefix: site/\nonline_prefix: site/online/",
         R"(twin file "m.yaml": "ack_prefix" "site/" and "online_prefix" "site/online/" overlap: acks and online )"
         R"(states would share topics; neither may begin with the other)"},
        {"online_prefix: {a: 1}", R"(twin file "m.yaml": "online_prefix" must be a text, not a mapping)"},
        {"- start_time", R"(twin file "m.yaml": the top level must be a mapping of keys to values)"},
        {"start_time: [1", R"(twin file "m.yaml": line 1, column 1: end of sequence flow not found)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto result = parseParameters(c.text, "m.yaml");
        // Stops this test at the first text that is wrongly accepted, as there would be no error
        // to read.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.message);
    }
}

// A shared beginning is no overlap in itself: "pump/acks/" and "pump/presence/" both start with
// "pump/", yet neither is the start of the other. A closing slash is not required, and spaces are
// allowed, being printable ASCII.
TEST(TwinFile, PrefixesThatKeepTheirTopicsApartAreTaken)
{
    const struct
    {
        const char* ack;
        const char* online;
    } cases[] = {
        {"pump/acks/", "pump/presence/"},
        {"pump/ack", "pump/online"}, // "pump/ack" + id never begins "pump/control/"
        {"site 1/ack/", "site 1/online/"},
        {"devices/ack/", "devices/online/"},
    };
    for (const auto& c : cases) {
        // The quotes make YAML take each prefix as a text with its spaces kept; it must come back
        // unchanged.
        const std::string text = std::string("ack_prefix: \"") + c.ack + "\"\nonline_prefix: \"" + c.online + "\"\n";
        SCOPED_TRACE(text);
        const auto result = parseParameters(text, "m.yaml");
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->ackPrefix, c.ack);
        EXPECT_EQ(result->onlinePrefix, c.online);
    }
}

TEST(TwinFile, ReadsAFileAndNamesOneItCannotRead)
{
    // TempDir() ends in a path separator, so the file name can be added directly.
    const std::string path = ::testing::TempDir() + "twin-file-test.yaml";
    {
        // The stream is a temporary that is destroyed at the end of the statement, so the text is
        // written out and the file closed before loadParameters() opens it.
        std::ofstream(path) << "start_time: 5\n";
    }
    const auto read = loadParameters(path);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->startSeconds, 5);
    // Cleans up and also sets up the second half: the same path now names no file.
    std::remove(path.c_str());
    const auto missing = loadParameters(path);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "twin file \"" + path + "\": cannot be read");
}

TEST(TwinFile, TheShippedExampleLoads)
{
    // PUMP_SOURCE_DIR has to be a string literal defined by the build, as it is joined to the rest
    // of the path at compile time. The file comes from the source tree, so an example that no
    // longer passes the parser fails here.
    const auto example = loadParameters(PUMP_SOURCE_DIR "/docs/twin.yaml");
    ASSERT_TRUE(example.has_value()) << example.error();
    // As many as the kinds that the parser's messages list.
    EXPECT_EQ(example->faultKinds.size(), 3u);
}
