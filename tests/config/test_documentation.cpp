#include "config/Options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

// Every option of the table is named where users look for it: the README or
// the guides in docs/, and the man page (which help2man makes of --help). An
// option added to the table but to neither would exist only for those who
// read the code.
namespace {

namespace config = pump::config;

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

bool isWordCharacter(char c, std::string_view alsoInWords)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           alsoInWords.find(c) != std::string_view::npos;
}

// `name` as a word of its own: "--voltage" is not found in
// "--voltage-range", nor "PUMP_SIMULATOR_BROKER_TLS" in a longer name.
bool namesWord(std::string_view text, std::string_view name, std::string_view alsoInWords)
{
    for (std::size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
        const bool startsWord = at == 0 || !isWordCharacter(text[at - 1], alsoInWords);
        const std::size_t end = at + name.size();
        const bool endsWord = end == text.size() || !isWordCharacter(text[end], alsoInWords);
        if (startsWord && endsWord)
            return true;
    }
    return false;
}

// A key of the settings file as such, not the same word in prose ("host",
// "user"): written as `key=`, as `key` in Markdown code, or heading a line
// as in a table of keys.
bool namesKey(std::string_view text, std::string_view key)
{
    const std::string k(key);
    if (contains(text, "`" + k + "`"))
        return true;
    for (std::size_t at = text.find(k); at != std::string_view::npos; at = text.find(k, at + 1)) {
        if (at > 0 && isWordCharacter(text[at - 1], "_"))
            continue;
        const std::string_view after = text.substr(at + k.size());
        const std::size_t lineStart = text.rfind('\n', at) == std::string_view::npos ? 0 : text.rfind('\n', at) + 1;
        const bool headsLine = text.substr(lineStart, at - lineStart).find_first_not_of(" \t") ==
                               std::string_view::npos;
        if (after.starts_with("=") ||
            (headsLine && (after.empty() || after.starts_with("\n") || after.starts_with("  "))))
            return true;
    }
    return false;
}

// The names of every option that `text` lacks, one per line.
std::string missingNames(std::string_view text)
{
    std::string missing;
    for (const config::Option& option : config::options()) {
        if (!option.flag.empty() && !namesWord(text, "--" + std::string(option.flag), "-"))
            missing += "  --" + std::string(option.flag) + "\n";
        if (!option.variable.empty() && !namesWord(text, option.variable, "_"))
            missing += "  " + std::string(option.variable) + "\n";
        if (!option.iniKey.empty() && !namesKey(text, option.iniKey))
            missing += "  " + std::string(option.iniKey) + "= in [" + std::string(config::kBrokerSection) + "]\n";
    }
    return missing;
}

TEST(Documentation, TheReadmeOrAGuideNamesEveryOption)
{
    const std::filesystem::path source(PUMP_SOURCE_DIR);
    std::string text = readFile(source / "README.md");
    ASSERT_FALSE(text.empty()) << "no README.md in " << source;
    if (std::filesystem::is_directory(source / "docs"))
        for (const auto& entry : std::filesystem::directory_iterator(source / "docs"))
            if (entry.path().extension() == ".md")
                text += "\n" + readFile(entry.path());
    const std::string missing = missingNames(text);
    EXPECT_TRUE(missing.empty()) << "README.md and docs/*.md do not name:\n" << missing;
}

// The man page's text without roff's markup: "\fB\-\-fleet\fR" is "--fleet".
std::string plainRoff(std::string_view roff)
{
    std::string plain;
    for (std::size_t i = 0; i < roff.size(); ++i) {
        if (roff[i] != '\\' || i + 1 == roff.size()) {
            plain += roff[i];
            continue;
        }
        const char next = roff[++i];
        if (next == 'f' && i + 1 < roff.size())
            ++i; // a font change: \fB, \fI, \fR, \fP
        else if (next == '-')
            plain += '-';
        else if (next == 'e')
            plain += '\\';
        // \, \/ \& and the like: spacing hints, nothing to read
    }
    return plain;
}

TEST(Documentation, TheManPageNamesEveryOption)
{
#ifndef PUMP_MAN_PAGE
    GTEST_SKIP() << "help2man was not found when the build was configured: there is no man page";
#else
    const std::string command = std::string(PUMP_GZIP) + " -dc '" + PUMP_MAN_PAGE + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr) << command;
    std::string roff;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        roff.append(buffer, got);
    ASSERT_EQ(::pclose(pipe), 0) << command;
    ASSERT_TRUE(contains(roff, ".SH OPTIONS")) << PUMP_MAN_PAGE << " is no man page of the options";
    const std::string missing = missingNames(plainRoff(roff));
    EXPECT_TRUE(missing.empty()) << PUMP_MAN_PAGE << " does not name:\n" << missing;
#endif
}

} // namespace
