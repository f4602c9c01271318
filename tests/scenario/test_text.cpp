#include "scenario/Text.h"

#include <gtest/gtest.h>

namespace {

using pump::scenario::oneLine;

// Names in the verdict table come from a scenario file: what a terminal
// would act on instead of showing becomes `?`, the rest stays.
TEST(Text, OneLineShowsWhatATerminalWouldActOnAsQuestionMarks)
{
    const struct
    {
        const char* what;
        std::string name;
        std::string shown;
    } cases[] = {
        {"plain and wide text", "faults answered 水泵 🚒", "faults answered 水泵 🚒"},
        {"C0 controls", "a\x1b[2Jb\tc\nd", "a?[2Jb?c?d"},
        {"C1 controls",
         "a\xc2\x9b"
         "2Jb\xc2\x85",
         "a?2Jb?"},
        {"right-to-left override",
         "ok \xe2\x80\xae"
         "ssap",
         "ok ?ssap"},
        {"isolates and marks", "\xe2\x81\xa6x\xe2\x81\xa9\xe2\x80\x8f\xd8\x9c", "?x???"},
        {"line and paragraph separators",
         "a\xe2\x80\xa8"
         "b\xe2\x80\xa9",
         "a?b?"},
        {"noncharacters", "\xef\xb7\x90\xef\xbf\xbe\xef\xbf\xbf\xf0\x9f\xbf\xbf", "????"},
        {"neighbours that stay", "\xe2\x80\x8d\xef\xb7\xb0\xef\xbf\xbd", "\xe2\x80\x8d\xef\xb7\xb0\xef\xbf\xbd"},
        {"invalid bytes",
         "a\xff"
         "b",
         "a\xef\xbf\xbd"
         "b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(oneLine(c.name), c.shown) << c.what;
}

} // namespace
