#include "config/Settings.h"

#include "base/Platform.h"
#include "broker/Tls.h"
#include "config/Ini.h"
#include "config/Numbers.h"
#include "config/Options.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <vector>

namespace pump::config {

namespace {

std::string inQuotes(std::string_view text)
{
    return "\"" + std::string(text) + "\"";
}

std::string flag(OptionId id)
{
    return std::string(option(id).flag);
}

std::string variable(OptionId id)
{
    return std::string(option(id).variable);
}

std::string key(OptionId id)
{
    return std::string(option(id).iniKey);
}

const std::string section(kBrokerSection);

// "--broker-user, PUMP_SIMULATOR_BROKER_USER or user= in [broker]": every
// place a broker setting can be given.
std::string everyPlace(OptionId id)
{
    return "--" + flag(id) + ", " + variable(id) + " or " + key(id) + "= in [" + section + "]";
}

// The TLS files by their role, in the words the messages use.
struct TlsFile
{
    const char* what;
    mqtt::tls::FileRole role;
    std::optional<Sourced> source;
};

bool exists(const std::string& path)
{
    return !path.empty() && platform::pathKind(path).has_value();
}

// The same file however it is named, for warning once per file.
std::string identity(const std::string& path)
{
    std::error_code error;
    const std::filesystem::path canonical =
        std::filesystem::canonical(std::filesystem::path(std::u8string(path.begin(), path.end())), error);
    if (error)
        return path;
    const std::u8string text = canonical.u8string();
    return std::string(text.begin(), text.end());
}

// What the command line gave for each broker option.
std::optional<std::string> commandLineValue(const BrokerOptions& options, OptionId id)
{
    switch (id) {
    case OptionId::BrokerHost:
        return options.host;
    case OptionId::BrokerPort:
        return options.port;
    case OptionId::BrokerUser:
        return options.user;
    case OptionId::BrokerTls:
        return options.tls;
    case OptionId::BrokerCaFile:
        return options.caFile;
    case OptionId::BrokerCertFile:
        return options.certFile;
    case OptionId::BrokerKeyFile:
        return options.keyFile;
    case OptionId::MqttVersion:
        return options.mqttVersion;
    default:
        return std::nullopt;
    }
}

// "port: 1883" meant as "host:port": the port belongs in its own setting.
// An IPv6 address has more than one ':' and stays as it is.
std::optional<std::string> portInHost(std::string_view host)
{
    std::size_t colon = host.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == host.size())
        return std::nullopt;
    const bool bracketed = host.front() == '[' && colon > 0 && host[colon - 1] == ']';
    if (!bracketed && host.find(':') != colon)
        return std::nullopt;
    const std::string_view port = host.substr(colon + 1);
    if (port.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    return std::string(port);
}

// The settings file's keys, from the table.
std::vector<std::string_view> settingsKeys()
{
    std::vector<std::string_view> keys;
    for (const Option& o : options())
        if (!o.iniKey.empty())
            keys.push_back(o.iniKey);
    return keys;
}

// One warning for each line of the settings file that is not read the way
// it may look.
void warnAboutLines(const IniFile& file, const std::string& path, std::vector<std::string>& warnings)
{
    const std::vector<std::string_view> keys = settingsKeys();
    const std::string_view sections[] = {kBrokerSection};
    std::vector<std::pair<int, std::string>> found; // in the order of their lines
    const auto at = [&](int line) {
        return "warning: settings file " + inQuotes(path) + ", line " + std::to_string(line) + ": ";
    };
    for (const IniNote& note : file.notes) {
        switch (note.kind) {
        case IniNote::Kind::KeyOutsideSection:
            found.emplace_back(note.line, at(note.line) + "key " + note.name +
                                              " is outside any section and is not read; put it " + "under [" + section +
                                              "]");
            break;
        case IniNote::Kind::UnknownSection: {
            std::string text = at(note.line) + "section [" + note.name + "] is not one this program reads";
            if (const auto meant = closestName(note.name, sections))
                text += "; did you mean [" + std::string(*meant) + "]?";
            found.emplace_back(note.line, text);
            break;
        }
        case IniNote::Kind::RepeatedSection:
            found.emplace_back(note.line, at(note.line) + "section [" + note.name + "] again (first on line " +
                                              std::to_string(note.firstLine) +
                                              "); its keys are read as one section's, and a key " +
                                              "given twice keeps its last value");
            break;
        case IniNote::Kind::RepeatedKey:
            found.emplace_back(note.line, at(note.line) + "key " + note.name + " in [" + note.section +
                                              "] again (also on line " + std::to_string(note.firstLine) +
                                              "); the last one, on line " + std::to_string(note.line) + ", is used");
            break;
        }
    }
    // Keys that this program does not know.
    std::vector<std::pair<int, std::string>> unknown;
    if (const auto found = file.lines.find(kBrokerSection); found != file.lines.end())
        for (const auto& [name, line] : found->second)
            if (std::find(keys.begin(), keys.end(), name) == keys.end())
                unknown.emplace_back(line, name);
    for (const auto& [line, name] : unknown) {
        std::string text = at(line) + "unknown key " + name + " in [" + section + "] is not read";
        if (const auto meant = closestName(name, keys))
            text += "; did you mean " + std::string(*meant) + "?";
        found.emplace_back(line, text);
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [line, text] : found)
        warnings.push_back(std::move(text));
}

// Reads the broker settings in steps, each a member; the first error ends
// the reading.
class SettingsReader
{
public:
    SettingsReader(const BrokerOptions& options, const EnvironmentLookup& environment)
        : m_options(options), m_environment(environment)
    {}

