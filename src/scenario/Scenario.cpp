/*
 * Turns the YAML text of a load scenario into a checked Scenario, or into one message that names
 * the file, the line and the place of the first problem. parseScenario loads the text and hands
 * the top-level keys to small readers, one per kind of value or section, which return an Expected
 * and pass the first failure straight up. A Where travels down with them and gathers the place for
 * messages. Rules that span several stages or expectations wait for crossCheck, after everything
 * is read. The text functions at the end write durations, shares and names for messages and for
 * other callers.
 */
#include "scenario/Scenario.h"

#include "pump/StatsFigures.h"
#include "pump/TwinFile.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <system_error>

namespace pump::scenario {

namespace {

// The figures that counter expectations can name, in the stats line's order.
constexpr auto kCounterNames = [] {
    // The size comes from the same test as the filling loop below, so the array has no empty
    // slots. Both run at compile time.
    std::array<std::string_view, std::count_if(kStatsFigures.begin(), kStatsFigures.end(),
                                               [](const StatsFigure& f) { return !f.name.empty(); })>
        names;
    std::size_t i = 0;
    for (const StatsFigure& f : kStatsFigures)
        if (!f.name.empty())
            names[i++] = f.name;
    return names;
}();

// `value` with at most `decimals` decimals and no trailing zeros, in any
// locale.
std::string trimmed(double value, int decimals)
{
    // If the digits do not fit, the text stays empty. The search for a point then finds nothing,
    // so back() is not called on an empty string.
    char digits[64];
    const auto result = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, decimals);
    std::string text(digits, result.ec == std::errc() ? result.ptr : digits);
    // Zeros are removed only behind a decimal point: "2.500" becomes "2.5" and "3.000" becomes
    // "3", but a "100" without decimals must keep its zeros. The point itself stops the loop.
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0')
            text.pop_back();
        if (text.back() == '.')
            text.pop_back();
    }
    return text;
}

// Joins names for a message: one name stands alone, two give "a and b", three give "a, b and c".
// An empty span gives an empty text.
std::string list(std::span<const std::string_view> names)
{
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i)
        text.append(i == 0 ? "" : i + 1 == names.size() ? " and " : ", ").append(names[i]);
    return text;
}

// Words for the "not ..." end of a message. A null value and an undefined node both come out as
// "nothing".
std::string describe(const YAML::Node& node)
{
    if (node.IsScalar())
        return "\"" + node.Scalar() + "\"";
    if (node.IsSequence())
        return "a list";
    if (node.IsMap())
        return "a mapping";
    return "nothing";
}

// Where a message points: the file, the line of the node it is about, and
// the place in the scenario ("stage \"storm\": drop").
class Where
{
public:
    Where(const std::string& path, std::string place = {}) : m_path(path), m_place(std::move(place)) {}

    // Returns a longer place and leaves this one as it is, so a caller can go on using its own
    // Where after passing a nested one down: "stage "storm"" with "faults" added gives "stage
    // "storm": faults".
    Where in(std::string_view more) const
    {
        return Where(m_path, m_place.empty() ? std::string(more) : m_place + ": " + std::string(more));
    }

    Unexpected<std::string> fail(const YAML::Node& at, const std::string& message) const
    {
        std::string text = "scenario file \"" + m_path + "\"";
        // The mark counts lines from 0 and has a negative line when the node has no position; the
        // line is then left out. An undefined node is not asked for its mark.
        if (at.IsDefined() && at.Mark().line >= 0)
            text += ", line " + std::to_string(at.Mark().line + 1);
        text += ": ";
        if (!m_place.empty())
            text += m_place + ": ";
        return Unexpected<std::string>(text + message);
    }

private:
    // A reference, shared by each Where made through in(): the path string must outlive them all.
    // In parseScenario it is the caller's argument, which lasts for the whole call.
    const std::string& m_path;
    std::string m_place;
};

// Numbers written as digits with an optional fraction: no sign, exponent,
// hexadecimal or YAML's other forms, which nobody writes by intent here.
std::optional<double> plainNumber(std::string_view text)
{
    // The first and last character are tested here because from_chars would accept ".5" and "5.".
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string_view::npos || text.front() == '.' ||
        text.back() == '.')
        return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // "1.2.3" passes the character test above, but from_chars stops at the second point, so the
    // end test refuses it.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Whole numbers are YAML numbers: "17" in quotes is a text, as in the twin
