/*
 * Simulates a pump as a timed state machine, from command payload to status record and
 * acknowledgement. parseCommand turns a payload into a Command, Pump::apply moves the state, and
 * ackJson words the answer from both. Pump::record calls read for the next values and writes them
 * as JSON. Calls that take a time first bring the state up to it through advance, so states change
 * lazily, when someone asks. Voltage and current, faults, and the place draw from separate random
 * streams, so drawing from one does not shift the others.
 */
#include "pump/Twin.h"

#include "base/Utf8.h"
#include "pump/Protocol.h"
#include "pump/Random.h"
#include "telemetry/NumberText.h"
#include "telemetry/StatusRecord.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace pump::twin {

namespace {

// Stands for "no fault is coming". Adding to it would overflow, so it is tested for before any
// sum.
constexpr Millis kNever = std::numeric_limits<Millis>::max();
// Indexed by the value of PumpState, so the order must follow the enum; stateNamed turns an index
// back into a state the same way.
constexpr std::array<std::string_view, kStateCount> kStateNames{"off", "starting", "running", "stopping", "fault"};
// In the order of FaultKind, for the same reason.
constexpr std::array<std::string_view, kFaultKindCount> kFaultNames{"over_current", "dry_run", "under_voltage"};

// How far a walk is pulled back to its nominal value each record, so that it
// wanders without drifting to the edge of its band and staying there.
constexpr double kPull = 0.2;
// Faults as the values show them.
constexpr double kOverCurrentFactor = 3.0; // of the nominal current
constexpr double kDryRunFactor = 0.3;
constexpr double kUnderVoltageFactor = 0.8; // of the nominal voltage

constexpr std::string_view kUnknownCommand = "unknown command";
constexpr std::string_view kInFault = "the pump is in fault; reset it first";
constexpr std::string_view kNotUtf8 = "the payload is not UTF-8";
constexpr std::string_view kMalformedJson = "the payload is malformed JSON";
constexpr std::string_view kNoCommand = "the JSON has no \"command\" text";
constexpr std::string_view kBadId = "\"id\" must be a text or a number";
constexpr std::string_view kTooLarge = "the command is larger than 4096 bytes";
static_assert(kMaxCommandBytes == 4096, "kTooLarge names the limit");

// Changes only A to Z. The bytes of multi-byte UTF-8 characters are all 0x80 or above, so they
// pass through whole.
std::string lowerAscii(std::string_view s)
{
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return out;
}

// A strict reader of one JSON text (RFC 8259), just enough to take the
// top-level members a command needs and to refuse anything malformed.
class JsonReader
{
public:
    explicit JsonReader(std::string_view text) : m_s(text) {}

    struct Member
    {
        std::optional<std::string> command;
        bool commandNotText = false;
        std::optional<std::string> idJson;
        bool idBadType = false;
    };

    bool readCommandObject(Member& out)
    {
        skip();
        if (!eat('{'))
            return false;
        skip();
        if (eat('}'))
            return atEnd();
        for (;;) {
            skip();
            std::string key;
            if (!string(&key))
                return false;
            skip();
            if (!eat(':'))
                return false;
            skip();
            // Both are taken before the value is read, because reading moves the cursor: `start`
            // lets the id be cut out as raw text, and `first` tells the value's type.
            const std::size_t start = m_i;
            const char first = peek();
            if (key == "command" && first == '"') {
                std::string value;
                if (!string(&value))
                    return false;
                out.command = std::move(value);
                out.commandNotText = false;
            } else {
                // Other values are checked and passed over, so a mistake anywhere in the object
                // refuses the whole payload.
                if (!value(0))
                    return false;
                if (key == "command") {
                    out.command.reset();
                    out.commandNotText = true;
                }
            }
            if (key == "id") {
                if (first == '"' || first == '-' || (first >= '0' && first <= '9')) {
                    // Kept as written, quotes and escapes included, so the acknowledgement can
                    // echo it unchanged; an id of 1.50 does not become 1.5.
                    out.idJson = std::string(m_s.substr(start, m_i - start));
                    out.idBadType = false;
                } else {
                    out.idJson.reset();
                    out.idBadType = true;
                }
            }
            skip();
            if (eat(','))
                continue;
            if (eat('}'))
                return atEnd();
            return false;
        }
    }

private:
    // Gives '\0' at the end of the text, which matches no JSON token, so callers can test a
    // character without a bounds check of their own.
    char peek() const { return m_i < m_s.size() ? m_s[m_i] : '\0'; }
    bool eat(char c)
    {
        // The bounds test tells a real zero byte from the '\0' that peek gives at the end.
        if (peek() != c || m_i >= m_s.size())
            return false;
        ++m_i;
        return true;
    }
    void skip()
    {
        while (m_i < m_s.size() && (m_s[m_i] == ' ' || m_s[m_i] == '\t' || m_s[m_i] == '\n' || m_s[m_i] == '\r'))
            ++m_i;
    }
    // Only blanks may follow the closing brace; {"command":"on"} x is refused here.
    bool atEnd()
    {
        skip();
        return m_i == m_s.size();
    }
    bool literal(std::string_view word)
    {
        // substr shortens itself near the end of the text, so a word that is cut off simply fails
        // to match. The cursor moves only on a match.
        if (m_s.substr(m_i, word.size()) != word)
            return false;
        m_i += word.size();
        return true;
    }

