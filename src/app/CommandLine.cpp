/*
 * Turns the program's arguments into a CommandLine and writes the help that describes them. Both
 * work from the same OptionInfo tables, so a new row appears in the help and is known to the
 * parser, while reading its value takes a line in parseCommandLine(). The arguments first pass
 * through two filters that take off the values of --twin=FILE and --broker-tls=BOOL, then through
 * QCommandLineParser, and then through checks that refuse options of another mode. What is left is
 * copied into the result as text: numbers are neither converted nor checked for range here, and
 * the first error ends the parse.
 */
#include "app/CommandLine.h"

#include "gui/PumpSimulatorState.h"
#include "telemetry/DeviceStatus.h"

#include <QCommandLineOption>
#include <QCommandLineParser>

#include <vector>

namespace pump {

namespace {

namespace names = settings_names;

// One row of an option table, read by optionLine() for the help and by toOption() for the parser.
// Names carry no dashes. The mode checks in parseCommandLine() put "--" before the first name in
// their messages, so a row of the fleet, unattended or form table needs its long name first.
struct OptionInfo
{
    QStringList names;
    // With optionalValue set this is merely the placeholder in the help, as toOption() then
    // registers a switch without a value.
    QString valueName; // empty for a switch
    QString description;
    // A switch that also takes a value, attached with '=' (--name=VALUE):
    // QCommandLineParser has no such thing, so parseCommandLine() takes the
    // value off before it parses.
    bool optionalValue = false;
};

// The tables and the lookups in parseCommandLine() share these names, so an option cannot be
// registered under one spelling and asked for under another. The names of the broker options come
// from settings_names.
const QString kHelp = QStringLiteral("help");
const QString kVersion = QStringLiteral("version");
const QString kHeadless = QStringLiteral("headless");
const QString kDeviceId = QStringLiteral("device-id");
const QString kVoltage = QStringLiteral("voltage");
const QString kVoltageRange = QStringLiteral("voltage-range");
const QString kCurrent = QStringLiteral("current");
const QString kCurrentRange = QStringLiteral("current-range");
const QString kInterval = QStringLiteral("interval");
const QString kFleet = QStringLiteral("fleet");
const QString kShard = QStringLiteral("shard");
const QString kConnectRate = QStringLiteral("connect-rate");
const QString kStatsInterval = QStringLiteral("stats-interval");
const QString kStatsFormat = QStringLiteral("stats-format");
const QString kVerbose = QStringLiteral("verbose");
const QString kBindAddress = QStringLiteral("bind-address");
const QString kMetricsPort = QStringLiteral("metrics-port");
const QString kMetricsAddress = QStringLiteral("metrics-address");
const QString kTwin = QStringLiteral("twin");
const QString kSeed = QStringLiteral("seed");

// Options that are accepted with or without a window; the clash of --headless with --fleet is
// refused in parseCommandLine(). The table is built at the first call and then handed out by
// reference, and its order is the order in the help.
const std::vector<OptionInfo>& generalOptions()
{
    static const std::vector<OptionInfo> options{
        {{QStringLiteral("h"), kHelp}, {}, QStringLiteral("Show this help and exit.")},
        {{kVersion}, {}, QStringLiteral("Show the version and exit.")},
        {{names::configOption},
         QStringLiteral("FILE"),
         QStringLiteral("Read the broker settings from this INI file instead of the per-user default.")},
        {{names::hostOption}, QStringLiteral("HOST"), QStringLiteral("Broker host name or IPv4 address.")},
        {{names::portOption},
         QStringLiteral("PORT"),
         QStringLiteral("Broker TCP port, 1 to 65535 (default 1883; 8883 with TLS).")},
        {{names::userOption}, QStringLiteral("USER"), QStringLiteral("User name for the broker.")},
        {{names::passwordFileOption},
         QStringLiteral("FILE"),
         QStringLiteral("Read the broker password from this file or pipe: at most 64 KiB, no NUL bytes; "
                        "exactly one trailing line break is dropped. The password itself is never accepted "
                        "on the command line.")},
        {{names::tlsOption},
         QStringLiteral("BOOL"),
         QStringLiteral("Connect over TLS (default port 8883); --broker-tls=false turns it off."),
         true},
        {{names::caFileOption},
         QStringLiteral("FILE"),
         QStringLiteral("PEM CA bundle that the broker's certificate must chain to (default: the system's "
                        "trusted CAs).")},
        {{names::certFileOption},
         QStringLiteral("FILE"),
         QStringLiteral("Client certificate (PEM) for brokers that ask for one; needs --broker-key-file.")},
        {{names::keyFileOption},
         QStringLiteral("FILE"),
         QStringLiteral("The client certificate's private key (PEM, unencrypted); never logged.")},
        {{names::mqttVersionOption}, QStringLiteral("V"), QStringLiteral("MQTT version: 3.1 (default), 3.1.1 or 5.")},
        {{kHeadless}, {}, QStringLiteral("Run without a window: connect at once, report until stopped.")},
        {{kFleet},
         QStringLiteral("N"),
         QStringLiteral("Run N pumps without a window, each with its own connection, control topic and "
                        "records; they reconnect by themselves.")},
    };
    return options;
}

// Options of --fleet only.
const std::vector<OptionInfo>& fleetOptions()
{
    // parseCommandLine() goes through this table to refuse its options when --fleet is missing, so
    // a new row is guarded without further code. Its value, though, has to be read into
    // FleetOptions there.
    static const std::vector<OptionInfo> options{
        {{kShard},
         QStringLiteral("I/K"),
         QStringLiteral("Run only the I-th of K contiguous blocks of the pumps 1..N (0 <= I < K); K processes "
                        "with the same N play every pump exactly once.")},
        {{kConnectRate},
         QStringLiteral("R"),
         QStringLiteral("New TCP connections per second for the whole process, every attempt of a connect "
                        "counted (default 200; from 0.01 to 1000000).")},
        {{kStatsInterval},
         QStringLiteral("S"),
         QStringLiteral("Seconds between stats lines on standard output (default 5; from 0.1 to 86400); a last "
                        "one at exit.")},
        {{kStatsFormat},
         QStringLiteral("FORMAT"),
         QStringLiteral("text (for people, default) or json (one object per line).")},
        {{kVerbose}, {}, QStringLiteral("Every pump's console lines, each after \"[<device id>] \".")},
        {{kBindAddress},
         QStringLiteral("ADDR[,ADDR...]"),
         QStringLiteral("Local addresses of this machine that the pumps' connections start from, in turn: "
                        "one address reaches one broker through at most about 28,000 ports.")},
    };
    return options;
}

// Options of the modes without a window.
const std::vector<OptionInfo>& unattendedOptions()
{
    // These rows are refused when neither --headless nor --fleet is given. The true after the
    // description of --twin marks its file as optional and attached with '='; --seed has a further
    // check of its own, as it needs --twin.
    static const std::vector<OptionInfo> options{
        {{kMetricsPort},
         QStringLiteral("P"),
         QStringLiteral("Serve the counters for Prometheus at http://<address>:P/metrics. At most 64 "
                        "connections at once, 16 from one address; one silent for 10 s is closed.")},
        {{kMetricsAddress},
         QStringLiteral("ADDR"),
         QStringLiteral("Address of this machine to serve the metrics on (default 127.0.0.1; 0.0.0.0 for "
                        "all).")},
        {{kTwin},
         QStringLiteral("FILE"),
         QStringLiteral("Pumps as twins: commands on, off and reset drive a running state that the values "
                        "follow, every command is acked on pump/ack/<id>, and pump/online/<id> says online or "
                        "offline. FILE (YAML) sets the twin's parameters."),
         true},
        {{kSeed},
         QStringLiteral("N"),
         QStringLiteral("With --twin: the seed (0 to 18446744073709551615) of every pump's own generator; the "
                        "same seed gives each pump the same values and faults again. Default: a random seed, "
                        "printed at start.")},
    };
    return options;
}

// The form values of headless mode; each shows the default of the form.
std::vector<OptionInfo> formOptions()
{
    namespace d = pump::form_defaults;
    using pump::consoleText;
    // The defaults shown are the form_defaults that parseCommandLine() also puts into the form, so
    // the help and the values in use agree. The rows are built anew at each call and returned by
    // value, unlike the other tables.
    return {
        {{kDeviceId},
         QStringLiteral("ID"),
         QStringLiteral("Device identifier (default %1).").arg(consoleText(d::deviceId))},
        {{kVoltage},
         QStringLiteral("V"),
         QStringLiteral("Nominal voltage in volts (default %1).").arg(consoleText(d::voltageBase))},
        {{kVoltageRange},
         QStringLiteral("V"),
         QStringLiteral("Voltage fluctuation range in volts (default %1).").arg(consoleText(d::voltageRange))},
        {{kCurrent},
         QStringLiteral("A"),
         QStringLiteral("Nominal current in amperes (default %1).").arg(consoleText(d::currentBase))},
        {{kCurrentRange},
         QStringLiteral("A"),
         QStringLiteral("Current fluctuation range in amperes (default %1).").arg(consoleText(d::currentRange))},
        {{kInterval},
         QStringLiteral("SECONDS"),
         QStringLiteral("Report interval in whole seconds (default %1).").arg(consoleText(d::reportInterval))},
    };
}

// Gives one option's entry in the help, ending in a line break: the forms on the left, the
// description in a column of its own and wrapped over as many lines as it needs.
QString optionLine(const OptionInfo& option)
{
    QStringList forms;
    for (const QString& name : option.names)
        forms << (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
    QString left = QStringLiteral("  ") + forms.join(QStringLiteral(", "));
    if (option.optionalValue)
        left += QStringLiteral("[=") + option.valueName + QLatin1Char(']');
    else if (!option.valueName.isEmpty())
        left += QLatin1Char(' ') + option.valueName;
    // Descriptions start in one column and wrap at word breaks to stay
    // within 80 columns, the width of a plain terminal.
    constexpr int column = 32;
    constexpr int width = 80;
    const QString indent(column, QLatin1Char(' '));
    // The left part has to be shorter than the column, so that at least one blank follows it. "
    // --bind-address ADDR[,ADDR...]" has 31 characters and gets one blank; with 32 or more the
    // description would start on the next line.
    QString text = left.size() < column ? left.leftJustified(column) : left + QLatin1Char('\n') + indent;
    int lineLength = column;
    bool first = true;
    for (const QString& word : option.description.split(QLatin1Char(' '))) {
        // Counts the blank before the word as well: at 75 columns a word of 4 letters ends at 80
        // and stays, one of 5 moves to the next line. A moved word gets no blank in front, so
        // wrapped lines stay aligned. A word longer than the 48 columns available is not split.
        if (!first && lineLength + 1 + word.size() > width) {
            text += QLatin1Char('\n') + indent;
            lineLength = column;
        } else if (!first) {
            text += QLatin1Char(' ');
            ++lineLength;
        }
        text += word;
        lineLength += int(word.size());
        first = false;
    }
    return text + QLatin1Char('\n');
}

QString versionText()
{
    // The macro has to be a string literal, since it is joined to the text before it at compile
    // time. The help starts with the same line.
    return QStringLiteral("pump-simulator " PUMP_SIMULATOR_VERSION);
}

// The TLS and version settings, one line each: key, variable, option.
QString tlsSettingsTable()
{
    const struct
    {
        const QString& key;
        const QString& variable;
        QString option;
    } rows[] = {
        {names::tlsKey, names::tlsVariable, QStringLiteral("--%1[=BOOL]").arg(names::tlsOption)},
        {names::caFileKey, names::caFileVariable, QStringLiteral("--%1 FILE").arg(names::caFileOption)},
        {names::certFileKey, names::certFileVariable, QStringLiteral("--%1 FILE").arg(names::certFileOption)},
        {names::keyFileKey, names::keyFileVariable, QStringLiteral("--%1 FILE").arg(names::keyFileOption)},
        {names::mqttVersionKey, names::mqttVersionVariable, QStringLiteral("--%1 V").arg(names::mqttVersionOption)},
    };
    QString table;
    // leftJustified() pads but does not cut, so a key of 14 characters or a variable of 33 would
    // run into the next column; the widths must stay above the longest entry.
    for (const auto& row : rows)
        table += QStringLiteral("  ") + row.key.leftJustified(14) + row.variable.leftJustified(33) + row.option + u'\n';
    return table;
}

// Puts together the whole help: version line, introduction, the four option tables and the fixed
// notes. The option entries follow the tables by themselves, but the notes repeat defaults, limits
// and exit codes as plain text and have to be changed by hand along with the code they describe.
QString helpText()
{
    QString text;
    text += versionText() +
            QStringLiteral("\n"
                           "Plays a networked water pump in front of an MQTT broker, so that a back end\n"
                           "that supervises such pumps can be exercised without real hardware: it\n"
                           "connects with MQTT 3.1, shows the on/off commands that arrive on\n"
                           "pump/control/<device id> and publishes a simulated status record on\n"
                           "pump/status/<device id> at every report interval. MQTT 3.1.1 and 5 and\n"
                           "TLS (with client certificates) are there for brokers that need them.\n"
                           "\n"
                           "Usage: pump-simulator [options]                        (window)\n"
                           "       pump-simulator --headless [options] [form]       (one pump, no window)\n"
                           "       pump-simulator --fleet N [options] [fleet] [form] (N pumps, no window)\n"
                           "\n"
                           "Options:\n");
    for (const OptionInfo& option : generalOptions())
        text += optionLine(option);
    text += QStringLiteral("\nOptions with --headless or --fleet:\n");
    for (const OptionInfo& option : unattendedOptions())
        text += optionLine(option);
    text += QStringLiteral("\nFleet options (with --fleet only):\n");
    for (const OptionInfo& option : fleetOptions())
        text += optionLine(option);
    text += QStringLiteral("\nForm values (with --headless or --fleet; passed as typed, as in the window's\nform):\n");
    for (const OptionInfo& option : formOptions())
        text += optionLine(option);
    text += QStringLiteral("With --fleet, --device-id is a template: {n} is the pump's number, {n:W} the\n"
                           "number padded with zeros to W digits (default KTV42BD3E{n:6}); the form's values\n"
                           "apply to every pump. A fleet pump reconnects after a failed connect or a lost\n"
                           "session, after a delay that doubles from 1 s to 60 s (+/- 20 %). Stats count\n"
                           "pumps, sessions up now (connected), records published, commands received,\n"
                           "sessions lost, connects failed, reconnects (sessions that came up again) and\n"
                           "console lines dropped. A record counts as published once it is handed to the\n"
                           "network: at QoS 0 the records written while the broker stalls count, and may\n"
                           "never arrive. Console output never holds up the pumps: lines that standard\n"
                           "output cannot take wait in a buffer of 1 MiB, and when that is full whole lines\n"
                           "are dropped and counted (\"… N lines dropped\" once output moves again).\n");
    // %1 is the default settings file, %2 to %5 the environment variables and %6 the TLS table. A
    // single arg() call fills in all six in one pass, so a path that happens to contain "%2" is
    // left as it is; chained calls would replace it. A percent sign followed by a digit elsewhere
    // in this text would be taken for a placeholder.
    text += QStringLiteral("\n"
                           "Broker settings, lowest to highest precedence:\n"
                           "  1. the settings file: the one given with --config, else\n"
                           "     %1\n"
                           "     when it exists. INI format; in [broker] every value is taken as written\n"
                           "     after the first '=', without the blanks around it and with no escapes\n"
                           "     or trailing comments (';', ',', '#' and '\\' are part of it); a value\n"
                           "     wholly enclosed in double quotes loses those two quotes. Lines that\n"
                           "     start with ';' or '#' are comments.\n"
                           "       [broker]\n"
                           "       host=192.0.2.10\n"
                           "       port=1883\n"
                           "       user=pump\n"
                           "       password=...\n"
                           "  2. the environment: %2, %3,\n"
                           "     %4, %5.\n"
                           "     An empty variable counts as unset.\n"
                           "  3. the options --broker-host, --broker-port, --broker-user and\n"
                           "     --broker-password-file.\n"
                           "The port defaults to 1883. The user name and password are sent with the white\n"
                           "space around them removed; a password file first loses exactly one trailing\n"
                           "line break (LF or CR LF). Without a user name and password the connect is\n"
                           "anonymous. Without a host, a connect fails and its log line says how to set it.\n"
                           "Keep the settings file and the password file private (chmod 600): a warning on\n"
                           "standard error says when other users may read or write them (on Windows: when\n"
                           "the file's access control list lets them), with the command that fixes it.\n"
                           "Either may be a pipe, such as <(pass show mqtt): it is read once and\n"
                           "waited for up to 60 s; SIGINT or SIGTERM ends the wait. A password without a\n"
                           "user name is not sent (MQTT sends it only with one), and a warning says so.\n"
                           "\n"
                           "TLS and the MQTT version, with the same precedence (key in [broker],\n"
                           "environment variable, option):\n"
                           "%6"
                           "TLS is off unless set: true/false, yes/no, on/off or 1/0; a bare --broker-tls\n"
                           "means true. With TLS on and no port given, the port is 8883. The broker's\n"
                           "certificate chain and host name are always verified, against the CA file\n"
                           "(PEM) or, without one, the system's trusted CAs; there is no switch to skip\n"
                           "that. A client certificate (PEM) needs its unencrypted key (PEM) and the\n"
                           "reverse. Keep the key file private too (chmod 600); nothing of it is ever\n"
                           "logged. A relative file name in the settings file counts from that file's\n"
                           "folder. The files are read again at a connect once they have changed, so a\n"
                           "renewed certificate needs no restart; hence they must be regular files, and\n"
                           "a pipe or FIFO is refused at start. The MQTT version is 3.1 (the default),\n"
                           "3.1.1 or 5.\n"
                           "\n"
                           "Exit status: 2 for a usage or settings error. In headless mode, 0 after\n"
                           "SIGINT or SIGTERM (Ctrl+C or closing the console on Windows) and a clean\n"
                           "disconnect; non-zero when a connect fails or the session ends by itself, so\n"
                           "a supervisor can restart it. With --fleet, 0 after SIGINT or SIGTERM once\n"
                           "every connected pump has sent DISCONNECT; 1 when no pump ever connected\n"
                           "and every pump's first connect failed; 2 also when a shard holds more pumps\n"
                           "than the process's open-file limit allows (one descriptor per pump, and 64\n"
                           "for the process: 19,936 pumps under a limit of 20,000).\n")
                .arg(defaultConfigPath(), names::hostVariable, names::portVariable, names::userVariable,
                     names::passwordVariable, tlsSettingsTable());
    return text;
}

// A switch with an optional value is registered without one, because an option with a value takes
// the next argument when none is attached: "--twin --headless" would otherwise read "--headless"
// as the file.
QCommandLineOption toOption(const OptionInfo& option)
{
    return option.valueName.isEmpty() || option.optionalValue
               ? QCommandLineOption(option.names, option.description)
               : QCommandLineOption(option.names, option.description, option.valueName);
}

// Takes the values of switches that may carry one (--broker-tls=false) off
// the arguments, leaving the bare switch for the parser. A bare switch means
// "true"; the last one given wins, as for any option.
QStringList takeAttachedValues(const QStringList& arguments, std::optional<QString>& tls)
{
    // The arguments "pump-simulator --broker-tls=false --headless" come out as "pump-simulator
    // --broker-tls --headless", with tls set to "false". Without the switch tls is left unset,
    // which is how the caller tells "not given" from "true" or "false".
    QStringList out;
    bool optionsEnded = false;
    const QString bare = QStringLiteral("--") + names::tlsOption;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        // The first argument is the program's name, and what follows "--" is no option even if it
        // looks like one; both pass through unchanged.
        if (i == 0 || optionsEnded) {
            out << argument;
            continue;
        }
        // The "--" itself is still copied at the end of the loop body, as the parser needs it to
        // end the options too.
        if (argument == u"--")
            optionsEnded = true;
        if (argument == bare) {
            tls = QStringLiteral("true");
        } else if (argument.startsWith(bare + QLatin1Char('='))) {
            tls = argument.mid(bare.size() + 1);
            out << bare;
            continue;
        }
        out << argument;
    }
    return out;
}

// --twin=FILE: the file is taken off as the TLS switch's value is.
QStringList takeTwinFile(const QStringList& arguments, std::optional<QString>& file)
{
    // A bare --twin is copied and leaves file untouched, so the caller can tell it from "--twin=",
    // which sets file to an empty text. With several attached files the last one wins.
    QStringList out;
    bool optionsEnded = false;
    const QString bare = QStringLiteral("--") + kTwin;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (i > 0 && !optionsEnded && argument.startsWith(bare + QLatin1Char('='))) {
            file = argument.mid(bare.size() + 1);
            out << bare;
            continue;
        }
        if (i > 0 && argument == u"--")
            optionsEnded = true;
        out << argument;
    }
    return out;
}

// Keeps "not given" apart from "given but empty": without --broker-host the result has no value,
// with --broker-host= it holds an empty text. For an option given more than once, value() returns
// the last.
std::optional<QString> valueIfSet(const QCommandLineParser& parser, const QString& name)
{
    if (!parser.isSet(name))
        return std::nullopt;
    return parser.value(name);
}

} // namespace

