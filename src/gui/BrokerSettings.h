#pragma once

#include "broker/Session.h"

#include <QString>

#include <string>

// The one broker the simulator talks to. Nothing is built in: every value
// comes from the configuration (settings file, environment, command line).
// Without a TLS setting the simulator speaks MQTT 3.1 over plain TCP to
// port 1883.
struct BrokerSettings
{
    QString _brokerHost;
    qint64 _brokerPort = 1883;
    QString _brokerUser;
    QString _brokerPassword;
    // TLS: the broker's certificate and host name are always verified,
    // against the CA file or, without one, the system's trusted CAs. A client
    // certificate comes with its unencrypted key. Paths as given (a relative
    // one from the settings file is already made absolute).
    bool _brokerTls = false;
    QString _brokerCaFile{};
    QString _brokerCertFile{};
    QString _brokerKeyFile{};
    pump::mqtt::ProtocolVersion _mqttVersion = pump::mqtt::ProtocolVersion::V31;
    // The settings file these came from, or the one they would come from;
    // named where a missing value is reported.
    QString settingsFile{};
};

namespace pump {

// The TLS part of the settings, as a session takes it.
inline mqtt::TlsSettings tlsSettings(const BrokerSettings& settings)
{
    return {settings._brokerTls, settings._brokerCaFile.toStdString(), settings._brokerCertFile.toStdString(),
            settings._brokerKeyFile.toStdString()};
}

// What is said when no broker host is configured, naming the settings file
// where it can be set.
inline std::string missingHostText(const QString& settingsFile)
{
    return "no broker host is configured; set it with --broker-host, the environment variable "
           "PUMP_SIMULATOR_BROKER_HOST, or host= in the [broker] section of the settings file (" +
           settingsFile.toStdString() + ")";
}

// How every session of the simulator reaches the broker: these settings, a
// keep-alive of 20 s, and the session's defaults for attempts and waits.
inline mqtt::ConnectSettings connectSettings(const BrokerSettings& settings)
{
    mqtt::ConnectSettings broker;
    broker.host = settings._brokerHost.toStdString();
    broker.port = int(settings._brokerPort);
    broker.user = settings._brokerUser.toStdString();
    broker.password = settings._brokerPassword.toStdString();
    broker.keepAliveSeconds = 20;
    broker.version = settings._mqttVersion;
    broker.tls = tlsSettings(settings);
    return broker;
}

} // namespace pump
