#include "pump/TwinFile.h"

#include "pump/Protocol.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

namespace pump::twin {

namespace {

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
Expected<double> number(const YAML::Node& node, const std::string& key, double low, double high)
{
    double value = 0;
    if (!node.IsScalar() || node.Tag() == "!" || !YAML::convert<double>::decode(node, value) || std::isnan(value))
        return fail("\"" + key + "\" must be a number, not " +
                    (node.IsScalar() ? "\"" + node.Scalar() + "\"" : scalarText(node)));
    if (value < low || value > high) {
        std::ostringstream range;
        range << "\"" << key << "\" must be from " << low << " to " << high << ", not " << node.Scalar();
        return fail(range.str());
    }
    return value;
}

Expected<std::string> text(const YAML::Node& node, const std::string& key)
{
    if (!node.IsScalar())
        return fail("\"" + key + "\" must be a text, not " + scalarText(node));
    return node.Scalar();
}

// A topic prefix: the device identifier follows it, and the topic is
// published to. So it holds what a device identifier may hold (printable
// ASCII; see checkDeviceId), and no wildcard.
Expected<std::string> prefix(const YAML::Node& node, const std::string& key)
{
    Expected<std::string> value = text(node, key);
    if (!value)
        return value;
    const bool printable = std::all_of(value->begin(), value->end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x7F && c != '#' && c != '+';
    });
    if (value->empty() || value->size() > 1024 || !printable)
        return fail("\"" + key +
                    "\" must be a topic prefix of 1 to 1024 printable ASCII characters without # or +, not \"" +
                    *value + "\"");
    return value;
}

// Whether some device identifier could make a topic under one prefix also a
// topic under the other: device identifiers may hold "/", so "pump/" and
// "pump/control/" overlap ("pump/" + "control/7" is pump 7's control topic).
bool overlap(std::string_view a, std::string_view b)
{
    return a.starts_with(b) || b.starts_with(a);
}

// A twin's acks and online states must never reach a pump as a command
// (it would answer its own ack, and so on without end) or pass for a record,
// and must not share topics with each other.
Expected<void> checkPrefixes(const Parameters& p)
{
    const std::pair<std::string_view, const char*> reserved[] = {
        {kControlTopicPrefix, "the control topics (where it would be taken for a command)"},
        {kStatusTopicPrefix, "the status topics (where it would be taken for a record)"},
    };
    const std::pair<const char*, const std::string*> own[] = {{"ack_prefix", &p.ackPrefix},
                                                              {"online_prefix", &p.onlinePrefix}};
    for (const auto& [key, value] : own) {
        for (const auto& [topics, what] : reserved) {
            if (overlap(*value, topics))
                return fail("\"" + std::string(key) + "\" \"" + *value + "\" overlaps " + what + ", " +
                            std::string(topics) + "<device id>; neither may begin with the other");
        }
    }
    if (overlap(p.ackPrefix, p.onlinePrefix))
        return fail("\"ack_prefix\" \"" + p.ackPrefix + "\" and \"online_prefix\" \"" + p.onlinePrefix +
                    "\" overlap: acks and online states would share topics; neither may begin with the other");
    return {};
}

Expected<std::vector<FaultKind>> faultKinds(const YAML::Node& node, const std::string& key)
{
    if (!node.IsSequence() || node.size() == 0)
        return fail("\"fault_kinds\" must be a list of one or more of over_current, dry_run and under_voltage");
    std::vector<FaultKind> kinds;
    for (const auto& item : node) {
        const Expected<std::string> name = text(item, key);
        if (!name)
            return fail(name.error());
        const auto kind = faultNamed(*name);
        if (!kind)
            return fail("\"fault_kinds\" holds \"" + *name +
                        "\"; the kinds are over_current, dry_run and under_voltage");
        kinds.push_back(*kind);
    }
    return kinds;
}

Expected<PumpState> initialState(const YAML::Node& node, const std::string& key)
{
    const Expected<std::string> name = text(node, key);
    if (!name)
        return fail(name.error());
    const auto state = stateNamed(*name);
    if (!state)
        return fail("\"initial_state\" must be off, starting, running, stopping or fault, not \"" + *name + "\"");
    return *state;
}

// One key of the mapping into `p`.
Expected<void> apply(Parameters& p, const std::string& key, const YAML::Node& value)
{
    if (key == "start_time")
        return assign(number(value, key, 0, 3600), p.startSeconds);
    if (key == "stop_time")
        return assign(number(value, key, 0, 3600), p.stopSeconds);
    if (key == "fault_rate")
        return assign(number(value, key, 0, 360000), p.faultsPerRunningHour);
    if (key == "fault_kinds")
        return assign(faultKinds(value, key), p.faultKinds);
    if (key == "voltage_noise")
        return assign(number(value, key, 0, 1000), p.voltageNoise);
    if (key == "current_noise")
        return assign(number(value, key, 0, 1000), p.currentNoise);
    if (key == "initial_state")
        return assign(initialState(value, key), p.initialState);
    if (key == "ack_prefix")
        return assign(prefix(value, key), p.ackPrefix);
    if (key == "online_prefix")
        return assign(prefix(value, key), p.onlinePrefix);
    return fail("unknown key \"" + key + "\"");
}

} // namespace

Expected<Parameters> parseParameters(const std::string& source, const std::string& path)
{
    const std::string where = "twin file \"" + path + "\": ";
    YAML::Node root;
    try {
        root = YAML::Load(source);
    } catch (const YAML::Exception& error) {
        return fail(where + "line " + std::to_string(error.mark.line + 1) + ", column " +
                    std::to_string(error.mark.column + 1) + ": " + error.msg);
    }
    Parameters p;
    if (root.IsNull())
        return p; // an empty file: every default
    if (!root.IsMap())
        return fail(where + "the top level must be a mapping of keys to values");
    for (const auto& entry : root) {
        if (!entry.first.IsScalar())
            return fail(where + "a key must be a text");
        if (auto applied = apply(p, entry.first.Scalar(), entry.second); !applied)
            return fail(where + applied.error());
    }
    if (auto checked = checkPrefixes(p); !checked)
        return fail(where + checked.error());
    return p;
}

Expected<Parameters> loadParameters(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return fail("twin file \"" + path + "\": cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        return fail("twin file \"" + path + "\": cannot be read");
    return parseParameters(text.str(), path);
}

} // namespace pump::twin

namespace pump::twin {

Expected<void> applyParameter(Parameters& parameters, const std::string& key, const YAML::Node& value)
{
    return apply(parameters, key, value);
}

} // namespace pump::twin
