#pragma once

#include "base/Expected.h"
#include "gui/BrokerSettings.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

namespace pump {

// Names under which the broker settings are given, so that the loader, the
// help text and the tests agree on them.
namespace settings_names {
inline const QString fileSection = QStringLiteral("broker");
inline const QString hostKey = QStringLiteral("host");
inline const QString portKey = QStringLiteral("port");
inline const QString userKey = QStringLiteral("user");
inline const QString passwordKey = QStringLiteral("password");
inline const QString tlsKey = QStringLiteral("tls");
inline const QString caFileKey = QStringLiteral("ca_file");
inline const QString certFileKey = QStringLiteral("cert_file");
inline const QString keyFileKey = QStringLiteral("key_file");
inline const QString mqttVersionKey = QStringLiteral("mqtt_version");

inline const QString hostVariable = QStringLiteral("PUMP_SIMULATOR_BROKER_HOST");
inline const QString portVariable = QStringLiteral("PUMP_SIMULATOR_BROKER_PORT");
inline const QString userVariable = QStringLiteral("PUMP_SIMULATOR_BROKER_USER");
inline const QString passwordVariable = QStringLiteral("PUMP_SIMULATOR_BROKER_PASSWORD");
inline const QString tlsVariable = QStringLiteral("PUMP_SIMULATOR_BROKER_TLS");
inline const QString caFileVariable = QStringLiteral("PUMP_SIMULATOR_BROKER_CA_FILE");
inline const QString certFileVariable = QStringLiteral("PUMP_SIMULATOR_BROKER_CERT_FILE");
inline const QString keyFileVariable = QStringLiteral("PUMP_SIMULATOR_BROKER_KEY_FILE");
inline const QString mqttVersionVariable = QStringLiteral("PUMP_SIMULATOR_MQTT_VERSION");

inline const QString configOption = QStringLiteral("config");
inline const QString hostOption = QStringLiteral("broker-host");
inline const QString portOption = QStringLiteral("broker-port");
inline const QString userOption = QStringLiteral("broker-user");
inline const QString passwordFileOption = QStringLiteral("broker-password-file");
inline const QString tlsOption = QStringLiteral("broker-tls");
inline const QString caFileOption = QStringLiteral("broker-ca-file");
inline const QString certFileOption = QStringLiteral("broker-cert-file");
inline const QString keyFileOption = QStringLiteral("broker-key-file");
inline const QString mqttVersionOption = QStringLiteral("mqtt-version");
} // namespace settings_names

// Where the broker settings may come from, lowest precedence first: the
// settings file, the environment, the command line.
struct SettingsSources
{
    // --config FILE; when empty the per-user default file is used if present.
    QString configFile;
    // The per-user default file; absent means defaultConfigPath(). Tests point
    // it elsewhere so that a developer's own settings cannot leak in.
    std::optional<QString> defaultConfigFile;
    QProcessEnvironment environment;
    std::optional<QString> hostOption;         // --broker-host
    std::optional<QString> portOption;         // --broker-port
    std::optional<QString> userOption;         // --broker-user
    std::optional<QString> passwordFileOption; // --broker-password-file
    std::optional<QString> tlsOption;          // --broker-tls ("true") or --broker-tls=VALUE
    std::optional<QString> caFileOption;       // --broker-ca-file
    std::optional<QString> certFileOption;     // --broker-cert-file
    std::optional<QString> keyFileOption;      // --broker-key-file
    std::optional<QString> mqttVersionOption;  // --mqtt-version
};

struct SettingsResult
{
    // The settings, or an error (UTF-8) that names the setting and its
    // source.
    Expected<BrokerSettings> settings;
    // One per settings, password or key file that users other than its
    // owner may read or write, and one for TLS files set while TLS is off;
    // for standard error. Given with an error too: they came first.
    QStringList warnings;
};

// How long a settings or password file that is a pipe or FIFO is waited
// for at start (`pass show` may first ask for a passphrase); a termination
// request ends the wait at once.
inline constexpr std::chrono::seconds kWriterWait{60};

// A password file holds at most this much: an MQTT string is at most 65,535
// bytes, and an editor adds a line break.
inline constexpr qint64 kPasswordFileLimit = 64 * 1024;
// Far more than any settings file needs; a bound so that a wrong path such
// as a device cannot fill the memory.
inline constexpr qint64 kSettingsFileLimit = 1024 * 1024;

// The per-user settings file read when --config is not given:
// <generic config location>/pump-simulator/pump-simulator.ini, i.e.
// ~/.config/pump-simulator/pump-simulator.ini on Linux and
// %LOCALAPPDATA%\pump-simulator\pump-simulator.ini on Windows.
QString defaultConfigPath();

// Reads the broker settings once. A missing host is not an error here (the
// connect reports it); a missing user or password means an anonymous
// connect. Errors: a port that is not a whole number from 1 to 65535; a
// settings file that cannot be read, is larger than kSettingsFileLimit, is
// not UTF-8 text or has a line in [broker] that is neither key=value nor a
// comment; a password file that cannot be read, is larger than
// kPasswordFileLimit or holds a NUL byte; a TLS value that is not a boolean
// (true/false, yes/no, on/off, 1/0, any letter case); an MQTT version other
// than 3.1, 3.1.1 and 5; with TLS on, a CA, certificate or key file that
// cannot be read or used, or a certificate without its key or the reverse.
// With TLS on and no port anywhere, the port is 8883. A relative file name
// in the settings file counts from the settings file's folder. No message
// ever contains the password or anything of a key.
//
// The settings file is INI, read by this program rather than by QSettings
// so that a password comes out as written: in [broker], each `key=value`
// line gives the value after the first `=`, without the blanks around it,
// with no escapes and no comments after it (`;`, `,`, `#` and `\` are part of
// the value); a value wholly enclosed in double quotes loses those two
// quotes. Lines whose first non-blank character is `;` or `#` are comments.
// Keys are case-sensitive; a later line for the same key wins; an empty value
// counts as unset. Settings files
// and password files may be pipes or devices as well as regular files.
SettingsResult loadBrokerSettings(const SettingsSources& sources);

} // namespace pump
