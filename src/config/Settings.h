#pragma once

#include "base/Expected.h"
#include "config/BrokerSettings.h"
#include "config/Sources.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The broker settings from the settings file, the environment and the
// command line, and the files the configuration reads at start.
namespace pump::config {

// How long a settings, password, twin or scenario file that is a pipe or
// FIFO is waited for at start (`pass show` may first ask for a passphrase);
// a termination request ends the wait at once.
inline constexpr std::chrono::seconds kWriterWait{60};

// A password file holds at most this much: an MQTT string is at most 65,535
// bytes, and an editor adds a line break.
inline constexpr std::uint64_t kPasswordFileLimit = 64 * 1024;
// Far more than any settings, twin or scenario file needs; a bound so that a
// wrong path such as a device cannot fill the memory.
inline constexpr std::uint64_t kSettingsFileLimit = 1024 * 1024;

// The per-user settings file read when --config is not given:
// ~/.config/pump-simulator/pump-simulator.ini on Linux ($XDG_CONFIG_HOME
// instead of ~/.config when set) and
// %LOCALAPPDATA%\pump-simulator\pump-simulator.ini on Windows.
std::string defaultConfigPath();

// The broker settings as given on the command line: the option's value, or
// nothing when the option is absent.
struct BrokerOptions
{
    std::string configFile; // --config FILE; empty: the per-user default, when it exists
    std::optional<std::string> defaultConfigFile;
    std::optional<std::string> host;
    std::optional<std::string> port;
    std::optional<std::string> user;
    std::optional<std::string> passwordFile;
    std::optional<std::string> tls; // "true" for a bare --broker-tls
    std::optional<std::string> caFile;
    std::optional<std::string> certFile;
    std::optional<std::string> keyFile;
    std::optional<std::string> mqttVersion;
};

struct SettingsResult
{
    // The settings, or an error (UTF-8) that names the setting and its
    // source. An error that is empty: a termination request came while a
    // file was waited for.
    Expected<BrokerSettings> settings;
    // One per settings, password or key file that users other than its
    // owner may read or write, one for a password that is not sent, one for
    // TLS files set while TLS is off, and one for each line of the settings
    // file that is not read as it may look (an unknown key or section, a key
    // outside [broker], a section or key given again); for standard error. Given with an
    // error too: they came first.
    std::vector<std::string> warnings;
    bool interrupted = false;
};

// Reads the broker settings once, each from its highest source (option,
// environment, settings file, default). A missing host is not an error here
// (the modes without a window refuse it at start, the window's connect
// reports it); a host given empty with --broker-host is, and so is a host
// with a port in it. Blanks around a host are dropped, from every source. A
// user name of blanks counts as none. A missing user or password means an anonymous
// connect. Errors: a port that is not a whole number from 1 to 65535; a
// settings file that cannot be read, is larger than kSettingsFileLimit, is
// not UTF-8 text or has a line in [broker] that is neither key=value nor a
// comment; a password file that cannot be read, is larger than
// kPasswordFileLimit or holds a NUL byte; a TLS value that is not a boolean;
// an MQTT version other than 3.1, 3.1.1 and 5; with TLS on, a CA,
// certificate or key file that cannot be read or used, or a certificate
// without its key or the reverse. With TLS on and no port anywhere, the port
// is 8883. A relative file name in the settings file counts from the
// settings file's folder. No message ever contains the password or anything
// of a key. An empty value counts as unset, in the file and the environment.
SettingsResult loadBrokerSettings(const BrokerOptions& options, const EnvironmentLookup& environment);

} // namespace pump::config
