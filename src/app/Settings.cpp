#include "app/Settings.h"

#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QStringList>
#include <QVariant>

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

// QSettings splits an unquoted value at commas into a list; the settings
// want the text as written, so the pieces are joined again. An empty value
// counts as unset, as in the environment.
std::optional<Sourced> fromFile(const QSettings& file, const QString& key, const QString& path)
{
    const QString fullKey = names::fileSection + QLatin1Char('/') + key;
    if (!file.contains(fullKey))
        return std::nullopt;
    const QVariant raw = file.value(fullKey);
    const QString value = raw.typeId() == QMetaType::QStringList
                              ? raw.toStringList().join(QLatin1Char(','))
                              : raw.toString();
    if (value.isEmpty())
        return std::nullopt;
    return Sourced{value, QStringLiteral("settings file ") + quoted(path) + QStringLiteral(" (key ")
                              + key + QStringLiteral(" in [") + names::fileSection + QStringLiteral("])")};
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

SettingsResult failure(const QString& message)
{
    return {std::nullopt, message};
}

} // namespace

QString defaultConfigPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
           + QStringLiteral("/pump-simulator/pump-simulator.ini");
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

    std::optional<Sourced> fileHost, filePort, fileUser, filePassword;
    if (!filePath.isEmpty()) {
        QFile probe(filePath);
        if (!probe.open(QIODevice::ReadOnly))
            return failure(QStringLiteral("cannot read settings file %1 (%2): %3")
                               .arg(quoted(filePath), fileRole, probe.errorString()));
        probe.close();
        QSettings file(filePath, QSettings::IniFormat);
        if (file.status() != QSettings::NoError)
            return failure(QStringLiteral("settings file %1 (%2) is not a valid INI file")
                               .arg(quoted(filePath), fileRole));
        fileHost = fromFile(file, names::hostKey, filePath);
        filePort = fromFile(file, names::portKey, filePath);
        fileUser = fromFile(file, names::userKey, filePath);
        filePassword = fromFile(file, names::passwordKey, filePath);
    }

    const QProcessEnvironment& env = sources.environment;
    const auto host = pick({fileHost, fromEnvironment(env, names::hostVariable),
                            fromOption(sources.hostOption, names::hostOption)});
    const auto port = pick({filePort, fromEnvironment(env, names::portVariable),
                            fromOption(sources.portOption, names::portOption)});
    const auto user = pick({fileUser, fromEnvironment(env, names::userVariable),
                            fromOption(sources.userOption, names::userOption)});
    auto password = pick({filePassword, fromEnvironment(env, names::passwordVariable)});

    // The password is only ever read from a file on the command line: a
    // value there would show in every process listing.
    if (sources.passwordFileOption) {
        const QString& path = *sources.passwordFileOption;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return failure(QStringLiteral("cannot read password file %1 (given with --%2): %3")
                               .arg(quoted(path), names::passwordFileOption, file.errorString()));
        QByteArray content = file.readAll();
        if (file.error() != QFileDevice::NoError)
            return failure(QStringLiteral("cannot read password file %1 (given with --%2): %3")
                               .arg(quoted(path), names::passwordFileOption, file.errorString()));
        // Editors and `echo` end the file with a line break that is not part
        // of the password; exactly one is dropped.
        if (content.endsWith("\r\n"))
            content.chop(2);
        else if (content.endsWith('\n'))
            content.chop(1);
        password = Sourced{QString::fromUtf8(content), QStringLiteral("option --") + names::passwordFileOption};
    }

    BrokerSettings settings;
    if (host)
        settings._brokerHost = host->value;
    if (user)
        settings._brokerUser = user->value;
    if (password)
        settings._brokerPassword = password->value;
    if (port) {
        const auto number = parsePort(port->value);
        if (!number)
            return failure(QStringLiteral("broker port %1 from %2 is not a whole number from 1 to 65535")
                               .arg(quoted(port->value), port->origin));
        settings._brokerPort = *number;
    }
    return {settings, {}};
}

} // namespace pump
