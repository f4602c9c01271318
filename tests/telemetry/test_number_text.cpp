/*
 * Checks how text is read into numbers and how numbers are written with fixed decimals, by tables
 * of fixed cases and by random values. Each table is a list of case structs run through a
 * parameterized test, one test per row. The random tests need something independent to compare
 * with: reading goes through texts made by std::to_chars, and writing is compared with
 * referenceFixed, which expands the double in decimal digits and calls none of the tested
 * functions. A last test joins both directions by reading back what formatFixed wrote. The
 * generators have fixed seeds, so a failure comes back on the next run.
 */
#include "telemetry/NumberText.h"

#include "support/Text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using pump::formatFixed;
using pump::readNumber;
using pump::readWholeNumber;

constexpr double kInf = std::numeric_limits<double>::infinity();
// Compares unequal to everything, itself included, so a test that expects it as a result has to
// ask std::isnan instead of using EXPECT_EQ.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The tables are written in UTF-16 literals; the functions read UTF-8.
using pump::test::utf8;

// The pointer carries no length, so the text ends at its first zero character. A case with a zero
// inside needs a std::u16string_view of explicit length, as in the last row of the Rejected table.
std::string q(const char16_t* text)
{
    return utf8(text);
}

// ---------------------------------------------------------------------------
// White space

TEST(Blanks, ExactlyTheTrimmedSet)
{
    // U+2000, U+2005 and U+200A stand for a run of blanks by its two ends and a value between. The
    // second table holds U+1FFF and U+200B, the codes just outside that run, so a range that is
    // off by one at either end fails.
    const std::vector<char16_t> blanks = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                          0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000, 0xFEFF};
    // The cast to int makes the failure message show the code in hexadecimal, since C++20 does not
    // let a char16_t be streamed into a narrow stream.
    for (char16_t c : blanks)
        EXPECT_TRUE(pump::isBlank(c)) << std::hex << int(c);

    // Neighbours of the ranges and look-alikes that are not trimmed.
    const std::vector<char16_t> others = {0x08,   0x0E,   0x1F,   0x21,   0x84,   0x86,   0x9F,
                                          0xA1,   0x180E, 0x1FFF, 0x200B, 0x200C, 0x2027, 0x202A,
                                          0x2060, 0x3001, 0xFEFE, 0xFFFF, u'0',   u'x'};
    for (char16_t c : others)
        EXPECT_FALSE(pump::isBlank(c)) << std::hex << int(c);
}

TEST(Blanks, TrimBothEndsOnly)
{
    // The blank between a and b has to survive, while mixed blanks of one, two and three bytes go
    // from the ends.
    EXPECT_EQ(pump::trimBlanks(q(u"\u3000\uFEFF a b\t\u00A0\u2029")), "a b");
    // With nothing but blanks, trimming from the front and from the back must meet without
    // crossing and leave an empty text.
    EXPECT_EQ(pump::trimBlanks(q(u" \t\u3000 ")), "");
    EXPECT_EQ(pump::trimBlanks(std::string()), "");
    // The zero-width space is not in the trimmed set, so it shields the text at both ends.
    EXPECT_EQ(pump::trimBlanks(q(u"\u200Bx\u200B")), q(u"\u200Bx\u200B"));
    // Every blank at either end, in UTF-8 of one to three bytes, around text
    // whose own last byte is a continuation byte.
    EXPECT_EQ(pump::trimBlanks(q(u"\u0085\u1680\u2000\u200A\u202F\u205F\u00E9\u20AC\u2028\u3000\u000B")),
              q(u"\u00E9\u20AC"));
    // A cut-off sequence at an end is no blank, and nothing is read past it.
    EXPECT_EQ(pump::trimBlanks(std::string_view("\xE3\x80 x \xE3\x80")), "\xE3\x80 x \xE3\x80");
    // Bytes that only look like a blank once their bits are pulled out are
    // none: overlong forms of U+0020 and U+0085, and U+2000's lead and last
    // byte around one that continues nothing.
    for (const std::string_view notBlank : {std::string_view("\xE0\x80\xA0"), std::string_view("\xC0\xA0"),
                                            std::string_view("\xE0\x82\x85"), std::string_view("\xE2\x00\x80", 3)}) {
        // The same bytes stand on both sides, so trimming from the front and from the back are
        // both put to the test. The 7 makes a wrong trim visible in readNumber as well: it would
        // then return 7 instead of nothing.
        const std::string text = std::string(notBlank) + "7" + std::string(notBlank);
        // PrintToString escapes bytes that cannot be printed, which keeps a failure message
        // readable for these malformed sequences.
        EXPECT_EQ(pump::trimBlanks(text), text) << testing::PrintToString(text);
        EXPECT_EQ(pump::readNumber(text), std::nullopt) << testing::PrintToString(text);
    }
}