// file.
Expected<std::uint64_t> wholeNumber(const Where& where, const YAML::Node& node, const std::string& key,
                                    std::uint64_t low, std::uint64_t high)
{
    const std::string range = "from " + std::to_string(low) + " to " + std::to_string(high);
    std::uint64_t value = 0;
    // yaml-cpp gives a quoted scalar the tag "!", which is how "17" in quotes is told from a plain
    // 17.
    if (!node.IsScalar() || node.Tag() == "!")
        return where.fail(node, "\"" + key + "\" must be a whole number " + range + ", not " + describe(node));
    const std::string& text = node.Scalar();
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits that form a number outside the range, even one too large for 64 bits, get the message
    // about the range. Text that is not a whole number gets the other one: "17.5" stops at the
    // point, and "-1" does not parse at all, since from_chars takes no sign for an unsigned type.
    if (error == std::errc::result_out_of_range ||
        (error == std::errc() && end == text.data() + text.size() && (value < low || value > high)))
        return where.fail(node, "\"" + key + "\" must be " + range + ", not " + text);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return where.fail(node, "\"" + key + "\" must be a whole number " + range + ", not " + describe(node));
    return value;
}

// Takes a scalar as it is written, so an unquoted 17 is accepted as the text "17". Lists,
// mappings, null and "" are refused.
Expected<std::string> text(const Where& where, const YAML::Node& node, const std::string& key)
{
    if (!node.IsScalar() || node.Scalar().empty())
        return where.fail(node, "\"" + key + "\" must be a text that is not empty, not " + describe(node));
    return node.Scalar();
}

// 250ms, 90s, 5m, 1h, or a plain number of seconds; to the millisecond.
Expected<Millis> duration(const Where& where, const YAML::Node& node, const std::string& key, Millis low, Millis high)
{
    const auto bad = [&] {
        return where.fail(node, "\"" + key +
                                    "\" must be a duration such as 250ms, 90s, 5m or 1h, or a number of seconds, not " +
                                    describe(node));
    };
    if (!node.IsScalar())
        return bad();
    const std::string_view text = node.Scalar();
    // Splits at the first character that is neither digit nor point: "1.5h" gives "1.5" and "h",
    // thus 1.5 * 3,600,000 = 5,400,000 ms. Without a unit the position is npos, and substr then
    // takes the whole text as the number.
    const std::size_t unitAt = text.find_first_not_of("0123456789.");
    const std::string_view unit = unitAt == std::string_view::npos ? std::string_view() : text.substr(unitAt);
    const std::optional<double> number = plainNumber(text.substr(0, unitAt));
    // Stays 0 for an unknown unit, which is the sign of a refusal below. Compound forms end there
    // too: "1h30m" has the unit "h30m".
    double factor = 0;
    if (unit.empty() || unit == "s")
        factor = 1000;
    else if (unit == "ms")
        factor = 1;
    else if (unit == "m")
        factor = 60'000;
    else if (unit == "h")
        factor = 3'600'000;
    if (!number || factor == 0)
        return bad();
    // Rounding comes before the range test, so "0.4ms" becomes 0 and fails a lower bound of 1. The
    // test compares doubles, before the conversion to Millis, because converting a double that is
    // too large for an integer type is undefined.
    const double millis = std::round(*number * factor);
    if (millis < double(low) || millis > double(high))
        return where.fail(node, "\"" + key + "\" must be from " + durationText(low) + " to " + durationText(high) +
                                    ", not " + std::string(text));
    return Millis(millis);
}

