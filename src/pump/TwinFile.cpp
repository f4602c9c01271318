#include "pump/TwinFile.h"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>

namespace pump::twin {

namespace {

struct Problem
{
    std::string text;
};

std::string scalarText(const YAML::Node& node)
{
    if (node.IsScalar())
        return node.Scalar();
    if (node.IsSequence())
        return "a list";
    if (node.IsMap())
        return "a mapping";
    return "nothing";
}

// A number from `low` to `high`: YAML's numbers only, not texts that look
// like one ("3" in quotes is a text).
double number(const YAML::Node& node, const std::string& key, double low, double high)
{
    double value = 0;
    if (!node.IsScalar() || node.Tag() == "!" || !YAML::convert<double>::decode(node, value) || std::isnan(value))
        throw Problem{"\"" + key + "\" must be a number, not " +
                      (node.IsScalar() ? "\"" + node.Scalar() + "\"" : scalarText(node))};
    if (value < low || value > high) {
        std::ostringstream range;
        range << "\"" << key << "\" must be from " << low << " to " << high << ", not " << node.Scalar();
        throw Problem{range.str()};
    }
    return value;
}

std::string text(const YAML::Node& node, const std::string& key)
{
    if (!node.IsScalar())
        throw Problem{"\"" + key + "\" must be a text, not " + scalarText(node)};
    return node.Scalar();
}

// A topic prefix: the device identifier follows it, so it may not hold
// wildcards, and it must leave a valid topic name.
std::string prefix(const YAML::Node& node, const std::string& key)
{
    const std::string value = text(node, key);
    if (value.empty() || value.size() > 1024 || value.find_first_of("#+") != std::string::npos ||
        value.find('\0') != std::string::npos)
        throw Problem{"\"" + key + "\" must be a topic prefix of 1 to 1024 bytes without # or +, not \"" + value +
                      "\""};
    return value;
}

} // namespace

std::variant<Parameters, std::string> parseParameters(const std::string& source, const std::string& path)
{
    const std::string where = "twin file \"" + path + "\": ";
    YAML::Node root;
    try {
        root = YAML::Load(source);
    } catch (const YAML::Exception& error) {
        return where + "line " + std::to_string(error.mark.line + 1) + ", column " +
               std::to_string(error.mark.column + 1) + ": " + error.msg;
    }
    Parameters p;
    if (root.IsNull())
        return p; // an empty file: every default
    if (!root.IsMap())
        return where + "the top level must be a mapping of keys to values";
    try {
        for (const auto& entry : root) {
            if (!entry.first.IsScalar())
                throw Problem{"a key must be a text"};
            const std::string key = entry.first.Scalar();
            const YAML::Node& value = entry.second;
            if (key == "start_time") {
                p.startSeconds = number(value, key, 0, 3600);
            } else if (key == "stop_time") {
                p.stopSeconds = number(value, key, 0, 3600);
            } else if (key == "fault_rate") {
                p.faultsPerRunningHour = number(value, key, 0, 360000);
            } else if (key == "fault_kinds") {
                if (!value.IsSequence() || value.size() == 0)
                    throw Problem{"\"fault_kinds\" must be a list of one or more of over_current, dry_run and "
                                  "under_voltage"};
                p.faultKinds.clear();
                for (const auto& item : value) {
                    const std::string name = text(item, key);
                    const auto kind = faultNamed(name);
                    if (!kind)
                        throw Problem{"\"fault_kinds\" holds \"" + name +
                                      "\"; the kinds are over_current, dry_run and under_voltage"};
                    p.faultKinds.push_back(*kind);
                }
            } else if (key == "voltage_noise") {
                p.voltageNoise = number(value, key, 0, 1000);
            } else if (key == "current_noise") {
                p.currentNoise = number(value, key, 0, 1000);
            } else if (key == "initial_state") {
                const std::string name = text(value, key);
                const auto state = stateNamed(name);
                if (!state)
                    throw Problem{"\"initial_state\" must be off, starting, running, stopping or fault, not \"" +
                                  name + "\""};
                p.initialState = *state;
            } else if (key == "ack_prefix") {
                p.ackPrefix = prefix(value, key);
            } else if (key == "online_prefix") {
                p.onlinePrefix = prefix(value, key);
            } else {
                throw Problem{"unknown key \"" + key + "\""};
            }
        }
    } catch (const Problem& problem) {
        return where + problem.text;
    }
    return p;
}

std::variant<Parameters, std::string> loadParameters(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "twin file \"" + path + "\": cannot be read";
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        return "twin file \"" + path + "\": cannot be read";
    return parseParameters(text.str(), path);
}

} // namespace pump::twin
