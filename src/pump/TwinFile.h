#pragma once

#include "base/Expected.h"
#include "pump/TwinModel.h"

#include <string>

namespace pump::twin {

// The twin's parameters from a YAML file: a mapping whose keys are
// start_time, stop_time, fault_rate, fault_kinds, voltage_noise,
// current_noise, initial_state, ack_prefix and online_prefix, each optional.
// Gives the parameters, or a message that names the file and the key.
Expected<Parameters> loadParameters(const std::string& path);

// The same from the text of such a file; `path` only names it in messages.
Expected<Parameters> parseParameters(const std::string& text, const std::string& path);

} // namespace pump::twin

namespace YAML {
class Node;
}

namespace pump::twin {

// One key of the twin's mapping from a YAML document that the caller has
// already parsed, as a file that holds the twin's keys inside its own does
// (a scenario's `twin:`): the same keys and rules as the twin file. Gives
// the message without the file's name, for the caller to place.
Expected<void> applyParameter(Parameters& parameters, const std::string& key, const YAML::Node& value);

} // namespace pump::twin
