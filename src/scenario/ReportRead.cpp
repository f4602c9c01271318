/*
 * Turns a report's JSON text into a Report, or into a message that names the report and the place
 * at fault. readReport() runs the parser once with Tree as its event handler. Tree builds a value
 * tree, but hands series points and busy shares to callbacks, which check them through Reader and
 * feed them to downsamplers kept by the shard's place in the list. After the parse, Reader takes
 * typed values out of the tree, and readReport() joins them with the downsampled values and checks
 * that the figures agree. Reading stops at the first refusal, so no partly filled Report is
 * returned.
 */
#include "scenario/ReportJson.h"
#include "scenario/Series.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <functional>
#include <limits>
#include <map>
#include <optional>

namespace pump::scenario {

namespace {

using Json = nlohmann::json;

// A report is read in one pass of a strict JSON parser into a tree of its
// values, but for the two parts that grow with a run's length: each shard's
// series points and busy shares go, as each is read, to that shard's
// downsamplers, and never into the tree.
class Tree
{
public:
    // A series point or busy share as read; a message (that names the
    // report) when it is not one.
    using Point = std::function<std::optional<std::string>(std::size_t shard, const std::string& where, Json value)>;

    // The tree is built in the caller's `root`, held by reference, so `root` must outlive this
    // object.
    Tree(Json& root, Point point, Point busy) : m_root(root), m_onPoint(std::move(point)), m_onBusy(std::move(busy)) {}

    const std::string& error() const { return m_error; }
    // An empty message means no failure, so a refusal has to set a text that is not empty.
    bool failed() const { return !m_error.empty(); }
    // Whether error() names the report already.
    bool named() const { return m_named; }

    // The parser's events (nlohmann::json's SAX interface).
    bool null() { return put(Json(nullptr)); }
    // A handler that returns false stops the parser, and sax_parse() then returns false as well.
    // put(), open() and close() pass their refusals on this way.
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
    // Whole numbers too large for 64 bits arrive here too: 18446744073709551616 becomes a
    // floating-point value, which whole() later refuses because it is not stored as unsigned.
    bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
    bool string(std::string& v) { return put(Json(std::move(v))); }
    bool binary(Json::binary_t&) { return put(Json()); } // JSON text has none
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    // Called before the member's value. The name waits in m_key until put() or open() uses it.
    bool key(std::string& name)
    {
        Json& object = *m_frames.back().value;
        // The tree itself would let a second value silently replace the first. A repeated "series"
        // or "busy" is caught as well, since open() leaves an empty array under that name although
        // the values go elsewhere; without it, both lists would run into the same downsampler.
        if (object.contains(name))
            return refuse(where(), "\"" + name + "\" is given twice");
        m_key = std::move(name);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error)
    {
        // "[json.exception.parse_error.101] parse error at line 1, column 9:
        // syntax error while parsing ..." -> "line 1, column 9: syntax ...".
        std::string what = error.what();
        const std::size_t at = what.find(" at line ");
        what = at == std::string::npos ? what : what.substr(at + 4);
        m_error = "not JSON: " + what;
        return false;
    }

private:
    // An open array or object, and its place in its parent.
    struct Frame
    {
        // Points into m_root or m_point. It stays valid because a container gains elements only
        // while it is the innermost open one, and then no frame points to one of its children that
        // a growing array could move.
        Json* value = nullptr;
        std::string key;       // its member name in an object
        std::size_t index = 0; // its index in an array
        bool inArray = false;  // whether it is an array's element
        // Set when the point opens, because close() needs it to tell the callback whose point it
        // was.
        std::size_t shard = 0; // for a series point: which shard's
        bool streamed = false; // a series point, read apart from the tree
    };

    bool refuse(const std::string& at, const std::string& message)
    {
        m_error = (at.empty() ? "" : at + ": ") + message;
        return false;
    }
    // For messages from the callbacks, which Reader has already prefixed with the report's name.
    // readReport() would put the name in front a second time if m_named were not set.
    bool refuseNamed(std::string message)
    {
        m_error = std::move(message);
        m_named = true;
        return false;
    }

