#include "TestFiles.h"

#include "config/Config.h"
#include "config/Options.h"
#include "config/Settings.h"
#include "pump/TwinModel.h"
#include "telemetry/PrefilledForm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace config = pump::config;
using Loaded = pump::Expected<config::RunConfig, config::UsageError>;
using pump::test::contains;
using pump::test::environmentOf;
using pump::test::Variables;

std::string joined(const std::vector<std::string>& arguments)
{
    std::string text;
    for (const std::string& argument : arguments)
        text += (text.empty() ? "" : " ") + argument;
    return text;
}

// The usage error, or nothing when the arguments were taken.
std::string errorOf(const Loaded& loaded)
{
    return loaded ? std::string() : loaded.error().text;
}

// Code points, as a terminal counts columns for this text.
std::size_t columns(std::string_view utf8)
{
    std::size_t n = 0;
    for (const char c : utf8)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++n;
    return n;
}

class CommandLineTest : public ::testing::Test
{
protected:
    // The arguments after the program's name, with no per-user settings
    // file: a developer's own settings must not leak into the results.
    Loaded load(std::vector<std::string> arguments, Variables environment = {}) const
    {
        arguments.insert(arguments.begin(), "pump-simulator");
        return config::load({std::move(arguments), environmentOf(std::move(environment)), defaultFile()});
    }

    std::string defaultFile() const { return dir.filePath("default.ini"); }

    // Modes that connect at start need a broker host.
    static Variables withHost() { return {{"PUMP_SIMULATOR_BROKER_HOST", "broker.example"}}; }

    pump::test::TempDir dir;
};

TEST_F(CommandLineTest, UsageErrorsAreReportedNotIgnored)
{
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"--bogus"}, "bogus"},
        {{"--broker-port"}, "broker-port"},   // value missing
        {{"stray"}, "stray"},                 // no positional arguments
        {{"--device-id", "x"}, "--headless"}, // form values need headless mode
        {{"--interval", "3"}, "--headless"},
        {{"--config", ""}, "--config"},
    };
    for (const auto& [arguments, mention] : cases) {
        SCOPED_TRACE(joined(arguments));
        const std::string error = errorOf(load(arguments));
        EXPECT_FALSE(error.empty());
        EXPECT_TRUE(contains(error, mention)) << error;
    }
}

// The words of the errors that users of this program have always seen.
TEST_F(CommandLineTest, TheCommandLinesOwnErrorsKeepTheirWords)
{
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"--bogus"}, "Unknown option 'bogus'. See --help for every option."},
        {{"--bogus", "-x", "--headless"}, "Unknown options: bogus, x. See --help for every option."},
        {{"--broker-port"}, "Missing value after '--broker-port'."},
        {{"--headless=yes"}, "Unexpected value after '--headless'."},
        {{"stray"}, "unexpected argument 'stray'"},
        {{"--headless", "--fleet", "2"}, "--headless and --fleet exclude each other"},
        {{"--verbose"}, "--verbose is only used with --fleet"},
        {{"--headless", "--connect-rate", "5"}, "--connect-rate is only used with --fleet"},
        {{"--metrics-port", "9000"}, "--metrics-port is only used with --headless or --fleet"},
    };
    for (const auto& [arguments, message] : cases) {
        SCOPED_TRACE(joined(arguments));
        EXPECT_EQ(errorOf(load(arguments)), message);
    }
}

// A usage error in a mode without a window must not wait for someone to
// close a message box: the error says whether the mode was read.
TEST_F(CommandLineTest, AUsageErrorTellsWhetherAModeWithoutAWindowWasAskedFor)
{
    const std::vector<std::pair<std::vector<std::string>, bool>> cases{
        {{"--bogus"}, false},         // nothing read yet
        {{"--interval", "3"}, false}, // the window's
        {{"--headless", "--fleet", "2"}, true},
        {{"--headless", "--shard", "0/2"}, true},
        {{"--fleet=2", "--seed", "1"}, true}, // no "--fleet" word, but read as the fleet
        {{"--headless", "--config="}, true},
    };
    for (const auto& [arguments, unattended] : cases) {
        SCOPED_TRACE(joined(arguments));
        const Loaded loaded = load(arguments);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().unattended, unattended);
    }
}