// 5% or 0.05, from 0 to 1.
Expected<double> share(const Where& where, const YAML::Node& node, const std::string& key)
{
    const auto bad = [&] {
        return where.fail(node,
                          "\"" + key + "\" must be a share such as 5% or 0.05 (from 0 to 100%), not " + describe(node));
    };
    if (!node.IsScalar())
        return bad();
    std::string_view text = node.Scalar();
    // The sign decides the scale: "5%" becomes 5 / 100 = 0.05, while "0.05" is kept as it is. A
    // lone "%" leaves an empty text, which plainNumber refuses.
    const bool percent = !text.empty() && text.back() == '%';
    if (percent)
        text.remove_suffix(1);
    const std::optional<double> number = plainNumber(text);
    if (!number)
        return bad();
    // A bare "5" ends here rather than being taken for 5%, and the message then adds the hint
    // about the sign. plainNumber lets no minus through, so no lower bound is needed.
    if (*number > (percent ? 100 : 1))
        return where.fail(node, "\"" + key + "\" must be from 0 to 100% (0 to 1), not " + node.Scalar() +
                                    (percent ? "" : "; a percentage needs its % sign"));
    return percent ? *number / 100 : *number;
}

// The keys of a mapping, each once, each one of `known`; `visit` reads
// each value.
template <typename Visit>
Expected<void> eachKey(const Where& where, const YAML::Node& map, std::string_view what,
                       std::span<const std::string_view> known, Visit&& visit)
{
    // After this function succeeds, `visit` has seen known keys only, each at most once. The
    // callers rely on that: their callbacks handle the last key of the list without testing for
    // it. Missing keys are not noticed here; the callers check for those themselves.
    if (!map.IsMap())
        return where.fail(map, std::string(what) + " must be a mapping of keys to values, not " + describe(map));
    std::set<std::string> seen;
    for (const auto& entry : map) {
        if (!entry.first.IsScalar())
            return where.fail(entry.first, "a key must be a text");
        const std::string& key = entry.first.Scalar();
        if (std::find(known.begin(), known.end(), key) == known.end())
            return where.fail(entry.first, "unknown key \"" + key + "\"; the keys are " + list(known));
        if (!seen.insert(key).second)
            return where.fail(entry.first, "\"" + key + "\" is given twice");
        // The first failure ends the reading. Values that `visit` has already stored stay stored,
        // so a caller must drop its half-filled object, as the readers here do by returning the
        // error.
        if (auto done = visit(key, entry.second); !done)
            return done;
    }
    return {};
}

// The value of `key` in a mapping, without adding it (operator[] of a
// non-const node would).
YAML::Node valueOf(const YAML::Node& map, std::string_view key)
{
    // A node that is no mapping is tolerated, because stage() and expectation() look up the name
    // before the type has been checked. The result is then undefined, which fails their IsScalar
    // tests.
    if (map.IsMap())
        for (const auto& entry : map)
            if (entry.first.IsScalar() && entry.first.Scalar() == key)
                return entry.second;
    return YAML::Node(YAML::NodeType::Undefined);
}

Expected<FaultInjection> faults(const Where& where, const YAML::Node& node)
{
    static constexpr std::string_view kKeys[] = {"kind", "share"};
    FaultInjection f;
    // Flags record that a key was present, since the value cannot: a share of 0 is valid input.
    bool kind = false;
    bool shareGiven = false;
    auto read = eachKey(where, node, "\"faults\"", kKeys, [&](const std::string& key, const YAML::Node& value) {
        if (key == "share") {
            shareGiven = true;
            return assign(share(where, value, key), f.share);
        }
        kind = true;
        const auto named = value.IsScalar() ? twin::faultNamed(value.Scalar()) : std::nullopt;
        if (!named)
            return Expected<void>(
                where.fail(value, "\"kind\" must be over_current, dry_run or under_voltage, not " + describe(value)));
        f.kind = *named;
        return Expected<void>();
    });
    if (!read)
        return fail(std::move(read).error());
    // With both keys absent, "kind" is reported first; "share" is named once "kind" is there.
    if (!kind || !shareGiven)
        return where.fail(node, std::string("\"") + (kind ? "share" : "kind") + "\" is missing");
    return f;
}