    // The path of the innermost open array or object, as the reader's
    // messages name places: shards[0].series[3].figures.
    std::string where() const
    {
        std::string path;
        // Starts at 1 because the root has no name. The path is therefore empty for the root
        // itself, and refuse() then leaves out the "place: " part.
        for (std::size_t i = 1; i < m_frames.size(); ++i) {
            const Frame& f = m_frames[i];
            if (f.inArray)
                path += "[" + std::to_string(f.index) + "]";
            else
                path += (path.empty() ? "" : ".") + f.key;
        }
        return path;
    }

    // Whether the open frames are root.shards[i].<member>, an array.
    bool inShardArray(std::string_view member) const
    {
        // The four frames are the root, "shards", one shard and the member's array. A value
        // directly inside that array is met at exactly this depth; the members of a series point
        // lie one frame deeper and go the ordinary way into m_point.
        return m_frames.size() == 4 && m_frames[1].key == "shards" && !m_frames[1].inArray &&
               m_frames[1].value->is_array() && m_frames[2].inArray && m_frames[3].key == member &&
               !m_frames[3].inArray && m_frames[3].value->is_array();
    }

    // Valid only after inShardArray() has matched, which guarantees that frame 2 exists and is an
    // element of "shards".
    std::size_t shardIndex() const { return m_frames[2].index; }

    // Where a new value goes: the slot of the key just read, or the end of
    // the open array.
    Json* slot(Json value)
    {
        // Needs an open frame. The returned pointer becomes a Frame's value when a container was
        // stored.
        Json& parent = *m_frames.back().value;
        if (parent.is_object())
            return &(parent[m_key] = std::move(value));
        parent.push_back(std::move(value));
        return &parent.back();
    }

    // Takes a finished scalar. Arrays and objects come through open() instead, since their
    // contents are still to follow.
    bool put(Json value)
    {
        if (m_frames.empty()) {
            m_root = std::move(value);
            return true;
        }
        if (inShardArray("busy")) {
            // The shard is named: shards[0].busy -> shards[0].
            const std::string path = where();
            const std::string at = path.substr(0, path.size() - std::string_view(".busy").size());
            if (auto why = m_onBusy(shardIndex(), at, std::move(value)))
                return refuseNamed(std::move(*why));
            return true;
        }
        // Objects in "series" arrive through open(), so whatever reaches this point is a bare
        // number, text, true, false or null.
        if (inShardArray("series"))
            return refuse(where(), "each point must be an object");
        slot(std::move(value));
        return true;
    }

    bool open(Json container)
    {
        // Checked before the container is stored: with a limit of 16, sixteen may be open at once
        // and the seventeenth is refused. A report reaches six with root, shards, [0], series,
        // [3], figures.
        if (m_frames.size() >= kReportDepthLimit)
            return refuse(where(), "nested more than " + std::to_string(kReportDepthLimit) +
                                       " arrays and objects deep (a report nests 6)");
        Frame frame;
        if (m_frames.empty()) {
            m_root = std::move(container);
            frame.value = &m_root;
            m_frames.push_back(std::move(frame));
            return true;
        }
        // A reference into m_frames, which the push_back at the end may invalidate; it must not be
        // used after that.
        const Frame& parent = m_frames.back();
        frame.inArray = parent.value->is_array();
        // Copied, not moved, because slot() below still needs m_key to store the container.
        frame.key = frame.inArray ? std::string() : m_key;
        // The new frame is not pushed yet, so this asks whether the container lies directly in a
        // shard's "series".
        if (inShardArray("series")) {
            if (!container.is_object())
                return refuse(where(), "each point must be an object");
            frame.streamed = true;
            frame.shard = shardIndex();
            // Counted here because the "series" array in the tree stays empty; its size would give
            // index 0 for every point and messages would name the wrong place.
            frame.index = m_pointCount++;
            m_point = std::move(container);
            // From here on, slot() fills m_point instead of the tree, so a point's memory is
            // needed only until close() hands it over.
            frame.value = &m_point;
        } else if (inShardArray("busy")) {
            return refuse(where(), "\"busy\" must hold shares from 0 to 1");
        } else {
            // Must be read before slot() appends the container: the size before the append is the
            // new element's index, 0 for the first.
            frame.index = frame.inArray ? parent.value->size() : 0;
            frame.value = slot(std::move(container));
        }
        // A shard's series and busy shares are counted from its own start.
        if (m_frames.size() == 3 && m_frames[1].key == "shards" && frame.key == "series")
            m_pointCount = 0;
        m_frames.push_back(std::move(frame));
        return true;
    }

