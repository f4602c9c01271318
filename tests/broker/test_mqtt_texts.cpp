// MQTT's rules for the texts the simulator sends: CONNECT strings and topics.

#include "broker/MqttTexts.h"

#include <gtest/gtest.h>

using namespace pump::mqtt;

namespace {

TEST(MqttTexts, TopicFiltersFollowMqttRules)
{
    const struct
    {
        std::string_view filter;
        bool valid;
    } cases[] = {
        {"pump/control/a", true},
        {"pump/control/+", true},
        {"pump/control/#", true},
        {"#", true},
        {"+", true},
        {"pump/+/x", true},
        {"", false},
        {"pump/control/a#", false},
        {"pump/control/a+", false},
        {"pump/#/x", false},
        {"pump/control/#/", false},
        {"a/b#", false},
        {"pump/control/ a", true},
        {"pump//x", true},
        {"pump/control/a\tb", false},
        {"pump/control/\x7f", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isValidTopicFilter(c.filter), c.valid) << c.filter;
    EXPECT_TRUE(isValidTopicFilter(std::string(65535, 'a')));
    EXPECT_FALSE(isValidTopicFilter(std::string(65536, 'a')));
}

TEST(MqttTexts, TopicNamesForPublishingArePrintableAsciiWithoutWildcards)
{
    const struct
    {
        std::string_view topic;
        bool valid;
    } cases[] = {
        {"pump/status/a", true},   {"pump/status/a b/c", true}, {"pump/status/+", false},
        {"pump/status/#", false},  {"pump/status/a#b", false},  {"", false},
        {"pump/status/泵", false}, {"pump/status/a\nb", false}, {"pump/status/\x7f", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isValidTopicName(c.topic), c.valid) << c.topic;
    EXPECT_TRUE(isValidTopicName(std::string(65535, 'a')));
    EXPECT_FALSE(isValidTopicName(std::string(65536, 'a')));
}

TEST(MqttTexts, ConnectTextsNameTheFieldTheCharacterAndWhy)
{
    const struct
    {
        std::string_view text;
        const char* expected; // a part of the error, or nullptr for none
    } cases[] = {
        {"hydrant_client_KTV42BD3E008817", nullptr},
        {"hydrant_client_a b", nullptr}, // blanks are ordinary characters
        {"hydrant_client_a\tb", "character U+0009 at position 17 is a control character"},
        {"hydrant_client_\n", "U+000A"},
        {"hydrant_client_\x1b[2J", "U+001B"},
        {"hydrant_client_\x7f", "U+007F"},
        {std::string_view("hydrant_client_\0", 16), "U+0000"},
        {"hydrant_client_泵", "character U+6CF5 is outside U+0000..U+007F"},
        // Bytes that are no UTF-8 are named as they are, also where their
        // bits would spell an ASCII character (an overlong space).
        {"hydrant_client_\xC0\xA0", "character U+00C0 is outside U+0000..U+007F"},
        {"hydrant_client_\xE0\x81\x81", "character U+00E0 is outside U+0000..U+007F"},
        {"hydrant_client_\xFF", "character U+00FF is outside U+0000..U+007F"},
    };
    for (const auto& c : cases) {
        const auto checked = checkConnectText("client identifier", c.text, false);
        if (!c.expected) {
            EXPECT_TRUE(checked) << c.text;
            continue;
        }
        ASSERT_FALSE(checked) << c.text;
        EXPECT_NE(checked.error().find("client identifier"), std::string::npos) << checked.error();
        EXPECT_NE(checked.error().find(c.expected), std::string::npos) << checked.error();
    }
    EXPECT_FALSE(checkConnectText("user name", std::string(65536, 'u'), false));
}

TEST(MqttTexts, APasswordIsRefusedOnlyForANulOrNonAsciiAndNeverQuoted)
{
    EXPECT_TRUE(checkConnectText("password", "s3cret\twith tab", true)); // binary data in MQTT
    const auto nul = checkConnectText("password", std::string_view("abc\0def", 7), true);
    ASSERT_FALSE(nul);
    EXPECT_NE(nul.error().find("NUL"), std::string::npos);
    const auto umlaut = checkConnectText("password", "Passwört", true);
    ASSERT_FALSE(umlaut);
    EXPECT_NE(umlaut.error().find("password"), std::string::npos);
    for (const auto& error : {nul.error(), umlaut.error()}) {
        EXPECT_EQ(error.find("00F6"), std::string::npos) << error;
        EXPECT_EQ(error.find("ö"), std::string::npos) << error;
        EXPECT_EQ(error.find("def"), std::string::npos) << error;
    }
    // An overlong "A" is no ASCII either.
    EXPECT_FALSE(checkConnectText("password", "s3cret\xC1\x81", true));
}

TEST(MqttTexts, TrimmingRemovesTheSimulatorsWhiteSpaceOnly)
{
    const struct
    {
        std::string_view text;
        std::string_view trimmed;
    } cases[] = {
        {"  pump  ", "pump"},
        {"\t\r\npump\x0b\x0c", "pump"},
        {"\u3000pump\u00a0", "pump"},
        {"\ufeff\u2028pump\u205f", "pump"},
        {"pu mp", "pu mp"},
        {"   ", ""},
        {"", ""},
        {"\u200bpump", "\u200bpump"}, // zero-width space is not white space
        // Bytes that are no UTF-8 are no white space: overlong forms of a
        // space, and the second bytes of U+00A0 and U+0085 on their own.
        {"\xE0\x80\xA0pump\xC0\xA0", "\xE0\x80\xA0pump\xC0\xA0"},
        {"\xA0pump\x85", "\xA0pump\x85"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trimWhiteSpace(c.text), c.trimmed) << c.text;
}

} // namespace