// A password on the command line would show in process listings; it is not
// an option, and the refusal must not echo it.
TEST_F(CommandLineTest, PasswordValueIsRefusedWithoutBeingEchoed)
{
    const std::string apart = errorOf(load({"--broker-password", "Sup3rS3cret"}));
    EXPECT_FALSE(apart.empty());
    EXPECT_FALSE(contains(apart, "Sup3rS3cret")) << apart;
    const std::string inline_ = errorOf(load({"--broker-password=Sup3rS3cret"}));
    EXPECT_FALSE(inline_.empty());
    EXPECT_FALSE(contains(inline_, "Sup3rS3cret")) << inline_;
}

TEST_F(CommandLineTest, HelpNamesEveryOptionTheSettingsSourcesAndExitBehaviour)
{
    for (const char* flag : {"--help", "-h"}) {
        const Loaded cl = load({flag});
        ASSERT_TRUE(cl) << cl.error().text;
        EXPECT_EQ(cl->action, config::Action::ShowHelp) << flag;
    }
    const std::string help = config::helpText();
    const std::vector<std::string> mustMention{
        "--help",
        "--version",
        "--config FILE",
        "--broker-host",
        "--broker-port",
        "--broker-user",
        "--broker-password-file FILE",
        "--headless",
        "--device-id",
        "--voltage ",
        "--voltage-range",
        "--current ",
        "--current-range",
        "--interval",
        "PUMP_SIMULATOR_BROKER_HOST",
        "PUMP_SIMULATOR_BROKER_PORT",
        "PUMP_SIMULATOR_BROKER_USER",
        "PUMP_SIMULATOR_BROKER_PASSWORD",
        "[broker]",
        "1883",
        "SIGINT",
        "SIGTERM",
        config::defaultConfigPath(),
        std::string(pump::prefilled_form::deviceId),
        // What happens to the texts on their way, and what the simulator
        // does with a command: it shows it, nothing more.
        "taken as written",
        "wholly enclosed in double quotes",
        "64 KiB",
        "NUL",
        "exactly one trailing",
        "white\nspace around them removed",
        "chmod 600",
        "shows the on/off commands",
        // TLS and the MQTT version: every name in every source, the default
        // port and what is always verified.
        "--broker-tls[=BOOL]",
        "--broker-tls=false",
        "--broker-ca-file FILE",
        "--broker-cert-file FILE",
        "--broker-key-file FILE",
        "--mqtt-version V",
        "PUMP_SIMULATOR_BROKER_TLS",
        "PUMP_SIMULATOR_BROKER_CA_FILE",
        "PUMP_SIMULATOR_BROKER_CERT_FILE",
        "PUMP_SIMULATOR_BROKER_KEY_FILE",
        "PUMP_SIMULATOR_MQTT_VERSION",
        "\n  tls ",
        "\n  ca_file ",
        "\n  cert_file ",
        "\n  key_file ",
        "\n  mqtt_version ",
        "8883",
        "3.1.1",
        "host name are always verified",
        "unencrypted",
        // What the counters mean, and what happens to files that are pipes.
        "handed to the\nnetwork",
        "may\nnever arrive",
        "lines dropped",
        "a pipe or FIFO is refused",
        "waited for up to 60 s",
        "not sent",
        // Bounds of the fleet's numbers and of the metrics endpoint.
        "from 0.01 to 1000000",
        "from 0.1 to 86400",
        "At most 64",
        "16 from one address",
    };
    for (const std::string& text : mustMention)
        EXPECT_TRUE(contains(help, text)) << "help lacks " << text;
    EXPECT_FALSE(contains(help, "obeys"));
    for (std::size_t start = 0; start < help.size();) {
        const std::size_t end = std::min(help.find('\n', start), help.size());
        const std::string_view line(help.data() + start, end - start);
        EXPECT_LE(columns(line), 80u) << line;
        start = end + 1;
    }
    // The precedence is stated in its order.
    EXPECT_LT(help.find("settings file"), help.find("environment"));
    EXPECT_LT(help.find("environment"), help.find("the options --broker-host"));
}