    bool close()
    {
        // An ordinary container is already in its place in the tree, so closing it only removes
        // its frame.
        if (!m_frames.back().streamed) {
            m_frames.pop_back();
            return true;
        }
        // The path and the shard are taken before the pop, as both come from the frame that goes
        // away. The frame has to go before m_point is moved out, since it points to m_point.
        const std::string at = where();
        const std::size_t shard = m_frames.back().shard;
        m_frames.pop_back();
        if (auto why = m_onPoint(shard, at, std::move(m_point)))
            return refuseNamed(std::move(*why));
        m_point = Json();
        return true;
    }

    Json& m_root;
    Point m_onPoint;
    Point m_onBusy;
    std::vector<Frame> m_frames;
    // One name is enough: the parser sends a member's value right after its key, and open() copies
    // the name into the frame before keys further in overwrite it.
    std::string m_key;
    // The series point being read. One is enough, since points lie side by side in their array and
    // each is handed on before the next opens.
    Json m_point;
    std::size_t m_pointCount = 0;
    std::string m_error;
    bool m_named = false;
};

// Takes checked values out of a JSON tree. Members that are not asked for pass unnoticed, so extra
// ones do not make a report invalid. `where` is the path of the enclosing object, empty for the
// root, and is used for messages only.
class Reader
{
public:
    explicit Reader(const std::string& name) : m_name(name) {}

    std::string message(const std::string& where, const std::string& text) const
    {
        return "report \"" + m_name + "\": " + (where.empty() ? "" : where + ": ") + text;
    }

    // Inside this class the name hides the free function, so passing on an inner error needs
    // pump::fail. Such an error already has the report's name and the place in it and must not go
    // through here again.
    Unexpected<std::string> fail(const std::string& where, const std::string& text) const
    {
        return Unexpected<std::string>(message(where, text));
    }

    // The pointer leads into the tree and is valid as long as that is. A value that is no object
    // counts as lacking the member, so a shard given as 5 is refused with "index" is missing.
    Expected<const Json*> member(const Json& object, const std::string& where, std::string_view key) const
    {
        if (object.is_object())
            if (const auto found = object.find(key); found != object.end())
                return &*found;
        return fail(where, "\"" + std::string(key) + "\" is missing");
    }

    // Members that reports of earlier versions of this layout lack.
    bool has(const Json& object, std::string_view key) const
    {
        return object.is_object() && object.find(key) != object.end();
    }

    // Absent gives an empty optional, but a member that is there must be valid: null is refused,
    // not taken as absent.
    Expected<std::optional<std::uint64_t>> optionalWhole(const Json& object, const std::string& where,
                                                         std::string_view key) const
    {
        if (!has(object, key))
            return std::optional<std::uint64_t>();
        auto value = whole(object, where, key);
        if (!value)
            return pump::fail(std::move(value).error());
        return std::optional<std::uint64_t>(*value);
    }

    // The parser stores whole numbers from 0 to 2^64-1 as unsigned, so this one test refuses
    // negative numbers, fractions and larger values together.
    Expected<std::uint64_t> whole(const Json& object, const std::string& where, std::string_view key) const
    {
        auto node = member(object, where, key);
        if (!node)
            return pump::fail(std::move(node).error());
        if (!(*node)->is_number_unsigned())
            return fail(where, "\"" + std::string(key) + "\" must be a whole number from 0 to 2^64-1");
        return (*node)->get<std::uint64_t>();
    }

