#include "config/Settings.h"

#include "base/Platform.h"
#include "broker/Tls.h"
#include "config/Ini.h"
#include "config/Numbers.h"
#include "config/Options.h"

#include <filesystem>
#include <set>

namespace pump::config {

namespace {

// A value together with the place it came from, so that an error can say
// where to fix it.
struct Sourced
{
    std::string value;
    std::string origin;
};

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

// An empty environment variable counts as unset: `VAR= cmd` and an empty
// entry in a service unit are common ways of "not setting" something, and an
// empty host or port would only fail later.
std::optional<Sourced> fromEnvironment(const EnvironmentLookup& environment, OptionId id)
{
    const std::string name = variable(id);
    std::optional<std::string> value = environment ? environment(name) : std::nullopt;
    if (!value || value->empty())
        return std::nullopt;
    return Sourced{std::move(*value), "environment variable " + name};
}

std::optional<Sourced> fromOption(const std::optional<std::string>& value, OptionId id)
{
    if (!value)
        return std::nullopt;
    return Sourced{*value, "option --" + flag(id)};
}

// An empty value counts as unset, as in the environment.
std::optional<Sourced> fromFile(const IniFile* file, OptionId id, const std::string& path)
{
    const std::string* value = file ? file->value(section, key(id)) : nullptr;
    if (!value || value->empty())
        return std::nullopt;
    return Sourced{*value, "settings file " + inQuotes(path) + " (key " + key(id) + " in [" + section + "])"};
}

// Later sources win.
std::optional<Sourced> pick(std::initializer_list<std::optional<Sourced>> lowestFirst)
{
    std::optional<Sourced> chosen;
    for (const auto& candidate : lowestFirst)
        if (candidate)
            chosen = candidate;
    return chosen;
}

std::optional<mqtt::ProtocolVersion> parseVersion(std::string_view text)
{
    const std::string_view version = trimmed(text);
    if (version == "3.1")
        return mqtt::ProtocolVersion::V31;
    if (version == "3.1.1")
        return mqtt::ProtocolVersion::V311;
    if (version == "5")
        return mqtt::ProtocolVersion::V5;
    return std::nullopt;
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

} // namespace

std::string defaultConfigPath()
{
    return platform::nativePath(platform::userConfigFolder() + "/pump-simulator/pump-simulator.ini");
}

SettingsResult loadBrokerSettings(const BrokerOptions& options, const EnvironmentLookup& environment)
{
    // An explicitly named file must be readable. The per-user default is
    // optional, but once it exists it is meant to be used, so failing to
    // read it is reported rather than silently connecting elsewhere.
    std::string filePath;
    std::string fileRole;
    if (!options.configFile.empty()) {
        filePath = options.configFile;
        fileRole = "given with --" + flag(OptionId::Config);
    } else {
        const std::string defaultPath = options.defaultConfigFile.value_or(defaultConfigPath());
        if (exists(defaultPath)) {
            filePath = defaultPath;
            fileRole = "the per-user default";
        }
    }

    // ssh and mosquitto warn about secrets that others can read; so do we,
    // once per file. Only regular files: the bits of a pipe or a device
    // say nothing about who else can see what passes through it.
    SettingsResult result{BrokerSettings{}, {}};
    std::set<std::string> checked;
    const auto checkPrivate = [&](const std::string& path, const std::string& what) {
        if (platform::pathKind(path) != platform::PathKind::Regular || !checked.insert(identity(path)).second)
            return;
        if (platform::othersMayAccess(path))
            result.warnings.push_back(
                "warning: " + what + " " + inQuotes(path) +
                " can be read or written by other users; make it private with: " + platform::makePrivateCommand(path));
    };
    const auto failed = [&](const std::string& message) {
        result.settings = fail(message);
        return result;
    };
    // The caller sees the request and stops without a word about the
    // settings.
    const auto interrupted = [&] {
        result.interrupted = true;
        return failed("stopped while waiting for a settings file");
    };

    IniFile file;
    const IniFile* fileValues = nullptr;
    if (!filePath.empty()) {
        const std::string where = inQuotes(filePath) + " (" + fileRole + ")";
        const Expected<platform::StartupFile> readFile = platform::readStartupFile(
            filePath, kSettingsFileLimit, kWriterWait, platform::FileKinds::RegularPipeOrDevice);
        if (!readFile)
            return failed("cannot read settings file " + where + ": " + readFile.error());
        const platform::StartupFile& read = *readFile;
        if (read.interrupted)
            return interrupted();
        checkPrivate(filePath, "settings file");
        if (read.tooLarge)
            return failed("settings file " + where + " is larger than " + std::to_string(kSettingsFileLimit / 1024) +
                          " KiB; is it the right file?");
        Expected<IniFile, IniError> parsed = readIni(read.content, {kBrokerSection});
        if (!parsed && parsed.error().kind == IniError::Kind::NotText)
            return failed("settings file " + where +
                          " is not a valid INI file: it is not UTF-8 text free of NUL bytes");
        if (!parsed)
            return failed("settings file " + where + " is not a valid INI file: line " +
                          std::to_string(parsed.error().line) + " is neither [section], key=value nor a comment");
        file = std::move(*parsed);
        fileValues = &file;
    }

    const auto fileValue = [&](OptionId id) { return fromFile(fileValues, id, filePath); };
    // A file name in the settings file is meant from where that file is, not
    // from wherever the program was started.
    const auto filePathValue = [&](OptionId id) {
        auto value = fileValue(id);
        if (value)
            value->value = platform::pathBesideFile(filePath, value->value);
        return value;
    };
    const auto host = pick({fileValue(OptionId::BrokerHost), fromEnvironment(environment, OptionId::BrokerHost),
                            fromOption(options.host, OptionId::BrokerHost)});
    const auto port = pick({fileValue(OptionId::BrokerPort), fromEnvironment(environment, OptionId::BrokerPort),
                            fromOption(options.port, OptionId::BrokerPort)});
    const auto user = pick({fileValue(OptionId::BrokerUser), fromEnvironment(environment, OptionId::BrokerUser),
                            fromOption(options.user, OptionId::BrokerUser)});
    auto password = pick({fileValue(OptionId::BrokerPassword), fromEnvironment(environment, OptionId::BrokerPassword)});

    // The password is only ever read from a file on the command line: a
    // value there would show in every process listing.
    if (options.passwordFile) {
        const std::string& path = *options.passwordFile;
        const std::string where = inQuotes(path) + " (given with --" + flag(OptionId::BrokerPasswordFile) + ")";
        // `<(pass show ...)` is a pipe: read once, here, and waited for.
        const Expected<platform::StartupFile> readFile =
            platform::readStartupFile(path, kPasswordFileLimit, kWriterWait, platform::FileKinds::RegularPipeOrDevice);
        if (!readFile)
            return failed("cannot read password file " + where + ": " + readFile.error());
        const platform::StartupFile& read = *readFile;
        if (read.interrupted)
            return interrupted();
        checkPrivate(path, "password file");
        if (read.tooLarge)
            return failed("password file " + where + " is larger than " + std::to_string(kPasswordFileLimit / 1024) +
                          " KiB; an MQTT password is at most 65,535 bytes");
        // A NUL would end the password early on its way to the broker.
        if (read.content.find('\0') != std::string::npos)
            return failed("password file " + where + " holds a NUL byte, which a password cannot contain");
        // Editors and `echo` end the file with a line break that is not part
        // of the password; exactly one is dropped.
        std::string content = read.content;
        if (content.ends_with("\r\n"))
            content.resize(content.size() - 2);
        else if (content.ends_with('\n'))
            content.pop_back();
        password = Sourced{std::move(content), "option --" + flag(OptionId::BrokerPasswordFile)};
    }

    // MQTT 3.x cannot carry a password without a user name, and the session
    // leaves it out then: a password that is silently not sent would look
    // like a broker that refuses the right one. A user name of blanks is no
    // user name: it would go out empty, with the password.
    const bool userGiven = user && !trimmed(user->value).empty();
    if (password && !password->value.empty() && !userGiven)
        result.warnings.push_back("warning: the password from " + password->origin +
                                  " is not sent: no user name is set, and MQTT sends a password only together "
                                  "with a user name (set one with --" +
                                  flag(OptionId::BrokerUser) + ", " + variable(OptionId::BrokerUser) + " or " +
                                  key(OptionId::BrokerUser) + "= in [" + section + "])");

    BrokerSettings& settings = *result.settings;
    settings.settingsFile = filePath.empty() ? options.defaultConfigFile.value_or(defaultConfigPath()) : filePath;
    if (host)
        settings._brokerHost = host->value;
    if (userGiven)
        settings._brokerUser = user->value;
    if (password)
        settings._brokerPassword = password->value;
    if (port) {
        const auto number = config::port(port->value);
        if (!number)
            return failed("broker port " + inQuotes(port->value) + " from " + port->origin +
                          " is not a whole number from 1 to 65535");
        settings._brokerPort = *number;
    }

    if (const auto version = pick({fileValue(OptionId::MqttVersion),
                                   fromEnvironment(environment, OptionId::MqttVersion),
                                   fromOption(options.mqttVersion, OptionId::MqttVersion)})) {
        const auto parsed = parseVersion(version->value);
        if (!parsed)
            return failed("MQTT version " + inQuotes(version->value) + " from " + version->origin +
                          " is not one of 3.1, 3.1.1 and 5");
        settings._mqttVersion = *parsed;
    }

    if (const auto tls = pick({fileValue(OptionId::BrokerTls), fromEnvironment(environment, OptionId::BrokerTls),
                               fromOption(options.tls, OptionId::BrokerTls)})) {
        const auto on = boolean(tls->value);
        if (!on)
            return failed("TLS setting " + inQuotes(tls->value) + " from " + tls->origin +
                          " is not true or false (yes/no, on/off and 1/0 are taken too)");
        settings._brokerTls = *on;
    }
    if (settings._brokerTls && !port)
        settings._brokerPort = 8883;

    TlsFile files[] = {
        {"CA file", mqtt::tls::FileRole::Ca,
         pick({filePathValue(OptionId::BrokerCaFile), fromEnvironment(environment, OptionId::BrokerCaFile),
               fromOption(options.caFile, OptionId::BrokerCaFile)})},
        {"client certificate file", mqtt::tls::FileRole::Certificate,
         pick({filePathValue(OptionId::BrokerCertFile), fromEnvironment(environment, OptionId::BrokerCertFile),
               fromOption(options.certFile, OptionId::BrokerCertFile)})},
        {"client key file", mqtt::tls::FileRole::Key,
         pick({filePathValue(OptionId::BrokerKeyFile), fromEnvironment(environment, OptionId::BrokerKeyFile),
               fromOption(options.keyFile, OptionId::BrokerKeyFile)})},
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
                result.warnings.push_back("warning: " + std::string(f.what) + " " + inQuotes(f.source->value) +
                                          " from " + f.source->origin + " is not used: TLS is off (turn it on with --" +
                                          flag(OptionId::BrokerTls) + ", " + variable(OptionId::BrokerTls) +
                                          "=true or " + key(OptionId::BrokerTls) + "=true in [" + section + "])");
        return result;
    }

    for (const TlsFile& f : files) {
        if (!f.source)
            continue;
        const std::string& path = f.source->value;
        const std::string what = f.what;
        if (path.empty())
            return failed(what + " from " + f.source->origin + " is empty; give a file name");
        const auto kind = platform::pathKind(path);
        if (kind == platform::PathKind::Folder)
            return failed(what + " " + inQuotes(path) + " from " + f.source->origin + " is a folder, not a file");
        // Read again at every connect once they change on disk, so that a
        // renewed certificate takes effect without a restart; a pipe would be
        // empty the second time, and a FIFO could hold the start forever.
        if (kind && kind != platform::PathKind::Regular)
            return failed(what + " " + inQuotes(path) + " from " + f.source->origin +
                          " is a pipe or another special file, not a regular file; TLS files are read again "
                          "whenever they change, so that a renewed certificate is picked up: give a file");
        if (const auto readable = platform::checkReadable(path); !readable)
            return failed("cannot read " + what + " " + inQuotes(path) + " from " + f.source->origin + ": " +
                          readable.error());
    }
    if (cert.source && !keyFile.source)
        return failed("client certificate file " + inQuotes(cert.source->value) + " from " + cert.source->origin +
                      " has no key: give its key file too (--" + flag(OptionId::BrokerKeyFile) + ", " +
                      variable(OptionId::BrokerKeyFile) + " or " + key(OptionId::BrokerKeyFile) + "= in [" + section +
                      "])");
    if (keyFile.source && !cert.source)
        return failed("client key file " + inQuotes(keyFile.source->value) + " from " + keyFile.source->origin +
                      " has no certificate: give the client certificate file too (--" + flag(OptionId::BrokerCertFile) +
                      ", " + variable(OptionId::BrokerCertFile) + " or " + key(OptionId::BrokerCertFile) + "= in [" +
                      section + "])");
    if (keyFile.source)
        checkPrivate(keyFile.source->value, "key file");

    if (ca.source)
        settings._brokerCaFile = ca.source->value;
    if (cert.source)
        settings._brokerCertFile = cert.source->value;
    if (keyFile.source)
        settings._brokerKeyFile = keyFile.source->value;
    // What OpenSSL makes of them, so that a wrong file stops the program
    // here and not at every connect.
    if (const auto usable = mqtt::tls::checkFiles(tlsSettings(settings)); !usable) {
        const mqtt::tls::FileProblem& problem = usable.error();
        for (const TlsFile& f : files) {
            if (f.role == problem.role && f.source)
                return failed("cannot use " + std::string(f.what) + " " + inQuotes(f.source->value) + " from " +
                              f.source->origin + ": " + problem.reason);
        }
        return failed("cannot use TLS: " + problem.reason);
    }
    return result;
}

} // namespace pump::config
