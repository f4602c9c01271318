// Files written whole: a report that a CI server or a merge reads is either
// the old one or the new one, never half, on every system; and whatever is
// at the path other than a file (a device, a FIFO, the program's own output,
// a link) is written as it is, never replaced.
#include "base/Platform.h"
#include "support/Files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#endif

namespace {

namespace fs = std::filesystem;
using pump::test::readFile;
using pump::test::TemporaryDir;

fs::path utf8Path(const std::string& text)
{
    return fs::path(std::u8string(text.begin(), text.end()));
}

// The names in a folder, to see that nothing was left beside a file.
std::vector<std::string> namesIn(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(utf8Path(folder))) {
        const std::u8string name = entry.path().filename().u8string();
        names.emplace_back(name.begin(), name.end());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(WholeFiles, AreWrittenAndReplacedLeavingNothingBeside)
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
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{c.name});
        fs::remove(utf8Path(path));
    }
}

TEST(WholeFiles, AFileThatCannotBeWrittenSaysWhyAndLeavesNothing)
{
    const TemporaryDir dir;
    const std::string inMissingFolder = dir.path() + "/none/report.json";
    const auto missing = pump::platform::writeWholeFile(inMissingFolder, "x");
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().empty());
    EXPECT_TRUE(fs::is_empty(dir.path()));

    // A folder where the file should go is not replaced.
    fs::create_directory(dir.path() + "/taken");
    const auto folder = pump::platform::writeWholeFile(dir.path() + "/taken", "x");
    ASSERT_FALSE(folder);
    EXPECT_FALSE(folder.error().empty());
    EXPECT_TRUE(fs::is_directory(dir.path() + "/taken"));
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"taken"});
}

#ifndef _WIN32

// What is at the path before the write, and what must hold after it: the
// kind of thing there is left as it was, and the text arrives where it
// belongs. Devices are the system's own: a test run as root (a CI
// container) would break them for everyone if they were replaced.
TEST(WholeFiles, WhatIsAtThePathDecidesHowItIsWritten)
{
    struct Case
    {
        const char* what;
        // Prepares the folder; gives the path to write.
        std::function<std::string(const TemporaryDir&)> prepare;
        std::string error; // none: written
        // What must hold afterwards (the written text given).
        std::function<void(const TemporaryDir&, const std::string& path)> check;
    };
    const std::string text = "{\"verdict\":\"pass\"}\n";
    const auto isFile = [](const std::string& path) { return fs::is_regular_file(fs::symlink_status(path)); };
    const auto isLink = [](const std::string& path) { return fs::is_symlink(fs::symlink_status(path)); };
    // What a file made new gets: what the umask leaves of rw-rw-rw-.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const auto newFileMode = [&](const std::string& path) {
        struct stat info
        {};
        ::stat(path.c_str(), &info);
        return info.st_mode & 0777;
    };
    const Case cases[] = {
        {"a new path",
         [](const TemporaryDir& dir) { return dir.filePath("latest.json"); },
         {},
         [&](const TemporaryDir& dir, const std::string& path) {
             EXPECT_TRUE(isFile(path));
             EXPECT_EQ(readFile(path), text);
             EXPECT_EQ(newFileMode(path), 0666 & ~mask);
             EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"latest.json"});
         }},
        {"an existing file",
         [](const TemporaryDir& dir) { return dir.write("latest.json", "{\"verdict\":\"fail\"} and more"); },
         {},
         [&](const TemporaryDir& dir, const std::string& path) {
             EXPECT_EQ(readFile(path), text);
             EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"latest.json"});
         }},
        {"a link to the shared nightly file: the link stays, the file it names is written",
         [](const TemporaryDir& dir) {
             dir.write("shared/nightly.json", "the old pass");
             fs::create_symlink("shared/nightly.json", dir.filePath("latest.json"));
             return dir.filePath("latest.json");
         },
         {},
         [&](const TemporaryDir& dir, const std::string& path) {
             EXPECT_TRUE(isLink(path));
             EXPECT_EQ(readFile(dir.filePath("shared/nightly.json")), text);
             EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"latest.json", "shared"}));
             EXPECT_EQ(namesIn(dir.filePath("shared")), std::vector<std::string>{"nightly.json"});
         }},
        {"a link to nothing yet: the file it names is made",
         [](const TemporaryDir& dir) {
             fs::create_directory(dir.filePath("shared"));
             fs::create_symlink("shared/nightly.json", dir.filePath("latest.json"));
             return dir.filePath("latest.json");
         },
         {},
         [&](const TemporaryDir& dir, const std::string& path) {
             EXPECT_TRUE(isLink(path));
             EXPECT_TRUE(isFile(dir.filePath("shared/nightly.json")));
             EXPECT_EQ(readFile(dir.filePath("shared/nightly.json")), text);
         }},
        {"a link planted where a temporary file might go is never followed",
         [](const TemporaryDir& dir) {
             dir.write("victim", "untouched");
             fs::create_symlink(dir.filePath("victim"), dir.filePath("latest.json.part"));
             fs::create_symlink(dir.filePath("victim"), dir.filePath(".latest.json.part"));
             return dir.filePath("latest.json");
         },
         {},
         [&](const TemporaryDir& dir, const std::string& path) {
             EXPECT_EQ(readFile(path), text);
             EXPECT_EQ(readFile(dir.filePath("victim")), "untouched");
             EXPECT_TRUE(isLink(dir.filePath("latest.json.part")));
             EXPECT_TRUE(isLink(dir.filePath(".latest.json.part")));
             EXPECT_EQ(namesIn(dir.path()),
                       (std::vector<std::string>{".latest.json.part", "latest.json", "latest.json.part", "victim"}));
         }},
        {"/dev/null stays a device",
         [](const TemporaryDir&) { return std::string("/dev/null"); },
         {},
         [&](const TemporaryDir&, const std::string& path) {
             EXPECT_TRUE(fs::is_character_file(fs::symlink_status(path)));
         }},
        {"/dev/full: the full device is a failed write, and stays a device",
         [](const TemporaryDir&) { return std::string("/dev/full"); }, pump::platform::systemErrorText(ENOSPC),
         [&](const TemporaryDir&, const std::string& path) {
             EXPECT_TRUE(fs::is_character_file(fs::symlink_status(path)));
         }},
        {"a socket: refused at once, not waited for as a FIFO without a reader",
         [](const TemporaryDir& dir) {
             const std::string path = dir.filePath("control.sock");
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             path.copy(address.sun_path, sizeof address.sun_path - 1);
             const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             EXPECT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
             ::close(listener);
             return path;
         },
         pump::platform::systemErrorText(ENXIO),
         [&](const TemporaryDir&, const std::string& path) { EXPECT_TRUE(fs::is_socket(fs::symlink_status(path))); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TemporaryDir dir;
        const std::string path = c.prepare(dir);
        const auto written = pump::platform::writeWholeFile(path, text);
        EXPECT_EQ(written ? std::string() : written.error(), c.error);
        c.check(dir, path);
    }
}