    bool hex4(std::uint32_t& v)
    {
        if (m_i + 4 > m_s.size())
            return false;
        v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = m_s[m_i++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= std::uint32_t(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= std::uint32_t(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= std::uint32_t(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }

    // Reads a quoted string and appends its decoded form to `out`; with a null `out` it only
    // checks. Running out of text before the closing quote is a failure.
    bool string(std::string* out)
    {
        if (!eat('"'))
            return false;
        while (m_i < m_s.size()) {
            const char c = m_s[m_i++];
            if (c == '"')
                return true;
            // JSON allows control characters in a string only as escapes.
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c != '\\') {
                if (out)
                    *out += c;
                continue;
            }
            if (m_i >= m_s.size())
                return false;
            const char e = m_s[m_i++];
            std::uint32_t cp = 0;
            switch (e) {
            case '"':
                cp = '"';
                break;
            case '\\':
                cp = '\\';
                break;
            case '/':
                cp = '/';
                break;
            case 'b':
                cp = '\b';
                break;
            case 'f':
                cp = '\f';
                break;
            case 'n':
                cp = '\n';
                break;
            case 'r':
                cp = '\r';
                break;
            case 't':
                cp = '\t';
                break;
            case 'u': {
                if (!hex4(cp))
                    return false;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    std::uint32_t low = 0;
                    if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF)
                        return false;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    // A low surrogate without its high half is no character and has no well-formed
                    // UTF-8 form.
                    return false;
                }
                break;
            }
            default:
                return false;
            }
            if (out)
                appendUtf8(*out, cp);
        }
        return false;
    }

    // Checks a number's form without converting it. After a leading 0 no further digit is taken,
    // so for 01 the cursor stops at the 1 and the caller, expecting a comma or a closing bracket,
    // refuses it.
    bool number()
    {
        eat('-');
        if (eat('0')) {
        } else if (peek() >= '1' && peek() <= '9') {
            while (peek() >= '0' && peek() <= '9')
                ++m_i;
        } else {
            return false;
        }
        if (eat('.')) {
            if (!(peek() >= '0' && peek() <= '9'))
                return false;
            while (peek() >= '0' && peek() <= '9')
                ++m_i;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++m_i;
            if (peek() == '+' || peek() == '-')
                ++m_i;
            if (!(peek() >= '0' && peek() <= '9'))
                return false;
            while (peek() >= '0' && peek() <= '9')
                ++m_i;
        }
        return true;
    }

    bool value(int depth)
    {
        // Arrays and objects call back into this method, so the limit bounds the stack that a
        // deeply nested payload can use.
        if (depth > 64)
            return false;
        skip();
        switch (peek()) {
        case '"':
            return string(nullptr);
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        case '[': {
            ++m_i;
            skip();
            if (eat(']'))
                return true;
            for (;;) {
                // A comma must be followed by another value: in [1,] the closing bracket reaches
                // number() and is refused.
                if (!value(depth + 1))
                    return false;
                skip();
                if (eat(','))
                    continue;
                return eat(']');
            }
        }
        case '{': {
            ++m_i;
            skip();
            if (eat('}'))
                return true;
            for (;;) {
                skip();
                if (!string(nullptr))
                    return false;
                skip();
                if (!eat(':'))
                    return false;
                if (!value(depth + 1))
                    return false;
                skip();
                if (eat(','))
                    continue;
                return eat('}');
            }
        }
        default:
            // Whatever starts no other value ends up here, the end of the text included, and
            // number() refuses it unless it begins with a digit or a minus sign.
            return number();
        }
    }

    std::string_view m_s;
    std::size_t m_i = 0;
};

// Compares the whole text, so "ON" is On but "on " with a trailing blank is Unknown.
Command::Kind kindOf(std::string_view text)
{
    const std::string lower = lowerAscii(text);
    if (lower == "on")
        return Command::Kind::On;
    if (lower == "off")
        return Command::Kind::Off;
    if (lower == "reset")
        return Command::Kind::Reset;
    return Command::Kind::Unknown;
}

// The first value drawn for a new exponential wait: running milliseconds
// until the next fault.
Millis faultWait(double perHour, std::uint64_t& stream)
{
    // Drawn before the rate is looked at, so the stream moves on by one number even when faults
    // are switched off.
    const double u = uniform(stream);
    // Written as a negation so that a NaN rate also means no faults.
    if (!(perHour > 0))
        return kNever;
    // Turns an even draw into an exponential wait. At 2 faults per hour, u = 0.5 gives 0.693 / 2 =
    // 0.347 hours, about 1,247,665 ms.
    const double hours = -std::log1p(-u) / perHour;
    const double ms = hours * 3.6e6;
    // The limit lies just under the largest Millis, so llround stays in range; an infinite wait
    // also becomes kNever. The lower bound of 1 ms keeps successive faults at different running
    // times.
    return ms >= 9e18 ? kNever : std::max<Millis>(1, Millis(std::llround(ms)));
}

// The value must be the first argument of both calls: std::max and std::min return their first
// argument when a comparison with NaN is false.
double clampTo(double value, double low, double high)
{
    // NaN nominal values pass through as NaN, as in the plain record.
    return std::min(std::max(value, low), high);
}

// One step of a walk pulled back towards `base` and kept in the band of
// width `range` around it.
double walk(double value, double base, double range, double noise, double draw)
{
    // A draw of 0.5 adds no noise; 0 and 1 give the full step down and up. From 232 with base 230,
    // noise 1 and draw 0.75: 232 - 0.4 + 0.5 = 232.1.
    const double next = value + kPull * (base - value) + noise * (2 * draw - 1);
    // fabs keeps the lower bound below the upper one when the range is negative.
    return clampTo(next, base - std::fabs(range) / 2, base + std::fabs(range) / 2);
}

// Takes a formatted number back to a double, so that read can compute with the figures as shown.
// Text that is no number gives 0.
double readBack(const std::string& text)
{
    double v = 0;
    if (text == "NaN")
        return std::numeric_limits<double>::quiet_NaN();
    if (text == "Infinity")
        return std::numeric_limits<double>::infinity();
    if (text == "-Infinity")
        return -std::numeric_limits<double>::infinity();
    std::from_chars(text.data(), text.data() + text.size(), v);
    return v;
}

} // namespace

std::string_view stateName(PumpState state)
{
    return kStateNames[static_cast<std::size_t>(state)];
}

// The match is exact, letter case included; any other name gives nullopt.
std::optional<PumpState> stateNamed(std::string_view name)
{
    for (std::size_t i = 0; i < kStateNames.size(); ++i) {
        if (kStateNames[i] == name)
            return PumpState(i);
    }
    return std::nullopt;
}

std::string_view faultName(FaultKind kind)
{
    return kFaultNames[static_cast<std::size_t>(kind)];
}

std::optional<FaultKind> faultNamed(std::string_view name)
{
    for (std::size_t i = 0; i < kFaultNames.size(); ++i) {
        if (kFaultNames[i] == name)
            return FaultKind(i);
    }
    return std::nullopt;
}

// Checks go from cheap to costly: size, then UTF-8, then JSON. The Command starts out as Invalid,
// so each early return only has to say why, and `text` stays empty on those paths.
Command parseCommand(std::string_view payload)
{
    Command c;
    if (payload.size() > kMaxCommandBytes) {
        c.problem = kTooLarge;
        c.oversizedBytes = payload.size();
        return c;
    }
    if (!isWellFormedUtf8(payload)) {
        c.problem = kNotUtf8;
        return c;
    }
    const std::size_t first = payload.find_first_not_of(" \t\r\n");
    // An empty or blank payload has no first character and is treated as plain text, which makes
    // it Unknown rather than Invalid.
    if (first == std::string_view::npos || payload[first] != '{') {
        c.text = std::string(payload);
        c.kind = kindOf(payload);
        return c;
    }
    JsonReader reader(payload);
    JsonReader::Member member;
    if (!reader.readCommandObject(member)) {
        c.problem = kMalformedJson;
        return c;
    }
    // Set before the command is checked, so that a refusal for a missing command still carries the
    // id the sender can match. Malformed JSON returns earlier and gives no id.
    c.idJson = std::move(member.idJson);
    if (member.idBadType) {
        c.problem = kBadId;
        return c;
    }
    if (!member.command) {
        c.problem = kNoCommand;
        return c;
    }
    c.text = std::move(*member.command);
    c.kind = kindOf(c.text);
    return c;
}

// --- Pump

Pump::Pump(const Parameters& parameters, std::uint64_t seed, std::string_view deviceId, Millis start)
    : m_values(streamSeed(seed, deviceId, 1)), m_faults(streamSeed(seed, deviceId, 2))
{
    // A pump does not move: its place is drawn once, from its own stream.
    std::uint64_t place = streamSeed(seed, deviceId, 3);
    // Latitude takes the first draw and longitude the second; swapping the two lines would move
    // every pump.
    m_latitude = uniform(place) * 180 - 90;
    m_longitude = uniform(place) * 360 - 180;
    // scheduleFault counts from zero when it finds kNever here, so this must come before the call.
    m_nextFault = kNever;
    scheduleFault(parameters);
    enter(parameters.initialState, start);
    // A pump that begins in fault takes the first configured kind without a draw, which leaves the
    // fault stream as it was.
    if (m_state == PumpState::Fault)
        m_fault = parameters.faultKinds.empty() ? FaultKind::OverCurrent : parameters.faultKinds.front();
}

// Sets the next fault in running time, counted from the previous mark: a mark of 10,000 ms and a
// wait of 5,000 ms give 15,000 ms. The sum is tested by subtraction first, because the addition
// itself could overflow.
void Pump::scheduleFault(const Parameters& parameters)
{
    const Millis wait = faultWait(parameters.faultsPerRunningHour, m_faults);
    const Millis base = m_nextFault == kNever ? 0 : m_nextFault;
    m_nextFault = wait == kNever || base > kNever - wait ? kNever : base + wait;
}

// The one place where the state changes. The running time must be added up before m_state and
// m_since are overwritten, as it needs the old values of both. Clearing m_tripped lets each new
// over-current be shown once.
void Pump::enter(PumpState state, Millis at)
{
    if (m_state == PumpState::Running)
        m_runBefore += at - m_since;
    m_state = state;
    m_since = at;
    m_tripped = false;
}

namespace {

Millis seconds(double s)
{
    return Millis(std::llround(s * 1000));
}

} // namespace

// Makes every transition that has come due, each at its own moment rather than at `now`, so a late
// call gives the same history as frequent ones. With a start of 3 s begun at 1,000 ms, a fault due
// at 500 ms of running time and `now` at 10,000, the pump runs from 4,000 and faults at 4,500.
void Pump::advance(const Parameters& parameters, Millis now)
{
    for (;;) {
        switch (m_state) {
        case PumpState::Starting: {
            const Millis due = m_since + seconds(parameters.startSeconds);
            if (now < due)
                return;
            enter(PumpState::Running, due);
            continue;
        }
        case PumpState::Stopping: {
            const Millis due = m_since + seconds(parameters.stopSeconds);
            if (now < due)
                return;
            enter(PumpState::Off, due);
            continue;
        }
        case PumpState::Running: {
            // Fault times count running time only, so time spent off, starting or stopping brings
            // no fault nearer.
            if (m_nextFault == kNever || m_runBefore + (now - m_since) < m_nextFault)
                return;
            // Converts the mark from running time to clock time: the start of this stint plus the
            // running time still to go.
            const Millis at = m_since + (m_nextFault - m_runBefore);
            const auto& kinds = parameters.faultKinds;
            const double u = uniform(m_faults);
            // Scales the draw to an index: with three kinds, 0.7 gives 2.1 and so the third. The
            // cap keeps the index inside the list should the product reach its size. The kind is
            // drawn before the next wait, and that order fixes the sequence of faults for a seed.
            m_fault = kinds.empty() ? FaultKind::OverCurrent
                                    : kinds[std::min(kinds.size() - 1, std::size_t(u * double(kinds.size())))];
            enter(PumpState::Fault, at);
            scheduleFault(parameters);
            continue;
        }
        case PumpState::Off:
        case PumpState::Fault:
            return;
        }
    }
}

// Advances a copy, so draws made on the way do not use up the pump's own stream; the pump itself
// will draw the same numbers later.
PumpState Pump::stateAt(const Parameters& parameters, Millis now) const
{
    Pump copy = *this;
    copy.advance(parameters, now);
    return copy.m_state;
}

Pump::Phase Pump::phaseAt(const Parameters& parameters, Millis now) const
{
    Pump copy = *this;
    copy.advance(parameters, now);
    return {copy.m_state, copy.m_since, copy.m_state == PumpState::Fault ? std::optional(copy.m_fault) : std::nullopt};
}

bool Pump::inject(const Parameters& parameters, FaultKind kind, Millis now)
{
    // Comes first so that a start already due counts as running, and a drawn fault already due
    // wins over the injected one, which then returns false.
    advance(parameters, now);
    if (m_state != PumpState::Running)
        return false;
    enter(PumpState::Fault, now);
    m_fault = kind;
    return true;
}

// Advances first, so the command meets the state the pump has at `now`, not the one it had at the
// last call.
Outcome Pump::apply(const Parameters& parameters, const Command& command, Millis now)
{
    advance(parameters, now);
    Outcome out;
    // The reason is a view, not a copy. Those used here, and the problems set by parseCommand,
    // point to constants that last as long as the program.
    const auto refuse = [&](std::string_view reason) {
        out.accepted = false;
        out.reason = reason;
        out.state = m_state;
        return out;
    };
    // nullopt means there is nothing to do: the command is accepted but `changed` stays false, as
    // for "on" sent to a running pump.
    const auto accept = [&](std::optional<PumpState> next) {
        out.accepted = true;
        if (next && *next != m_state) {
            enter(*next, now);
            out.changed = true;
        }
        out.state = m_state;
        return out;
    };
    switch (command.kind) {
    case Command::Kind::Invalid:
        return refuse(command.problem);
    case Command::Kind::Unknown:
        return refuse(kUnknownCommand);
    case Command::Kind::On:
        if (m_state == PumpState::Fault)
            return refuse(kInFault);
        // A pump that is running down starts again from where it is.
        return accept(m_state == PumpState::Off || m_state == PumpState::Stopping ? std::optional(PumpState::Starting)
                                                                                  : std::nullopt);
    case Command::Kind::Off:
        // In fault, "off" is accepted without effect; only "reset" leads out of a fault.
        return accept(m_state == PumpState::Starting || m_state == PumpState::Running
                          ? std::optional(PumpState::Stopping)
                          : std::nullopt);
    case Command::Kind::Reset:
        return accept(m_state == PumpState::Fault ? std::optional(PumpState::Off) : std::nullopt);
    }
    return refuse(kUnknownCommand);
}

// Each call is one record: it steps the walks and uses up a sequence number, so it must not be
// called just to look. stateAt and phaseAt serve that.
Pump::Reading Pump::read(const Parameters& parameters, const SimulationNumbers& n, Millis now)
{
    advance(parameters, now);
    // Two draws per record whatever the state, so that record k of a pump
    // always uses the same numbers.
    const double du = uniform(m_values);
    const double di = uniform(m_values);
    if (!m_walking) {
        m_walking = true;
        m_voltage = n.voltageBase;
    }
    // The voltage walks in every state. Under-voltage below overrides only the local value, so the
    // walk goes on undisturbed after the fault.
    m_voltage = walk(m_voltage, n.voltageBase, n.voltageRange, parameters.voltageNoise, du);
    double voltage = m_voltage;

    const double t = double(now - m_since) / 1000.0;
    double current = 0;
    switch (m_state) {
    case PumpState::Off:
        current = 0;
        break;
    case PumpState::Starting: {
        // A first-order rise: about 95 % of the nominal current at the end
        // of the start time.
        const double tau = parameters.startSeconds / 3;
        // With a start of 3 s tau is 1 s: the current is at 63 % after 1 s and 95 % after 3 s. The
        // test on tau avoids a division by zero.
        current = tau > 0 ? n.currentBase * (1 - std::exp(-t / tau)) : n.currentBase;
        break;
    }
    case PumpState::Running: {
        // Zero means no current was shown during the start, so the walk begins at the nominal
        // value. Otherwise it goes on from the last current shown, and the clamp in walk brings it
        // into the band at once.
        const double from = m_current == 0 ? n.currentBase : m_current;
        current = walk(from, n.currentBase, n.currentRange, parameters.currentNoise, di);
        break;
    }
    case PumpState::Stopping: {
        const double tau = parameters.stopSeconds / 3;
        // Decays from the last current shown while starting or running: 10 A with a stop of 2 s is
        // down to about 0.5 A at the end.
        current = tau > 0 ? m_current * std::exp(-t / tau) : 0;
        if (current < 0.005)
            current = 0;
        break;
    }
    case PumpState::Fault:
        switch (m_fault) {
        case FaultKind::OverCurrent:
            // Shown once, well above the band, then the protection trips.
            current = m_tripped ? 0 : n.currentBase * kOverCurrentFactor + std::fabs(n.currentRange);
            m_tripped = true;
            break;
        case FaultKind::DryRun:
            // Varies by up to 5 % around the reduced current: a base of 5 A gives 1.5 A, and 1.575
            // A for a draw of 1.
            current = n.currentBase * kDryRunFactor * (1 + 0.05 * (2 * di - 1));
            break;
        case FaultKind::UnderVoltage:
            // Takes the lower of two values so that a wide band cannot hide the fault: 230 V with
            // a range of 10 gives 184 V, and with a range of 60 gives 170 V.
            voltage = std::min(n.voltageBase * kUnderVoltageFactor, n.voltageBase - std::fabs(n.voltageRange));
            current = 0;
            break;
        }
        break;
    }
    // The stop starts from the last current shown, so it is kept only
    // while the pump is turning under its own power.
    if (m_state == PumpState::Starting || m_state == PumpState::Running)
        m_current = current;
    else if (m_state == PumpState::Off || m_state == PumpState::Fault)
        m_current = 0;

    Reading r;
    r.voltage = formatFixed(voltage, 1);
    r.current = formatFixed(current, 2);
    // Multiplies the rounded figures, so a reader who does the same gets the same power: 230.1 and
    // 5.03 give 1157.4.
    r.power = formatFixed(readBack(r.voltage) * readBack(r.current), 1);
    r.latitude = formatFixed(m_latitude, 6);
    r.longitude = formatFixed(m_longitude, 6);
    r.state = m_state;
    // Incremented before use, so the first record is number 1.
    r.seq = ++m_seq;
    return r;
}

namespace {

// Writes key and value without escaping, so neither may hold a quote, backslash or control
// character. Free text such as the device identifier goes through appendJsonString instead.
void appendMember(std::string& out, std::string_view key, std::string_view value)
{
    out += '"';
    out += key;
    out += "\":\"";
    out += value;
    out += '"';
}

} // namespace

std::string Pump::record(const Parameters& parameters, const SimulationNumbers& nominal, std::string_view deviceId,
                         Millis now, std::chrono::system_clock::time_point wallTime)
{
    const Reading r = read(parameters, nominal, now);
    // A 32-bit number has at most 10 digits, so to_chars has room.
    char seq[16];
    const auto end = std::to_chars(seq, seq + sizeof seq, r.seq).ptr;
    std::string json;
    json.reserve(deviceId.size() + 200);
    json += "{\"deviceId\":";
    appendJsonString(json, deviceId);
    json += ',';
    char timestamp[19];
    formatUtcSeconds(timestamp, std::chrono::floor<std::chrono::seconds>(wallTime).time_since_epoch().count());
    // The buffer has no room for a terminating zero, so the length is passed along.
    appendMember(json, "timestamp", std::string_view(timestamp, sizeof timestamp));
    json += ',';
    appendMember(json, "voltage", r.voltage);
    json += ',';
    appendMember(json, "current", r.current);
    json += ',';
    appendMember(json, "power", r.power);
    json += ",\"location\":{";
    appendMember(json, "lat", r.latitude);
    json += ',';
    appendMember(json, "lng", r.longitude);
    json += "},";
    appendMember(json, "state", stateName(r.state));
    json += ',';
    appendMember(json, "seq", std::string_view(seq, std::size_t(end - seq)));
    json += '}';
    return json;
}

// --- Texts

namespace {

struct Civil
{
    int year;
    unsigned month, day, hour, minute, second, milli;
};

Civil civil(std::chrono::system_clock::time_point time)
{
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(time);
    // Rounds down rather than towards zero, so `rest` is not negative even before 1970: 1 ms
    // before the epoch is 23:59:59.999 on 31 December 1969.
    const auto day = floor<days>(ms);
    const year_month_day ymd{day};
    const auto rest = ms - day;
    const hh_mm_ss<milliseconds> hms{rest};
    return {int(ymd.year()),
            unsigned(ymd.month()),
            unsigned(ymd.day()),
            unsigned(hms.hours().count()),
            unsigned(hms.minutes().count()),
            unsigned(hms.seconds().count()),
            unsigned(hms.subseconds().count())};
}

} // namespace

std::string formatIsoMillis(std::chrono::system_clock::time_point time)
{
    const Civil c = civil(time);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u.%03uZ", c.year, c.month, c.day, c.hour, c.minute,
                  c.second, c.milli);
    return buf;
}