Expected<Drop> drop(const Where& where, const YAML::Node& node)
{
    static constexpr std::string_view kKeys[] = {"share", "how"};
    Drop d;
    // As in faults(), presence is tracked apart from the value, so a missing key is an error and
    // not a silent default.
    bool how = false;
    bool shareGiven = false;
    auto read = eachKey(where, node, "\"drop\"", kKeys, [&](const std::string& key, const YAML::Node& value) {
        if (key == "share") {
            shareGiven = true;
            return assign(share(where, value, key), d.share);
        }
        how = true;
        if (value.IsScalar() && value.Scalar() == "abrupt")
            d.how = DropHow::Abrupt;
        else if (value.IsScalar() && value.Scalar() == "clean")
            d.how = DropHow::Clean;
        else
            return Expected<void>(where.fail(value, "\"how\" must be abrupt or clean, not " + describe(value)));
        return Expected<void>();
    });
    if (!read)
        return fail(std::move(read).error());
    if (!how || !shareGiven)
        return where.fail(node, std::string("\"") + (how ? "share" : "how") + "\" is missing");
    return d;
}

Expected<Stage> stage(const Where& file, const YAML::Node& node, std::size_t number)
{
    static constexpr std::string_view kKeys[] = {"name", "duration", "connected", "faults", "drop"};
    Stage s;
    // The name is looked up ahead of the other keys so that messages about them can carry it,
    // wherever it stands in the mapping.
    const YAML::Node name = valueOf(node, "name");
    // The number counts from 1, so an unnamed third stage is called "stage 3". This default takes
    // part in crossCheck's test for names used twice.
    s.name = name.IsScalar() && !name.Scalar().empty() ? name.Scalar() : "stage " + std::to_string(number);
    // A stage without a scalar name is shown by its number without quotes, which tells it from a
    // stage whose given name is quoted.
    const Where where = file.in(name.IsScalar() ? "stage \"" + s.name + "\"" : "stage " + std::to_string(number));
    bool durationGiven = false;
    auto read = eachKey(where, node, "a stage", kKeys, [&](const std::string& key, const YAML::Node& value) {
        if (key == "name")
            return assign(text(where, value, key), s.name);
        if (key == "duration") {
            durationGiven = true;
            return assign(duration(where, value, key, 1, kMaxStageMillis), s.duration);
        }
        if (key == "connected")
            return assign(share(where, value, key), s.connected);
        if (key == "faults")
            return assign(faults(where.in("faults"), value), s.faults);
        // Only "drop" is left here, since eachKey lets no key outside kKeys through. A key added
        // to kKeys needs its own branch above this line.
        return assign(drop(where.in("drop"), value), s.drop);
    });
    if (!read)
        return fail(std::move(read).error());
    if (!durationGiven)
        return where.fail(node, "\"duration\" is missing");
    return s;
}

Expected<std::vector<twin::CommandRequest::Kind>> commandKinds(const Where& where, const YAML::Node& node)
{
    const auto bad = [&](const YAML::Node& at) {
        return where.fail(at, "\"command\" must be on, off or reset, or a list of them, not " + describe(at));
    };
    std::vector<twin::CommandRequest::Kind> kinds;
    // Adds one command word and tells whether it was valid. A repeated word is accepted but stored
    // once: [on, off, on] gives On, Off. A list inside the list is refused, as it is no scalar.
    const auto add = [&](const YAML::Node& item) {
        if (!item.IsScalar())
            return false;
        const std::string& word = item.Scalar();
        // Invalid serves here as the mark for "no such word" and does not get into the list.
        const auto kind = word == "on"      ? twin::CommandRequest::Kind::On
                          : word == "off"   ? twin::CommandRequest::Kind::Off
                          : word == "reset" ? twin::CommandRequest::Kind::Reset
                                            : twin::CommandRequest::Kind::Invalid;
        if (kind == twin::CommandRequest::Kind::Invalid)
            return false;
        if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end())
            kinds.push_back(kind);
        return true;
    };
    if (node.IsSequence()) {
        // The message points at the bad item and its line, not at the whole list.
        for (const auto& item : node)
            if (!add(item))
                return bad(item);
    } else if (!add(node)) {
        return bad(node);
    }
    // Reached with an empty list, which would otherwise give a reaction to no command at all.
    if (kinds.empty())
        return bad(node);
    return kinds;
}

