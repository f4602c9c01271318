/*
 * Turns the loaded broker configuration into what a connect takes, and into the texts that explain
 * a connect which cannot start or has failed. connectSettings() takes its TLS part from
 * tlsSettings(), and checkConnect() then judges such a result before it is used, borrowing
 * missingHostText() for an empty host. The functions keep no state, and problems come back as
 * values or text.
 */
#include "config/BrokerSettings.h"

#include "broker/MqttTexts.h"
#include "config/Options.h"
#include "pump/Protocol.h"

namespace pump {

mqtt::TlsSettings tlsSettings(const BrokerSettings& settings)
{
    // Filled by position, so the order must stay that of TlsSettings' members: three of them are
    // strings, and swapping two would still compile.
    return {settings._brokerTls, settings._brokerCaFile, settings._brokerCertFile, settings._brokerKeyFile};
}

mqtt::ConnectSettings connectSettings(const BrokerSettings& settings)
{
    mqtt::ConnectSettings broker;
    broker.host = settings._brokerHost;
    broker.port = settings._brokerPort;
    broker.user = settings._brokerUser;
    broker.password = settings._brokerPassword;
    broker.keepAliveSeconds = 20;
    broker.version = settings._mqttVersion;
    broker.tls = tlsSettings(settings);
    return broker;
}

std::string brokerAddressText(const BrokerSettings& settings)
{
    const std::string& host = settings._brokerHost;
    // An IPv6 address has colons of its own, so brackets set the port apart: "::1" with port 1883
    // becomes "[::1]:1883".
    const std::string address = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                                std::to_string(settings._brokerPort);
    std::string text = "broker " + address + " (";
    if (!settings.hostOrigin.empty())
        text += "host from " + settings.hostOrigin + ", ";
    text += "port from " + (settings.portOrigin.empty() ? std::string("the default") : settings.portOrigin);
    if (settings._brokerTls)
        text += ", over TLS";
    return text + ")";
}

std::string missingHostText(std::string_view settingsFile)
{
    // The names come from the option table, so the message follows a change made there.
    const config::Option& host = config::option(config::OptionId::BrokerHost);
    return "no broker host is configured; set it with --" + std::string(host.flag) + ", the environment variable " +
           std::string(host.variable) + ", or " + std::string(host.iniKey) + "= in the [" +
           std::string(config::kBrokerSection) + "] section of the settings file (" + std::string(settingsFile) + ")";
}

Expected<void> checkConnect(const mqtt::ConnectSettings& settings, std::string_view deviceId,
                            std::string_view settingsFile)
{
    // The device identifier is checked as the user typed it, so that an
    // error names the position of a character within it.
    if (auto checked = checkDeviceIdText(deviceId); !checked)
        return checked;
    // Pointers, so that neither text is copied; the errors name the field and never show its
    // content.
    const std::pair<const char*, const std::string*> texts[] = {{"user name", &settings.user},
                                                                {"password", &settings.password}};
    for (const auto& [what, text] : texts) {
        // Counts bytes, not characters: "é" in UTF-8 takes two. A text of exactly the limit
        // passes.
        if (text->size() > mqtt::kMaxStringBytes)
            return fail(std::string("the ") + what + " is longer than " + std::to_string(mqtt::kMaxStringBytes) +
                        " bytes");
    }
    // Comes last, so a bad identifier or an overlong text is reported before a missing host.
    if (settings.host.empty())
        return fail(missingHostText(settingsFile));
    return {};
}

} // namespace pump
