/*
 * Tests the device status record: its JSON layout, the texts of its values, string escaping, the
 * UTC timestamp and the random source behind the values. Most tests hand generate() a list of
 * scripted draws; it feeds them through FixedDraws into pump::generateDeviceStatus at the fixed
 * instant kClock, and parse() splits the resulting line into texts to compare. Since draws and
 * clock are fixed, expected texts can be worked out by hand as base + draw * range - range / 2.
 * Tables drive the cases that differ only in data. The last tests use real random sources, where
 * only bounds, resolution and distinctness can be checked.
 */
#include "telemetry/DeviceStatus.h"

#include "support/Text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <set>
#include <vector>

namespace {

using pump::SimulationInputs;

// The largest double below 1 that a 53-bit source can give.
constexpr double kLastDraw = 1.0 - 0x1.0p-53;

// The draw on the 53-bit grid nearest to `approx`, as a real source gives.
double onGrid(double approx)
{
    // Scaling by a power of two is exact here, so the rounding to a whole number is the one step
    // that can change the value. Doubles in [0.5, 1) already lie 2^-53 apart, so 0.6702 comes back
    // unchanged; smaller ones such as 0.1902 are spaced more finely and may move to the nearest
    // grid point.
    return std::round(approx * 0x1.0p53) * 0x1.0p-53;
}

// Hands out fixed draws in order and remembers how many were taken.
struct FixedDraws
{
    std::vector<double> values;
    // Held by pointer so that the count stays visible to the test: the function from source()
    // increments the same number that the test reads afterwards. Copies of a FixedDraws share it
    // too, so use a new object for each script.
    std::shared_ptr<std::size_t> taken = std::make_shared<std::size_t>(0);

    pump::UniformSource source() const
    {
        // Captures its own copy of the values and a share of the counter, so the returned function
        // stays valid after the FixedDraws is gone.
        return [values = values, taken = taken] {
            if (*taken >= values.size()) {
                // ADD_FAILURE records the failure without returning, which a lambda that yields a
                // double needs; the 0.0 then lets the generator finish. Draws left over are not
                // reported here, so a test that cares must compare `taken` itself.
                ADD_FAILURE() << "more than " << values.size() << " draws taken";
                return 0.0;
            }
            return values[(*taken)++];
        };
    }
};

using Instant = std::chrono::sys_time<std::chrono::milliseconds>;

// The instant of a date and time of the proleptic Gregorian calendar, at
// `offset` from UTC (the time of a zone east of Greenwich is ahead).
Instant at(int year, unsigned month, unsigned day, int hour, int minute, int second, int ms = 0,
           std::chrono::seconds offset = std::chrono::seconds::zero())
{
    using namespace std::chrono;
    // The date is not checked: a day past the end of its month runs on into the next one, so 31
    // April would silently become 1 May.
    const sys_days date{year_month_day{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)}};
    // The offset is subtracted because local time is UTC plus offset: 11:04:09.500 at +8 h becomes
    // 03:04:09.500 UTC.
    return Instant(date) + hours(hour) + minutes(minute) + seconds(second) + milliseconds(ms) - offset;
}

const auto kClock = at(2026, 3, 14, 8, 30, 5);
// Filled by position: voltage base and range, then current base and range. These give bands of 215
// to 225 and 4 to 6.
const SimulationInputs kFormDefaults{"220", "10", "5", "2"};

// The fields of a record, read with a pattern that also pins the member
// order and the absence of white space.
struct Record
{
    std::string deviceId, timestamp, voltage, current, power, lat, lng;
};

