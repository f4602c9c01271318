#pragma once

#include "app/BrokerSettings.h"

#include <QProcessEnvironment>
#include <QString>

#include <optional>

namespace pump {

// Where the broker settings may come from, lowest precedence first: the
// settings file, the environment, the command line.
struct SettingsSources
{
    // --config FILE; when empty the per-user default file is used if present.
    QString configFile;
    QProcessEnvironment environment;
    std::optional<QString> hostOption;          // --broker-host
    std::optional<QString> portOption;          // --broker-port
    std::optional<QString> userOption;          // --broker-user
    std::optional<QString> passwordFileOption;  // --broker-password-file
};

struct SettingsResult
{
    std::optional<BrokerSettings> settings;  // absent when `error` is set
    QString error;                           // names the setting and its source
};

// The per-user settings file read when --config is not given.
QString defaultConfigPath();

SettingsResult loadBrokerSettings(const SettingsSources& sources);

} // namespace pump