// The members depend on the case: "changed" appears only on acceptance, "reason" only on refusal,
// and "bytes" only for an oversized payload.
std::string ackJson(std::string_view deviceId, const Command& command, const Outcome& outcome,
                    std::chrono::system_clock::time_point receivedAt)
{
    std::string json;
    json.reserve(160 + deviceId.size() + command.text.size());
    json += "{\"deviceId\":";
    appendJsonString(json, deviceId);
    if (command.kind != Command::Kind::Invalid || !command.text.empty()) {
        json += ",\"command\":";
        // Unknown text is echoed as sent, so the sender recognises it; known commands appear in
        // lower case. The temporary from lowerAscii lives until the call ends, so the view into it
        // stays valid.
        appendJsonString(json, command.kind == Command::Kind::Unknown ? std::string_view(command.text)
                                                                      : std::string_view(lowerAscii(command.text)));
    }
    if (command.idJson) {
        json += ",\"id\":";
        // Inserted without escaping, which relies on the reader having accepted it as one complete
        // JSON string or number.
        json += *command.idJson;
    }
    json += outcome.accepted ? ",\"accepted\":true" : ",\"accepted\":false";
    if (outcome.accepted)
        json += outcome.changed ? ",\"changed\":true" : ",\"changed\":false";
    json += ",\"state\":\"";
    json += stateName(outcome.state);
    json += '"';
    if (!outcome.accepted) {
        json += ",\"reason\":";
        appendJsonString(json, outcome.reason);
    }
    if (command.oversizedBytes != 0) {
        json += ",\"bytes\":";
        json += std::to_string(command.oversizedBytes);
    }
    json += ",\"receivedAt\":\"";
    json += formatIsoMillis(receivedAt);
    json += "\"}";
    return json;
}

} // namespace pump::twin
