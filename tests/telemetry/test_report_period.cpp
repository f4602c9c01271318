#include "telemetry/Reporting.h"

#include "support/Text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// reportPeriod

struct PeriodCase
{
    const char16_t* text;
    std::chrono::milliseconds expected;
};

void PrintTo(const PeriodCase& c, std::ostream* os)
{
    *os << '"' << pump::test::utf8(c.text) << '"';
}

class ReportPeriod : public ::testing::TestWithParam<PeriodCase>
{};

TEST_P(ReportPeriod, FromIntervalText)
{
    EXPECT_EQ(pump::reportPeriod(pump::test::utf8(GetParam().text)).count(), GetParam().expected.count());
}

INSTANTIATE_TEST_SUITE_P(Readable, ReportPeriod,
                         ::testing::ValuesIn(std::vector<PeriodCase>{
                             {u"5", 5s},
                             {u"1", 1s},
                             {u" 10 ", 10s},
                             {u"\u300010\uFEFF", 10s},
                             {u"+10", 10s},
                             {u"0x0A", 10s},
                             {u"0X0a", 10s},
                             {u"007", 7s},
                             {u"0x1000000000000000A", 10s},      // hexadecimal wraps modulo 2^64
                             {u"2147483", 2147483s},             // the longest period an int of milliseconds holds
                             {u"2147484", 2147484s},             // longer ones too: the timer waits in legs
                             {u"31536000", 31536000s},           // a year
                             {u"9223372036854", 9223372036854s}, // the longest whose microseconds fit 64 bits
                         }));

// Everything that is not a usable positive period gives the default 5 s.
INSTANTIATE_TEST_SUITE_P(Fallback, ReportPeriod,
                         ::testing::ValuesIn(std::vector<PeriodCase>{
                             {u"", 5s},
                             {u"   ", 5s},
                             {u"abc", 5s},
                             {u"2.5", 5s},
                             {u"1e1", 5s},
                             {u"10s", 5s},
                             {u"1 0", 5s},
                             {u"0x", 5s},
                             {u"0", 5s},
                             {u"-0", 5s},
                             {u"-3", 5s},
                             {u"-0x10", 5s},
                             {u"9223372036854775808", 5s}, // does not fit 64 bits
                             {u"0x8000000000000000", 5s},  // reads negative
                             {u"0xFFFFFFFFFFFFFFFF", 5s},  // reads -1
                             {u"9223372036854775807", 5s}, // microseconds overflow
                             {u"9223372036855", 5s},       // microseconds overflow by a little
                         }));

} // namespace