// ---------------------------------------------------------------------------
// readNumber

struct NumberCase
{
    // A view rather than a pointer, so that a case can hold a zero character. It refers to string
    // literals, which live as long as the program, so cases can be copied freely.
    std::u16string_view text;
    // Empty means that the text must be refused, which is a different result from reading it as 0
    // or NaN.
    std::optional<double> expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// NumberCase. Without it a failing row would be shown as the raw bytes of the struct.
void PrintTo(const NumberCase& c, std::ostream* os)
{
    *os << '"' << utf8(c.text) << '"';
}

// Holds no state of its own. The Accepted, Rounding and Rejected tables all run through the one
// test body below.
class ReadNumber : public ::testing::TestWithParam<NumberCase>
{};

TEST_P(ReadNumber, Reads)
{
    const NumberCase& c = GetParam();
    const std::optional<double> actual = readNumber(utf8(c.text));
    // An assertion that ends the test, because the lines below dereference actual and may do so
    // only if it holds a value.
    ASSERT_EQ(actual.has_value(), c.expected.has_value());
    if (!c.expected)
        return;
    // Has to come before the equality check, which a NaN would fail even against itself. The sign
    // of a NaN is not compared, so the rows for NaN, -NaN and +NaN share one expected value.
    if (std::isnan(*c.expected)) {
        EXPECT_TRUE(std::isnan(*actual));
        return;
    }
    // Bitwise, so that -0.0 and 0.0 differ.
    EXPECT_EQ(*actual, *c.expected);
    // Equality alone holds between -0.0 and 0.0, so the sign is compared separately: "-1e-400"
    // must underflow to -0.0 and not to 0.0.
    EXPECT_EQ(std::signbit(*actual), std::signbit(*c.expected));
}

// Digits may be missing on one side of the point but not on both: ".5" and "5." are read, while
// "." stands in the Rejected table. In "-.5e1" the sign applies to the whole, -0.5 times 10, which
// gives -5.
INSTANTIATE_TEST_SUITE_P(Accepted, ReadNumber,
                         ::testing::ValuesIn(std::vector<NumberCase>{
                             {u"230", 230},
                             {u" 230 ", 230},
                             {u"+5", 5},
                             {u"-5", -5},
                             {u"1e2", 100},
                             {u"1E2", 100},
                             {u"1e+2", 100},
                             {u"25e-1", 2.5},
                             {u".5", 0.5},
                             {u"5.", 5},
                             {u"-.5e1", -5},
                             {u"007.50", 7.5},
                             {u"0.1", 0.1},
                             {u"-0", -0.0},
                             {u"-0.0e5", -0.0},
                             {u"\u30005\u3000", 5},
                             {u"\uFEFF220\uFEFF", 220},
                             {u"\t\n\u00A0\u2000 12.5\u200A\u205F", 12.5},
                             {u"NaN", kNaN},
                             {u"-NaN", kNaN},
                             {u"+NaN", kNaN},
                             {u"Infinity", kInf},
                             {u"+Infinity", kInf},
                             {u" -Infinity ", -kInf},
                         }));

// The nearest double, including the ends of the range where from_chars
// reports an error instead of a value.
INSTANTIATE_TEST_SUITE_P(Rounding, ReadNumber,
                         ::testing::ValuesIn(std::vector<NumberCase>{
                             {u"9007199254740993", 9007199254740992.0},
                             {u"9007199254740995", 9007199254740996.0},
                             {u"9007199254740993.0000000000000000001", 9007199254740994.0},
                             {u"1.7976931348623157e308", std::numeric_limits<double>::max()},
                             {u"1.7976931348623158e308", std::numeric_limits<double>::max()},
                             {u"1.7976931348623159e308", kInf},
                             {u"1e309", kInf},
                             {u"-1e400", -kInf},
                             {u"1e99999999999999999999999", kInf},
                             {u"0.00000000000000000000001e330", 1e307},
                             {u"4.9e-324", 4.9406564584124654e-324},
                             {u"2.4703282292062328e-324", 4.9406564584124654e-324},
                             {u"2.4703282292062327e-324", 0.0},
                             {u"1e-400", 0.0},
                             {u"-1e-400", -0.0},
                             {u"1e-99999999999999999999999", 0.0},
                             {u"100000000000000000000000e-400", 0.0},
                             {u"0e99999999999999999999", 0.0},
                             {u"2.2250738585072011e-308", 2.2250738585072009e-308},
                         }));

// Many rows are near misses of accepted ones. std::from_chars alone takes inf, nan and infinity in
// any letter case and stops quietly at the first character it cannot use, so these rows hold
// readNumber to the exact spellings NaN and Infinity and to using up the whole text. "220V" must
// not become 220, nor "1e" become 1.
INSTANTIATE_TEST_SUITE_P(Rejected, ReadNumber,
                         ::testing::ValuesIn(std::vector<NumberCase>{
                             {u"", std::nullopt},
                             {u" \t\u3000", std::nullopt},
                             {u".", std::nullopt},
                             {u"+", std::nullopt},
                             {u"-", std::nullopt},
                             {u"+-1", std::nullopt},
                             {u"1,5", std::nullopt},
                             {u"1,000", std::nullopt},
                             {u"1_000", std::nullopt},
                             {u"0x10", std::nullopt},
                             {u"0X1p3", std::nullopt},
                             {u"2 20", std::nullopt},
                             {u"2\u300020", std::nullopt},
                             {u"220V", std::nullopt},
                             {u"abc", std::nullopt},
                             {u"1.2.3", std::nullopt},
                             {u"..5", std::nullopt},
                             {u"e5", std::nullopt},
                             {u".e5", std::nullopt},
                             {u"1e", std::nullopt},
                             {u"1e+", std::nullopt},
                             {u"1e2.5", std::nullopt},
                             {u"1e 2", std::nullopt},
                             {u"1d2", std::nullopt},
                             {u"nan", std::nullopt},
                             {u"NAN", std::nullopt},
                             {u"inf", std::nullopt},
                             {u"Inf", std::nullopt},
                             {u"infinity", std::nullopt},
                             {u"INFINITY", std::nullopt},
                             {u"Infinityx", std::nullopt},
                             {u"- 5", std::nullopt},
                             {u"\uFF15", std::nullopt},  // full-width 5
                             {u"\u0665", std::nullopt},  // Arabic-Indic 5
                             {u"5\u200B", std::nullopt}, // zero-width space is not blank
                             {std::u16string_view(u"5\0", 2), std::nullopt},
                         }));

// Any double written with enough digits, signs and blanks around it, reads
// back as itself.
TEST(ReadNumberProperty, RoundTripsShortestAndLongForms)
{
    std::mt19937_64 random(20260314);
    for (int i = 0; i < 20000; ++i) {
        double value;
        // Random bits spread the values evenly over the exponents, so tiny and huge numbers come
        // up as often as ordinary ones. Patterns that are infinite or NaN are drawn again, since
        // the equality below could not hold for a NaN.
        do {
            value = std::bit_cast<double>(random());
        } while (!std::isfinite(value));

        char text[64];
        // Without a precision, to_chars writes the fewest digits that still identify the double,
        // so a reader that is off by one unit in the last place fails here.
        const auto shortest = std::to_chars(std::begin(text), std::end(text), value);
        ASSERT_EQ(readNumber(std::string_view(text, std::size_t(shortest.ptr - text))), value) << text;

        // 25 digits after the point are more than the 17 significant ones that identify any
        // double, so the reader must round a long text to the right neighbour.
        const auto general = std::to_chars(std::begin(text), std::end(text), value, std::chars_format::scientific, 25);
        const std::string padded = "\u3000 " + std::string(text, std::size_t(general.ptr - text)) + '\t';
        ASSERT_EQ(readNumber(padded), value) << text;
    }
}

// ---------------------------------------------------------------------------
// readWholeNumber

struct WholeCase
{
    const char16_t* text;
    std::optional<std::int64_t> expected;
};

// Found by argument-dependent lookup like the overload for NumberCase, and chosen by the type of
// the case.
void PrintTo(const WholeCase& c, std::ostream* os)
{
    *os << '"' << utf8(c.text) << '"';
}

class ReadWholeNumber : public ::testing::TestWithParam<WholeCase>
{};

TEST_P(ReadWholeNumber, Reads)
{
    // Comparing the optionals covers both presence and value in one step. Integers have no NaN and
    // no signed zero, so the special handling of ReadNumber is not needed.
    EXPECT_EQ(readWholeNumber(q(GetParam().text)), GetParam().expected);
}

constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
// Its magnitude, 9223372036854775808, is one more than kMax64. A reader that parsed the digits as
// a signed value and negated afterwards would refuse a text that the table accepts.
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();

// Decimal and hexadecimal texts differ when they are too large: decimal ones are refused,
// hexadecimal ones keep their low 64 bits. So 0xFFFFFFFFFFFFFFFF reads as -1, and with a minus in
// front it is negated to 1. In 0x1000000000000000A the leading 1 falls out of the 64 bits and
// leaves 0xA, which is 10.
INSTANTIATE_TEST_SUITE_P(Table, ReadWholeNumber,
                         ::testing::ValuesIn(std::vector<WholeCase>{
                             {u"10", 10},
                             {u" 10 ", 10},
                             {u"\u300010\uFEFF", 10},
                             {u"+10", 10},
                             {u"-3", -3},
                             {u"0", 0},
                             {u"-0", 0},
                             {u"007", 7},
                             {u"9223372036854775807", kMax64},
                             {u"-9223372036854775808", kMin64},
                             {u"9223372036854775808", std::nullopt},
                             {u"-9223372036854775809", std::nullopt},
                             {u"99999999999999999999", std::nullopt},
                             {u"0x0A", 10},
                             {u"0X0a", 10},
                             {u"0xff", 255},
                             {u"-0x10", -16},
                             {u"+0x10", 16},
                             {u"0x7FFFFFFFFFFFFFFF", kMax64},
                             {u"0x8000000000000000", kMin64},
                             {u"0xFFFFFFFFFFFFFFFF", -1},
                             {u"0x1000000000000000A", 10}, // wraps modulo 2^64
                             {u"-0xFFFFFFFFFFFFFFFF", 1},
                             {u"", std::nullopt},
                             {u"  ", std::nullopt},
                             {u"+", std::nullopt},
                             {u"-", std::nullopt},
                             {u"0x", std::nullopt},
                             {u"0x-1", std::nullopt},
                             {u"0xg", std::nullopt},
                             {u"x10", std::nullopt},
                             {u"2.5", std::nullopt},
                             {u"1e1", std::nullopt},
                             {u"1,000", std::nullopt},
                             {u"1 0", std::nullopt},
                             {u"10s", std::nullopt},
                             {u"abc", std::nullopt},
                             {u"+-1", std::nullopt},
                             {u"- 1", std::nullopt},
                             {u"0b101", std::nullopt},
                             {u"\uFF11\uFF10", std::nullopt},
                         }));

// ---------------------------------------------------------------------------
// formatFixed

struct FixedCase
{
    double value;
    // Digits wanted after the point. 0 leaves out the point too, and from a magnitude of 1e21 up
    // the count has no effect on the expected text.
    int decimals;
    const char* expected;
};

void PrintTo(const FixedCase& c, std::ostream* os)
{
    char text[64];
    // The shortest exact form tells neighbouring doubles apart. A stream's default six digits
    // would show 5e-7 and 0.0000005000000000000001 alike, though their rows expect different
    // texts.
    const auto end = std::to_chars(std::begin(text), std::end(text), c.value);
    *os << std::string(text, end.ptr) << " with " << c.decimals;
}

class FormatFixed : public ::testing::TestWithParam<FixedCase>
{};

TEST_P(FormatFixed, Writes)
{
    EXPECT_EQ(formatFixed(GetParam().value, GetParam().decimals), GetParam().expected);
}

// What is rounded is the stored double, not the decimal typed in the source: 0.15 is held as
// 0.14999999999999999, below the half, and gives 0.1. A true tie needs a value that binary holds
// exactly, such as 0.25 or 2.5; rounding half to even would give 0.2 and 2 there, where the table
// wants 0.3 and 3.
INSTANTIATE_TEST_SUITE_P(Rounding, FormatFixed,
                         ::testing::ValuesIn(std::vector<FixedCase>{
                             {0.25, 1, "0.3"}, // an exact half goes away from zero
                             {-0.25, 1, "-0.3"},
                             {0.75, 1, "0.8"},
                             {0.125, 2, "0.13"},
                             {-0.375, 2, "-0.38"},
                             {2.5, 0, "3"},
                             {-2.5, 0, "-3"},
                             {0.5, 0, "1"},
                             {1.45, 1, "1.4"}, // the double is just below 1.45
                             {0.15, 1, "0.1"},
                             {0.35, 1, "0.3"},
                             {0.05, 1, "0.1"}, // the double is just above 0.05
                             {1.005, 2, "1.00"},
                             {971.046, 1, "971.0"},
                             {221.7, 1, "221.7"},
                             {4.38, 2, "4.38"},
                             {9.95, 1, "9.9"},
                             {9.96, 1, "10.0"},
                             {99.995, 2, "100.00"}, // just above the half, carries
                             {999.96, 1, "1000.0"},
                             {-12.345678, 6, "-12.345678"},
                             {123.456789, 6, "123.456789"},
                             {90, 6, "90.000000"},
                             {1.5e-6, 6, "0.000002"},
                             {5e-7, 6, "0.000000"}, // just below the half
                             {0.0000005000000000000001, 6, "0.000001"},
                             {2251799813685249.5, 0, "2251799813685250"},
                             {2251799813685249.5, 1, "2251799813685249.5"},
                             {-2251799813685249.5, 0, "-2251799813685250"},
                             {9007199254740992.0, 1, "9007199254740992.0"},
                             {9007199254.7409915, 6, "9007199254.740992"},
                             {123456789012345.67, 2, "123456789012345.67"},
                             {9.999999999999999e20, 1, "999999999999999868928.0"},
                             {0.1, 20, "0.10000000000000000555"},
                             {0.1, 30, "0.100000000000000005551115123126"},
                         }));

// The sign of the input is kept even if every digit shown is zero, so -0.04 at one decimal gives
// -0.0 and not 0.0.
INSTANTIATE_TEST_SUITE_P(SignsAndZeros, FormatFixed,
                         ::testing::ValuesIn(std::vector<FixedCase>{
                             {0.0, 1, "0.0"},
                             {-0.0, 1, "-0.0"},
                             {-0.04, 1, "-0.0"},
                             {-0.0049, 2, "-0.00"},
                             {-0.0, 6, "-0.000000"},
                             {-0.0, 0, "-0"},
                             {0.04, 1, "0.0"},
                             {5e-324, 6, "0.000000"},
                             {-5e-324, 6, "-0.000000"},
                             {-5e-324, 40, "-0.0000000000000000000000000000000000000000"},
                             {1e-300, 1, "0.0"},
                         }));

// From 1e21 up the shortest scientific form is written instead of fixed decimals. The double just
// below, 9.999999999999999e20, is still written in full in the Rounding table. A NaN loses its
// sign, an infinity keeps it.
INSTANTIATE_TEST_SUITE_P(NonFiniteAndHuge, FormatFixed,
                         ::testing::ValuesIn(std::vector<FixedCase>{
                             {kNaN, 1, "NaN"},
                             {-kNaN, 6, "NaN"},
                             {kInf, 1, "Infinity"},
                             {-kInf, 2, "-Infinity"},
                             {1e21, 1, "1e+21"},
                             {-1e21, 6, "-1e+21"},
                             {5e21, 1, "5e+21"},
                             {2.5e22, 1, "2.5e+22"},
                             {1.2345678901234566e25, 2, "1.2345678901234566e+25"},
                             {1e100, 1, "1e+100"},
                             {std::numeric_limits<double>::max(), 1, "1.7976931348623157e+308"},
                             {-std::numeric_limits<double>::max(), 2, "-1.7976931348623157e+308"},
                         }));

// An independent exact reference: the double as m * 2^e expanded in decimal
// by long multiplication, then rounded half away from zero digit by digit.
std::string referenceFixed(double value, int decimals)
{
    // signbit rather than a comparison with 0, which would lose the sign of -0.0. All later steps
    // work on the magnitude.
    const bool negative = std::signbit(value);
    double magnitude = std::fabs(value);
    int exponent = 0;
    // Splits the magnitude into a mantissa in [0.5, 1) and a power of two; zero gives 0 for both.
    // The value must be finite, because an infinity or NaN could not be converted to the integer
    // below.
    const double mantissa = std::frexp(magnitude, &exponent);
    // A double has at most 53 significant bits, so scaling by 2^53 gives a whole number and loses
    // nothing. For 0.25 the mantissa is 0.5 and the exponent -1, so m is 2^52 and the exponent
    // becomes -54.
    auto m = static_cast<std::uint64_t>(std::ldexp(mantissa, 53));
    exponent -= 53;

    // Little-endian decimal digits of m.
    std::vector<int> digits;
    // Runs at least once, so that zero gives the single digit 0 and not an empty list.
    do {
        digits.push_back(static_cast<int>(m % 10));
        m /= 10;
    } while (m != 0);
    const auto multiply = [&digits](std::uint64_t factor) {
        std::uint64_t carry = 0;
        for (int& d : digits) {
            // Cannot overflow: the factor is at most 5^13 = 1220703125 and the carry stays below
            // the factor, so the sum is under 10 * 5^13.
            const std::uint64_t x = static_cast<std::uint64_t>(d) * factor + carry;
            d = static_cast<int>(x % 10);
            carry = x / 10;
        }
        // The carry left at the end can have several digits, since factors go far beyond 10.
        while (carry != 0) {
            digits.push_back(static_cast<int>(carry % 10));
            carry /= 10;
        }
    };
    int fractionDigits = 0;
    // The value is a whole number here, so doubling is enough and no fraction digits arise. Below
    // 1e21 this takes at most 17 doublings.
    if (exponent >= 0) {
        for (int i = 0; i < exponent; ++i)
            multiply(2);
    } else {
        // m * 2^-k == m * 5^k / 10^k
        fractionDigits = -exponent;
        // Multiplies by up to thirteen fives at a time to save passes over the digits. For k = 54,
        // as with 0.25, four passes use 5^13 and the fifth uses 5^2.
        for (int k = fractionDigits; k > 0; k -= 13) {
            std::uint64_t factor = 1;
            for (int j = std::min(k, 13); j > 0; --j)
                factor *= 5;
            multiply(factor);
        }
    }
    // Pad so that there is at least one integer digit and all decimals.
    while (static_cast<int>(digits.size()) < fractionDigits + 1)
        digits.push_back(0);
    // The least significant digit comes first, so zeros put in at the front extend the fraction to
    // the right and leave the value unchanged.
    if (fractionDigits < decimals) {
        digits.insert(digits.begin(), static_cast<std::size_t>(decimals - fractionDigits), 0);
        fractionDigits = decimals;
    }
    std::vector<int> big(digits.rbegin(), digits.rend()); // most significant first
    const std::size_t integerCount = big.size() - static_cast<std::size_t>(fractionDigits);
    const std::size_t keep = integerCount + static_cast<std::size_t>(decimals);
    // The digits are exact, so the first dropped one decides alone: 5 or more means at least half.
    // For 0.25 at one decimal the digits are 0, 2, 5, ..., keep is 2, and the 5 at that index
    // turns 0.2 into 0.3. With no digit dropped there is nothing to round.
    const bool roundUp = keep < big.size() && big[keep] >= 5;
    // Only after roundUp is known, because this cuts off the digit it was read from.
    big.resize(keep);
    if (roundUp) {
        // Carries from the last kept digit to the left. For 999.96 at one decimal the kept digits
        // 9999 all turn to 0, the index reaches the front, and the inserted 1 makes 10000, written
        // as 1000.0.
        std::size_t i = big.size();
        while (true) {
            if (i == 0) {
                big.insert(big.begin(), 1);
                break;
            }
            --i;
            if (big[i] != 9) {
                ++big[i];
                break;
            }
            big[i] = 0;
        }
    }
    // Counted anew, since a carry out of the front adds an integer digit and makes integerCount
    // too small.
    const std::size_t integers = big.size() - static_cast<std::size_t>(decimals);
    std::size_t first = 0;
    while (first + 1 < integers && big[first] == 0)
        ++first;
    std::string text = negative ? "-" : "";
    for (std::size_t i = first; i < integers; ++i)
        text += static_cast<char>('0' + big[i]);
    if (decimals > 0) {
        text += '.';
        for (std::size_t i = integers; i < big.size(); ++i)
            text += static_cast<char>('0' + big[i]);
    }
    return text;
}

TEST(FormatFixedProperty, ReferenceAgreesOnKnownCases)
{
    // Guards the guard: the reference must itself get the classic cases right.
    EXPECT_EQ(referenceFixed(0.25, 1), "0.3");
    // 1.45 is stored slightly below its decimal text, so the first dropped digit is a 4 and not a
    // 5.
    EXPECT_EQ(referenceFixed(1.45, 1), "1.4");
    EXPECT_EQ(referenceFixed(-0.04, 1), "-0.0");
    // Reaches the step that inserts a new leading 1.
    EXPECT_EQ(referenceFixed(999.96, 1), "1000.0");
    EXPECT_EQ(referenceFixed(0.1, 20), "0.10000000000000000555");
    // A whole number, so this goes through the doublings and then needs a zero added for the one
    // decimal.
    EXPECT_EQ(referenceFixed(9.999999999999999e20, 1), "999999999999999868928.0");
}

TEST(FormatFixedProperty, AgreesWithExactLongHandExpansion)
{
    std::mt19937_64 random(8817);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> coin(0, 1);
    // The order matters: the first three entries are the counts that the loop over decimal texts
    // picks from, while the comparison loop cycles through all six.
    const std::vector<int> decimalsUsed = {1, 2, 6, 0, 3, 9};

    std::vector<double> values;
    // Ordinary magnitudes from 1e-9 up to just below 1e21.
    for (int i = 0; i < 30000; ++i) {
        // Gives powers from -9 to 21. The factor below 1 keeps products under 1e21, above which
        // formatFixed changes to scientific text and the reference does not.
        const int power = static_cast<int>(random() % 31) - 9;
        values.push_back(unit(random) * std::pow(10.0, power));
    }
    // Dyadic fractions: exact halves at 1, 2 and 6 decimals are common here.
    for (int i = 0; i < 20000; ++i) {
        const auto numerator = static_cast<double>(random() % 2000000);
        // Divides by 1 up to 2^11. Odd numerators over 4, 8 and 128 give the halves, as in 1/4 =
        // 0.25, 1/8 = 0.125 and 1/128 = 0.0078125.
        values.push_back(std::ldexp(numerator, -static_cast<int>(random() % 12)));
    }
    // Decimal texts with one more digit than shown, ending in 5: the double
    // lies just above or just below the half, or on it.
    for (int i = 0; i < 20000; ++i) {
        std::string text = std::to_string(random() % 100000) + '.';
        // Draws 1, 2 or 6 digits before the final 5. The count a value is later formatted with
        // comes from its index, so only some of these values meet the count they were built for.
        for (int d = decimalsUsed[random() % 3]; d > 0; --d)
            text += static_cast<char>('0' + random() % 10);
        text += '5';
        double value = 0;
        std::from_chars(text.data(), text.data() + text.size(), value);
        values.push_back(value);
    }
    // Around 2^53 / 10^n, where exact scaling stops fitting a double.
    for (int n : {1, 2, 6}) {
        // For n = 1 this is 900719925474099.2. The factor from 0.5 to 1.5 spreads the values over
        // both sides of it.
        const double edge = 9007199254740992.0 / std::pow(10.0, n);
        for (int i = 0; i < 5000; ++i)
            values.push_back(edge * (0.5 + unit(random)));
    }
    // Raw bit patterns below 1e21, tiny and subnormal values included.
    for (const std::size_t target = values.size() + 5000; values.size() < target;) {
        // The mask clears the sign bit, which lets one comparison check the range; signs are drawn
        // later for all values alike.
        const double value = std::bit_cast<double>(random() & 0x7FFFFFFFFFFFFFFFu);
        if (std::isfinite(value) && value < 1e21)
            values.push_back(value);
    }

    int failures = 0;
    // Stops after ten failures, so that one systematic error does not flood the output.
    for (std::size_t i = 0; i < values.size() && failures < 10; ++i) {
        const double value = coin(random) ? -values[i] : values[i];
        const int decimals = decimalsUsed[i % decimalsUsed.size()];
        const std::string actual = formatFixed(value, decimals);
        const std::string expected = referenceFixed(value, decimals);
        if (actual != expected) {
            ++failures;
            // The hexadecimal form shows the double exactly, so a failing value can be copied into
            // a table row.
            ADD_FAILURE() << "value " << std::hexfloat << value << " with " << decimals << ": got " << actual
                          << ", exact rounding gives " << expected;
        }
    }
}

// Every fixed text reads back, which the power computation relies on.
TEST(FormatFixedProperty, OutputReadsBackNearTheValue)
{
    std::mt19937_64 random(42);
    for (int i = 0; i < 20000; ++i) {
        double value;
        // Only NaN is drawn again. Infinities stay in and must read back exactly.
        do {
            value = std::bit_cast<double>(random());
        } while (std::isnan(value));
        for (int decimals : {1, 2, 6}) {
            const std::string text = formatFixed(value, decimals);
            const std::optional<double> back = readNumber(text);
            ASSERT_TRUE(back.has_value()) << text;
            if (std::fabs(value) >= 1e21 || std::isinf(value))
                ASSERT_EQ(*back, value) << text;
            else {
                // The distance to the next double, allowed on top of half a unit of the last
                // decimal because reading the text rounds once more. Near 9e15 neighbouring
                // doubles are 1 apart, far more than the 0.05 allowed for one decimal.
                const double spacing = std::nextafter(std::fabs(value), kInf) - std::fabs(value);
                ASSERT_LE(std::fabs(*back - value), 0.5 * std::pow(10.0, -decimals) + spacing) << text;
            }
        }
    }
}

} // namespace
