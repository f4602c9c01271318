#include "app/Console.h"
#include "app/ConsoleWriter.h"
#include "app/Display.h"
#include "base/Platform.h"
#include "loop/manual/ManualEventLoop.h"
#include "support/Text.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

using pump::test::utf8;

TEST(EscapeControls, ShowsControlCharactersAndLeavesOrdinaryTextAlone)
{
    struct Case
    {
        const char* name;
        std::string input;
        std::string shown;
    };
    const std::vector<Case> cases{
        {"plain command", "ON", "ON"},
        {"Chinese, emoji and full-width punctuation", "📩 当前状态：开机", "📩 当前状态：开机"},
        {"TAB stays", "a\tb", "a\tb"},
        {"backslashes stay as written", "C:\\x1b\\n", "C:\\x1b\\n"},
        {"a forged status line stays on its own line", "ON\n当前状态：断开连接", "ON\\n当前状态：断开连接"},
        {"CR LF", "a\r\nb", "a\\r\\nb"},
        {"clear screen and terminal title", "\x1b[2J\x1b]0;pwned\x07", "\\x1b[2J\\x1b]0;pwned\\x07"},
        {"NUL does not end the text", "a\0b"s, "a\\x00b"},
        {"other C0 characters", "\x01\x08\x0b\x0c\x1f", "\\x01\\x08\\x0b\\x0c\\x1f"},
        {"DEL", "x\x7f", "x\\x7f"},
        {"C1 characters, CSI and NEL among them", utf8(0x80) + utf8(0x85) + utf8(0x9B) + utf8(0x9F),
         "\\x80\\x85\\x9b\\x9f"},
        {"the neighbours of the control ranges are ordinary", " ~" + utf8(0xA0) + utf8(0xA1),
         " ~" + utf8(0xA0) + utf8(0xA1)},
        {"empty", "", ""},
        // A name that turns the rest of its line round, or a character that
        // is none, is shown by its number.
        {"right-to-left override", "ok " + utf8(0x202E) + "ssap", "ok \\u202essap"},
        {"marks, isolates and separators",
         utf8(0x061C) + utf8(0x200F) + utf8(0x2066) + utf8(0x2069) + utf8(0x2028) + utf8(0x2029),
         "\\u061c\\u200f\\u2066\\u2069\\u2028\\u2029"},
        {"noncharacters", utf8(0xFDD0) + utf8(0xFFFE) + utf8(0x1FFFF), "\\ufdd0\\ufffe\\U0001ffff"},
        {"their neighbours are ordinary", utf8(0x200D) + utf8(0x202F) + utf8(0xFDF0) + utf8(0xFFFD),
         utf8(0x200D) + utf8(0x202F) + utf8(0xFDF0) + utf8(0xFFFD)},
        // Bytes that are no UTF-8 cannot reach the terminal as they are: a
        // lone 0x9B is CSI to a terminal that reads 8-bit controls.
        {"bytes that are no UTF-8", "a\x9b[2Jb\xff", "a\xef\xbf\xbd[2Jb\xef\xbf\xbd"},
        {"a sequence cut off at the end: each byte", "ok\xe6\xb3", "ok\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pump::escapeControls(c.input), c.shown);
    }
}

// Whatever comes in, nothing the terminal acts upon comes out.
TEST(EscapeControls, NoControlCharacterSurvives)
{
    for (char32_t c = 0; c <= 0xA0; ++c) {
        if (c == U'\t' || (c >= 0x20 && c < 0x7F) || c == 0xA0)
            continue;
        const std::string shown = pump::escapeControls("<" + utf8(c) + ">");
        SCOPED_TRACE(shown);
        ASSERT_GE(shown.size(), 4u);
        EXPECT_EQ(shown.front(), '<');
        EXPECT_EQ(shown.at(1), '\\');
        EXPECT_EQ(shown.back(), '>');
        for (const char shownChar : shown)
            EXPECT_TRUE(shownChar >= 0x20 && shownChar < 0x7F);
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

// A temporary file, gone when closed.
struct TemporaryFile
{
    std::FILE* file = std::tmpfile();
    ~TemporaryFile()
    {
        if (file)
            std::fclose(file);
    }
    int handle() const { return ::fileno(file); }
    std::string readAll() const
    {
        std::string out;
        char buffer[4096];
        ::lseek(handle(), 0, SEEK_SET);
        for (ssize_t n; (n = ::read(handle(), buffer, sizeof buffer)) > 0;)
            out.append(buffer, std::size_t(n));
        return out;
    }
};

// Runs the loop until `condition` holds; false if it never does. The bound
// is a safety net against a hang, never the thing a test asserts on.
bool waitUntil(pump::loop::ManualEventLoop& loop, const std::function<bool()>& condition)
{
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > giveUp)
            return false;
        loop.poll(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(ConsoleWriter, LinesGoOutWholeAndInOrderToEveryKindOfOutput)
{
    TemporaryFile file;
    ASSERT_NE(file.file, nullptr);
    pump::loop::ManualEventLoop loop;
    for (const char* kind : {"file", "pipe", "socket"}) {
        SCOPED_TRACE(kind);
        const std::string k = kind;
        Channel channel(k == "socket");
        const int descriptor = k == "file" ? file.handle() : channel.writer;
        std::string expected;
        {
            ConsoleWriter writer(descriptor);
            writer.attach(loop);
            for (int i = 0; i < 3; ++i) {
                writer.writeLine(numbered(i));
                expected += numbered(i) + "\n";
            }
            EXPECT_EQ(writer.waitingBytes(), 0u);
        }
        if (k == "file") {
            EXPECT_EQ(file.readAll(), expected);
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
        pump::loop::ManualEventLoop loop;
        ConsoleWriter writer(channel.writer, 8192);
        writer.attach(loop);
        constexpr int kLines = 5000; // about 500 KiB, far beyond the pipe and the buffer
        for (int i = 0; i < kLines; ++i)
            writer.writeLine(numbered(i));
        EXPECT_LE(writer.waitingBytes(), 8192u);
        const std::uint64_t dropped = writer.droppedLines();
        EXPECT_GT(dropped, 0u);

        std::string received;
        ASSERT_TRUE(waitUntil(loop, [&] {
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

#ifndef _WIN32
namespace {

using pump::ConsoleWriter;
using namespace std::chrono_literals;

// The reader of standard output goes away (`| head -1`): the writer says so
// once and drops what follows, whether it finds out by writing or, with a
// loop to watch the pipe, while it has nothing to write.
TEST(ConsoleWriter, AReaderThatClosesThePipeIsToldOnce)
{
    pump::platform::prepareConsole(); // as the program does: EPIPE, not SIGPIPE
    for (const bool watched : {false, true}) {
        SCOPED_TRACE(watched ? "noticed by the loop" : "noticed by a write");
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pump::loop::ManualEventLoop loop;
        ConsoleWriter writer(fds[1]);
        int told = 0;
        writer.whenClosed([&] { ++told; });
        if (watched)
            writer.attach(loop);
        writer.writeLine("first");
        char buffer[16];
        EXPECT_EQ(::read(fds[0], buffer, sizeof buffer), 6);
        ::close(fds[0]);
        if (watched) {
            ASSERT_TRUE(waitUntil(loop, [&] { return told > 0; }));
            EXPECT_TRUE(writer.closed());
        } else {
            EXPECT_EQ(told, 0);
            writer.writeLine("second");
        }
        EXPECT_EQ(told, 1);
        writer.writeLine("third");
        loop.poll(0ms);
        EXPECT_EQ(told, 1);
        EXPECT_EQ(writer.droppedLines(), watched ? 1u : 2u);
        // Told at once to a handler that comes later.
        int late = 0;
        writer.whenClosed([&] { ++late; });
        EXPECT_EQ(late, 1);
        writer.detach();
        ::close(fds[1]);
    }
}

// A reader that merely stops reading is not one that left.
TEST(ConsoleWriter, AStalledReaderIsNotAClosedOne)
{
    pump::platform::prepareConsole();
    Channel channel(false);
    pump::loop::ManualEventLoop loop;
    ConsoleWriter writer(channel.writer, 8192);
    bool told = false;
    writer.whenClosed([&] { told = true; });
    writer.attach(loop);
    for (int i = 0; i < 200; ++i)
        writer.writeLine(numbered(i));
    loop.poll(20ms);
    EXPECT_FALSE(told);
    EXPECT_FALSE(writer.closed());
    writer.detach();
}

// Output that must hold lines of one kind only (JSON): the note of dropped
// lines goes elsewhere, and the lines themselves stay whole and in order.
TEST(ConsoleWriter, DropNotesCanGoElsewhere)
{
    Channel channel(false);
    pump::loop::ManualEventLoop loop;
    ConsoleWriter writer(channel.writer, 8192);
    std::vector<std::string> notes;
    writer.sendDropNotesTo([&](std::string_view note) { notes.emplace_back(note); });
    writer.attach(loop);
    constexpr int kLines = 2000;
    for (int i = 0; i < kLines; ++i)
        writer.writeLine(numbered(i));
    const std::uint64_t dropped = writer.droppedLines();
    ASSERT_GT(dropped, 0u);
    std::string received;
    ASSERT_TRUE(waitUntil(loop, [&] {
        received += channel.read();
        return writer.waitingBytes() == 0;
    }));
    writer.writeLine("after");
    received += channel.read();
    EXPECT_EQ(notes, std::vector<std::string>{"… " + std::to_string(dropped) + " lines dropped"});
    std::size_t at = 0;
    int i = 0;
    for (std::size_t end; (end = received.find('\n', at)) != std::string::npos; at = end + 1, ++i) {
        const std::string line = received.substr(at, end - at);
        if (line == "after")
            break;
        ASSERT_EQ(line, numbered(i));
    }
    EXPECT_EQ(std::uint64_t(i) + dropped, std::uint64_t(kLines));
    EXPECT_EQ(received.substr(at), "after\n");
    writer.detach();
}

} // namespace
#endif

namespace {

// The window asks before Qt starts whether there is a desktop to show on.
TEST(Display, FoundFromTheDisplayVariablesOrAPlatformThatNeedsNone)
{
    const struct
    {
        std::map<std::string, std::string> environment;
        bool found;
    } cases[] = {
        {{}, false},
        {{{"DISPLAY", ":0"}}, true},
        {{{"WAYLAND_DISPLAY", "wayland-0"}}, true},
        {{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, false},
        {{{"QT_QPA_PLATFORM", "offscreen"}}, true},
        {{{"QT_QPA_PLATFORM", "minimal"}}, true},
        {{{"QT_QPA_PLATFORM", "vnc:size=800x600"}}, true},
        {{{"QT_QPA_PLATFORM", "wayland;offscreen"}}, true},
        {{{"QT_QPA_PLATFORM", "xcb"}}, false},
        {{{"QT_QPA_PLATFORM", "wayland;xcb"}}, false},
        {{{"QT_QPA_PLATFORM", "offscreenish"}}, false},
        {{{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", ":99"}}, true},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const auto& [name, value] : c.environment)
            trace += name + "=" + value + " ";
        SCOPED_TRACE(trace);
        const pump::Environment environment = [&](const std::string& name) -> std::optional<std::string> {
            const auto it = c.environment.find(name);
            return it == c.environment.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
#if defined(_WIN32) || defined(__APPLE__)
        EXPECT_TRUE(pump::displayFound(environment));
#else
        EXPECT_EQ(pump::displayFound(environment), c.found);
#endif
    }
    // It names the ways to run without one.
    const std::string message = pump::noDisplayMessage();
    for (const char* way : {"--headless", "--fleet", "xvfb-run"})
        EXPECT_NE(message.find(way), std::string::npos) << way;
}

} // namespace