// `ended`: a number of faults (3) or a share of them (5%). A fraction
// without its % sign would read as either, so it is refused.
Expected<Reaction::EndedBound> endedBound(const Where& where, const YAML::Node& node)
{
    // A successful read sets exactly one of the two bounds: "5%" sets share to 0.05, "3" sets
    // count to 3.
    Reaction::EndedBound bound;
    if (node.IsScalar() && !node.Scalar().empty() && node.Scalar().back() == '%') {
        auto read = share(where, node, "ended");
        if (!read)
            return fail(std::move(read).error());
        bound.share = *read;
        return bound;
    }
    std::uint64_t count = 0;
    // A named copy, because `end` points into it and is compared with it below. Anything but a
    // scalar becomes "", which the next test refuses.
    const std::string text = node.IsScalar() ? node.Scalar() : "";
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    // "0.05" is caught by the end test: from_chars reads the 0 and stops at the point.
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return where.fail(node, "\"ended\" must be a number of faults such as 3 or a share such as 5%, not " +
                                    describe(node));
    bound.count = count;
    return bound;
}

Expected<Expectation> expectation(const Where& file, const YAML::Node& node, std::size_t number)
{
    static constexpr std::string_view kKeys[] = {"name", "after", "command", "within",  "missed", "ended",
                                                 "p50",  "p90",   "p99",     "counter", "min",    "max"};
    // These two lists split kKeys into the two kinds of expectation; "name" is in neither because
    // it fits both. A new key must go into kKeys and into the list of its kind, or the kind is not
    // recognised by it.
    static constexpr std::string_view kReactionKeys[] = {"after", "command", "within", "missed",
                                                         "ended", "p50",     "p90",    "p99"};
    static constexpr std::string_view kCounterKeys[] = {"counter", "min", "max"};
    Expectation e;
    const YAML::Node name = valueOf(node, "name");
    e.name = name.IsScalar() && !name.Scalar().empty() ? name.Scalar() : "expectation " + std::to_string(number);
    const Where where = file.in(name.IsScalar() ? "expectation \"" + e.name + "\""
                                                : "expectation " + std::to_string(number));
    // eachKey makes the same test, but the loop below walks the entries first and needs a mapping.
    if (!node.IsMap())
        return where.fail(node, "an expectation must be a mapping of keys to values, not " + describe(node));

    // This first pass only finds out which kind is meant, so a mixture is reported as such before
    // any value is read. Unknown keys set neither flag and are left to eachKey.
    bool reaction = false;
    bool counter = false;
    for (const auto& entry : node) {
        if (!entry.first.IsScalar())
            continue; // eachKey says so below
        const std::string& key = entry.first.Scalar();
        reaction |= std::find(std::begin(kReactionKeys), std::end(kReactionKeys), key) != std::end(kReactionKeys);
        counter |= std::find(std::begin(kCounterKeys), std::end(kCounterKeys), key) != std::end(kCounterKeys);
    }
    if (reaction && counter)
        return where.fail(node, "an expectation is either a reaction (after: fault, command, within...) or a counter "
                                "(counter, min, max), not both");

    // Both kinds are prepared, and the one that was meant is moved into e.rule at the end.
    Reaction r;
    CounterBound c;
    // Needed for the tests of missing keys below: "after" stores nothing, so this set is the only
    // trace of it.
    std::set<std::string> given;
    auto read = eachKey(where, node, "an expectation", kKeys, [&](const std::string& key, const YAML::Node& value) {
        given.insert(key);
        if (key == "name")
            return assign(text(where, value, key), e.name);
        if (key == "after") {
            if (!value.IsScalar() || value.Scalar() != "fault")
                return Expected<void>(where.fail(value, "\"after\" must be fault, not " + describe(value)));
            return Expected<void>();
        }
        if (key == "command")
            return assign(commandKinds(where, value), r.commands);
        if (key == "within")
            return assign(duration(where, value, key, 1, kMaxWithinMillis), r.within);
        if (key == "missed")
            return assign(share(where, value, key), r.missed);
        if (key == "ended")
            return assign(endedBound(where, value), r.ended);
        if (key == "p50")
            return assign(duration(where, value, key, 1, kMaxWithinMillis), r.p50);
        if (key == "p90")
            return assign(duration(where, value, key, 1, kMaxWithinMillis), r.p90);
        if (key == "p99")
            return assign(duration(where, value, key, 1, kMaxWithinMillis), r.p99);
        if (key == "counter") {
            // What is kept is the entry of the known names, not the spelling in the file, so the
            // camel-case and the snake-case form of a figure give the same counter.
            const auto named = value.IsScalar() ? counterNamed(value.Scalar()) : std::nullopt;
            if (!named)
                return Expected<void>(where.fail(value, "\"counter\" must name a figure of the stats line (" +
                                                            list(counterNames()) + "), not " + describe(value)));
            c.counter = *named;
            return Expected<void>();
        }
        if (key == "min")
            return assign(wholeNumber(where, value, key, 0, std::numeric_limits<std::uint64_t>::max()), c.min);
        return assign(wholeNumber(where, value, key, 0, std::numeric_limits<std::uint64_t>::max()), c.max);
    });
    if (!read)
        return fail(std::move(read).error());

    if (counter) {
        // Possible because "min" or "max" alone already marks the expectation as a counter.
        if (!given.count("counter"))
            return where.fail(node, "\"counter\" is missing");
        if (!c.min && !c.max)
            return where.fail(node, "a counter expectation needs \"min\", \"max\" or both");
        // Equal bounds pass, which asks for one exact value.
        if (c.min && c.max && *c.min > *c.max)
            return where.fail(node, "\"min\" (" + std::to_string(*c.min) + ") is above \"max\" (" +
                                        std::to_string(*c.max) + ")");
        e.rule = std::move(c);
        return e;
    }
    if (!reaction)
        return where.fail(node, "an expectation needs either \"after: fault\" (a reaction) or \"counter\"");
    // Checked in this order, so the first absent key is the one reported. The percentiles,
    // "missed" and "ended" may be left out.
    for (const char* required : {"after", "command", "within"})
        if (!given.count(required))
            return where.fail(node, "\"" + std::string(required) + "\" is missing");
    // A percentile equal to "within" is allowed. With within: 2s and p99: 3s the message reads
    // "p99" (3s) must not exceed "within" (2s), and valueOf finds the node again so that it gives
    // the line of the p99 value.
    for (const auto& [key, bound] : {std::pair{"p50", r.p50}, {"p90", r.p90}, {"p99", r.p99}})
        if (bound && *bound > r.within)
            return where.fail(valueOf(node, key), "\"" + std::string(key) + "\" (" + durationText(*bound) +
                                                      ") must not exceed \"within\" (" + durationText(r.within) +
                                                      "): every fault answered later counts as missed");
    e.rule = std::move(r);
    return e;
}

