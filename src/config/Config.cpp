#include "config/Config.h"

#include "base/Platform.h"
#include "config/Numbers.h"
#include "config/Options.h"
#include "config/Settings.h"
#include "fleet/PumpNumbers.h"
#include "pump/Protocol.h"
#include "pump/TwinFile.h"
#include "scenario/Scenario.h"
#include "telemetry/DeviceStatus.h"
#include "telemetry/PrefilledForm.h"
#include "telemetry/NumberText.h"
#include "telemetry/Reporting.h"

#include <array>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <random>
#include <span>

namespace pump::config {

namespace {

// What the command line said of one option: whether it was given, and its
// value (the last one given wins). A switch that may carry a value has none
// when given bare.
struct Given
{
    bool set = false;
    std::optional<std::string> value;
    std::size_t times = 0; // how often it was given
};

struct Arguments
{
    std::array<Given, kOptionCount> given;
    std::vector<std::string> positional;

    const Given& operator[](OptionId id) const { return given[std::size_t(id)]; }
    bool isSet(OptionId id) const { return (*this)[id].set; }
    std::optional<std::string> value(OptionId id) const { return isSet(id) ? (*this)[id].value : std::nullopt; }
};

// Which of the table's options a command line takes.
using Accepts = bool (*)(const Option&);

bool everyOption(const Option&)
{
    return true;
}

const Option* longOption(std::string_view name, Accepts accepts)
{
    for (const Option& o : options())
        if (!o.flag.empty() && o.flag == name && accepts(o))
            return &o;
    return nullptr;
}

const Option* shortOption(char name, Accepts accepts)
{
    for (const Option& o : options())
        if (o.shortFlag == name && accepts(o))
            return &o;
    return nullptr;
}

// The long option among those that `accepts` that an unknown `name` was
// likely meant to be.
std::optional<std::string_view> meantOption(std::string_view name, Accepts accepts)
{
    std::vector<std::string_view> flags;
    for (const Option& o : options())
        if (!o.flag.empty() && accepts(o))
            flags.push_back(o.flag);
    return closestName(name, flags);
}

// The arguments from `first` on against the options of the table that
// `accepts`: `--name`, `--name=value`, `--name value`, `-h`, and `--`
// before arguments that are not options. The words of the errors are those
// that users of this program have always seen, followed by a likely meaning
// where there is one.
Expected<Arguments> readArguments(const std::vector<std::string>& arguments, std::size_t first, Accepts accepts)
{
    Arguments read;
    std::vector<std::string> unknown;
    std::optional<std::string> error;
    bool optionsEnded = false;
    // An option that takes its value only after '=', given bare just before.
    const Option* bareBefore = nullptr;
    for (std::size_t i = first; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        const Option* bare = std::exchange(bareBefore, nullptr);
        if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
            // `--twin docs/twin.yaml`: the file meant for the option.
            if (bare && read.positional.empty() && !error)
                error = "unexpected argument '" + argument + "': " + flagText(*bare) + " takes its " +
                        std::string(bare->valueName) + " only after '=': " + flagText(*bare) + "=" + argument;
            read.positional.push_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        if (argument[1] != '-') {
            // Short options, several in one word (-h).
            for (const char name : std::string_view(argument).substr(1)) {
                const Option* o = shortOption(name, accepts);
                if (!o) {
                    unknown.push_back(std::string(1, name));
                    continue;
                }
                read.given[std::size_t(o->id)].set = true;
            }
            continue;
        }
        const std::size_t equals = argument.find('=');
        const std::string name = argument.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        const Option* o = longOption(name, accepts);
        if (!o) {
            unknown.push_back(name);
            continue;
        }
        Given& given = read.given[std::size_t(o->id)];
        given.set = true;
        ++given.times;
        switch (o->takes) {
        case Takes::Nothing:
            if (equals != std::string::npos && !error)
                error = "Unexpected value after '--" + name + "'.";
            break;
        case Takes::AttachedValue:
            given.value = equals == std::string::npos ? std::nullopt : std::optional(argument.substr(equals + 1));
            if (equals == std::string::npos)
                bareBefore = o;
            break;
        case Takes::Value:
            if (equals != std::string::npos) {
                given.value = argument.substr(equals + 1);
            } else if (i + 1 < arguments.size()) {
                given.value = arguments[++i];
            } else if (!error) {
                error = "Missing value after '" + argument + "'.";
                given.set = false;
            }
            break;
        }
    }
    if (!unknown.empty()) {
        std::string text;
        if (unknown.size() == 1) {
            text = "Unknown option '" + unknown.front() + "'.";
        } else {
            std::string list;
            for (const std::string& name : unknown)
                list += (list.empty() ? "" : ", ") + name;
            text = "Unknown options: " + list + ".";
        }
        for (const std::string& name : unknown)
            if (const auto meant = name.size() > 1 ? meantOption(name, accepts) : std::nullopt)
                text += " Did you mean --" + std::string(*meant) +
                        (unknown.size() == 1 ? std::string("?") : " for '" + name + "'?");
        return fail(text + " See --help for every option.");
    }
    if (error)
        return fail(*error);
    return read;
}

std::string flagOf(OptionId id)
{
    return flagText(option(id));
}

// "--fleet needs a whole number of pumps from 1 to 100000000, not "x"".
std::string needsText(OptionId id, std::string_view given)
{
    const Option& o = option(id);
    return flagText(o) + (o.kind == Kind::Choice ? " is " : " needs ") + acceptedText(o) + ", not \"" +
           std::string(given) + "\"";
}

// A file the run writes at its end (--report, --html): found out now rather
// than after a run of an hour.
Expected<void> checkOutputFile(OptionId id, const std::string& path)
{
    if (path.empty())
        return fail(flagOf(id) + " needs a file name");
    if (platform::pathKind(path) == platform::PathKind::Folder)
        return fail(flagOf(id) + " \"" + path + "\" is a folder, not a file");
    const std::size_t slash = path.find_last_of("/\\");
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (platform::pathKind(folder) != platform::PathKind::Folder)
        return fail(flagOf(id) + " \"" + path + "\": its folder \"" + folder + "\" does not exist");
    return {};
}

// Whether two names are one file's by their text alone ("out.xml" and
// "./out.xml"): the files need not exist yet.
bool sameFileName(const std::string& a, const std::string& b)
{
    const auto normal = [](const std::string& name) {
        return std::filesystem::path(std::u8string(name.begin(), name.end())).lexically_normal();
    };
    try {
        return normal(a) == normal(b);
    } catch (const std::exception&) {
        return a == b; // a name that the system's paths cannot hold
    }
}

// The files a run or merge writes at its end, each named by its option: one
// file for two would keep only the one written last.
Expected<void> distinctOutputs(std::span<const std::pair<OptionId, std::optional<std::string>*>> outputs)
{
    for (std::size_t i = 0; i < outputs.size(); ++i)
        for (std::size_t j = i + 1; j < outputs.size(); ++j)
            if (*outputs[i].second && *outputs[j].second && sameFileName(**outputs[i].second, **outputs[j].second))
                return fail(flagOf(outputs[i].first) + " and " + flagOf(outputs[j].first) + " name the same file \"" +
                            **outputs[i].second + "\"");
    return {};
}

// A file that configures the run (twin model, scenario), read as the
// settings file is: a pipe is waited for within the same bound and a
// termination request ends the wait, but a folder or a device is refused.
struct ModelFile
{
    std::string text;
    bool interrupted = false;
};

Expected<ModelFile> readModelFile(const std::string& what, const std::string& path)
{
    const std::string named = what + " \"" + path + "\"";
    if (platform::pathKind(path) == platform::PathKind::Folder)
        return fail(named + " is a folder, not a file");
    const Expected<platform::StartupFile> read = platform::readStartupFile(path, kSettingsFileLimit, kWriterWait,
                                                                           platform::FileKinds::RegularOrPipe);
    if (!read)
        return fail(named + ": cannot be read: " + read.error());
    if (read->interrupted)
        return ModelFile{{}, true};
    if (read->tooLarge)
        return fail(named + " is larger than " + std::to_string(kSettingsFileLimit / 1024) +
                    " KiB; is it the right file?");
    return ModelFile{read->content, false};
}

class Loader
{
public:
    explicit Loader(const Invocation& invocation) : m_invocation(invocation) {}