    Expected<std::int64_t> signedWhole(const Json& object, const std::string& where, std::string_view key) const
    {
        auto node = member(object, where, key);
        if (!node)
            return pump::fail(std::move(node).error());
        const Json& n = **node;
        // is_number_integer() is true for unsigned values too. One above 2^63-1, such as
        // 9223372036854775808, would turn negative when read as signed, so it is refused first.
        const bool fits = n.is_number_integer() &&
                          (!n.is_number_unsigned() ||
                           n.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()));
        if (!fits)
            return fail(where, "\"" + std::string(key) + "\" must be a whole number");
        return n.get<std::int64_t>();
    }

    Expected<std::string> text(const Json& object, const std::string& where, std::string_view key) const
    {
        auto node = member(object, where, key);
        if (!node)
            return pump::fail(std::move(node).error());
        if (!(*node)->is_string())
            return fail(where, "\"" + std::string(key) + "\" must be a text");
        return (*node)->get<std::string>();
    }

    Expected<bool> boolean(const Json& object, const std::string& where, std::string_view key) const
    {
        auto node = member(object, where, key);
        if (!node)
            return pump::fail(std::move(node).error());
        if (!(*node)->is_boolean())
            return fail(where, "\"" + std::string(key) + "\" must be true or false");
        return (*node)->get<bool>();
    }

    // Checks the list itself, not its elements; those are left to the caller.
    Expected<const Json*> list(const Json& object, const std::string& where, std::string_view key) const
    {
        auto node = member(object, where, key);
        if (node && !(*node)->is_array())
            return fail(where, "\"" + std::string(key) + "\" must be a list");
        return node;
    }

    Expected<const Json*> object(const Json& parent, const std::string& where, std::string_view key) const
    {
        auto node = member(parent, where, key);
        if (node && !(*node)->is_object())
            return fail(where, "\"" + std::string(key) + "\" must be an object");
        return node;
    }

    // Rebuilds a histogram from its stored parts. `here` extends the path, so a message names for
    // example shards[0].punctuality rather than the shard alone.
    Expected<telemetry::Histogram> histogram(const Json& parent, const std::string& where, std::string_view key) const
    {
        const std::string here = where.empty() ? std::string(key) : where + "." + std::string(key);
        auto node = object(parent, where, key);
        if (!node)
            return pump::fail(std::move(node).error());
        const Json& h = **node;
        telemetry::Histogram::Parts parts;
        auto count = whole(h, here, "count");
        auto sum = whole(h, here, "sumUs");
        auto min = whole(h, here, "minUs");
        auto max = whole(h, here, "maxUs");
        auto overflow = whole(h, here, "overflow");
        auto buckets = list(h, here, "buckets");
        for (auto* failed : {&count, &sum, &min, &max, &overflow})
            if (!*failed)
                return pump::fail(std::move(*failed).error());
        if (!buckets)
            return pump::fail(std::move(buckets).error());
        for (const Json& pair : **buckets) {
            // The order of the tests matters: the elements may be looked at only once the value is
            // known to be an array of two.
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_unsigned() || !pair[1].is_number_unsigned())
                return fail(here, "each bucket must be [upper edge in µs, count]");
            const auto edge = pair[0].get<std::uint64_t>();
            // An edge identifies its bucket exactly. Another value is refused rather than counted
            // in a bucket near it, which would change the figures unnoticed.
            if (!telemetry::Histogram::isEdge(edge))
                return fail(here, std::to_string(edge) + " µs is not a bucket edge of the histogram");
            parts.buckets.emplace_back(telemetry::Histogram::bucketOf(edge), pair[1].get<std::uint64_t>());
        }
        parts.sum = *sum;
        parts.min = *min;
        parts.max = *max;
        parts.overflow = *overflow;
        auto restored = telemetry::Histogram::restore(parts);
        if (!restored)
            return fail(here, restored.error());
        // "count" is a cross-check and is not stored: buckets with counts 3 and 4 and an overflow
        // of 1 need a "count" of 8.
        if (restored->count() != *count)
            return fail(here, "\"count\" is not the sum of the buckets and the overflow");
        return restored;
    }