// Expects the program's name as the first element, as the filters and the parser skip it. The
// order counts: filter and parse, find the mode, refuse options of other modes, then copy the
// values. Help and version are merely noted in the result, so "--help" next to a mistake gives the
// error and not the help.
Expected<CommandLine, UsageError> parseCommandLine(const QStringList& arguments, const QProcessEnvironment& environment)
{
    CommandLine cl;
    cl.settings.environment = environment;
    cl.helpText = helpText();
    cl.versionText = versionText();
    // Starts from the defaults of the window's form; take() below overwrites those that were
    // given. The list is matched by position, so it has to follow the order of the fields in
    // FormValues.
    cl.form = {pump::consoleText(pump::form_defaults::deviceId),
               pump::consoleText(pump::form_defaults::voltageBase),
               pump::consoleText(pump::form_defaults::voltageRange),
               pump::consoleText(pump::form_defaults::currentBase),
               pump::consoleText(pump::form_defaults::currentRange),
               pump::consoleText(pump::form_defaults::reportInterval)};

    // Help and version are ordinary options here: QCommandLineParser's own
    // handling of them needs a QCoreApplication and exits the process.
    QCommandLineParser parser;
    const std::vector<OptionInfo> form = formOptions();
    // The options of all modes are registered whatever the mode, so that one used in the wrong
    // mode gets a message naming the mode it needs instead of being unknown to the parser.
    for (const OptionInfo& option : generalOptions())
        parser.addOption(toOption(option));
    for (const OptionInfo& option : form)
        parser.addOption(toOption(option));
    for (const OptionInfo& option : fleetOptions())
        parser.addOption(toOption(option));
    for (const OptionInfo& option : unattendedOptions())
        parser.addOption(toOption(option));

    std::optional<QString> tls;
    std::optional<QString> twinFile;
    // Before the mode is known, an error is taken to be the window's.
    bool unattended = false;
    // Captures unattended by reference, so an error found after the mode is known carries that
    // mode.
    const auto refuse = [&](const QString& text) { return fail(UsageError{text.toStdString(), unattended}); };
    if (!parser.parse(takeAttachedValues(takeTwinFile(arguments, twinFile), tls)))
        return refuse(parser.errorText());
    // No argument is expected outside an option, so a stray word is an error and not ignored; this
    // includes whatever follows "--".
    if (!parser.positionalArguments().isEmpty())
        return refuse(QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().constFirst()));

    cl.showHelp = parser.isSet(kHelp);
    cl.showVersion = parser.isSet(kVersion);
    cl.headless = parser.isSet(kHeadless);
    const bool fleet = parser.isSet(kFleet);
    unattended = cl.headless || fleet;
    if (cl.headless && fleet)
        return refuse(QStringLiteral("--headless and --fleet exclude each other"));

    // Options that only mean something in another mode would be silently
    // ignored, which hides a mistake.
    if (!cl.headless && !fleet) {
        for (const OptionInfo& option : unattendedOptions()) {
            if (parser.isSet(option.names.constFirst()))
                return refuse(
                    QStringLiteral("--%1 is only used with --headless or --fleet").arg(option.names.constFirst()));
        }
        for (const OptionInfo& option : form) {
            if (parser.isSet(option.names.constFirst()))
                return refuse(
                    QStringLiteral("--%1 is only used with --headless or --fleet").arg(option.names.constFirst()));
        }
    }
    if (!fleet) {
        for (const OptionInfo& option : fleetOptions()) {
            if (parser.isSet(option.names.constFirst()))
                return refuse(QStringLiteral("--%1 is only used with --fleet").arg(option.names.constFirst()));
        }
    } else {
        FleetOptions options;
        options.count = parser.value(kFleet);
        options.shard = valueIfSet(parser, kShard);
        options.connectRate = valueIfSet(parser, kConnectRate);
        options.statsInterval = valueIfSet(parser, kStatsInterval);
        options.statsFormat = valueIfSet(parser, kStatsFormat);
        options.verbose = parser.isSet(kVerbose);
        // The form's device id already holds a default, so it alone cannot show whether an id was
        // typed. A fleet needs to know, as its own default is the template KTV42BD3E{n:6}.
        options.deviceIdGiven = parser.isSet(kDeviceId);
        options.bindAddresses = valueIfSet(parser, kBindAddress);
        cl.fleet = options;
    }
    cl.metricsPort = valueIfSet(parser, kMetricsPort);
    cl.metricsAddress = valueIfSet(parser, kMetricsAddress);
    // Has three outcomes: no value without --twin, an empty text for a bare --twin, and otherwise
    // the file's name.
    if (parser.isSet(kTwin))
        cl.twin = twinFile.value_or(QString());
    cl.seed = valueIfSet(parser, kSeed);
    if (cl.seed && !cl.twin)
        return refuse(QStringLiteral("--seed is only used with --twin"));
    // cl.twin is empty for both "--twin" and "--twin=", so twinFile decides: it is unset for the
    // first, which is valid, and empty for the second.
    if (cl.twin && twinFile && twinFile->isEmpty())
        return refuse(QStringLiteral("--twin= needs a file name"));

    // Leaves the default in place when the option is missing. An empty value, as in --voltage=,
    // counts as given and replaces the default with an empty text.
    auto take = [&](const QString& name, QString& field) {
        if (parser.isSet(name))
            field = parser.value(name);
    };
    take(kDeviceId, cl.form.deviceId);
    take(kVoltage, cl.form.voltageBase);
    take(kVoltageRange, cl.form.voltageRange);
    take(kCurrent, cl.form.currentBase);
    take(kCurrentRange, cl.form.currentRange);
    take(kInterval, cl.form.reportInterval);

    // For a missing option value() returns an empty text, and configFile takes that as it is. An
    // explicit empty name would therefore look the same as no --config at all, so it is refused
    // first.
    if (parser.isSet(names::configOption) && parser.value(names::configOption).isEmpty())
        return refuse(QStringLiteral("--%1 needs a file name").arg(names::configOption));
    cl.settings.configFile = parser.value(names::configOption);
    // From here on, an option without a value leaves the setting to the environment or the
    // settings file, in the precedence that the help describes.
    cl.settings.hostOption = valueIfSet(parser, names::hostOption);
    cl.settings.portOption = valueIfSet(parser, names::portOption);
    cl.settings.userOption = valueIfSet(parser, names::userOption);
    cl.settings.passwordFileOption = valueIfSet(parser, names::passwordFileOption);
    // Comes from the filter, as the parser saw a bare switch and has no value for it.
    cl.settings.tlsOption = tls;
    cl.settings.caFileOption = valueIfSet(parser, names::caFileOption);
    cl.settings.certFileOption = valueIfSet(parser, names::certFileOption);
    cl.settings.keyFileOption = valueIfSet(parser, names::keyFileOption);
    cl.settings.mqttVersionOption = valueIfSet(parser, names::mqttVersionOption);
    return cl;
}

SimulationInputs simulationInputs(const FormValues& form)
{
    // Filled by position: voltage base and range, then current base and range. The values stay
    // text, in UTF-8; the device id and the report interval are not part of them.
    return {form.voltageBase.toStdString(), form.voltageRange.toStdString(), form.currentBase.toStdString(),
            form.currentRange.toStdString()};
}

} // namespace pump