Expected<void> twinKeys(const Where& where, const YAML::Node& node, twin::Parameters& parameters)
{
    // A "twin:" with nothing behind it leaves the parameters as they are.
    if (node.IsNull())
        return {};
    if (!node.IsMap())
        return where.fail(node, "\"twin\" must be a mapping of the twin file's keys, not " + describe(node));
    // The loop repeats eachKey's checks without its list of known keys, because
    // twin::applyParameter decides which keys exist. Its own message is passed on with the file,
    // line and place put in front.
    std::set<std::string> seen;
    for (const auto& entry : node) {
        if (!entry.first.IsScalar())
            return where.fail(entry.first, "a key must be a text");
        const std::string& key = entry.first.Scalar();
        if (!seen.insert(key).second)
            return where.fail(entry.first, "\"" + key + "\" is given twice");
        if (auto applied = twin::applyParameter(parameters, key, entry.second); !applied)
            return where.fail(entry.first, applied.error());
    }
    return {};
}

// What no single key shows: names used twice, a ramp that would take pumps
// away, a reaction that no fault can start.
Expected<void> crossCheck(const Where& where, const Scenario& s, const YAML::Node& stages, const YAML::Node& expect)
{
    std::set<std::string> names;
    // The highest share that a stage has asked for so far. A stage without "connected" leaves it
    // unchanged: 50%, none, 40% is refused at the third stage, since 0.4 is below 0.5.
    double connected = 0;
    bool faults = s.twin.faultsPerRunningHour > 0;
    for (std::size_t i = 0; i < s.stages.size(); ++i) {
        // stages[i] is the node that s.stages[i] was read from: parseScenario adds one stage per
        // list item, in order. Expectations and `expect` match in the same way, and the messages
        // need this for their lines.
        const Stage& stage = s.stages[i];
        // Default names count as well: a first stage named "stage 2" collides with an unnamed
        // second one.
        if (!names.insert(stage.name).second)
            return where.fail(stages[i], "the stage name \"" + stage.name + "\" is used twice");
        if (stage.connected && *stage.connected < connected)
            return where.in("stage \"" + stage.name + "\"")
                .fail(stages[i], "\"connected\" (" + shareText(*stage.connected) + ") is below an earlier stage's (" +
                                     shareText(connected) + "); a ramp only adds pumps, and drop: ends connections");
        connected = std::max(connected, stage.connected.value_or(0));
        faults |= stage.faults && stage.faults->share > 0;
    }
    // Cleared so that a stage and an expectation may share a name.
    names.clear();
    for (std::size_t i = 0; i < s.expectations.size(); ++i) {
        const Expectation& e = s.expectations[i];
        if (!names.insert(e.name).second)
            return where.fail(expect[i], "the expectation name \"" + e.name + "\" is used twice");
        // Faults from one source are enough, the twin's own rate or a stage with a share above 0.
        // Where that stage stands in the scenario is not looked at.
        if (e.reaction() && !faults)
            return where.in("expectation \"" + e.name + "\"")
                .fail(expect[i], "it times the reaction to faults, but no stage injects any (faults: with a share "
                                 "above 0) and the twin's fault_rate is 0");
    }
    return {};
}

} // namespace