TEST_F(CommandLineTest, VersionIsProgramNameAndVersion)
{
    const Loaded cl = load({"--version"});
    ASSERT_TRUE(cl) << cl.error().text;
    EXPECT_EQ(cl->action, config::Action::ShowVersion);
    EXPECT_TRUE(std::regex_match(config::versionText(), std::regex(R"(pump-simulator \d+\.\d+\.\d+)")))
        << config::versionText();
}

TEST_F(CommandLineTest, WindowModeByDefaultWithTheFormsDefaults)
{
    const Loaded parsed = load({});
    ASSERT_TRUE(parsed) << parsed.error().text;
    const config::RunConfig& cl = *parsed;
    EXPECT_EQ(cl.mode, config::Mode::Window);
    EXPECT_EQ(cl.action, config::Action::Run);
    EXPECT_EQ(cl.form.deviceId, "KTV42BD3E008817");
    EXPECT_EQ(cl.form.voltageBase, "220");
    EXPECT_EQ(cl.form.voltageRange, "10");
    EXPECT_EQ(cl.form.currentBase, "5");
    EXPECT_EQ(cl.form.currentRange, "2");
    EXPECT_EQ(cl.form.reportInterval, "5");
    // No settings file, no option, no environment: nothing but the defaults,
    // and the per-user file named for the message about a missing host.
    EXPECT_EQ(cl.broker._brokerHost, "");
    EXPECT_EQ(cl.broker._brokerPort, 1883);
    EXPECT_EQ(cl.broker._brokerUser, "");
    EXPECT_EQ(cl.broker._brokerPassword, "");
    EXPECT_FALSE(cl.broker._brokerTls);
    EXPECT_EQ(cl.broker.settingsFile, defaultFile());
    EXPECT_TRUE(cl.warnings.empty());
    EXPECT_FALSE(cl.metrics);
    EXPECT_FALSE(cl.twin);
}

// The form's texts reach the window as typed; headless mode reads them
// once, with the form's fallbacks, as the window reads its fields.
TEST_F(CommandLineTest, HeadlessFormValuesArriveAsTypedAndAreReadWithTheFormsFallbacks)
{
    const Loaded parsed = load({"--headless", "--device-id", " dev 1\u3000", "--voltage", "abc", "--voltage-range=1e3",
                                "--current", "-0", "--current-range", "", "--interval", "0x10"},
                               withHost());
    ASSERT_TRUE(parsed) << parsed.error().text;
    const config::RunConfig& cl = *parsed;
    EXPECT_EQ(cl.mode, config::Mode::Headless);
    EXPECT_EQ(cl.form.deviceId, " dev 1\u3000");
    EXPECT_EQ(cl.form.voltageBase, "abc");
    EXPECT_EQ(cl.form.voltageRange, "1e3");
    EXPECT_EQ(cl.form.currentBase, "-0");
    EXPECT_EQ(cl.form.currentRange, "");
    EXPECT_EQ(cl.form.reportInterval, "0x10");

    EXPECT_EQ(cl.deviceId, "dev 1");
    EXPECT_EQ(cl.numbers.voltageBase, 220);   // "abc": the default
    EXPECT_EQ(cl.numbers.voltageRange, 1000); // an exponent is a number
    EXPECT_EQ(cl.numbers.currentBase, 0);
    EXPECT_TRUE(std::signbit(cl.numbers.currentBase));
    EXPECT_EQ(cl.numbers.currentRange, 2); // empty: the default
    EXPECT_EQ(cl.reportPeriod, std::chrono::seconds(16));
}

