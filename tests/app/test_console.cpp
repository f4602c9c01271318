#include "app/Console.h"
#include "app/ConsoleWriter.h"
#include "loop/qt/QtEventLoop.h"
#include "support/qt/Wait.h"

#include <QTemporaryFile>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <string>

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
        {"C1 characters, CSI and NEL among them", text(u"\x80\x85\x9b\x9f"), QStringLiteral("\\x80\\x85\\x9b\\x9f")},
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

// Usage and start-up errors often quote what came from outside (a file
// name, a device identifier, a library's text): one line each, whatever
// that holds, with the program's name first so that a log tells whose it is.
TEST(ErrorLine, OneLineWithTheProgramsNameAndControlsEscaped)
{
    const struct
    {
        std::string_view text;
        std::string_view line;
    } cases[] = {
        {"--seed is only used with --twin", "pump-simulator: --seed is only used with --twin\n"},
        {"--device-id \"a\x1b[2J\nb\" has no {n}", "pump-simulator: --device-id \"a\\x1b[2J\\nb\" has no {n}\n"},
        {"设置文件 \"泵.ini\"\r", "pump-simulator: 设置文件 \"泵.ini\"\\r\n"},
        {"C1 \xc2\x9b as UTF-8", "pump-simulator: C1 \\x9b as UTF-8\n"},
        {"", "pump-simulator: \n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pump::errorLine(c.text), c.line);
}

} // namespace

// The writer that never waits is a POSIX one: on Windows the console is
// written as before.
#ifndef _WIN32
namespace {

using pump::ConsoleWriter;
using namespace std::chrono_literals;

// Both ends of a pipe or socket pair, the reader's not blocking; the pipe
// holds one page, so that a few lines fill it.
struct Channel
{
    int reader = -1;
    int writer = -1;

    explicit Channel(bool socket)
    {
        int fds[2];
        if (socket ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0 : ::pipe(fds) != 0)
            return;
        reader = fds[0];
        writer = fds[1];
        ::fcntl(reader, F_SETFL, ::fcntl(reader, F_GETFL) | O_NONBLOCK);
        if (!socket)
            ::fcntl(writer, F_SETPIPE_SZ, 4096);
    }
    ~Channel()
    {
        ::close(reader);
        ::close(writer);
    }
    std::string read()
    {
        std::string out;
        char buffer[4096];
        for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;)
            out.append(buffer, std::size_t(n));
        return out;
    }
};

std::string numbered(int i)
{
    return "line " + std::to_string(i) + " " + std::string(90, 'x');
}

TEST(ConsoleWriter, LinesGoOutWholeAndInOrderToEveryKindOfOutput)
{
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    for (const char* kind : {"file", "pipe", "socket"}) {
        SCOPED_TRACE(kind);
        const std::string k = kind;
        Channel channel(k == "socket");
        const int descriptor = k == "file" ? int(file.handle()) : channel.writer;
        std::string expected;
        {
            ConsoleWriter writer(descriptor);
            writer.attach(pump::loop::QtEventLoop::instance());
            for (int i = 0; i < 3; ++i) {
                writer.writeLine(numbered(i));
                expected += numbered(i) + "\n";
            }
            EXPECT_EQ(writer.waitingBytes(), 0u);
        }
        if (k == "file") {
            file.seek(0);
            EXPECT_EQ(file.readAll().toStdString(), expected);
        } else {
            EXPECT_EQ(channel.read(), expected);
        }
    }
}

// A reader that stops reading: nothing waits for it, lines beyond the
// buffer are dropped whole, and once it reads again a line says how many.
TEST(ConsoleWriter, AStalledReaderCostsWholeLinesAndNeverAWait)
{
    for (const bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "socket" : "pipe");
        Channel channel(socket);
        ConsoleWriter writer(channel.writer, 8192);
        writer.attach(pump::loop::QtEventLoop::instance());
        constexpr int kLines = 5000; // about 500 KiB, far beyond the pipe and the buffer
        for (int i = 0; i < kLines; ++i)
            writer.writeLine(numbered(i));
        EXPECT_LE(writer.waitingBytes(), 8192u);
        const std::uint64_t dropped = writer.droppedLines();
        EXPECT_GT(dropped, 0u);

        std::string received;
        ASSERT_TRUE(pump::test::waitUntil([&] {
            received += channel.read();
            return writer.waitingBytes() == 0;
        }));
        writer.writeLine("after");
        received += channel.read();

        std::vector<std::string> lines;
        for (std::size_t start = 0, end; (end = received.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(received.substr(start, end - start));
        ASSERT_GE(lines.size(), 3u);
        const std::size_t kept = lines.size() - 2;
        for (std::size_t i = 0; i < kept; ++i)
            ASSERT_EQ(lines[i], numbered(int(i)));
        EXPECT_EQ(lines[kept], "… " + std::to_string(dropped) + " lines dropped");
        EXPECT_EQ(lines[kept + 1], "after");
        EXPECT_EQ(kept + dropped, std::size_t(kLines));
        EXPECT_EQ(writer.droppedLines(), dropped);
    }
}

// At the end of the process a reader who never reads gets a bounded wait,
// then what is left counts as dropped.
TEST(ConsoleWriter, FlushGivesUpOnAReaderWhoNeverReads)
{
    Channel channel(false);
    ConsoleWriter writer(channel.writer, 65536);
    for (int i = 0; i < 200; ++i)
        writer.writeLine(numbered(i));
    ASSERT_GT(writer.waitingBytes(), 0u);
    writer.flush(100ms);
    EXPECT_EQ(writer.waitingBytes(), 0u);
    const std::string received = channel.read();
    EXPECT_EQ(std::size_t(std::count(received.begin(), received.end(), '\n')) + writer.droppedLines(), 200u);
}

} // namespace

#endif
