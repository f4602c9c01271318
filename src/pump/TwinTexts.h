#pragma once

#include "pump/CommandRequest.h"
#include "pump/StateMachine.h"
#include "pump/ValueWalks.h"

#include <chrono>
#include <string>
#include <string_view>

// What a twin writes: its records, its acks and their times.
namespace pump::twin {

// The record as compact JSON: the plain record's keys, order and number
// forms, then "state" and "seq". `wallTime` only gives the timestamp.
std::string recordJson(std::string_view deviceId, const Reading& reading,
                       std::chrono::system_clock::time_point wallTime);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" UTC.
std::string formatIsoMillis(std::chrono::system_clock::time_point time);

// The answer to one command, as compact JSON.
std::string ackJson(std::string_view deviceId, const CommandRequest& command, const Outcome& outcome,
                    std::chrono::system_clock::time_point receivedAt);

} // namespace pump::twin
