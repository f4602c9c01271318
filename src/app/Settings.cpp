#include "app/Settings.h"

#include "app/Platform.h"
#include "broker/Tls.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QStringList>

#include <map>

namespace pump {

namespace {

namespace names = settings_names;

// A value together with the place it came from, so that an error can say
// where to fix it.
struct Sourced
{
    QString value;
    QString origin;
};

QString quoted(const QString& text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

// An empty environment variable counts as unset: `VAR= cmd` and an empty
// entry in a service unit are common ways of "not setting" something, and an
// empty host or port would only fail later.
std::optional<Sourced> fromEnvironment(const QProcessEnvironment& env, const QString& name)
{
    const QString value = env.value(name);
    if (value.isEmpty())
        return std::nullopt;
    return Sourced{value, QStringLiteral("environment variable ") + name};
}

std::optional<Sourced> fromOption(const std::optional<QString>& value, const QString& name)
{
    if (!value)
        return std::nullopt;
    return Sourced{*value, QStringLiteral("option --") + name};
}

QString fileOrigin(const QString& path, const QString& key)
{
    return QStringLiteral("settings file ") + quoted(path) + QStringLiteral(" (key ") + key + QStringLiteral(" in [") +
           names::fileSection + QStringLiteral("])");
}

// An empty value counts as unset, as in the environment.
std::optional<Sourced> fromFile(const std::map<QString, QString>& values, const QString& key, const QString& path)
{
    const auto found = values.find(key);
    if (found == values.end() || found->second.isEmpty())
        return std::nullopt;
    return Sourced{found->second, fileOrigin(path, key)};
}

struct IniSection
{
    std::map<QString, QString> values;
    int badLine = 0; // 1-based number of the first line that makes no sense
};

// The [broker] section of an INI text, values as written; see
// loadBrokerSettings() for the rules. Lines of other sections are skipped
// unread except for section headers, since a broken header could hide that
// [broker] begins.
IniSection readBrokerSection(const QString& text)
{
    IniSection section;
    bool inBroker = false;
    int number = 0;
    for (QStringView line : QStringView(text).split(u'\n')) {
        ++number;
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith(u';') || line.startsWith(u'#'))
            continue;
        if (line.startsWith(u'[')) {
            if (!line.endsWith(u']')) {
                section.badLine = number;
                return section;
            }
            inBroker = line.sliced(1, line.size() - 2).trimmed() == names::fileSection;
            continue;
        }
        if (!inBroker)
            continue;
        const qsizetype equals = line.indexOf(u'=');
        const QStringView key = equals < 0 ? QStringView() : line.first(equals).trimmed();
        if (key.isEmpty()) {
            section.badLine = number;
            return section;
        }
        QStringView value = line.sliced(equals + 1).trimmed();
        if (value.size() >= 2 && value.startsWith(u'"') && value.endsWith(u'"'))
            value = value.sliced(1, value.size() - 2);
        section.values[key.toString()] = value.toString();
    }
    return section;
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

// Surrounding blanks are forgiven (they are invisible in a settings file or
// a shell variable); anything else must be plain decimal digits.
std::optional<qint64> parsePort(const QString& text)
{
    const QString digits = text.trimmed();
    if (digits.isEmpty() || digits.size() > 10)
        return std::nullopt;
    for (const QChar c : digits)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    const qint64 port = digits.toLongLong();
    if (port < 1 || port > 65535)
        return std::nullopt;
    return port;
}

std::optional<bool> parseBoolean(const QString& text)
{
    const QString word = text.trimmed().toLower();
    for (const char* yes : {"true", "yes", "on", "1"})
        if (word == QLatin1String(yes))
            return true;
    for (const char* no : {"false", "no", "off", "0"})
        if (word == QLatin1String(no))
            return false;
    return std::nullopt;
}

std::optional<mqtt::ProtocolVersion> parseVersion(const QString& text)
{
    const QString version = text.trimmed();
    if (version == u"3.1")
        return mqtt::ProtocolVersion::V31;
    if (version == u"3.1.1")
        return mqtt::ProtocolVersion::V311;
    if (version == u"5")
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

} // namespace

QString defaultConfigPath()
{
    // %LOCALAPPDATA%\pump-simulator\ on Windows, written the Windows way
    // in messages.
    return QDir::toNativeSeparators(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                                    QStringLiteral("/pump-simulator/pump-simulator.ini"));
}

SettingsResult loadBrokerSettings(const SettingsSources& sources)
{
    // An explicitly named file must be readable. The per-user default is
    // optional, but once it exists it is meant to be used, so failing to
    // read it is reported rather than silently connecting elsewhere.
    QString filePath;
    QString fileRole;
    if (!sources.configFile.isEmpty()) {
        filePath = sources.configFile;
        fileRole = QStringLiteral("given with --") + names::configOption;
    } else {
        const QString defaultPath = sources.defaultConfigFile.value_or(defaultConfigPath());
        if (!defaultPath.isEmpty() && QFileInfo::exists(defaultPath)) {
            filePath = defaultPath;
            fileRole = QStringLiteral("the per-user default");
        }
    }

    // ssh and mosquitto warn about secrets that others can read; so do we,
    // once per file. Only regular files: the bits of a pipe or a device
    // say nothing about who else can see what passes through it.
    QStringList warnings;
    QSet<QString> checked;
    const auto checkPrivate = [&](const QString& path, const QString& what) {
        const QFileInfo info(path);
        const QString identity = info.canonicalFilePath().isEmpty() ? path : info.canonicalFilePath();
        if (!info.isFile() || checked.contains(identity))
            return;
        checked.insert(identity);
        if (platform::othersMayAccess(path))
            warnings << QStringLiteral("warning: %1 %2 can be read or written by other users; make it private with: %3")
                            .arg(what, quoted(path), platform::makePrivateCommand(path));
    };
    const auto fail = [&](const QString& message) {
        return SettingsResult{pump::fail(message.toStdString()), warnings};
    };
    // main() sees the request and stops without a word about the settings.
    const auto interrupted = [&] { return fail(QStringLiteral("stopped while waiting for a settings file")); };

    std::optional<Sourced> fileHost, filePort, fileUser, filePassword;
    std::optional<Sourced> fileTls, fileCaFile, fileCertFile, fileKeyFile, fileVersion;
    if (!filePath.isEmpty()) {
        const QString where = quoted(filePath) + QStringLiteral(" (") + fileRole + QLatin1Char(')');
        const Expected<platform::StartupFile> readFile = platform::readStartupFile(filePath, kSettingsFileLimit,
                                                                                   kWriterWait);
        if (!readFile)
            return fail(QStringLiteral("cannot read settings file %1: %2")
                            .arg(where, QString::fromStdString(readFile.error())));
        const platform::StartupFile& read = *readFile;
        if (read.interrupted)
            return interrupted();
        checkPrivate(filePath, QStringLiteral("settings file"));
        if (read.tooLarge)
            return fail(QStringLiteral("settings file %1 is larger than %2 KiB; is it the right file?")
                            .arg(where)
                            .arg(kSettingsFileLimit / 1024));
        QStringDecoder decode(QStringDecoder::Utf8);
        const QString text = decode(read.content);
        if (decode.hasError() || read.content.contains('\0'))
            return fail(
                QStringLiteral("settings file %1 is not a valid INI file: it is not UTF-8 text free of NUL bytes")
                    .arg(where));
        const IniSection broker = readBrokerSection(text);
        if (broker.badLine > 0)
            return fail(QStringLiteral("settings file %1 is not a valid INI file: line %2 is neither [section], "
                                       "key=value nor a comment")
                            .arg(where)
                            .arg(broker.badLine));
        fileHost = fromFile(broker.values, names::hostKey, filePath);
        filePort = fromFile(broker.values, names::portKey, filePath);
        fileUser = fromFile(broker.values, names::userKey, filePath);
        filePassword = fromFile(broker.values, names::passwordKey, filePath);
        fileTls = fromFile(broker.values, names::tlsKey, filePath);
        fileVersion = fromFile(broker.values, names::mqttVersionKey, filePath);
        // A file name in the settings file is meant from where that file
        // is, not from wherever the program was started.
        const QDir fileDir = QFileInfo(filePath).absoluteDir();
        const auto pathFromFile = [&](const QString& key) {
            auto value = fromFile(broker.values, key, filePath);
            if (value)
                value->value = QDir::cleanPath(fileDir.absoluteFilePath(value->value));
            return value;
        };
        fileCaFile = pathFromFile(names::caFileKey);
        fileCertFile = pathFromFile(names::certFileKey);
        fileKeyFile = pathFromFile(names::keyFileKey);
    }

    const QProcessEnvironment& env = sources.environment;
    const auto host = pick(
        {fileHost, fromEnvironment(env, names::hostVariable), fromOption(sources.hostOption, names::hostOption)});
    const auto port = pick(
        {filePort, fromEnvironment(env, names::portVariable), fromOption(sources.portOption, names::portOption)});
    const auto user = pick(
        {fileUser, fromEnvironment(env, names::userVariable), fromOption(sources.userOption, names::userOption)});
    auto password = pick({filePassword, fromEnvironment(env, names::passwordVariable)});

    // The password is only ever read from a file on the command line: a
    // value there would show in every process listing.
    if (sources.passwordFileOption) {
        const QString& path = *sources.passwordFileOption;
        const QString where = quoted(path) + QStringLiteral(" (given with --") + names::passwordFileOption +
                              QLatin1Char(')');
        // `<(pass show ...)` is a pipe: read once, here, and waited for.
        const Expected<platform::StartupFile> readFile = platform::readStartupFile(path, kPasswordFileLimit,
                                                                                   kWriterWait);
        if (!readFile)
            return fail(QStringLiteral("cannot read password file %1: %2")
                            .arg(where, QString::fromStdString(readFile.error())));
        const platform::StartupFile& read = *readFile;
        if (read.interrupted)
            return interrupted();
        checkPrivate(path, QStringLiteral("password file"));
        if (read.tooLarge)
            return fail(QStringLiteral("password file %1 is larger than %2 KiB; an MQTT password is at most "
                                       "65,535 bytes")
                            .arg(where)
                            .arg(kPasswordFileLimit / 1024));
        // A NUL would end the password early on its way to the broker.
        if (read.content.contains('\0'))
            return fail(
                QStringLiteral("password file %1 holds a NUL byte, which a password cannot contain").arg(where));
        // Editors and `echo` end the file with a line break that is not part
        // of the password; exactly one is dropped.
        QByteArray content = read.content;
        if (content.endsWith("\r\n"))
            content.chop(2);
        else if (content.endsWith('\n'))
            content.chop(1);
        password = Sourced{QString::fromUtf8(content), QStringLiteral("option --") + names::passwordFileOption};
    }

    // MQTT 3.x cannot carry a password without a user name, and the session
    // leaves it out then: a password that is silently not sent would look
    // like a broker that refuses the right one.
    if (password && !password->value.isEmpty() && !user)
        warnings << QStringLiteral("warning: the password from %1 is not sent: no user name is set, and MQTT sends "
                                   "a password only together with a user name (set one with --%2, %3 or %4= in "
                                   "[%5])")
                        .arg(password->origin, names::userOption, names::userVariable, names::userKey,
                             names::fileSection);

    BrokerSettings settings;
    settings.settingsFile = filePath.isEmpty() ? sources.defaultConfigFile.value_or(defaultConfigPath()) : filePath;
    if (host)
        settings._brokerHost = host->value;
    if (user)
        settings._brokerUser = user->value;
    if (password)
        settings._brokerPassword = password->value;
    if (port) {
        const auto number = parsePort(port->value);
        if (!number)
            return fail(QStringLiteral("broker port %1 from %2 is not a whole number from 1 to 65535")
                            .arg(quoted(port->value), port->origin));
        settings._brokerPort = *number;
    }

    if (const auto version = pick({fileVersion, fromEnvironment(env, names::mqttVersionVariable),
                                   fromOption(sources.mqttVersionOption, names::mqttVersionOption)})) {
        const auto parsed = parseVersion(version->value);
        if (!parsed)
            return fail(QStringLiteral("MQTT version %1 from %2 is not one of 3.1, 3.1.1 and 5")
                            .arg(quoted(version->value), version->origin));
        settings._mqttVersion = *parsed;
    }

    if (const auto tls = pick(
            {fileTls, fromEnvironment(env, names::tlsVariable), fromOption(sources.tlsOption, names::tlsOption)})) {
        const auto on = parseBoolean(tls->value);
        if (!on)
            return fail(QStringLiteral("TLS setting %1 from %2 is not true or false (yes/no, on/off and 1/0 "
                                       "are taken too)")
                            .arg(quoted(tls->value), tls->origin));
        settings._brokerTls = *on;
    }
    if (settings._brokerTls && !port)
        settings._brokerPort = 8883;

    TlsFile files[] = {
        {"CA file", mqtt::tls::FileRole::Ca,
         pick({fileCaFile, fromEnvironment(env, names::caFileVariable),
               fromOption(sources.caFileOption, names::caFileOption)})},
        {"client certificate file", mqtt::tls::FileRole::Certificate,
         pick({fileCertFile, fromEnvironment(env, names::certFileVariable),
               fromOption(sources.certFileOption, names::certFileOption)})},
        {"client key file", mqtt::tls::FileRole::Key,
         pick({fileKeyFile, fromEnvironment(env, names::keyFileVariable),
               fromOption(sources.keyFileOption, names::keyFileOption)})},
    };
    TlsFile& ca = files[0];
    TlsFile& cert = files[1];
    TlsFile& key = files[2];
    if (!settings._brokerTls) {
        // Not an error: TLS may be switched off for a while with everything
        // else left in place. But a file that is silently not used hides a
        // forgotten switch.
        for (const TlsFile& f : files)
            if (f.source)
                warnings << QStringLiteral("warning: %1 %2 from %3 is not used: TLS is off (turn it on with "
                                           "--%4, %5=true or tls=true in [%6])")
                                .arg(QString::fromLatin1(f.what), quoted(f.source->value), f.source->origin,
                                     names::tlsOption, names::tlsVariable, names::fileSection);
        return {settings, warnings};
    }

    for (const TlsFile& f : files) {
        if (!f.source)
            continue;
        const QString& path = f.source->value;
        const QString what = QString::fromLatin1(f.what);
        if (path.isEmpty())
            return fail(QStringLiteral("%1 from %2 is empty; give a file name").arg(what, f.source->origin));
        if (QFileInfo(path).isDir())
            return fail(
                QStringLiteral("%1 %2 from %3 is a folder, not a file").arg(what, quoted(path), f.source->origin));
        // Read again at every connect once they change on disk, so that a
        // renewed certificate takes effect without a restart; a pipe would be
        // empty the second time, and a FIFO could hold the start forever.
        if (const QFileInfo info(path); info.exists() && !info.isFile())
            return fail(QStringLiteral("%1 %2 from %3 is a pipe or another special file, not a regular file; TLS "
                                       "files are read again whenever they change, so that a renewed certificate "
                                       "is picked up: give a file")
                            .arg(what, quoted(path), f.source->origin));
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return fail(QStringLiteral("cannot read %1 %2 from %3: %4")
                            .arg(what, quoted(path), f.source->origin, file.errorString()));
    }
    if (cert.source && !key.source)
        return fail(QStringLiteral("client certificate file %1 from %2 has no key: give its key file too "
                                   "(--%3, %4 or %5= in [%6])")
                        .arg(quoted(cert.source->value), cert.source->origin, names::keyFileOption,
                             names::keyFileVariable, names::keyFileKey, names::fileSection));
    if (key.source && !cert.source)
        return fail(QStringLiteral("client key file %1 from %2 has no certificate: give the client certificate "
                                   "file too (--%3, %4 or %5= in [%6])")
                        .arg(quoted(key.source->value), key.source->origin, names::certFileOption,
                             names::certFileVariable, names::certFileKey, names::fileSection));
    if (key.source)
        checkPrivate(key.source->value, QStringLiteral("key file"));

    if (ca.source)
        settings._brokerCaFile = ca.source->value;
    if (cert.source)
        settings._brokerCertFile = cert.source->value;
    if (key.source)
        settings._brokerKeyFile = key.source->value;
    // What OpenSSL makes of them, so that a wrong file stops the program
    // here and not at every connect.
    if (const auto checked = mqtt::tls::checkFiles(tlsSettings(settings)); !checked) {
        const mqtt::tls::FileProblem& problem = checked.error();
        for (const TlsFile& f : files) {
            if (f.role == problem.role && f.source)
                return fail(QStringLiteral("cannot use %1 %2 from %3: %4")
                                .arg(QString::fromLatin1(f.what), quoted(f.source->value), f.source->origin,
                                     QString::fromStdString(problem.reason)));
        }
        return fail(QStringLiteral("cannot use TLS: %1").arg(QString::fromStdString(problem.reason)));
    }
    return {settings, warnings};
}

} // namespace pump
