#include "app/Settings.h"

namespace pump {

QString defaultConfigPath() { return {}; }

SettingsResult loadBrokerSettings(const SettingsSources& sources)
{
    BrokerSettings s;
    s._brokerHost = sources.hostOption.value_or(sources.environment.value("PUMP_SIMULATOR_BROKER_HOST"));
    return {s, {}};
}

} // namespace pump