    Expected<ReactionFigures> reaction(const Json& node, const std::string& where) const
    {
        ReactionFigures r;
        auto answered = whole(node, where, "answered");
        auto missed = whole(node, where, "missed");
        auto ended = whole(node, where, "ended");
        for (auto* failed : {&answered, &missed, &ended})
            if (!*failed)
                return pump::fail(std::move(*failed).error());
        auto times = histogram(node, where, "times");
        if (!times)
            return pump::fail(std::move(times).error());
        // Otherwise the percentiles taken from `times` would rest on a different number of faults
        // than the report says were answered.
        if (times->count() != *answered)
            return fail(where, "\"times\" must hold one time per answered fault");
        // faults() is their sum.
        if (*missed > std::numeric_limits<std::uint64_t>::max() - *answered ||
            *ended > std::numeric_limits<std::uint64_t>::max() - *answered - *missed)
            return fail(where, "\"answered\", \"missed\" and \"ended\" add up past 2^64-1");
        r.answered = *answered;
        r.missed = *missed;
        r.ended = *ended;
        r.times = std::move(*times);
        auto unfinished = optionalWhole(node, where, "unfinished");
        auto leftOut = optionalWhole(node, where, "notedLeftOut");
        for (auto* failed : {&unfinished, &leftOut})
            if (!*failed)
                return pump::fail(std::move(*failed).error());
        // The check above has shown that the first three fit together, so these subtractions
        // cannot wrap. An absent "unfinished" counts as 0.
        if (unfinished->value_or(0) > std::numeric_limits<std::uint64_t>::max() - r.answered - r.missed - r.ended)
            return fail(where, "\"answered\", \"missed\", \"ended\" and \"unfinished\" add up past 2^64-1");
        r.unfinished = unfinished->value_or(0);
        r.notedLeftOut = leftOut->value_or(0);
        if (has(node, "noted")) {
            auto noted = list(node, where, "noted");
            if (!noted)
                return pump::fail(std::move(noted).error());
            // Checked before the loop, so that an overlong list is refused before any of it is
            // copied.
            if ((*noted)->size() > kMaxNotedFaults)
                return fail(where, "\"noted\" must hold at most " + std::to_string(kMaxNotedFaults) + " faults");
            for (std::size_t i = 0; i < (*noted)->size(); ++i) {
                const std::string here = where + ".noted[" + std::to_string(i) + "]";
                const Json& entry = (**noted)[i];
                auto device = text(entry, here, "deviceId");
                auto at = signedWhole(entry, here, "atMs");
                auto outcome = text(entry, here, "outcome");
                auto after = optionalWhole(entry, here, "afterMs");
                if (!device || !outcome)
                    return pump::fail((!device ? device : outcome).error());
                if (!at)
                    return pump::fail(std::move(at).error());
                if (!after)
                    return pump::fail(std::move(after).error());
                NotedFault fault;
                bool known = false;
                fault.outcome = outcomeNamed(*outcome, &known);
                if (!known)
                    return fail(here, "\"outcome\" must be missed, slow or ended");
                fault.deviceId = std::move(*device);
                fault.atMs = *at;
                fault.afterMs = Millis(after->value_or(0));
                r.noted.push_back(std::move(fault));
            }
            // Uses NotedFault's operator<, so entries of the same time must be in its order too;
            // equal neighbours pass.
            if (!std::is_sorted(r.noted.begin(), r.noted.end()))
                return fail(where, "\"noted\" must be in the order the faults began");
        }
        // The first test keeps the subtraction in the second from wrapping. With 5 answered and 2
        // missed there were 7 faults; if 2 are noted, at most 5 may be left out. faults() cannot
        // overflow after the checks above.
        if (r.noted.size() > r.faults() || r.notedLeftOut > r.faults() - r.noted.size())
            return fail(where, "\"noted\" and \"notedLeftOut\" must not count more faults than there were");
        return r;
    }

