#pragma once

#include "broker/Session.h"
#include "fleet/PumpNumbers.h"
#include "fleet/StatsLine.h"
#include "pump/Pump.h"
#include "telemetry/StatusRecord.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace pump::fleet {

using TwinSettings = pump::TwinSettings;

// Everything a fleet is told before it runs.
struct FleetConfig
{
    PumpRange pumps;              // the numbers this process plays
    DeviceIdTemplate idTemplate;  // their identifiers
    SimulationNumbers simulation; // the form's four values, read once for the fleet
    std::chrono::milliseconds reportPeriod{5000};
    mqtt::ConnectSettings broker; // shared by every pump
    // Where the broker's address came from, said once for each new error of
    // a connect: "broker 127.0.0.1:1883 (host from option --broker-host, port
    // from the default)". Empty: nothing is said.
    std::string brokerAddress;
    double connectRate = 200; // new connection attempts per second, for the whole process
    std::chrono::milliseconds statsInterval{5000};
    StatsFormat statsFormat = StatsFormat::Text;
    bool verbose = false;
    // Reconnect delays: doubling from the first to the last, each with
    // +/- jitter, so that a broker restart does not bring every pump back in
    // the same second.
    std::chrono::milliseconds backoffFirst{1000};
    std::chrono::milliseconds backoffMax{60000};
    double backoffJitter = 0.2;
    // Local addresses the pumps' connections start from, in turn; empty for
    // the system's choice.
    std::vector<std::string> bindAddresses;
    // Twins instead of plain pumps; nothing for plain pumps.
    std::optional<TwinSettings> twin;
};

} // namespace pump::fleet