// Every broker option reaches the settings; the environment and the file
// lie below them.
TEST_F(CommandLineTest, BrokerOptionsAndEnvironmentReachTheSettings)
{
    const std::string settingsFile = dir.write("x.ini", "[broker]\nhost=file.example\nport=1884\n");
    const std::string secret = dir.write("secret", "pw\n");
    const Loaded parsed = load({"--config", settingsFile, "--broker-host", "h.example", "--broker-user", "u",
                                "--broker-password-file", secret},
                               {{"PUMP_SIMULATOR_BROKER_HOST", "env.example"}});
    ASSERT_TRUE(parsed) << parsed.error().text;
    const pump::BrokerSettings& settings = parsed->broker;
    EXPECT_EQ(settings.settingsFile, settingsFile);
    EXPECT_EQ(settings._brokerHost, "h.example");
    EXPECT_EQ(settings._brokerPort, 1884);
    EXPECT_EQ(settings._brokerUser, "u");
    EXPECT_EQ(settings._brokerPassword, "pw");
    EXPECT_FALSE(settings._brokerTls);
    EXPECT_EQ(settings._mqttVersion, pump::mqtt::ProtocolVersion::V31);

    // Read and checked with the other settings: a port that is no port is
    // refused in the settings' words, naming the option.
    EXPECT_EQ(errorOf(load({"--broker-port", "not-checked-here"})),
              "broker port \"not-checked-here\" from option --broker-port is not a whole number from 1 to 65535");
    EXPECT_EQ(errorOf(load({"--headless", "--broker-ca-file", "ca.pem", "--broker-cert-file=c.pem", "--broker-key-file",
                            "k.pem", "--mqtt-version", "3.1.2"})),
              "MQTT version \"3.1.2\" from option --mqtt-version is not one of 3.1, 3.1.1 and 5");
    // With TLS off the TLS files are not read, but each is named as unused,
    // with the option it came from.
    const Loaded tls = load({"--headless", "--broker-ca-file", "ca.pem", "--broker-cert-file=c.pem",
                             "--broker-key-file", "k.pem", "--mqtt-version", "3.1.1"},
                            withHost());
    ASSERT_TRUE(tls) << tls.error().text;
    EXPECT_EQ(tls->broker._mqttVersion, pump::mqtt::ProtocolVersion::V311);
    ASSERT_EQ(tls->warnings.size(), 3u);
    EXPECT_TRUE(contains(tls->warnings[0], "CA file \"ca.pem\" from option --broker-ca-file is not used"))
        << tls->warnings[0];
    EXPECT_TRUE(contains(tls->warnings[1], "\"c.pem\" from option --broker-cert-file is not used")) << tls->warnings[1];
    EXPECT_TRUE(contains(tls->warnings[2], "\"k.pem\" from option --broker-key-file is not used")) << tls->warnings[2];
}

// A switch, which may carry its value after '=' so that the command line
// can also turn off what a settings file turned on.
TEST_F(CommandLineTest, BrokerTlsIsASwitchThatMayCarryAValue)
{
    struct Case
    {
        std::vector<std::string> arguments;
        std::optional<bool> tls;    // nothing: refused
        std::string refusedValue{}; // the value the refusal quotes
    };
    const std::vector<Case> cases{
        {{}, false},
        {{"--broker-tls"}, true},
        {{"--broker-tls=false"}, false},
        {{"--broker-tls=maybe"}, std::nullopt, "\"maybe\""},
        {{"--broker-tls="}, std::nullopt, "\"\""},
        {{"--broker-tls=false", "--broker-tls"}, true},
        {{"--broker-tls", "--headless", "--broker-tls=0"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.arguments));
        const Loaded cl = load(c.arguments, withHost());
        if (!c.tls) {
            const std::string error = errorOf(cl);
            EXPECT_TRUE(contains(error, "TLS setting " + c.refusedValue + " from option --broker-tls")) << error;
            continue;
        }
        ASSERT_TRUE(cl) << cl.error().text;
        EXPECT_EQ(cl->broker._brokerTls, *c.tls);
        EXPECT_EQ(cl->broker._brokerPort, *c.tls ? 8883 : 1883);
    }
    // A value apart from the switch is an argument of its own, and there are
    // none.
    const std::string apart = errorOf(load({"--broker-tls", "false"}));
    EXPECT_TRUE(contains(apart, "'false'")) << apart;
    // After "--" nothing is an option: the value is an argument, and refused.
    const std::string ended = errorOf(load({"--", "--broker-tls=false"}));
    EXPECT_TRUE(contains(ended, "'--broker-tls=false'")) << ended;
}

