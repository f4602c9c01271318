// Files written whole: a report that a CI server or a merge reads is either
// the old one or the new one, never half, on every system.
#include "base/Platform.h"
#include "support/Files.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using pump::test::readFile;
using pump::test::TemporaryDir;

std::filesystem::path utf8Path(const std::string& text)
{
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

TEST(WholeFiles, AreWrittenAndReplacedLeavingNoPartBehind)
{
    const TemporaryDir dir;
    const struct
    {
        const char* what;
        std::string name;
    } cases[] = {
        {"a plain name", "report.json"},
        {"a name outside ASCII", "报告-é.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.path() + "/" + c.name;
        ASSERT_TRUE(pump::platform::writeWholeFile(path, "first run"));
        EXPECT_EQ(readFile(utf8Path(path)), "first run");
        // A second run with the same file name, as CI does every night.
        const auto again = pump::platform::writeWholeFile(path, std::string("second\0run", 10));
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(readFile(utf8Path(path)), std::string("second\0run", 10));
        EXPECT_FALSE(std::filesystem::exists(utf8Path(path + ".part")));
    }
}

TEST(WholeFiles, AFileThatCannotBeWrittenSaysWhyAndLeavesNothing)
{
    const TemporaryDir dir;
    const std::string inMissingFolder = dir.path() + "/none/report.json";
    const auto missing = pump::platform::writeWholeFile(inMissingFolder, "x");
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().empty());
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    // A folder where the file should go is not replaced.
    std::filesystem::create_directory(dir.path() + "/taken");
    const auto folder = pump::platform::writeWholeFile(dir.path() + "/taken", "x");
    ASSERT_FALSE(folder);
    EXPECT_FALSE(folder.error().empty());
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/taken"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/taken.part"));
}

} // namespace