// Adds up the stages before `index`. With stages of 10s and 20s, index 0 gives 0, index 1 gives
// 10,000 and index 2 gives 30,000. An index past the end gives the total as well, which duration()
// uses.
Millis Scenario::stageStart(std::size_t index) const
{
    Millis start = 0;
    for (std::size_t i = 0; i < index && i < stages.size(); ++i)
        start += stages[i].duration;
    return start;
}

Millis Scenario::duration() const
{
    return stageStart(stages.size());
}

Expected<Scenario> parseScenario(std::string_view source, const std::string& path)
{
    const Where where(path);
    YAML::Node root;
    try {
        root = YAML::Load(std::string(source));
    } catch (const YAML::Exception& error) {
        // The parser's mark counts lines and columns from 0, people count from 1.
        return fail("scenario file \"" + path + "\", line " + std::to_string(error.mark.line + 1) + ", column " +
                    std::to_string(error.mark.column + 1) + ": " + error.msg);
    }
    // An empty file ends here too, because it loads as a null node.
    if (!root.IsMap())
        return where.fail(root, "the top level must be a mapping of keys to values, with at least name and stages");

    static constexpr std::string_view kKeys[] = {"name", "pumps", "interval", "seed", "twin", "stages", "expect"};
    Scenario s;
    // The two list nodes are kept beyond the reading because crossCheck takes the lines for its
    // messages from them.
    YAML::Node stages;
    YAML::Node expect;
    auto read = eachKey(where, root, "the top level", kKeys, [&](const std::string& key, const YAML::Node& value) {
        if (key == "name")
            return assign(text(where, value, key), s.name);
        if (key == "pumps")
            return assign(wholeNumber(where, value, key, 1, kMaxPumps), s.pumps);
        if (key == "interval") {
            // duration() checks the range, then the remainder is checked: "1500ms" leaves 500 and
            // is refused, while "2000ms" is accepted as 2 seconds.
            const auto millis = duration(where, value, key, 1000, kMaxIntervalSeconds * 1000);
            if (millis && *millis % 1000 != 0)
                return Expected<void>(
                    where.fail(value, "\"interval\" must be a whole number of seconds, not " + value.Scalar()));
            if (!millis)
                return Expected<void>(fail(millis.error()));
            s.intervalSeconds = *millis / 1000;
            return Expected<void>();
        }
        if (key == "seed")
            return assign(wholeNumber(where, value, key, 0, std::numeric_limits<std::uint64_t>::max()), s.seed);
        if (key == "twin")
            return twinKeys(where.in("twin"), value, s.twin);
        if (key == "stages") {
            stages = value;
            if (!value.IsSequence() || value.size() == 0)
                return Expected<void>(where.fail(value, "\"stages\" must be a list of one or more stages"));
            for (std::size_t i = 0; i < value.size(); ++i) {
                auto parsed = stage(where, value[i], i + 1);
                if (!parsed)
                    return Expected<void>(fail(std::move(parsed).error()));
                s.stages.push_back(std::move(*parsed));
            }
            return Expected<void>();
        }
        // The remaining key is "expect". With nothing behind it the scenario has no expectations,
        // which is valid, unlike an empty "stages".
        expect = value;
        if (value.IsNull())
            return Expected<void>();
        if (!value.IsSequence())
            return Expected<void>(where.fail(value, "\"expect\" must be a list of expectations"));
        for (std::size_t i = 0; i < value.size(); ++i) {
            auto parsed = expectation(where, value[i], i + 1);
            if (!parsed)
                return Expected<void>(fail(std::move(parsed).error()));
            s.expectations.push_back(std::move(*parsed));
        }
        return Expected<void>();
    });
    if (!read)
        return fail(std::move(read).error());
    // text() refuses an empty name, so an empty one here means that the key was absent. The same
    // holds for the stages, as an empty list was refused above.
    if (s.name.empty())
        return where.fail(root, "\"name\" is missing");
    if (s.stages.empty())
        return where.fail(root, "\"stages\" is missing");
    // Must come after all keys are read: they may stand in any order, and "twin" with its fault
    // rate can follow "expect".
    if (auto checked = crossCheck(where, s, stages, expect); !checked)
        return fail(std::move(checked).error());
    return s;
}

