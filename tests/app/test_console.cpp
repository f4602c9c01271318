#include "app/Console.h"

#include <gtest/gtest.h>

namespace {

// From a literal, embedded NULs included.
template <std::size_t N>
QString text(const char16_t (&units)[N])
{
    return QString(reinterpret_cast<const QChar*>(units), qsizetype(N - 1));
}

TEST(EscapeControls, ShowsControlCharactersAndLeavesOrdinaryTextAlone)
{
    struct Case
    {
        const char* name;
        QString input;
        QString shown;
    };
    const std::vector<Case> cases{
        {"plain command", QStringLiteral("ON"), QStringLiteral("ON")},
        {"Chinese, emoji and full-width punctuation", QStringLiteral("📩 当前状态：开机"),
         QStringLiteral("📩 当前状态：开机")},
        {"TAB stays", QStringLiteral("a\tb"), QStringLiteral("a\tb")},
        {"backslashes stay as written", QStringLiteral("C:\\x1b\\n"), QStringLiteral("C:\\x1b\\n")},
        {"a forged status line stays on its own line", QStringLiteral("ON\n当前状态：断开连接"),
         QStringLiteral("ON\\n当前状态：断开连接")},
        {"CR LF", QStringLiteral("a\r\nb"), QStringLiteral("a\\r\\nb")},
        {"clear screen and terminal title", QStringLiteral("\x1b[2J\x1b]0;pwned\x07"),
         QStringLiteral("\\x1b[2J\\x1b]0;pwned\\x07")},
        {"NUL does not end the text", text(u"a\0b"), QStringLiteral("a\\x00b")},
        {"other C0 characters", text(u"\x01\x08\x0b\x0c\x1f"), QStringLiteral("\\x01\\x08\\x0b\\x0c\\x1f")},
        {"DEL", text(u"x\x7f"), QStringLiteral("x\\x7f")},
        {"C1 characters, CSI and NEL among them", text(u"\x80\x85\x9b\x9f"),
         QStringLiteral("\\x80\\x85\\x9b\\x9f")},
        {"the neighbours of the control ranges are ordinary", text(u" ~\xa0\xa1"), text(u" ~\xa0\xa1")},
        {"empty", QString(), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pump::escapeControls(c.input), c.shown);
    }
}

// Whatever comes in, nothing the terminal acts upon comes out.
TEST(EscapeControls, NoControlCharacterSurvives)
{
    for (char16_t c = 0; c <= 0xA0; ++c) {
        if (c == u'\t' || (c >= 0x20 && c < 0x7F) || c == 0xA0)
            continue;
        const QString shown = pump::escapeControls(QStringLiteral("<") + QChar(c) + QStringLiteral(">"));
        SCOPED_TRACE(shown.toStdString());
        ASSERT_GE(shown.size(), 4);
        EXPECT_EQ(shown.front(), u'<');
        EXPECT_EQ(shown.at(1), u'\\');
        EXPECT_EQ(shown.back(), u'>');
        for (const QChar shownChar : shown)
            EXPECT_TRUE(shownChar.unicode() >= 0x20 && shownChar.unicode() < 0x7F);
    }
}

} // namespace