    Expected<RunConfig, UsageError> load();

private:
    Expected<void> readCommandLine();
    Expected<void> readForm();
    Expected<void> readHeadless();
    Expected<void> readFleet();
    Expected<void> readTwin();
    Expected<std::uint64_t> readSeed(std::optional<std::uint64_t> otherwise) const;
    Expected<void> readScenarioFile();
    Expected<void> readScenario(std::uint64_t runPumps, fleet::Shard shard);
    Expected<void> readMetrics();
    Expected<void> applyBroker(fleet::FleetConfig& fleet);
    Expected<void> checkHost() const;
    template <typename T>
    Expected<T> read(OptionId id, Expected<T> (*reader)(const Option&, std::string_view)) const
    {
        const std::string text = valueOf(id);
        Expected<T> value = reader(option(id), text);
        if (!value)
            return fail(needsText(id, text));
        return value;
    }
    // The option's value from the command line, else the table's default.
    std::string valueOf(OptionId id) const { return m_sources.value(id).value_or(Sourced{}).value; }

    auto refuse(std::string text)
    {
        return pump::fail(UsageError{std::move(text), m_unattended, std::move(m_config.warnings), false});
    }

    const Invocation& m_invocation;
    Arguments m_arguments;
    SettingSources m_sources{[this](OptionId id) { return m_arguments.value(id); }, nullptr};
    RunConfig m_config;
    bool m_unattended = false;
    bool m_interrupted = false;
    // --scenario: the file as parsed and as read.
    std::optional<scenario::Scenario> m_scenario;
    std::string m_scenarioText;
};

Expected<void> Loader::readCommandLine()
{
    const std::vector<std::string>& arguments = m_invocation.arguments;
    // Before the mode is known for sure, a word that asks for a mode without
    // a window still says where an error should go.
    // A mistyped one too: `--headles` meant a mode without a window.
    for (std::size_t i = 1; i < arguments.size() && arguments[i] != "--"; ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--headless" || argument.starts_with("--fleet") || argument.starts_with("--scenario"))
            m_unattended = true;
        else if (argument.starts_with("--") && !longOption(argument.substr(2, argument.find('=') - 2), everyOption))
            if (const auto meant = meantOption(argument.substr(2, argument.find('=') - 2), everyOption))
                m_unattended = m_unattended || *meant == "headless" || *meant == "fleet" || *meant == "scenario";
    }

    Expected<Arguments> read = readArguments(arguments, 1, everyOption);
    if (!read)
        return fail(read.error());
    m_arguments = std::move(*read);
    const Arguments& a = m_arguments;
    if (!a.positional.empty())
        return fail("unexpected argument '" + a.positional.front() + "'");

    const bool headless = a.isSet(OptionId::Headless);
    const bool scenario = a.isSet(OptionId::Scenario);
    // A scenario without --headless is a fleet of the scenario's pumps.
    const bool fleet = a.isSet(OptionId::Fleet) || (scenario && !headless);
    m_unattended = headless || fleet;
    if (headless && a.isSet(OptionId::Fleet))
        return fail(std::string("--headless and --fleet exclude each other"));
    m_config.mode = fleet ? Mode::Fleet : headless ? Mode::Headless : Mode::Window;

    for (const Option& o : options())
        if (o.scope == Scope::Merge && a.isSet(o.id))
            return fail(flagOf(o.id) + " is only used with " + std::string(kMergeCommand));

    // Options that only mean something in another mode would be silently
    // ignored, which hides a mistake.
    if (!headless && !fleet) {
        for (const Scope scope : {Scope::Unattended, Scope::Form})
            for (const Option& o : options())
                if (o.scope == scope && a.isSet(o.id))
                    return fail(flagOf(o.id) + " is only used with --headless or --fleet");
    }
    if (!fleet) {
        for (const Option& o : options())
            if (o.scope == Scope::Fleet && a.isSet(o.id))
                return fail(flagOf(o.id) + " is only used with --fleet");
    }
    if (a.isSet(OptionId::Seed) && !a.isSet(OptionId::Twin) && !scenario)
        return fail(std::string("--seed is only used with --twin or --scenario"));
    for (const OptionId id : {OptionId::Report, OptionId::Junit, OptionId::Html})
        if (a.isSet(id) && !scenario)
            return fail(flagOf(id) + " is only used with --scenario");
    if (const auto twin = a.value(OptionId::Twin); twin && twin->empty())
        return fail(std::string("--twin= needs a file name"));
    // One source of the twins' parameters: the scenario's twin keys.
    if (scenario && a.value(OptionId::Twin))
        return fail(std::string("--twin=FILE and --scenario exclude each other: a scenario's pumps are twins "
                                "whose parameters its twin: keys set"));
    for (const OptionId id : {OptionId::Scenario, OptionId::Report, OptionId::Junit, OptionId::Html})
        if (const auto file = a.value(id); file && file->empty())
            return fail(flagOf(id) + " needs a file name");
    if (const auto file = a.value(OptionId::Config); file && file->empty())
        return fail(std::string("--config needs a file name"));

    if (a.isSet(OptionId::Help))
        m_config.action = Action::ShowHelp;
    else if (a.isSet(OptionId::Version))
        m_config.action = Action::ShowVersion;
    return {};
}

Expected<void> Loader::readForm()
{
    FormTexts& form = m_config.form;
    form.deviceId = valueOf(OptionId::DeviceId);
    form.voltageBase = valueOf(OptionId::Voltage);
    form.voltageRange = valueOf(OptionId::VoltageRange);
    form.currentBase = valueOf(OptionId::Current);
    form.currentRange = valueOf(OptionId::CurrentRange);
    form.reportInterval = valueOf(OptionId::Interval);
    // Read once: the texts do not change during a run.
    m_config.numbers = readSimulationNumbers(
        {form.voltageBase, form.voltageRange, form.currentBase, form.currentRange});
    m_config.reportPeriod = reportPeriod(form.reportInterval);

    // The form's rules replace a value that does not read; typed on the
    // command line, that would pass unseen.
    const auto replaced = [&](OptionId id, const std::string& uses) {
        const auto given = m_arguments.value(id);
        m_config.warnings.push_back("warning: " + flagOf(id) + " \"" + given.value_or("") + "\" is not " +
                                    std::string(option(id).what) + "; the pump uses " + uses + " instead");
    };
    for (const auto& [id, text] : {std::pair{OptionId::Voltage, &form.voltageBase},
                                   {OptionId::VoltageRange, &form.voltageRange},
                                   {OptionId::Current, &form.currentBase},
                                   {OptionId::CurrentRange, &form.currentRange}})
        if (m_arguments.isSet(id) && !readNumber(*text))
            replaced(id, std::string(option(id).defaultValue));
    // An interval of 5 s is either what was typed or the fallback.
    if (m_arguments.isSet(OptionId::Interval) &&
        m_config.reportPeriod == std::chrono::seconds(kDefaultReportIntervalSeconds) &&
        readWholeNumber(form.reportInterval) != kDefaultReportIntervalSeconds)
        replaced(OptionId::Interval, std::string(option(OptionId::Interval).defaultValue) + " s");
    return {};
}

// The broker, the form's numbers and the report period, as every pump of a
// fleet uses them. Fails when no broker host is configured: nothing would
// ever connect.
// Without a window nobody can type a host in later: a run without one would
// only fail its connects, so it stops before anything connects.
Expected<void> Loader::checkHost() const
{
    if (m_config.broker._brokerHost.empty())
        return fail(missingHostText(m_config.broker.settingsFile));
    return {};
}

Expected<void> Loader::applyBroker(fleet::FleetConfig& fleet)
{
    if (const auto host = checkHost(); !host)
        return host;
    fleet.broker = connectSettings(m_config.broker);
    fleet.brokerAddress = brokerAddressText(m_config.broker);
    fleet.simulation = m_config.numbers;
    fleet.reportPeriod = m_config.reportPeriod;
    return {};
}

// The twins' seed: --seed, else `otherwise`, else a fresh one.
Expected<std::uint64_t> Loader::readSeed(std::optional<std::uint64_t> otherwise) const
{
    if (m_arguments.value(OptionId::Seed))
        return read(OptionId::Seed, readWhole);
    if (otherwise)
        return *otherwise;
    std::random_device device;
    return (std::uint64_t(device()) << 32) ^ device();
}

// The twin's settings from --twin[=FILE], --seed and the form.
Expected<void> Loader::readTwin()
{
    if (!m_arguments.isSet(OptionId::Twin))
        return {};
    TwinSettings settings;
    if (const auto path = m_arguments.value(OptionId::Twin)) {
        Expected<ModelFile> file = readModelFile("twin file", *path);
        if (!file)
            return fail(file.error());
        if (file->interrupted) {
            m_interrupted = true;
            return fail(std::string());
        }
        auto parsed = twin::parseParameters(file->text, *path);
        if (!parsed)
            return fail(std::move(parsed).error());
        settings.parameters = std::move(*parsed);
    }
    // The nominal values are read once; the plain pumps read them at every
    // record, but the command line cannot change under a running process.
    // The window's form can: the window keeps its twin's in step with it.
    settings.nominal = m_config.numbers;
    const Expected<std::uint64_t> seed = readSeed(std::nullopt);
    if (!seed)
        return fail(seed.error());
    settings.seed = *seed;
    m_config.twin = true;
    m_config.fleet.twin = std::move(settings);
    return {};
}

Expected<void> Loader::readMetrics()
{
    const auto port = m_arguments.value(OptionId::MetricsPort);
    const auto address = m_arguments.value(OptionId::MetricsAddress);
    if (!port) {
        if (address)
            return fail(std::string("--metrics-address needs --metrics-port"));
        return {};
    }
    const Expected<int> number = read(OptionId::MetricsPort, readPort);
    if (!number)
        return fail(number.error());
    // Local only unless asked: the counters say how a load test is going.
    m_config.metrics = MetricsEndpoint{std::string(trimmed(valueOf(OptionId::MetricsAddress))), *number};
    return {};
}

Expected<void> Loader::readHeadless()
{
    const std::string deviceId(trimBlanks(m_config.form.deviceId));
    if (deviceId.empty())
        return fail(std::string("--device-id is blank; a device identifier is needed to connect"));
    // The window lets such an identifier connect and fail at its first
    // report; unattended, it would sit there doing nothing (or obey commands
    // meant for other pumps), so it is refused at once.
    if (const auto checked = checkDeviceId(deviceId); !checked)
        return fail("--device-id: " + checked.error());
    m_config.deviceId = deviceId;
    if (const auto host = checkHost(); !host)
        return host;
    if (!m_arguments.isSet(OptionId::Twin) && !m_scenario)
        return readMetrics();

    // One twin pump is a fleet of one that tells everything it does.
    auto idTemplate = fleet::DeviceIdTemplate::parse(deviceId);
    if (!idTemplate)
        return fail("--device-id: " + idTemplate.error());
    fleet::FleetConfig& fleet = m_config.fleet;
    fleet.pumps = {1, 1};
    fleet.idTemplate = *idTemplate;
    if (const auto applied = applyBroker(fleet); !applied)
        return applied;
    fleet.verbose = true;
    fleet.statsInterval = std::chrono::hours(24); // the last line only
    if (m_scenario) {
        // A scenario's progress and the loop's busy share come with the
        // stats lines.
        const Expected<double> seconds = readDecimal(option(OptionId::StatsInterval), valueOf(OptionId::StatsInterval));
        fleet.statsInterval = std::chrono::milliseconds(std::llround(*seconds * 1000));
        if (m_scenario->pumps && *m_scenario->pumps != 1)
            m_config.warnings.push_back("--headless plays one pump: the scenario's pumps: " +
                                        std::to_string(*m_scenario->pumps) + " is not used");
        if (const auto read = readScenario(1, {}); !read)
            return read;
    } else if (const auto twin = readTwin(); !twin) {
        return twin;
    }
    return readMetrics();
}

// The scenario file that --scenario names, read as a twin file is; its
// interval stands unless --interval is given.
Expected<void> Loader::readScenarioFile()
{
    const std::string path = *m_arguments.value(OptionId::Scenario);
    Expected<ModelFile> file = readModelFile("scenario file", path);
    if (!file)
        return fail(file.error());
    if (file->interrupted) {
        m_interrupted = true;
        return fail(std::string());
    }
    auto parsed = scenario::parseScenario(file->text, path);
    if (!parsed)
        return fail(std::move(parsed).error());
    m_scenario = std::move(*parsed);
    m_scenarioText = std::move(file->text);
    if (m_scenario->intervalSeconds && !m_arguments.isSet(OptionId::Interval))
        m_config.reportPeriod = std::chrono::seconds(*m_scenario->intervalSeconds);
    const std::array outputs{std::pair{OptionId::Report, &m_config.reportFile},
                             std::pair{OptionId::Junit, &m_config.junitFile},
                             std::pair{OptionId::Html, &m_config.htmlFile}};
    for (const auto& [id, target] : outputs) {
        if (const auto file = m_arguments.value(id)) {
            if (const auto checked = checkOutputFile(id, *file); !checked)
                return fail(checked.error());
            *target = *file;
        }
    }
    if (const auto distinct = distinctOutputs(outputs); !distinct)
        return fail(distinct.error());
    return {};
}

// The twins and the run of the scenario: `runPumps` of the whole run, the
// shard this process plays.
Expected<void> Loader::readScenario(std::uint64_t runPumps, fleet::Shard shard)
{
    TwinSettings settings;
    settings.parameters = m_scenario->twin;
    settings.nominal = m_config.numbers;
    const Expected<std::uint64_t> seed = readSeed(m_scenario->seed);
    if (!seed)
        return fail(seed.error());
    settings.seed = *seed;
    scenario::ScenarioConfig run;
    run.runPumps = runPumps;
    run.shardIndex = shard.index;
    run.shardCount = shard.count;
    run.seed = settings.seed;
    run.intervalSeconds = std::max<std::int64_t>(1, m_config.fleet.reportPeriod.count() / 1000);
    run.text = std::move(m_scenarioText);
    run.scenario = std::move(*m_scenario);
    m_config.twin = true;
    m_config.fleet.twin = std::move(settings);
    m_config.scenario = std::move(run);
    return {};
}

Expected<void> Loader::readFleet()
{
    const Arguments& a = m_arguments;
    std::optional<std::uint64_t> count;
    if (a.value(OptionId::Fleet)) {
        const Expected<std::uint64_t> given = read(OptionId::Fleet, readWhole);
        if (!given)
            return fail(given.error());
        count = *given;
    } else if (m_scenario && m_scenario->pumps) {
        count = *m_scenario->pumps;
    } else {
        return fail("scenario file \"" + *a.value(OptionId::Scenario) +
                    "\" names no pumps: give them with pumps: in the file or with --fleet N");
    }

    const std::string templateText = a.isSet(OptionId::DeviceId) ? std::string(trimBlanks(m_config.form.deviceId))
                                                                 : std::string(fleet::DeviceIdTemplate::kDefault);
    const auto parsedTemplate = fleet::DeviceIdTemplate::parse(templateText);
    if (!parsedTemplate)
        return fail("--device-id: " + parsedTemplate.error());
    const fleet::DeviceIdTemplate& idTemplate = *parsedTemplate;
    if (!idTemplate.hasNumber() && *count > 1)
        return fail("--device-id \"" + templateText +
                    "\" has no {n}: every pump would have the same client identifier, and the broker would keep "
                    "throwing them off each other");

    // The pumps of 1..N that --shard I/K gives this process; all of them
    // without the option. A shard without a pump is refused.
    fleet::Shard whichShard;
    if (const auto shardText = a.value(OptionId::Shard)) {
        const auto parsed = shard(*shardText);
        if (!parsed)
            return fail("--shard \"" + *shardText + "\" is not I/K with whole numbers 0 <= I < K (for example 0/4)");
        if (parsed->count > *count)
            return fail("--shard " + *shardText + ": " + std::to_string(parsed->count) + " shards of " +
                        std::to_string(*count) + " pumps would leave shards without a pump");
        whichShard = {parsed->index, parsed->count};
    }
    const fleet::PumpRange pumps = fleet::shardRange(*count, whichShard);
    for (const std::uint64_t n : {pumps.first, pumps.last}) {
        if (const auto checked = checkDeviceId(idTemplate.format(n)); !checked)
            return fail("--device-id: " + checked.error());
    }

    fleet::FleetConfig& config = m_config.fleet;
    config.pumps = pumps;
    config.idTemplate = idTemplate;
    const Expected<double> rate = read(OptionId::ConnectRate, readDecimal);
    if (!rate)
        return fail(rate.error());
    config.connectRate = *rate;
    const Expected<double> statsSeconds = read(OptionId::StatsInterval, readDecimal);
    if (!statsSeconds)
        return fail(statsSeconds.error());
    config.statsInterval = std::chrono::milliseconds(std::llround(*statsSeconds * 1000));
    const Expected<std::string> format = read(OptionId::StatsFormat, readChoice);
    if (!format)
        return fail(format.error());
    config.statsFormat = *format == "json" ? fleet::StatsFormat::Json : fleet::StatsFormat::Text;
    config.verbose = a.isSet(OptionId::Verbose);
    if (const auto addresses = a.value(OptionId::BindAddress)) {
        std::size_t start = 0;
        for (;;) {
            const std::size_t comma = addresses->find(',', start);
            const std::string address(trimmed(std::string_view(*addresses).substr(start, comma - start)));
            if (!platform::isNumericAddress(address))
                return fail("--bind-address: \"" + address + "\" is not a numeric IPv4 or IPv6 address");
            config.bindAddresses.push_back(address);
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
    }

    if (const auto applied = applyBroker(config); !applied)
        return applied;
    if (m_scenario) {
        if (const auto read = readScenario(*count, whichShard); !read)
            return read;
    } else if (const auto twin = readTwin(); !twin) {
        return twin;
    }
    return readMetrics();
}

// `pump-simulator merge REPORT... [--json FILE] [--junit FILE] [--html FILE]`:
// reports and the options of its own, nothing of the broker or the settings.
Expected<RunConfig, UsageError> loadMerge(const std::vector<std::string>& arguments)
{
    const auto refuse = [](std::string text) { return pump::fail(UsageError{std::move(text), true, {}, false}); };
    const Expected<Arguments> read = readArguments(arguments, 2, [](const Option& o) {
        return o.scope == Scope::Merge || o.id == OptionId::Help;
    });
    if (!read)
        return refuse(read.error());
    RunConfig config;
    if (read->isSet(OptionId::Help)) {
        config.action = Action::ShowHelp;
        return config;
    }
    config.action = Action::Merge;
    MergeConfig& merge = config.merge;
    merge.reports = read->positional;
    const std::array outputs{std::pair{OptionId::MergeJson, &merge.json}, std::pair{OptionId::MergeJunit, &merge.junit},
                             std::pair{OptionId::MergeHtml, &merge.html}};
    for (const auto& [id, target] : outputs) {
        *target = read->value(id);
        if (*target && (*target)->empty())
            return refuse(flagOf(id) + " needs a file name");
        // Merge writes one file of each: a second would silently win.
        if ((*read)[id].times > 1)
            return refuse(flagOf(id) + " is given more than once: merge writes one file of each");
    }
    if (const auto distinct = distinctOutputs(outputs); !distinct)
        return refuse(distinct.error());
    if (merge.reports.empty())
        return refuse("merge needs the reports to add: pump-simulator merge REPORT... [--json FILE] [--junit FILE] "
                      "[--html FILE]");
    if (merge.html)
        if (const auto checked = checkOutputFile(OptionId::MergeHtml, *merge.html); !checked)
            return refuse(checked.error());
    return config;
}

Expected<RunConfig, UsageError> Loader::load()
{
    const std::vector<std::string>& arguments = m_invocation.arguments;
    if (arguments.size() > 1 && arguments[1] == kMergeCommand)
        return loadMerge(arguments);

    if (const auto read = readCommandLine(); !read)
        return refuse(read.error());
    if (m_config.action != Action::Run)
        return std::move(m_config);

    BrokerOptions broker;
    const Arguments& a = m_arguments;
    broker.configFile = a.value(OptionId::Config).value_or(std::string());
    broker.defaultConfigFile = m_invocation.defaultConfigFile;
    broker.host = a.value(OptionId::BrokerHost);
    broker.port = a.value(OptionId::BrokerPort);
    broker.user = a.value(OptionId::BrokerUser);
    broker.passwordFile = a.value(OptionId::BrokerPasswordFile);
    if (a.isSet(OptionId::BrokerTls))
        broker.tls = a.value(OptionId::BrokerTls).value_or("true");
    broker.caFile = a.value(OptionId::BrokerCaFile);
    broker.certFile = a.value(OptionId::BrokerCertFile);
    broker.keyFile = a.value(OptionId::BrokerKeyFile);
    broker.mqttVersion = a.value(OptionId::MqttVersion);
    const auto stopped = [&] {
        UsageError error{{}, m_unattended, std::move(m_config.warnings), true};
        error.scenario = a.isSet(OptionId::Scenario);
        return pump::fail(std::move(error));
    };
    SettingsResult settings = loadBrokerSettings(broker, m_invocation.environment);
    m_config.warnings = std::move(settings.warnings);
    if (settings.interrupted)
        return stopped();
    if (!settings.settings)
        return refuse(settings.settings.error());
    m_config.broker = std::move(*settings.settings);

    if (const auto form = readForm(); !form)
        return refuse(form.error());
    if (a.isSet(OptionId::Scenario)) {
        const auto read = readScenarioFile();
        if (m_interrupted)
            return stopped();
        if (!read)
            return refuse(read.error());
    }
    Expected<void> mode;
    if (m_config.mode == Mode::Headless)
        mode = readHeadless();
    else if (m_config.mode == Mode::Fleet)
        mode = readFleet();
    else
        mode = readTwin();
    if (m_interrupted)
        return stopped();
    if (!mode)
        return refuse(mode.error());
    return std::move(m_config);
}

} // namespace

Expected<RunConfig, UsageError> load(const Invocation& invocation)
{
    return Loader(invocation).load();
}

} // namespace pump::config
