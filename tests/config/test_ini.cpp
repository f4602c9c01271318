/*
 * Checks readIni, which takes a whole text and the names of the sections wanted, and returns
 * either the sections with their keys or one error. Accepted text is compared as a complete map,
 * so a key read by mistake fails a test just as a missing one does. Other tests look up single
 * keys through value(), compare the notes on skipped or overridden lines, and tell the two kinds
 * of refusal apart: a bad line with its number, and text that is not UTF-8 or holds a NUL.
 * SCOPED_TRACE names the table row in a failure, since the rows share the same assertions.
 */
#include "config/Ini.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using pump::config::IniError;
using pump::config::IniFile;
using pump::config::readIni;
using namespace std::string_literals;
using Sections = std::map<std::string, std::map<std::string, std::string>>;

// Rebuilds the sections as the nested std::map that the tables use, so that one EXPECT_EQ covers
// every section and key. Notes and line numbers are not part of the result and need checks of
// their own.
Sections sectionsOf(const IniFile& file)
{
    return Sections(file.sections.begin(), file.sections.end());
}

TEST(IniReader, SectionsKeysCommentsAndQuotes)
{
    const struct
    {
        const char* name;
        std::string text;
        // A section that was found but holds no key is an entry with an empty map, which differs
        // from no entry at all: "[broker]\n" gives {{"broker", {}}}, while the empty text gives
        // {}.
        Sections sections; // of [broker] and [extra], the sections read
    } cases[] = {
        {"empty text", "", {}},
        {"keys of each section read",
         "[broker]\nhost=h\n[extra]\nhost=x\n",
         {{"broker", {{"host", "h"}}}, {"extra", {{"host", "x"}}}}},
        {"a section that is not asked for is left out",
         "[other]\nhost=o\n[broker]\nport=1\n",
         {{"broker", {{"port", "1"}}}}},
        {"names are case-sensitive", "[Broker]\nhost=a\n[broker]\nHost=b\n", {{"broker", {{"Host", "b"}}}}},
        {"a header's name loses its blanks", "[ broker ]\nhost=h\n", {{"broker", {{"host", "h"}}}}},
        {"an empty section is there", "[broker]\n", {{"broker", {}}}},
        {"lines before the first section are not read",
         "host=early\n[broker]\nport=1\n",
         {{"broker", {{"port", "1"}}}}},
        {"comments and empty lines",
         "; top\n[broker]\n\n  ; host=a\n\t# host=b\nhost=c\n",
         {{"broker", {{"host", "c"}}}}},
        {"the value is everything after the first '='",
         "[broker]\nk = a=b ; c # d \\n ,e\n",
         {{"broker", {{"k", "a=b ; c # d \\n ,e"}}}}},
        {"an empty value is kept as empty", "[broker]\nk=\n", {{"broker", {{"k", ""}}}}},
        {"double quotes around the whole value go",
         "[broker]\na=\" x \"\nb=\"\"\nc=\"open\nd=x\"y\"\ne='single'\n",
         {{"broker", {{"a", " x "}, {"b", ""}, {"c", "\"open"}, {"d", "x\"y\""}, {"e", "'single'"}}}}},
        {"blanks inside a key stay", "[broker]\n my key = v \n", {{"broker", {{"my key", "v"}}}}},
        {"a later line for the same key wins", "[broker]\nk=1\nk=2\n", {{"broker", {{"k", "2"}}}}},
        {"a section given twice is one section",
         "[broker]\na=1\n[extra]\n[broker]\nb=2\na=3\n",
         {{"broker", {{"a", "3"}, {"b", "2"}}}, {"extra", {}}}},
        {"CR LF line ends", "[broker]\r\nhost=h\r\nport=1\r\n", {{"broker", {{"host", "h"}, {"port", "1"}}}}},
        {"CR line ends", "[broker]\rhost=h\rport=1\r", {{"broker", {{"host", "h"}, {"port", "1"}}}}},
        {"line ends mixed",
         "[broker]\rhost=h\r\nport=1\nuser=u",
         {{"broker", {{"host", "h"}, {"port", "1"}, {"user", "u"}}}}},
        {"no line break at the end", "[broker]\nhost=h", {{"broker", {{"host", "h"}}}}},
        {"a byte-order mark at the start", "\xEF\xBB\xBF[broker]\nhost=h\n", {{"broker", {{"host", "h"}}}}},
        {"UTF-8 text", "[broker]\n\xe7\x94\xa8\xe6\x88\xb7=\xe6\xb3\xb5\n", {{"broker", {{"用户", "泵"}}}}},
        {"lines of unread sections are not read, however odd",
         "[other]\njust words\n=x\n[broker]\nk=v\n",
         {{"broker", {{"k", "v"}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both names are asked for in every row, so sections such as [other] and [Broker] are the
        // ones left out.
        const auto read = readIni(c.text, {"broker", "extra"});
        // The ASSERT has to come before *read, which needs a value. It also ends the whole test,
        // so the rows after a refused one do not run.
        ASSERT_TRUE(read) << "line " << read.error().line;
        EXPECT_EQ(sectionsOf(*read), c.sections);
    }
}

// A null pointer means that the key is not there, while a key with nothing after its '=' gives a
// pointer to an empty string. Callers can therefore tell "empty=" from no line at all, and must
// check the pointer before they use it.
TEST(IniReader, ValueFindsAKeyOfASection)
{
    const auto read = readIni("[broker]\nhost=h\nempty=\n", {"broker"});
    ASSERT_TRUE(read);
    ASSERT_NE(read->value("broker", "host"), nullptr);
    EXPECT_EQ(*read->value("broker", "host"), "h");
    ASSERT_NE(read->value("broker", "empty"), nullptr);
    EXPECT_EQ(*read->value("broker", "empty"), "");
    EXPECT_EQ(read->value("broker", "port"), nullptr);
    // A section that was neither asked for nor present gives the same null as a missing key, not
    // an error.
    EXPECT_EQ(read->value("other", "host"), nullptr);
}

// What is skipped or overridden is noted with its line, for the settings
// to warn of.
TEST(IniReader, NotesWhatIsSkippedOrOverriddenWithItsLines)
{
    using Kind = pump::config::IniNote::Kind;
    const auto read = readIni("host=early\n[Broker]\nhost=x\n[broker]\nport=1\n[extra]\n[broker]\nport=2\n",
                              {"broker", "extra"});
    ASSERT_TRUE(read);
    const struct
    {
        Kind kind;
        std::string name;
        // For the repeated kinds firstLine is where the section or key stood before: 4 for
        // [broker], 5 for port. It is 0 where there is no earlier line to point to.
        int line, firstLine;
    } expected[] = {
        {Kind::KeyOutsideSection, "host", 1, 0},
        {Kind::UnknownSection, "Broker", 2, 0},
        {Kind::RepeatedSection, "broker", 7, 4},
        {Kind::RepeatedKey, "port", 8, 5},
    };
    // An ASSERT, because the loop indexes notes by the size of the expected list. The comparison
    // goes by position, so the notes must also come in the order of their lines.
    ASSERT_EQ(read->notes.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(read->notes[i].kind, expected[i].kind);
        EXPECT_EQ(read->notes[i].name, expected[i].name);
        EXPECT_EQ(read->notes[i].line, expected[i].line);
        EXPECT_EQ(read->notes[i].firstLine, expected[i].firstLine);
    }
    EXPECT_EQ(*read->value("broker", "port"), "2");
    // The line kept for a key is that of the value that won, 8 and not 5.
    EXPECT_EQ(read->lines.at("broker").at("port"), 8);
}

// A line that is neither a header, key=value nor a comment is an error with
// its number, in the sections that are read; a broken header is one
// anywhere, since it could hide where a section begins.
TEST(IniReader, BadLinesAreErrorsWithTheirNumbers)
{
    const struct
    {
        const char* name;
        std::string text;
        int line;
    } cases[] = {
        {"a line without '='", "[broker]\nhost=h\njust words\n", 3},
        {"nothing before '='", "[broker]\n=value\n", 2},
        {"only blanks before '='", "[broker]\n  \t= value\n", 2},
        {"a header without its ']'", "[broker\nhost=h\n", 1},
        {"a lone '['", "[broker]\n[\n", 2},
        {"a broken header in a section that is not read", "[other]\nx=1\n[oth\n[broker]\n", 3},
        {"a broken header before any section", "; hi\n[broker\n", 2},
        {"numbers count every line, CR LF, comments and other sections too",
         "; c\r\n[other]\r\nwords\r\n\r\n[broker]\r\nbad\r\n", 6},
        {"a byte-order mark does not move the numbers", "\xEF\xBB\xBF[broker]\nbad\n", 2},
        {"CR alone ends a line, CR LF is one end", "[broker]\rhost=h\r\n\r\rbad\r", 5},
        {"']' alone is a bad line too", "[broker]\n]\n", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only [broker] is asked for here, so the rows with [other] show both sides of the rule:
        // its plain words are passed over, but a header without ']' is still an error.
        const auto read = readIni(c.text, {"broker"});
        ASSERT_FALSE(read);
        // The kind is checked as well as the line, so that a refusal for the encoding cannot pass
        // for a bad line.
        EXPECT_EQ(read.error().kind, IniError::Kind::BadLine);
        EXPECT_EQ(read.error().line, c.line);
    }
}

// The text must be UTF-8 without NUL bytes, wherever the fault is: a file
// in another encoding would give values that differ from what was meant.
TEST(IniReader, TextThatIsNotUtf8OrHoldsANulIsRefusedWhole)
{
    const struct
    {
        const char* name;
        // A std::string and the s suffix keep the bytes after a \0. Made from a plain literal, the
        // text would end at the first NUL, and the rows meant to hold one would test something
        // else.
        std::string text;
    } cases[] = {
        {"Latin-1 in a value", "[broker]\nuser=J\xf6rg\n"},
        {"Latin-1 in a section that is not read", "[other]\nx=\xe9\n[broker]\n"},
        {"a sequence cut off at the end", "[broker]\nuser=\xe6\xb3"},
        {"an overlong form", "[broker]\nuser=\xc0\xaf\n"},
        {"a surrogate", "[broker]\nuser=\xed\xa0\x80\n"},
        {"a NUL byte", "[broker]\nuser=a\0b\n"s},
        {"a NUL in a comment", "; \0\n[broker]\n"s},
        {"UTF-16 with its byte-order mark", "\xff\xfe[\0b\0]\0"s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = readIni(c.text, {"broker"});
        ASSERT_FALSE(read);
        // Only the kind is compared for this refusal, since it concerns the text as a whole.
        // [other] is not asked for, yet the Latin-1 byte in it must still be found.
        EXPECT_EQ(read.error().kind, IniError::Kind::NotText);
    }
}

} // namespace
