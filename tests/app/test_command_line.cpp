#include "app/CommandLine.h"
#include "gui/PumpSimulatorState.h"
#include "telemetry/DeviceStatus.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

using Parsed = pump::Expected<pump::CommandLine, pump::UsageError>;

Parsed parse(QStringList arguments, const QProcessEnvironment& env = {})
{
    arguments.prepend(QStringLiteral("pump-simulator"));
    return pump::parseCommandLine(arguments, env);
}

// The usage error, or nothing when the arguments were taken.
QString errorOf(const Parsed& parsed)
{
    return parsed ? QString() : QString::fromStdString(parsed.error().text);
}

TEST(CommandLineTest, UsageErrorsAreReportedNotIgnored)
{
    const std::vector<std::pair<QStringList, QString>> cases{
        {{"--bogus"}, "bogus"},
        {{"--broker-port"}, "broker-port"},   // value missing
        {{"stray"}, "stray"},                 // no positional arguments
        {{"--device-id", "x"}, "--headless"}, // form values need headless mode
        {{"--interval", "3"}, "--headless"},
        {{"--config", ""}, "--config"},
    };
    for (const auto& [arguments, mention] : cases) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        const QString error = errorOf(parse(arguments));
        EXPECT_FALSE(error.isEmpty());
        EXPECT_TRUE(error.contains(mention)) << error.toStdString();
    }
}

// A usage error in a mode without a window must not wait for someone to
// close a message box: the error says whether the mode was read.
TEST(CommandLineTest, AUsageErrorTellsWhetherAModeWithoutAWindowWasAskedFor)
{
    const std::vector<std::pair<QStringList, bool>> cases{
        {{"--bogus"}, false},         // nothing read yet
        {{"--interval", "3"}, false}, // the window's
        {{"--headless", "--fleet", "2"}, true},
        {{"--headless", "--shard", "0/2"}, true},
        {{"--fleet=2", "--seed", "1"}, true}, // no "--fleet" word, but read as the fleet
        {{"--headless", "--config="}, true},
    };
    for (const auto& [arguments, unattended] : cases) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        const Parsed parsed = parse(arguments);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().unattended, unattended);
    }
}

// A password on the command line would show in process listings; it is not
// an option, and the refusal must not echo it.
TEST(CommandLineTest, PasswordValueIsRefusedWithoutBeingEchoed)
{
    const QString apart = errorOf(parse({"--broker-password", "Sup3rS3cret"}));
    EXPECT_FALSE(apart.isEmpty());
    EXPECT_FALSE(apart.contains(QStringLiteral("Sup3rS3cret"))) << apart.toStdString();
    const QString inline_ = errorOf(parse({"--broker-password=Sup3rS3cret"}));
    EXPECT_FALSE(inline_.isEmpty());
    EXPECT_FALSE(inline_.contains(QStringLiteral("Sup3rS3cret"))) << inline_.toStdString();
}

