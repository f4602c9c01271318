#pragma once

#include "base/Expected.h"
#include "broker/Session.h"

#include <string>
#include <string_view>

namespace pump {

// The one broker the simulator talks to. Nothing is built in: every value
// comes from the configuration (settings file, environment, command line).
// Without a TLS setting the simulator speaks MQTT 3.1 over plain TCP to
// port 1883. Texts are UTF-8.
struct BrokerSettings
{
    std::string _brokerHost;
    int _brokerPort = 1883;
    std::string _brokerUser;
    std::string _brokerPassword;
    // TLS: the broker's certificate and host name are always verified,
    // against the CA file or, without one, the system's trusted CAs. A client
    // certificate comes with its unencrypted key. Paths as given (a relative
    // one from the settings file is already made absolute).
    bool _brokerTls = false;
    std::string _brokerCaFile;
    std::string _brokerCertFile;
    std::string _brokerKeyFile;
    mqtt::ProtocolVersion _mqttVersion = mqtt::ProtocolVersion::V31;
    // The settings file these came from, or the one they would come from;
    // named where a missing value is reported.
    std::string settingsFile;
    // Where the host and the port came from ("option --broker-port", "the
    // default", ...), for a failed connect to name.
    std::string hostOrigin;
    std::string portOrigin;
};

// The broker that a connect goes to and where its address came from, for the
// line after a failed connect: "broker 127.0.0.1:18899 (host from option
// --broker-host, port from the default)".
std::string brokerAddressText(const BrokerSettings& settings);

// The TLS part of the settings, as a session takes it.
mqtt::TlsSettings tlsSettings(const BrokerSettings& settings);

// How every session of the simulator reaches the broker: these settings, a
// keep-alive of 20 s, and the session's defaults for attempts and waits.
mqtt::ConnectSettings connectSettings(const BrokerSettings& settings);

// What is said when no broker host is configured, naming every place where
// it can be set, the settings file among them.
std::string missingHostText(std::string_view settingsFile);

// Whether a connect can start with these settings for this device, or why
// not (a device identifier the CONNECT cannot carry, no broker host, a text
// too long for MQTT), as the console says it.
Expected<void> checkConnect(const mqtt::ConnectSettings& settings, std::string_view deviceId,
                            std::string_view settingsFile);

} // namespace pump