    // Called while the parse is still running, with one point at a time; `here` is its path, such
    // as shards[0].series[3].
    Expected<SeriesPoint> point(const Json& node, const std::string& here) const
    {
        SeriesPoint point;
        auto elapsed = signedWhole(node, here, "elapsedMs");
        auto stage = text(node, here, "stage");
        auto figures = object(node, here, "figures");
        if (!elapsed)
            return pump::fail(std::move(elapsed).error());
        if (!stage)
            return pump::fail(std::move(stage).error());
        if (!figures)
            return pump::fail(std::move(figures).error());
        point.elapsedMs = *elapsed;
        point.stage = std::move(*stage);
        for (const auto& entry : (*figures)->items()) {
            if (!entry.value().is_number_unsigned())
                return fail(here + ".figures", "\"" + entry.key() + "\" must be a whole number from 0 to 2^64-1");
            // items() goes through the names in sorted order, the order of the map as well, so the
            // end is the right hint. The figures' names are not checked.
            point.figures.emplace_hint(point.figures.end(), entry.key(), entry.value().get<std::uint64_t>());
        }
        return point;
    }

    // Gives a message or nothing, as there is no value to convert; the caller reads the share
    // itself once it has passed.
    std::optional<std::string> busy(const Json& share, const std::string& where) const
    {
        // is_number() comes first because get<double>() throws on a text. Both ends are allowed,
        // and a whole 0 or 1 is as good as 0.0 or 1.0.
        if (!share.is_number() || !(share.get<double>() >= 0 && share.get<double>() <= 1))
            return message(where, "\"busy\" must hold shares from 0 to 1");
        return std::nullopt;
    }

    // Reads all of a shard but the values of its series and busy shares, which readReport() adds
    // afterwards. Of those two it checks that they are there and are lists, which in the tree are
    // empty by now.
    Expected<ShardRun> shard(const Json& node, const std::string& where) const
    {
        ShardRun s;
        auto index = whole(node, where, "index");
        auto first = whole(node, where, "first");
        auto last = whole(node, where, "last");
        auto complete = boolean(node, where, "complete");
        auto ended = signedWhole(node, where, "endedMs");
        if (!index || !first || !last)
            return pump::fail((!index ? index : !first ? first : last).error());
        if (!complete)
            return pump::fail(std::move(complete).error());
        if (!ended)
            return pump::fail(std::move(ended).error());
        s.index = *index;
        s.first = *first;
        s.last = *last;
        s.complete = *complete;
        s.endedMs = *ended;

        auto stages = list(node, where, "stages");
        if (!stages)
            return pump::fail(std::move(stages).error());
        for (std::size_t i = 0; i < (*stages)->size(); ++i) {
            const std::string here = where + ".stages[" + std::to_string(i) + "]";
            auto name = text((**stages)[i], here, "name");
            auto start = signedWhole((**stages)[i], here, "startMs");
            auto asked = optionalWhole((**stages)[i], here, "faultsAsked");
            auto injected = optionalWhole((**stages)[i], here, "faultsInjected");
            if (!name)
                return pump::fail(std::move(name).error());
            if (!start)
                return pump::fail(std::move(start).error());
            for (auto* failed : {&asked, &injected})
                if (!*failed)
                    return pump::fail(std::move(*failed).error());
            // An absent figure counts as 0 here, so 3 injected without "faultsAsked" is refused.
            // The stage still keeps absent and 0 apart.
            if (injected->value_or(0) > asked->value_or(0))
                return fail(here, "\"faultsInjected\" must not exceed \"faultsAsked\"");
            s.stages.push_back({std::move(*name), *start, *asked, *injected});
        }

        // Their values were read apart, into the downsamplers.
        for (const char* streamed : {"busy", "series"})
            if (auto read = list(node, where, streamed); !read)
                return pump::fail(std::move(read).error());

        auto punctuality = histogram(node, where, "punctuality");
        if (!punctuality)
            return pump::fail(std::move(punctuality).error());
        s.punctuality = std::move(*punctuality);
        return s;
    }

private:
    // A reference, so the name given to the constructor must outlive the Reader; in readReport()
    // it is the caller's argument.
    const std::string& m_name;
};