// A FIFO that a reader holds open gets the text and stays a FIFO; so does
// a pipe named through /proc (the shell's `>(consumer)`).
TEST(WholeFiles, AFifoOrAPipeGetsTheTextAndStays)
{
    const TemporaryDir dir;
    const std::string fifo = dir.filePath("results.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(pump::platform::writeWholeFile(fifo, "through the fifo"));
    char buffer[64] = {};
    EXPECT_EQ(std::string(buffer, std::size_t(std::max<ssize_t>(0, ::read(reader, buffer, sizeof buffer)))),
              "through the fifo");
    ::close(reader);
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));

    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ASSERT_TRUE(pump::platform::writeWholeFile("/proc/self/fd/" + std::to_string(ends[1]), "through the pipe"));
    ::close(ends[1]);
    std::string got;
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;)
        got.append(buffer, std::size_t(n));
    ::close(ends[0]);
    EXPECT_EQ(got, "through the pipe");
}

// Standard output sent to a file: a report written to /dev/stdout or
// /proc/self/fd/1 follows what the program printed before it, in the file
// the shell opened, instead of replacing that file with one the program's
// output no longer reaches.
TEST(WholeFiles, StandardOutputIsWrittenWhereItGoes)
{
    for (const std::string name : {"/dev/stdout", "/proc/self/fd/1"}) {
        SCOPED_TRACE(name);
        const TemporaryDir dir;
        const std::string log = dir.filePath("job.log");
        const int file = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(file, 0);
        std::fflush(stdout);
        const int saved = ::dup(STDOUT_FILENO);
        ::dup2(file, STDOUT_FILENO);
        ::close(file);
        const bool printed = ::write(STDOUT_FILENO, "verdict: pass\n", 14) == 14;
        const auto written = pump::platform::writeWholeFile(name, "{\"verdict\":\"pass\"}\n");
        std::fflush(stdout);
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        ASSERT_TRUE(printed);
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(readFile(log), "verdict: pass\n{\"verdict\":\"pass\"}\n");
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"job.log"});
    }
}

#endif

} // namespace