// The span refers to a constant of the program, so callers may keep it.
std::span<const std::string_view> counterNames()
{
    return kCounterNames;
}

std::optional<std::string_view> counterNamed(std::string_view name)
{
    // Each capital becomes an underscore and its small letter, so "someFigure" is looked up as
    // "some_figure". A name already in snake case passes through unchanged.
    std::string snake;
    for (const char c : name) {
        if (c >= 'A' && c <= 'Z')
            snake.append("_").push_back(char(c - 'A' + 'a'));
        else
            snake.push_back(c);
    }
    // Returns the view of the constant, not of `snake`, which is gone when the function returns.
    for (const std::string_view known : kCounterNames)
        if (known == snake)
            return known;
    return std::nullopt;
}

// Tries the units from the largest down and takes the first that divides evenly: 3,600,000 gives
// "1h", 5,400,000 gives "90m", 90,000 gives "90s". What is left is "250ms" below a second and
// "1.5s" above it. The results are in the form that duration() reads.
std::string durationText(Millis millis)
{
    // Zero is divisible by everything; the tests for more than 0 let it fall through to "0s".
    if (millis > 0 && millis % 3'600'000 == 0)
        return std::to_string(millis / 3'600'000) + "h";
    if (millis > 0 && millis % 60'000 == 0)
        return std::to_string(millis / 60'000) + "m";
    if (millis % 1000 == 0)
        return std::to_string(millis / 1000) + "s";
    if (millis < 1000)
        return std::to_string(millis) + "ms";
    return trimmed(double(millis) / 1000, 3) + "s";
}

std::string shareText(double share)
{
    // 0.05 gives "5%" and one third gives "33.333%"; shares that differ by less than the third
    // decimal can read the same.
    return trimmed(share * 100, 3) + "%";
}

std::string microsText(std::uint64_t micros)
{
    if (micros < 1000)
        return std::to_string(micros) + "us";
    // Exact, in the largest unit below the value: a figure just above a
    // bound never reads as the bound itself ("3.000001s above 3s"). The
    // histogram's figures are bucket middles, which are short.
    if (micros < 1'000'000)
        return trimmed(double(micros) / 1e3, 3) + "ms";
    // Six decimals of a second reach down to one microsecond: 1,250,000 gives "1.25s".
    return trimmed(double(micros) / 1e6, 6) + "s";
}

// Gives back the words that commandKinds reads. Any other kind, Invalid included, gives "?".
std::string_view commandName(twin::CommandRequest::Kind kind)
{
    switch (kind) {
    case twin::CommandRequest::Kind::On:
        return "on";
    case twin::CommandRequest::Kind::Off:
        return "off";
    case twin::CommandRequest::Kind::Reset:
        return "reset";
    default:
        return "?";
    }
}

} // namespace pump::scenario
