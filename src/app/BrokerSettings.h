#pragma once

#include <QString>

// The one broker the simulator talks to. Nothing is built in: every value
// comes from the configuration (settings file, environment, command line).
struct BrokerSettings
{
    QString _brokerHost;
    qint64 _brokerPort = 1883;
    QString _brokerUser;
    QString _brokerPassword;
};