TEST_F(CommandLineTest, TwinIsASwitchThatMayNameItsFileAndTakesASeed)
{
    // Without a file, the twin's defaults and a seed of its own.
    const Loaded bare = load({"--headless", "--twin"}, withHost());
    ASSERT_TRUE(bare) << bare.error().text;
    EXPECT_TRUE(bare->twin);
    ASSERT_TRUE(bare->fleet.twin);
    EXPECT_EQ(bare->fleet.twin->parameters.startSeconds, pump::twin::Parameters{}.startSeconds);
    EXPECT_EQ(bare->fleet.pumps.size(), 1u);
    const Loaded again = load({"--headless", "--twin"}, withHost());
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_NE(bare->fleet.twin->seed, again->fleet.twin->seed) << "the default seed is drawn afresh";

    // A relative name counts from where the program starts, as any path on
    // the command line.
    dir.write("models/a.yaml", "start_time: 7\n");
    const std::filesystem::path startedIn = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const Loaded file = load({"--fleet", "3", "--twin=models/a.yaml", "--seed", "42"}, withHost());
    std::filesystem::current_path(startedIn);
    ASSERT_TRUE(file) << file.error().text;
    EXPECT_TRUE(file->twin);
    ASSERT_TRUE(file->fleet.twin);
    EXPECT_EQ(file->fleet.twin->parameters.startSeconds, 7);
    EXPECT_EQ(file->fleet.twin->seed, 42u);
    EXPECT_EQ(file->fleet.pumps.size(), 3u);

    const Loaded plain = load({"--headless"}, withHost());
    ASSERT_TRUE(plain) << plain.error().text;
    EXPECT_FALSE(plain->twin);
    EXPECT_FALSE(plain->fleet.twin);

    const std::vector<std::pair<std::vector<std::string>, std::string>> refused{
        {{"--headless", "--seed", "4"}, "--seed is only used with --twin or --scenario"},
        {{"--headless", "--twin="}, "--twin= needs a file name"},
        {{"--seed", "4"}, "--seed is only used with --twin or --scenario"},
        {{"--twin="}, "--twin= needs a file name"},
        {{"--twin", "--seed", "-1"}, "--seed needs a whole number from 0 to 18446744073709551615, not \"-1\""},
        {{"--twin", "--device-id", "p1"}, "--device-id is only used with --headless or --fleet"},
    };
    for (const auto& [arguments, message] : refused) {
        SCOPED_TRACE(joined(arguments));
        EXPECT_EQ(errorOf(load(arguments)), message);
    }
}

// In the window the twin's file and seed are read as for headless mode, and
// the window gets them in the same settings; nothing of a fleet is set up.
TEST_F(CommandLineTest, TheWindowTakesTheTwinsFileAndSeed)
{
    const std::string file = dir.write("twin.yaml", "start_time: 7\n");
    const Loaded loaded = load({"--twin=" + file, "--seed", "42"});
    ASSERT_TRUE(loaded) << loaded.error().text;
    EXPECT_EQ(loaded->mode, config::Mode::Window);
    ASSERT_TRUE(loaded->fleet.twin);
    EXPECT_EQ(loaded->fleet.twin->parameters.startSeconds, 7);
    EXPECT_EQ(loaded->fleet.twin->seed, 42u);
    EXPECT_EQ(loaded->fleet.twin->nominal.voltageBase, 220) << "the form's defaults, which the window starts with";
    EXPECT_EQ(loaded->fleet.pumps.size(), 0u);

    const Loaded plain = load({});
    ASSERT_TRUE(plain) << plain.error().text;
    EXPECT_FALSE(plain->fleet.twin);

    // A broken file stops the window with its message, in a message box.
    const Loaded broken = load({"--twin=" + dir.write("broken.yaml", "start_time: [\n")});
    ASSERT_FALSE(broken);
    EXPECT_TRUE(contains(broken.error().text, "broken.yaml")) << broken.error().text;
    EXPECT_FALSE(broken.error().unattended);
}

} // namespace