// A shard's series and busy shares as they are read.
struct Streams
{
    SeriesDownsampler series{kSeriesCeiling};
    BusyDownsampler busy{kSeriesCeiling};
};

// The four characters that JSON allows between values. std::isspace() would also take vertical tab
// and form feed, and depends on the locale.
bool isJsonSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

} // namespace

Expected<Report> readReport(std::string_view json, const std::string& name)
{
    const Reader r(name);
    // Comes before any parsing, so that an oversized text costs no memory for a tree. A text of
    // exactly the limit is accepted, and the shift turns the bytes back into 256 MiB for the
    // message.
    if (json.size() > kReportLimitBytes)
        return r.fail("", "larger than " + std::to_string(kReportLimitBytes >> 20) + " MiB");
    // Not even the start of a report: not worth a parser's message.
    const std::size_t start = std::find_if_not(json.begin(), json.end(), isJsonSpace) - json.begin();
    // The first test covers a text that is empty or all white space and must come first, as
    // json[start] would then lie past the end.
    if (start == json.size() || json[start] != '{')
        return r.fail("", "not a report of this program");

    // Not by the shard's "index" member: members may come in any order, so that may still be
    // unread when the first point arrives. A shard without points and shares gets no entry.
    std::map<std::size_t, Streams> streams; // by the shard's place in "shards"
    Json root;
    // Both callbacks run inside sax_parse() and refer to `r` and `streams` above. Their messages
    // come from Reader and already name the report.
    Tree tree(
        root,
        [&](std::size_t shard, const std::string& where, Json value) -> std::optional<std::string> {
            auto point = r.point(value, where);
            if (!point)
                return std::move(point).error();
            streams[shard].series.add(std::move(*point));
            return std::nullopt;
        },
        [&](std::size_t shard, const std::string& where, Json value) -> std::optional<std::string> {
            if (auto why = r.busy(value, where))
                return why;
            streams[shard].busy.add(value.get<double>());
            return std::nullopt;
        });
    // `true` demands that nothing but white space follows the object, and `false` treats comments
    // as errors.
    if (!Json::sax_parse(json.begin(), json.end(), &tree, Json::input_format_t::json, true, false)) {
        if (tree.named())
            return pump::fail(tree.error());
        return r.fail("", tree.failed() ? tree.error() : "not JSON");
    }

    if (!root.is_object())
        return r.fail("", "not a report of this program");
    // The layout is checked before the other members, so that a report of another layout is
    // refused for that and not for some member it lacks.
    auto format = r.whole(root, "", "report");
    if (!format)
        return r.fail("", "not a report of this program (\"report\" is missing)");
    if (*format != kReportFormat)
        return r.fail("", "report layout " + std::to_string(*format) + " is not the one this program reads (" +
                              std::to_string(kReportFormat) + ")");

    Report report;
    auto scenario = r.text(root, "", "scenario");
    auto scenarioText = r.text(root, "", "scenarioText");
    // A text keeps all 64 bits, where JSON tools that hold numbers as doubles would round a seed
    // above 2^53.
    auto seedText = r.text(root, "", "seed");
    auto pumps = r.whole(root, "", "pumps");
    auto interval = r.signedWhole(root, "", "interval");
    auto shardCount = r.whole(root, "", "shardCount");
    for (auto* failed : {&scenario, &scenarioText, &seedText})
        if (!*failed)
            return fail(std::move(*failed).error());
    for (auto* failed : {&pumps, &shardCount})
        if (!*failed)
            return fail(std::move(*failed).error());
    if (!interval)
        return fail(std::move(interval).error());
    const auto [seedEnd, seedError] = std::from_chars(seedText->data(), seedText->data() + seedText->size(),
                                                      report.seed);
    // from_chars() takes no leading space or sign, and reports 18446744073709551616 as out of
    // range. It stops without an error at the x of "12x", so the end must be compared too.
    if (seedText->empty() || seedError != std::errc() || seedEnd != seedText->data() + seedText->size())
        return r.fail("", "\"seed\" must be a text of a whole number from 0 to 2^64-1");
    if (*shardCount == 0 || *pumps == 0 || *interval < 1)
        return r.fail("", "\"pumps\", \"interval\" and \"shardCount\" must be at least 1");
    report.scenario = std::move(*scenario);
    report.scenarioText = std::move(*scenarioText);
    report.pumps = *pumps;
    report.intervalSeconds = *interval;
    report.shardCount = *shardCount;

    auto shards = r.list(root, "", "shards");
    if (!shards)
        return fail(std::move(shards).error());
    if ((*shards)->empty())
        return r.fail("", "\"shards\" must hold at least one shard");
    for (std::size_t i = 0; i < (*shards)->size(); ++i) {
        auto shard = r.shard((**shards)[i], "shards[" + std::to_string(i) + "]");
        if (!shard)
            return fail(std::move(shard).error());
        // Indexes count from 0: with a "shardCount" of 4, the valid ones are 0 to 3.
        if (shard->index >= report.shardCount)
            return r.fail("shards[" + std::to_string(i) + "]", "\"index\" must be below \"shardCount\"");
        // `i` is the same place in "shards" that Tree counted while parsing. Without an entry,
        // both lists stay empty.
        if (const auto read = streams.find(i); read != streams.end()) {
            shard->series = read->second.series.values();
            shard->busy = read->second.busy.values();
            // Dropped once its values are taken, so that the downsamplers of finished shards do
            // not stay in memory beside the report.
            streams.erase(read);
        }
        report.shards.push_back(std::move(*shard));
    }

    auto counters = r.object(root, "", "counters");
    if (!counters)
        return fail(std::move(counters).error());
    // Any name is accepted here; only the values are checked.
    for (const auto& entry : (*counters)->items()) {
        if (!entry.value().is_number_unsigned())
            return r.fail("counters", "\"" + entry.key() + "\" must be a whole number from 0 to 2^64-1");
        report.counters.emplace_hint(report.counters.end(), entry.key(), entry.value().get<std::uint64_t>());
    }

    auto histograms = r.object(root, "", "histograms");
    if (!histograms)
        return fail(std::move(histograms).error());
    for (const auto& entry : (*histograms)->items()) {
        // Looked up again by name, since histogram() takes the parent and the key, and builds the
        // path for its messages from them.
        auto h = r.histogram(**histograms, "histograms", entry.key());
        if (!h)
            return fail(std::move(h).error());
        report.histograms.emplace_hint(report.histograms.end(), entry.key(), std::move(*h));
    }
    // The run-wide punctuality is the shards' sum; a report where it is
    // not has been put together by hand.
    telemetry::Histogram punctuality;
    for (const ShardRun& shard : report.shards)
        punctuality.merge(shard.punctuality);
    // Needs the shards and the histograms, so it comes after both. A report may leave the total
    // out only if no shard recorded any punctuality.
    const auto total = report.histograms.find("punctuality");
    if (total == report.histograms.end() ? !punctuality.empty() : !(total->second == punctuality))
        return r.fail("histograms.punctuality", "must be the sum of the shards' punctuality");

    auto reactions = r.object(root, "", "reactions");
    if (!reactions)
        return fail(std::move(reactions).error());
    // The names are taken as they are and not compared with the expectations in the scenario text.
    for (const auto& entry : (*reactions)->items()) {
        auto figures = r.reaction(entry.value(), "reactions." + entry.key());
        if (!figures)
            return fail(std::move(figures).error());
        report.reactions.emplace_hint(report.reactions.end(), entry.key(), std::move(*figures));
    }
    return report;
}

} // namespace pump::scenario
