// The JSON reader that tests use to check what the program writes as JSON:
// it must refuse what is not JSON, or a check that a line "parses" would
// prove nothing.

#include "support/Json.h"

#include <gtest/gtest.h>

using pump::test::Json;

namespace {

TEST(TestJson, ReadsEveryKindOfValue)
{
    std::string error = "left over";
    const Json o = Json::parse(R"( {"n": -1.25e1, "i": 2000, "t": true, "f": false, "z": null,
                                    "s": "a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00", "a": [1, {"b": []}], "o": {}} )",
                               &error);
    ASSERT_EQ(error, "");
    ASSERT_TRUE(o.isObject());
    EXPECT_EQ(o["n"].toDouble(), -12.5);
    EXPECT_EQ(o["n"].toInt(7), 7); // no whole number
    EXPECT_EQ(o["i"].toInt(), 2000);
    EXPECT_TRUE(o["t"].toBool());
    EXPECT_FALSE(o["f"].toBool(true));
    EXPECT_TRUE(o.contains("z"));
    EXPECT_TRUE(o["z"].isNull());
    EXPECT_FALSE(o.contains("missing"));
    EXPECT_TRUE(o["missing"].isNull());
    EXPECT_EQ(o["s"].toString(), "a\"\\/\b\f\n\r\t\u00e9\U0001F600");
    ASSERT_EQ(o["a"].size(), 2u);
    EXPECT_EQ(o["a"].at(1)["b"].type(), Json::Type::Array);
    EXPECT_EQ(o["o"].type(), Json::Type::Object);
}

TEST(TestJson, RefusesWhatIsNotJson)
{
    const char* cases[] = {
        "",    "{",   "{\"a\":1,}", "{\"a\" 1}", "{a:1}",       "[1,]",     "{\"a\":1} x",       "{\"a\":1}{}", "01",
        "1.",  ".5",  "+1",         "1e",        "-",           "NaN",      "Infinity",          "tru",         "nulls",
        "'a'", "\"a", "\"\\x\"",    "\"\\u12\"", "\"\\ud83d\"", "\"a\tb\"", "{\"a\":1 \"b\":2}",
    };
    for (const char* text : cases) {
        std::string error;
        const Json value = Json::parse(text, &error);
        EXPECT_NE(error, "") << text;
        EXPECT_TRUE(value.isNull()) << text;
    }
}

} // namespace