// Takes the record apart by capture groups, without decoding anything: deviceId keeps its JSON
// escapes. A mismatch is a non-fatal failure and leaves every field empty, so the caller's
// comparisons fail as well and std::stod on such a field would throw.
Record parse(const std::string& json)
{
    // Static, so the pattern is compiled once although some tests parse hundreds of records. The
    // first group accepts a backslash followed by any character, so an escaped quote does not end
    // the identifier early.
    static const std::regex layout(R"re(^\{"deviceId":"((?:[^"\\]|\\.)*)","timestamp":"([^"]*)",)re"
                                   R"re("voltage":"([^"]*)","current":"([^"]*)","power":"([^"]*)",)re"
                                   R"re("location":\{"lat":"([^"]*)","lng":"([^"]*)"\}\}$)re");
    std::smatch match;
    EXPECT_TRUE(std::regex_match(json, match, layout)) << json;
    return {match[1], match[2], match[3], match[4], match[5], match[6], match[7]};
}

// Draws are taken in the order voltage, current, latitude, longitude, so a list needs four
// entries; a shorter one fails inside FixedDraws.
std::string generate(const SimulationInputs& inputs, std::vector<double> draws,
                     const std::string& deviceId = "device123")
{
    const FixedDraws fixed{std::move(draws)};
    return pump::generateDeviceStatus(deviceId, inputs, fixed.source(), kClock);
}

// ---------------------------------------------------------------------------
// The record as a whole

TEST(DeviceStatus, ReproducesTheDocumentedExampleToTheCharacter)
{
    // With the form's defaults: 220 + 0.6702 * 10 - 5 = 221.702, and
    // 5 + 0.1902 * 2 - 1 = 4.3804.
    const FixedDraws draws{
        {onGrid(0.6702), onGrid(0.1902), onGrid((90 - 12.345678) / 180), onGrid((180 + 123.456789) / 360)}};
    // The last two draws are the location formulas solved backwards: latitude is draw * 180 - 90
    // and longitude draw * 360 - 180, so (90 - 12.345678) / 180 leads back to -12.345678. Power
    // comes from the rounded texts: 221.7 * 4.38 = 971.046, shown as 971.0.
    const std::string record = pump::generateDeviceStatus("device123", kFormDefaults, draws.source(), kClock);

    EXPECT_EQ(record, R"({"deviceId":"device123","timestamp":"2026-03-14 08:30:05","voltage":"221.7",)"
                      R"("current":"4.38","power":"971.0","location":{"lat":"-12.345678","lng":"123.456789"}})");
    EXPECT_EQ(record.size(), 160);
    EXPECT_EQ(*draws.taken, 4u);
}

TEST(DeviceStatus, DrawsGoToVoltageCurrentLatitudeLongitudeInThatOrder)
{
    // Four different draws: any swap shows in the texts.
    const Record r = parse(generate(kFormDefaults, {0.0, 0.5, 0.25, 0.75}));
    // 220 + 0 * 10 - 5 = 215 and 5 + 0.5 * 2 - 1 = 5, hence power 1075; 0.25 * 180 - 90 = -45 and
    // 0.75 * 360 - 180 = 90.
    EXPECT_EQ(r.voltage, "215.0");
    EXPECT_EQ(r.current, "5.00");
    EXPECT_EQ(r.power, "1075.0");
    EXPECT_EQ(r.lat, "-45.000000");
    EXPECT_EQ(r.lng, "90.000000");
    EXPECT_EQ(r.timestamp, "2026-03-14 08:30:05");
    EXPECT_EQ(r.deviceId, "device123");
}

TEST(DeviceStatus, PowerIsTheProductOfTheShownTexts)
{
    // Unrounded, 221.74 * 4.376 = 970.3; the texts 221.7 and 4.38 give 971.046.
    const Record r = parse(generate({"221.74", "0", "4.376", "0"}, {0.3, 0.6, 0.5, 0.5}));
    // With both ranges zero the draws 0.3 and 0.6 cancel out, so only the rounding of the bases is
    // left to shape the texts.
    EXPECT_EQ(r.voltage, "221.7");
    EXPECT_EQ(r.current, "4.38");
    EXPECT_EQ(r.power, "971.0");
}

// ---------------------------------------------------------------------------
// Inputs: each one falls back by itself

struct FallbackCase
{
    int field; // 0 voltage base, 1 voltage range, 2 current base, 3 current range
    // UTF-16, turned into UTF-8 by pump::test::utf8 both for the input and for the printed case.
    const char16_t* text;
};

void PrintTo(const FallbackCase& c, std::ostream* os)
{
    *os << "field " << c.field << " = \"" << pump::test::utf8(c.text) << '"';
}

class InputFallback : public ::testing::TestWithParam<FallbackCase>
{};

TEST_P(InputFallback, OnlyTheUnreadableFieldTakesItsConstant)
{
    // Own values that differ from every constant: 230 / 0 / 4 / 0.
    SimulationInputs inputs{"230", "0", "4", "0"};
    // The order must match the numbering in FallbackCase::field, as must the two tables of
    // expected texts below.
    std::string* fields[] = {&inputs.voltageBase, &inputs.voltageRange, &inputs.currentBase, &inputs.currentRange};
    *fields[GetParam().field] = pump::test::utf8(GetParam().text);

    // Draws of 0 put a fallback range of 10 or 2 at the low end of its band.
    const char* voltages[] = {"220.0", "225.0", "230.0", "230.0"};
    // Indexed by the replaced field. An unreadable current base becomes 5 with range 0, giving
    // 5.00; an unreadable current range becomes 2 around the base 4, giving 4 + 0 - 1 = 3.00.
    const char* currents[] = {"4.00", "4.00", "5.00", "3.00"};
    const Record r = parse(generate(inputs, {0.0, 0.0, 0.5, 0.5}));
    EXPECT_EQ(r.voltage, voltages[GetParam().field]);
    EXPECT_EQ(r.current, currents[GetParam().field]);
}

std::vector<FallbackCase> fallbackCases()
{
    // Lower-case "nan" and "inf" belong here, while the exact spellings "NaN" and "Infinity" are
    // read as values in the ElectricalValues table. The last row also holds a full-width digit
    // five, which does not count as a digit.
    const char16_t* unreadable[] = {u"",  u"   ", u"abc", u"1,5", u"0x10",   u"2 20",  u"220V",
                                    u".", u"1e",  u"nan", u"inf", u"\uFF15", u"1_000", u"--1"};
    // Every text is tried in every field, 14 * 4 = 56 cases. The cases keep bare pointers, which
    // is fine because string literals live as long as the program.
    std::vector<FallbackCase> cases;
    for (int field = 0; field < 4; ++field)
        for (const char16_t* text : unreadable)
            cases.push_back({field, text});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, InputFallback, ::testing::ValuesIn(fallbackCases()));

// ---------------------------------------------------------------------------
// Electrical values

struct ValueCase
{
    // Doubles as the test's name after clean-up, so it must stay unique once punctuation and
    // blanks are replaced.
    const char* name;
    SimulationInputs inputs;
    // The voltage draw, followed by the current draw; the location draws are fixed at 0.5 in the
    // test.
    double r1;
    double r2;
    const char* voltage;
    const char* current;
    const char* power;
};

void PrintTo(const ValueCase& c, std::ostream* os)
{
    *os << c.name;
}

class ElectricalValues : public ::testing::TestWithParam<ValueCase>
{};

TEST_P(ElectricalValues, Texts)
{
    const ValueCase& c = GetParam();
    const Record r = parse(generate(c.inputs, {c.r1, c.r2, 0.5, 0.5}));
    EXPECT_EQ(r.voltage, c.voltage);
    EXPECT_EQ(r.current, c.current);
    EXPECT_EQ(r.power, c.power);
}

// Less obvious rows: 1.45 as a double is slightly below 1.45 and must give 1.4, though multiplying
// it by ten would round to exactly 14.5 and lose that. With 0.2 * 0.01 - 0.005 = -0.003 the text
// is -0.0, and the sign carries into the power. An infinite range gives infinity minus infinity,
// or 0 * infinity for draw 0, both NaN. 999999999999999868928 is the largest double below 1e21,
// where the exponent form begins.
INSTANTIATE_TEST_SUITE_P(
    Table, ElectricalValues,
    ::testing::ValuesIn(std::vector<ValueCase>{
        {"accepted forms", {" 230 ", "0", "+5", "0"}, 0.3, 0.7, "230.0", "5.00", "1150.0"},
        {"exponent and bare point", {"1e2", "0", ".5", "0"}, 0.3, 0.7, "100.0", "0.50", "50.0"},
        {"trailing point", {"5.", "0", "2.", "0"}, 0.3, 0.7, "5.0", "2.00", "10.0"},
        {"ideographic and BOM blanks",
         {"\u3000230\u3000", "0", "\uFEFF5\uFEFF", "0"},
         0.3,
         0.7,
         "230.0",
         "5.00",
         "1150.0"},
        {"zero ranges give the base", {"220", "0", "5", "0"}, 0.9, 0.1, "220.0", "5.00", "1100.0"},
        {"low end of both bands", {"220", "10", "5", "2"}, 0.0, 0.0, "215.0", "4.00", "860.0"},
        {"high end only through rounding", {"220", "10", "5", "2"}, kLastDraw, kLastDraw, "225.0", "6.00", "1350.0"},
        {"negative range swaps the ends", {"220", "-10", "5", "-2"}, 0.0, 0.0, "225.0", "6.00", "1350.0"},
        {"negative range, other end", {"220", "-10", "5", "-2"}, kLastDraw, kLastDraw, "215.0", "4.00", "860.0"},
        {"halfway goes away from zero", {"0.25", "0", "5", "0"}, 0.5, 0.5, "0.3", "5.00", "1.5"},
        {"halfway power", {"0.5", "0", "0.5", "0"}, 0.5, 0.5, "0.5", "0.50", "0.3"},
        {"1.45 lies below the half", {"1.45", "0", "1", "0"}, 0.5, 0.5, "1.4", "1.00", "1.4"},
        // The product is rounded before the sum and the halved range comes
        // last: 1e16 + 0.75 rounds back to 1e16, and 1e16 - 1.5 to 1e16 - 2.
        {"evaluation order", {"1e16", "3", "5", "0"}, 0.25, 0.5, "9999999999999998.0", "5.00", "49999999999999992.0"},
        {"negative zero below the middle", {"0", "0.01", "4", "0"}, 0.2, 0.5, "-0.0", "4.00", "-0.0"},
        {"zero from the middle up", {"0", "0.01", "4", "0"}, 0.5, 0.5, "0.0", "4.00", "0.0"},
        {"positive zero above the middle", {"0", "0.01", "4", "0"}, 0.8, 0.5, "0.0", "4.00", "0.0"},
        {"NaN base", {"NaN", "10", "5", "2"}, 0.5, 0.5, "NaN", "5.00", "NaN"},
        {"infinite range cancels", {"220", "Infinity", "5", "2"}, 0.5, 0.5, "NaN", "5.00", "NaN"},
        {"infinite range, draw 0", {"220", "Infinity", "5", "2"}, 0.0, 0.5, "NaN", "5.00", "NaN"},
        {"infinite base, positive current", {"Infinity", "10", "5", "0"}, 0.5, 0.5, "Infinity", "5.00", "Infinity"},
        {"infinite base, negative current", {"Infinity", "10", "-3", "0"}, 0.5, 0.5, "Infinity", "-3.00", "-Infinity"},
        {"infinite base, zero current", {"Infinity", "10", "0", "0"}, 0.5, 0.5, "Infinity", "0.00", "NaN"},
        {"negative infinite base", {"-Infinity", "0", "2", "0"}, 0.5, 0.5, "-Infinity", "2.00", "-Infinity"},
        {"NaN current", {"220", "0", "NaN", "0"}, 0.5, 0.5, "220.0", "NaN", "NaN"},
        {"huge voltage in exponent form", {"1e21", "0", "5", "0"}, 0.5, 0.5, "1e+21", "5.00", "5e+21"},
        {"just below the exponent form",
         {"999999999999999868928", "0", "1", "0"},
         0.5,
         0.5,
         "999999999999999868928.0",
         "1.00",
         "999999999999999868928.0"},
        {"overflowing input", {"1e400", "0", "-1e400", "0"}, 0.5, 0.5, "Infinity", "-Infinity", "-Infinity"},
    }),
    [](const ::testing::TestParamInfo<ValueCase>& info) {
        // GoogleTest allows only letters, digits and underscores in these names, and rejects
        // duplicates. Each run of other characters becomes one underscore: "infinite range, draw
        // 0" turns into infinite_range_draw_0.
        return std::regex_replace(std::string(info.param.name), std::regex("[^A-Za-z0-9]+"), "_");
    });

// ---------------------------------------------------------------------------
// Location

TEST(DeviceStatusLocation, TextsSpanBothEndsOfTheirRanges)
{
    Record r = parse(generate(kFormDefaults, {0.5, 0.5, 0.0, 0.0}));
    EXPECT_EQ(r.lat, "-90.000000");
    EXPECT_EQ(r.lng, "-180.000000");

    // Draws never reach 1, but the texts of the largest draw round up to
    // the upper end.
    r = parse(generate(kFormDefaults, {0.5, 0.5, kLastDraw, kLastDraw}));
    EXPECT_EQ(r.lat, "90.000000");
    EXPECT_EQ(r.lng, "180.000000");

    r = parse(generate(kFormDefaults, {0.5, 0.5, 0.5, 0.5}));
    EXPECT_EQ(r.lat, "0.000000");
    EXPECT_EQ(r.lng, "0.000000");

    // Just below the middle: the sign stays although the digits are zero.
    r = parse(generate(kFormDefaults, {0.5, 0.5, 0.5 - 0x1.0p-53, 0.5 - 0x1.0p-53}));
    EXPECT_EQ(r.lat, "-0.000000");
    EXPECT_EQ(r.lng, "-0.000000");
}

// ---------------------------------------------------------------------------
// JSON strings

struct EscapeCase
{
    // A std::string and not a C string, because one case holds a NUL byte.
    std::string text; // UTF-8
    std::string expected;
};

void PrintTo(const EscapeCase& c, std::ostream* os)
{
    // Percent-encoded, as the bytes are the point.
    for (const char byte : c.text) {
        // Where char is signed, a byte such as 0xED would be negative and widen to FFFFFFED when
        // printed; as unsigned it gives %ED, which with the terminator fills the four characters
        // of `escaped`.
        const auto u = static_cast<unsigned char>(byte);
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || byte == '-' || byte == '.' ||
            byte == '_' || byte == '~') {
            *os << byte;
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", u);
            *os << escaped;
        }
    }
}

class JsonString : public ::testing::TestWithParam<EscapeCase>
{};

TEST_P(JsonString, EscapesExactlyTheseBytes)
{
    EXPECT_EQ(pump::jsonString(GetParam().text), GetParam().expected);
}

// The NUL case is built with a count, since a plain "\0" literal would convert to an empty string
// and test nothing new.
INSTANTIATE_TEST_SUITE_P(Table, JsonString,
                         ::testing::ValuesIn(std::vector<EscapeCase>{
                             {"device123", "\"device123\""},
                             {"", "\"\""},
                             {"a\"b", "\"a\\\"b\""},
                             {"a\\b", "\"a\\\\b\""},
                             {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
                             {"\x01", "\"\\u0001\""},
                             {std::string(1, '\0'), "\"\\u0000\""},
                             {"\x0B\x1F", "\"\\u000b\\u001f\""},
                             {"a/b", "\"a/b\""},
                             {" \x7F~", "\" \x7F~\""},
                             {"\u0080\u00e9\u6c34\u6cf5\uFEFF", "\"\u0080\u00e9\u6c34\u6cf5\uFEFF\""},
                             {"\U0001F600", "\"\U0001F600\""},
                             // Bytes that are no UTF-8 are kept as they are: a device identifier
                             // that could hold them never gets a session to publish on.
                             {"\xED\xA0\x80x\xFF", "\"\xED\xA0\x80x\xFF\""},
                         }));

TEST(DeviceStatus, DeviceIdIsEscapedInTheRecord)
{
    const std::string id = std::string("a\"b\\c\td") + char(1) + "/e";
    const std::string record = generate(kFormDefaults, {0.5, 0.5, 0.5, 0.5}, id);
    // rfind with position 0 can match only at the very start, so this is a prefix test that does
    // not scan the record.
    EXPECT_EQ(record.rfind(R"({"deviceId":"a\"b\\c\td\u0001/e","timestamp":)", 0), 0u) << record;
    EXPECT_EQ(parse(record).deviceId, R"(a\"b\\c\td\u0001/e)");
}

// ---------------------------------------------------------------------------
// Timestamp

struct TimestampCase
{
    Instant time;
    const char* expected;
};

void PrintTo(const TimestampCase& c, std::ostream* os)
{
    *os << c.time.time_since_epoch().count() << " ms since 1970";
}

class Timestamp : public ::testing::TestWithParam<TimestampCase>
{};

TEST_P(Timestamp, Formats)
{
    EXPECT_EQ(pump::formatTimestamp(GetParam().time), GetParam().expected);
}

// Milliseconds are floored, not rounded or cut towards zero: 999 ms stays in its second, and -500
// ms falls into the last second of 1969. Years below 1000 are padded to four digits. The two rows
// with offsets name the same UTC second from zones on either side of Greenwich, one of them on the
// previous day.
INSTANTIATE_TEST_SUITE_P(Table, Timestamp,
                         ::testing::ValuesIn(std::vector<TimestampCase>{
                             {at(2026, 1, 5, 3, 4, 9, 999), "2026-01-05 03:04:09"},
                             {at(2026, 3, 14, 8, 30, 5), "2026-03-14 08:30:05"},
                             {at(2025, 12, 31, 23, 59, 59, 999), "2025-12-31 23:59:59"},
                             {at(2024, 2, 29, 0, 0, 0), "2024-02-29 00:00:00"},
                             {at(2026, 1, 5, 11, 4, 9, 500, std::chrono::hours(8)), "2026-01-05 03:04:09"},
                             {at(2026, 1, 4, 22, 4, 9, 0, -std::chrono::hours(5)), "2026-01-05 03:04:09"},
                             {Instant(std::chrono::milliseconds(-500)), "1969-12-31 23:59:59"},
                             {at(999, 7, 1, 1, 2, 3), "0999-07-01 01:02:03"},
                             {at(45, 7, 1, 1, 2, 3), "0045-07-01 01:02:03"},
                         }));

// Sets the process's time zone while it lives, and puts the old one back.
class TimeZone
{
public:
    // The old value is copied before the change, since the pointer from getenv may not survive it.
    // The variable belongs to the whole process, so nested objects must end in reverse order and
    // no other thread should use the environment meanwhile.
    explicit TimeZone(const char* zone)
    {
        if (const char* old = std::getenv("TZ"))
            m_old = old;
        set(zone);
    }
    ~TimeZone() { set(m_old ? m_old->c_str() : nullptr); }

private:
    static void set(const char* zone)
    {
#ifdef _WIN32
        // On Windows an empty value after "TZ=" removes the variable, which covers the null case.
        _putenv((std::string("TZ=") + (zone ? zone : "")).c_str());
        _tzset();
#else
        if (zone)
            setenv("TZ", zone, 1);
        else
            unsetenv("TZ");
        // Makes the C library reread TZ, so that local-time conversions follow the new zone.
        tzset();
#endif
    }

    // Empty when TZ was not set at all, so the destructor removes the variable instead of leaving
    // an empty one.
    std::optional<std::string> m_old;
};

TEST(Timestamp, LocalClockIsConvertedToUtc)
{
    // A zone eight hours ahead of UTC, in the POSIX form that needs no zone
    // database: a record written there still says UTC.
    const TimeZone beijing("CST-8");
    // POSIX counts offsets westwards, so "CST-8" lies east of Greenwich. A formatter using local
    // time would print 11:04:09 here.
    EXPECT_EQ(pump::formatTimestamp(at(2026, 1, 5, 3, 4, 9, 999)), "2026-01-05 03:04:09");
}

// ---------------------------------------------------------------------------
// Random source

TEST(UniformSource, DrawsAreOnTheHalfOpenUnitIntervalWith53BitResolution)
{
    const pump::UniformSource draw = pump::makeUniformSource();
    bool sawFinerThan32Bits = false;
    double sum = 0;
    constexpr int count = 20000;
    for (int i = 0; i < count; ++i) {
        const double r = draw();
        ASSERT_GE(r, 0.0);
        ASSERT_LT(r, 1.0);
        const double k = r * 0x1.0p53;
        ASSERT_EQ(k, std::floor(k)) << "not a multiple of 2^-53: " << r;
        // A source with only 32 random bits would leave the low 53 - 32 = 21 bits of k zero in
        // every draw; a single draw with any of them set rules that out.
        if (std::fmod(k, 0x1.0p21) != 0)
            sawFinerThan32Bits = true;
        sum += r;
    }
    EXPECT_TRUE(sawFinerThan32Bits);
    // Mean of 20000 uniform draws: standard deviation about 0.002.
    EXPECT_NEAR(sum / count, 0.5, 0.02);
}

TEST(UniformSource, EverySourceIsSeededAfresh)
{
    // Equal first draws collapse into one entry, so a shared or constant seed shows as a smaller
    // set. Among 2^53 possible values, a chance match between 20 sources is negligible.
    std::set<double> firstDraws;
    for (int i = 0; i < 20; ++i) {
        const pump::UniformSource draw = pump::makeUniformSource();
        firstDraws.insert(draw());
    }
    EXPECT_EQ(firstDraws.size(), 20u);
}

TEST(DeviceStatus, RecordsFromRealSourcesStayInTheirBands)
{
    // Each round makes a new source, so the records also vary in their seeds. The bounds are
    // inclusive because rounding to text can reach the upper end, as 225.0 does.
    for (int i = 0; i < 200; ++i) {
        const Record r = parse(
            pump::generateDeviceStatus("KTV42BD3E008817", kFormDefaults, pump::makeUniformSource(), kClock));
        const double voltage = std::stod(r.voltage);
        const double current = std::stod(r.current);
        EXPECT_GE(voltage, 215.0);
        EXPECT_LE(voltage, 225.0);
        EXPECT_GE(current, 4.0);
        EXPECT_LE(current, 6.0);
        EXPECT_GE(std::stod(r.lat), -90.0);
        EXPECT_LE(std::stod(r.lat), 90.0);
        EXPECT_GE(std::stod(r.lng), -180.0);
        EXPECT_LE(std::stod(r.lng), 180.0);
        // The point plus six decimals: "-12.345678" has 10 characters with the point at index 3,
        // leaving 7.
        EXPECT_EQ(r.lat.size() - r.lat.find('.'), 7u) << r.lat;
    }
}

} // namespace