TEST(CommandLineTest, HelpNamesEveryOptionTheSettingsSourcesAndExitBehaviour)
{
    for (const char* flag : {"--help", "-h"}) {
        const Parsed cl = parse({flag});
        ASSERT_TRUE(cl) << cl.error().text;
        EXPECT_TRUE(cl->showHelp) << flag;
    }
    const QString help = parse({"--help"})->helpText;
    const QStringList mustMention{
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
        pump::defaultConfigPath(),
        pump::consoleText(pump::form_defaults::deviceId),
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
    for (const QString& text : mustMention)
        EXPECT_TRUE(help.contains(text)) << "help lacks " << text.toStdString();
    EXPECT_FALSE(help.contains(QStringLiteral("obeys")));
    for (const QString& line : help.split(u'\n'))
        EXPECT_LE(line.size(), 80) << line.toStdString();
    // The precedence is stated in its order.
    EXPECT_LT(help.indexOf("settings file"), help.indexOf("environment"));
    EXPECT_LT(help.indexOf("environment"), help.indexOf("the options --broker-host"));
}

TEST(CommandLineTest, VersionIsProgramNameAndVersion)
{
    const pump::CommandLine cl = parse({"--version"}).value();
    EXPECT_TRUE(cl.showVersion);
    EXPECT_FALSE(cl.showHelp);
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^pump-simulator \\d+\\.\\d+\\.\\d+$")).match(cl.versionText).hasMatch())
        << cl.versionText.toStdString();
}

TEST(CommandLineTest, WindowModeByDefaultWithTheFormsDefaults)
{
    const Parsed parsed = parse({});
    ASSERT_TRUE(parsed) << parsed.error().text;
    const pump::CommandLine& cl = *parsed;
    EXPECT_FALSE(cl.headless);
    EXPECT_FALSE(cl.showHelp);
    EXPECT_FALSE(cl.showVersion);
    EXPECT_EQ(cl.form.deviceId, "KTV42BD3E008817");
    EXPECT_EQ(cl.form.voltageBase, "220");
    EXPECT_EQ(cl.form.voltageRange, "10");
    EXPECT_EQ(cl.form.currentBase, "5");
    EXPECT_EQ(cl.form.currentRange, "2");
    EXPECT_EQ(cl.form.reportInterval, "5");
    EXPECT_TRUE(cl.settings.configFile.isEmpty());
    EXPECT_FALSE(cl.settings.hostOption || cl.settings.portOption || cl.settings.userOption ||
                 cl.settings.passwordFileOption);
}

// The form's texts are read where they are used, with the form's fallbacks;
// the command line must hand them over exactly as typed.
TEST(CommandLineTest, HeadlessFormValuesPassThroughUnparsed)
{
    const Parsed parsed = parse({"--headless", "--device-id", " dev 1\u3000", "--voltage", "abc", "--voltage-range=1e3",
                                 "--current", "-0", "--current-range", "", "--interval", "0x10"});
    ASSERT_TRUE(parsed) << parsed.error().text;
    const pump::CommandLine& cl = *parsed;
    EXPECT_TRUE(cl.headless);
    EXPECT_EQ(cl.form.deviceId, QStringLiteral(" dev 1\u3000"));
    EXPECT_EQ(cl.form.voltageBase, "abc");
    EXPECT_EQ(cl.form.voltageRange, "1e3");
    EXPECT_EQ(cl.form.currentBase, "-0");
    EXPECT_EQ(cl.form.currentRange, "");
    EXPECT_EQ(cl.form.reportInterval, "0x10");
}

TEST(CommandLineTest, BrokerOptionsAndEnvironmentReachTheSettingsSources)
{
    QProcessEnvironment env;
    env.insert(QStringLiteral("PUMP_SIMULATOR_BROKER_HOST"), QStringLiteral("env.example"));
    const Parsed parsed = parse({"--config", "/etc/x.ini", "--broker-host", "h.example", "--broker-port",
                                 "not-checked-here", "--broker-user", "u", "--broker-password-file", "/run/secret"},
                                env);
    ASSERT_TRUE(parsed) << parsed.error().text;
    const pump::CommandLine& cl = *parsed;
    EXPECT_EQ(cl.settings.configFile, "/etc/x.ini");
    EXPECT_EQ(cl.settings.hostOption, QStringLiteral("h.example"));
    EXPECT_EQ(cl.settings.portOption, QStringLiteral("not-checked-here"));
    EXPECT_EQ(cl.settings.userOption, QStringLiteral("u"));
    EXPECT_EQ(cl.settings.passwordFileOption, QStringLiteral("/run/secret"));
    EXPECT_EQ(cl.settings.environment.value(QStringLiteral("PUMP_SIMULATOR_BROKER_HOST")), "env.example");
    EXPECT_FALSE(cl.settings.tlsOption || cl.settings.caFileOption || cl.settings.certFileOption ||
                 cl.settings.keyFileOption || cl.settings.mqttVersionOption);

    // Read and checked with the other settings, so passed on as typed.
    const Parsed tlsParsed = parse({"--headless", "--broker-ca-file", "ca.pem", "--broker-cert-file=c.pem",
                                    "--broker-key-file", "k.pem", "--mqtt-version", "3.1.2"});
    ASSERT_TRUE(tlsParsed) << tlsParsed.error().text;
    const pump::CommandLine& tls = *tlsParsed;
    EXPECT_EQ(tls.settings.caFileOption, QStringLiteral("ca.pem"));
    EXPECT_EQ(tls.settings.certFileOption, QStringLiteral("c.pem"));
    EXPECT_EQ(tls.settings.keyFileOption, QStringLiteral("k.pem"));
    EXPECT_EQ(tls.settings.mqttVersionOption, QStringLiteral("3.1.2"));
}

// A switch, which may carry its value after '=' so that the command line
// can also turn off what a settings file turned on.
TEST(CommandLineTest, BrokerTlsIsASwitchThatMayCarryAValue)
{
    const std::vector<std::pair<QStringList, std::optional<QString>>> cases{
        {{}, std::nullopt},
        {{"--broker-tls"}, QStringLiteral("true")},
        {{"--broker-tls=false"}, QStringLiteral("false")},
        {{"--broker-tls=maybe"}, QStringLiteral("maybe")}, // the settings refuse it, naming the option
        {{"--broker-tls="}, QString()},
        {{"--broker-tls=false", "--broker-tls"}, QStringLiteral("true")},
        {{"--broker-tls", "--headless", "--broker-tls=0"}, QStringLiteral("0")},
    };
    for (const auto& [arguments, value] : cases) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        const Parsed cl = parse(arguments);
        ASSERT_TRUE(cl) << cl.error().text;
        EXPECT_EQ(cl->settings.tlsOption, value);
    }
    // A value apart from the switch is an argument of its own, and there are
    // none.
    const QString apart = errorOf(parse({"--broker-tls", "false"}));
    EXPECT_TRUE(apart.contains(QStringLiteral("'false'"))) << apart.toStdString();
    // After "--" nothing is an option: the value is an argument, and refused.
    const QString ended = errorOf(parse({"--", "--broker-tls=false"}));
    EXPECT_TRUE(ended.contains(QStringLiteral("'--broker-tls=false'"))) << ended.toStdString();
}

TEST(CommandLineTest, TwinIsASwitchThatMayNameItsFileAndTakesASeed)
{
    const pump::CommandLine bare = parse({"--headless", "--twin"}).value();
    EXPECT_EQ(bare.twin, QString());
    EXPECT_FALSE(bare.seed);

    const pump::CommandLine file = parse({"--fleet", "3", "--twin=models/a.yaml", "--seed", "42"}).value();
    EXPECT_EQ(file.twin, QStringLiteral("models/a.yaml"));
    EXPECT_EQ(file.seed, QStringLiteral("42"));

    EXPECT_FALSE(parse({"--headless"})->twin);

    const std::vector<std::pair<QStringList, QString>> refused{
        {{"--twin"}, "--twin is only used with --headless or --fleet"},
        {{"--headless", "--seed", "4"}, "--seed is only used with --twin"},
        {{"--headless", "--twin="}, "--twin= needs a file name"},
    };
    for (const auto& [arguments, message] : refused) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        EXPECT_EQ(errorOf(parse(arguments)), message);
    }
}

} // namespace