    SettingsResult read()
    {
        const Expected<void> read = readAll();
        if (!read)
            m_result.settings = fail(read.error());
        return std::move(m_result);
    }

private:
    Expected<void> readAll();
    Expected<void> readSettingsFile();
    Expected<void> readPasswordFile(const std::string& path);
    Expected<void> readConnection();
    Expected<void> readTls();
    void checkPrivate(const std::string& path, const std::string& what);
    Expected<void> interrupted()
    {
        m_result.interrupted = true;
        return fail(std::string("stopped while waiting for a settings file"));
    }

    const BrokerOptions& m_options;
    const EnvironmentLookup& m_environment;
    SettingsResult m_result{BrokerSettings{}, {}};
    std::set<std::string> m_checked;
    std::string m_filePath;
    IniFile m_file;
    bool m_fileRead = false;
    std::optional<SettingSources> m_sources;
    std::optional<Sourced> m_password;
};

// ssh and mosquitto warn about secrets that others can read; so do we, once
// per file. Only regular files: the bits of a pipe or a device say nothing
// about who else can see what passes through it.
void SettingsReader::checkPrivate(const std::string& path, const std::string& what)
{
    if (platform::pathKind(path) != platform::PathKind::Regular || !m_checked.insert(identity(path)).second)
        return;
    if (platform::othersMayAccess(path))
        m_result.warnings.push_back(
            "warning: " + what + " " + inQuotes(path) +
            " can be read or written by other users; make it private with: " + platform::makePrivateCommand(path));
}

Expected<void> SettingsReader::readAll()
{
    if (const auto read = readSettingsFile(); !read)
        return read;
    m_sources.emplace([this](OptionId id) { return commandLineValue(m_options, id); }, m_environment,
                      m_fileRead ? &m_file : nullptr, m_filePath);
    m_password = m_sources->given(OptionId::BrokerPassword);
    // The password is only ever read from a file on the command line: a
    // value there would show in every process listing.
    if (m_options.passwordFile)
        if (const auto read = readPasswordFile(*m_options.passwordFile); !read)
            return read;
    if (const auto read = readConnection(); !read)
        return read;
    return readTls();
}

// An explicitly named file must be readable. The per-user default is
// optional, but once it exists it is meant to be used, so failing to read it
// is reported rather than silently connecting elsewhere.
Expected<void> SettingsReader::readSettingsFile()
{
    std::string role;
    if (!m_options.configFile.empty()) {
        m_filePath = m_options.configFile;
        role = "given with --" + flag(OptionId::Config);
    } else {
        const std::string defaultPath = m_options.defaultConfigFile.value_or(defaultConfigPath());
        if (!exists(defaultPath))
            return {};
        m_filePath = defaultPath;
        role = "the per-user default";
    }
    const std::string where = inQuotes(m_filePath) + " (" + role + ")";
    const Expected<platform::StartupFile> readFile = platform::readStartupFile(
        m_filePath, kSettingsFileLimit, kWriterWait, platform::FileKinds::RegularPipeOrDevice);
    if (!readFile)
        return fail("cannot read settings file " + where + ": " + readFile.error());
    const platform::StartupFile& read = *readFile;
    if (read.interrupted)
        return interrupted();
    checkPrivate(m_filePath, "settings file");
    if (read.tooLarge)
        return fail("settings file " + where + " is larger than " + std::to_string(kSettingsFileLimit / 1024) +
                    " KiB; is it the right file?");
    Expected<IniFile, IniError> parsed = readIni(read.content, {kBrokerSection});
    if (!parsed && parsed.error().kind == IniError::Kind::NotText)
        return fail("settings file " + where + " is not a valid INI file: it is not UTF-8 text free of NUL bytes");
    if (!parsed)
        return fail("settings file " + where + " is not a valid INI file: line " + std::to_string(parsed.error().line) +
                    " is neither [section], key=value nor a comment");
    m_file = std::move(*parsed);
    m_fileRead = true;
    warnAboutLines(m_file, m_filePath, m_result.warnings);
    return {};
}

Expected<void> SettingsReader::readPasswordFile(const std::string& path)
{
    const std::string where = inQuotes(path) + " (given with --" + flag(OptionId::BrokerPasswordFile) + ")";
    // `<(pass show ...)` is a pipe: read once, here, and waited for.
    const Expected<platform::StartupFile> readFile =
        platform::readStartupFile(path, kPasswordFileLimit, kWriterWait, platform::FileKinds::RegularPipeOrDevice);
    if (!readFile)
        return fail("cannot read password file " + where + ": " + readFile.error());
    const platform::StartupFile& read = *readFile;
    if (read.interrupted)
        return interrupted();
    checkPrivate(path, "password file");
    if (read.tooLarge)
        return fail("password file " + where + " is larger than " + std::to_string(kPasswordFileLimit / 1024) +
                    " KiB; an MQTT password is at most 65,535 bytes");
    // A NUL would end the password early on its way to the broker.
    if (read.content.find('\0') != std::string::npos)
        return fail("password file " + where + " holds a NUL byte, which a password cannot contain");
    // Editors and `echo` end the file with a line break that is not part of
    // the password; exactly one is dropped.
    std::string content = read.content;
    if (content.ends_with("\r\n"))
        content.resize(content.size() - 2);
    else if (content.ends_with('\n'))
        content.pop_back();
    m_password = Sourced{std::move(content), "option --" + flag(OptionId::BrokerPasswordFile)};
    return {};
}

// Host, port, account, version and whether TLS is on.
Expected<void> SettingsReader::readConnection()
{
    const SettingSources& sources = *m_sources;
    BrokerSettings& settings = *m_result.settings;
    settings.settingsFile = m_filePath.empty() ? m_options.defaultConfigFile.value_or(defaultConfigPath()) : m_filePath;

    if (auto host = sources.given(OptionId::BrokerHost)) {
        // Blanks around a host are invisible in a file or a variable, and
        // no host name has them.
        host->value = std::string(trimmed(host->value));
        const bool typed = host->origin.starts_with("option ");
        if (host->value.empty() && typed)
            return fail("--" + flag(OptionId::BrokerHost) + " is empty: give the broker's host name or address, or " +
                        "leave the option out to take the host from " + variable(OptionId::BrokerHost) +
                        " or the settings file");
        if (const auto port = portInHost(host->value); port && !host->value.empty())
            return fail("broker host " + inQuotes(host->value) + " from " + host->origin +
                        " holds a port: give the host alone, and the port with --" + flag(OptionId::BrokerPort) + " " +
                        *port + " (or " + variable(OptionId::BrokerPort) + ", or " + key(OptionId::BrokerPort) +
                        "= in [" + section + "])");
        if (!host->value.empty()) {
            settings._brokerHost = host->value;
            settings.hostOrigin = host->origin;
        }
    }

    const std::optional<Sourced> tls = sources.value(OptionId::BrokerTls);
    const Expected<bool> on = readBoolean(option(OptionId::BrokerTls), tls->value);
    if (!on)
        return fail("TLS setting " + inQuotes(tls->value) + " from " + tls->origin + " is " + on.error());
    settings._brokerTls = *on;

    // With TLS and no port anywhere, the port is TLS's own.
    std::optional<Sourced> port = sources.given(OptionId::BrokerPort);
    if (!port && settings._brokerTls)
        port = Sourced{"8883", "the default with TLS"};
    if (!port)
        port = sources.value(OptionId::BrokerPort);
    const Expected<int> number = readPort(option(OptionId::BrokerPort), port->value);
    if (!number)
        return fail("broker port " + inQuotes(port->value) + " from " + port->origin + " is " + number.error());
    settings._brokerPort = *number;
    settings.portOrigin = port->origin;

    // MQTT 3.x cannot carry a password without a user name, and the session
    // leaves it out then: a password that is silently not sent would look
    // like a broker that refuses the right one. A user name of blanks is no
    // user name: it would go out empty, with the password.
    const auto user = sources.given(OptionId::BrokerUser);
    const bool userGiven = user && !trimmed(user->value).empty();
    if (userGiven)
        settings._brokerUser = user->value;
    if (m_password) {
        settings._brokerPassword = m_password->value;
        if (!m_password->value.empty() && !userGiven)
            m_result.warnings.push_back("warning: the password from " + m_password->origin +
                                        " is not sent: no user name is set, and MQTT sends a password only together "
                                        "with a user name (set one with " +
                                        everyPlace(OptionId::BrokerUser) + ")");
    }

    const std::optional<Sourced> version = sources.value(OptionId::MqttVersion);
    const Expected<std::string> word = readChoice(option(OptionId::MqttVersion), version->value);
    if (!word)
        return fail("MQTT version " + inQuotes(version->value) + " from " + version->origin + " is " + word.error());
    settings._mqttVersion = *word == "3.1.1" ? mqtt::ProtocolVersion::V311
                            : *word == "5"   ? mqtt::ProtocolVersion::V5
                                             : mqtt::ProtocolVersion::V31;
    return {};
}

// The CA, certificate and key files, checked now so that a wrong one stops
// the program here and not at every connect.
Expected<void> SettingsReader::readTls()
{
    const SettingSources& sources = *m_sources;
    BrokerSettings& settings = *m_result.settings;
    TlsFile files[] = {
        {"CA file", mqtt::tls::FileRole::Ca, sources.given(OptionId::BrokerCaFile)},
        {"client certificate file", mqtt::tls::FileRole::Certificate, sources.given(OptionId::BrokerCertFile)},
        {"client key file", mqtt::tls::FileRole::Key, sources.given(OptionId::BrokerKeyFile)},
    };
    TlsFile& ca = files[0];
    TlsFile& cert = files[1];
    TlsFile& keyFile = files[2];
    if (!settings._brokerTls) {
        // Not an error: TLS may be switched off for a while with everything
        // else left in place. But a file that is silently not used hides a
        // forgotten switch.
        for (const TlsFile& f : files)
            if (f.source)
                m_result.warnings.push_back("warning: " + std::string(f.what) + " " + inQuotes(f.source->value) +
                                            " from " + f.source->origin +
                                            " is not used: TLS is off (turn it on with --" + flag(OptionId::BrokerTls) +
                                            ", " + variable(OptionId::BrokerTls) + "=true or " +
                                            key(OptionId::BrokerTls) + "=true in [" + section + "])");
        return {};
    }

    for (const TlsFile& f : files) {
        if (!f.source)
            continue;
        const std::string& path = f.source->value;
        const std::string what = f.what;
        if (path.empty())
            return fail(what + " from " + f.source->origin + " is empty; give a file name");
        const auto kind = platform::pathKind(path);
        if (kind == platform::PathKind::Folder)
            return fail(what + " " + inQuotes(path) + " from " + f.source->origin + " is a folder, not a file");
        // Read again at every connect once they change on disk, so that a
        // renewed certificate takes effect without a restart; a pipe would be
        // empty the second time, and a FIFO could hold the start forever.
        if (kind && kind != platform::PathKind::Regular)
            return fail(what + " " + inQuotes(path) + " from " + f.source->origin +
                        " is a pipe or another special file, not a regular file; TLS files are read again "
                        "whenever they change, so that a renewed certificate is picked up: give a file");
        if (const auto readable = platform::checkReadable(path); !readable)
            return fail("cannot read " + what + " " + inQuotes(path) + " from " + f.source->origin + ": " +
                        readable.error());
    }
    if (cert.source && !keyFile.source)
        return fail("client certificate file " + inQuotes(cert.source->value) + " from " + cert.source->origin +
                    " has no key: give its key file too (" + everyPlace(OptionId::BrokerKeyFile) + ")");
    if (keyFile.source && !cert.source)
        return fail("client key file " + inQuotes(keyFile.source->value) + " from " + keyFile.source->origin +
                    " has no certificate: give the client certificate file too (" +
                    everyPlace(OptionId::BrokerCertFile) + ")");
    if (keyFile.source)
        checkPrivate(keyFile.source->value, "key file");

    if (ca.source)
        settings._brokerCaFile = ca.source->value;
    if (cert.source)
        settings._brokerCertFile = cert.source->value;
    if (keyFile.source)
        settings._brokerKeyFile = keyFile.source->value;
    // What OpenSSL makes of them.
    if (const auto usable = mqtt::tls::checkFiles(tlsSettings(settings)); !usable) {
        const mqtt::tls::FileProblem& problem = usable.error();
        for (const TlsFile& f : files) {
            if (f.role == problem.role && f.source)
                return fail("cannot use " + std::string(f.what) + " " + inQuotes(f.source->value) + " from " +
                            f.source->origin + ": " + problem.reason);
        }
        return fail("cannot use TLS: " + problem.reason);
    }
    return {};
}

} // namespace

std::string defaultConfigPath()
{
    return platform::nativePath(platform::userConfigFolder() + "/pump-simulator/pump-simulator.ini");
}

SettingsResult loadBrokerSettings(const BrokerOptions& options, const EnvironmentLookup& environment)
{
    return SettingsReader(options, environment).read();
}

} // namespace pump::config
