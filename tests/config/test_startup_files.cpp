#include "TestFiles.h"

#include "base/Platform.h"
#include "config/Config.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace config = pump::config;
namespace platform = pump::platform;
using Loaded = pump::Expected<config::RunConfig, config::UsageError>;
using pump::test::contains;
using pump::test::environmentOf;
using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1024 * 1024;

class StartupFiles : public ::testing::Test
{
protected:
    Loaded load(std::vector<std::string> arguments) const
    {
        arguments.insert(arguments.begin(), "pump-simulator");
        return config::load({std::move(arguments), environmentOf({{"PUMP_SIMULATOR_BROKER_HOST", "broker.example"}}),
                             dir.filePath("default.ini")});
    }

    std::string makeFifo(const std::string& name) const
    {
        const std::string path = dir.filePath(name);
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        return path;
    }

    // Opens the FIFO's writing end without waiting: possible only while a
    // reader has it open. -1 until then.
    static int openWriter(const std::string& fifo) { return ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); }

    pump::test::TempDir dir;
};

// The twin's file is a model, not a secret that someone types: a folder, a
// device that never ends and a file far beyond any model stop the start
// with a usage error that names the path, in both modes without a window.
TEST_F(StartupFiles, ATwinFileThatIsNoFileOrFarTooLargeIsAUsageError)
{
    std::filesystem::create_directory(dir.filePath("models"));
    const std::string folder = dir.filePath("models");
    const std::string huge = dir.write("huge.yaml", "# " + std::string(kMiB - 2, 'x') + "\n");
    const std::string missing = dir.filePath("missing.yaml");
    const struct
    {
        std::string path;
        std::string message;
    } cases[] = {
        {folder, "twin file \"" + folder + "\" is a folder, not a file"},
        {"/dev/zero", "twin file \"/dev/zero\": cannot be read: it is a device, not a file"},
        {"/dev/null", "twin file \"/dev/null\": cannot be read: it is a device, not a file"},
        {huge, "twin file \"" + huge + "\" is larger than 1024 KiB; is it the right file?"},
        {missing, "twin file \"" + missing + "\": cannot be read: No such file or directory"},
    };
    for (const auto& c : cases) {
        for (const std::vector<std::string>& mode :
             {std::vector<std::string>{"--headless"}, std::vector<std::string>{"--fleet", "2"}}) {
            SCOPED_TRACE(c.path + " " + mode.front());
            if (!std::filesystem::exists(c.path) && c.path.starts_with("/dev/"))
                continue;
            std::vector<std::string> arguments = mode;
            arguments.push_back("--twin=" + c.path);
            const Loaded loaded = load(arguments);
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.error().text, c.message);
            EXPECT_TRUE(loaded.error().unattended);
            EXPECT_FALSE(loaded.error().interrupted);
        }
    }

    // The bound itself is still a file.
    dir.write("huge.yaml", "start_time: 8\n# " + std::string(kMiB - 17, 'x') + "\n");
    ASSERT_EQ(std::filesystem::file_size(huge), kMiB);
    const Loaded atTheBound = load({"--headless", "--twin=" + huge});
    ASSERT_TRUE(atTheBound) << atTheBound.error().text;
    EXPECT_EQ(atTheBound->fleet.twin->parameters.startSeconds, 8);
}

// `--twin=<(generate-model)` hands over a pipe: its writer is waited for,
// and what it wrote is the model.
TEST_F(StartupFiles, ATwinFileFromAFifoIsReadOnceItsWriterIsDone)
{
    const std::string fifo = makeFifo("model.fifo");
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        // Waits for the reader, writes the model in two parts, and goes.
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        const std::string first = "start_time: 9\n";
        const std::string second = "stop_time: 4\n";
        bool written = fd >= 0 && ::write(fd, first.data(), first.size()) == ssize_t(first.size());
        std::this_thread::sleep_for(50ms);
        written = written && ::write(fd, second.data(), second.size()) == ssize_t(second.size());
        ::_exit(written ? 0 : 1);
    }
    const Loaded loaded = load({"--headless", "--twin=" + fifo});
    // Should the load have failed before it opened the FIFO, a reader of
    // our own lets the writer finish.
    const int release = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ::close(release);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(loaded) << loaded.error().text;
    EXPECT_EQ(loaded->fleet.twin->parameters.startSeconds, 9);
    EXPECT_EQ(loaded->fleet.twin->parameters.stopSeconds, 4);
}

// A termination request while the start waits for a twin file ends the
// wait at once: the load says it was interrupted, not that the file is bad.
// In a process of its own, since the request cannot be taken back.
TEST_F(StartupFiles, ATerminationRequestEndsTheWaitForATwinFile)
{
    const std::string fifo = makeFifo("silent.fifo");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!platform::installTermination())
            ::_exit(10);
        const Loaded loaded = load({"--fleet", "2", "--twin=" + fifo});
        if (loaded)
            ::_exit(11);
        ::_exit(loaded.error().interrupted && loaded.error().text.empty() && loaded.error().unattended ? 0 : 12);
    }
    // Once the child has the FIFO open it waits for a writer; this one
    // writes nothing and stays until the request has come.
    int writer = -1;
    const auto giveUp = std::chrono::steady_clock::now() + 20s;
    while ((writer = openWriter(fifo)) < 0 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(writer, 0) << "the child never opened the FIFO";
    ::kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (writer >= 0)
        ::close(writer);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// How long a FIFO is waited for is bounded, and the message says what was
// seen: nothing at all, or a writer that wrote part and kept the FIFO open.
TEST_F(StartupFiles, AFifoIsWaitedForWithinTheBoundAndTheMessageSaysWhatCame)
{
    constexpr auto kWait = 1000ms;
    struct Case
    {
        const char* name;
        std::optional<std::string> written; // nothing: no writer ever opened it
        bool writerStays;
        std::string message; // empty: read
        std::string content;
    };
    const std::vector<Case> cases{
        {"nobody opens it", std::nullopt, false, "nothing was written to it within 1 s; is anything writing to it?",
         ""},
        {"a writer that writes nothing", "", true, "nothing was written to it within 1 s; is anything writing to it?",
         ""},
        {"a writer that writes part and never closes", "host=part", true,
         "its writer did not finish within 1 s: it wrote part of the file and then kept it open; is it waiting for "
         "something?",
         ""},
        {"a writer that wrote all and closed", "[broker]\nhost=h\n", false, "", "[broker]\nhost=h\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fifo = makeFifo("wait.fifo");
        int writer = -1;
        if (c.written) {
            // A reader of our own lets the writer open without waiting; the
            // bytes stay in the FIFO for the real reader.
            const int holder = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
            ASSERT_GE(holder, 0);
            writer = openWriter(fifo);
            ASSERT_GE(writer, 0);
            ASSERT_EQ(::write(writer, c.written->data(), c.written->size()), ssize_t(c.written->size()));
            if (!c.writerStays) {
                ::close(writer);
                writer = -1;
            }
            // Read while the holder still has it open, or the bytes go.
            const auto read = platform::readStartupFile(fifo, kMiB, kWait, platform::FileKinds::RegularOrPipe);
            ::close(holder);
            if (writer >= 0)
                ::close(writer);
            if (c.message.empty()) {
                ASSERT_TRUE(read) << read.error();
                EXPECT_EQ(read->content, c.content);
                EXPECT_FALSE(read->interrupted);
            } else {
                ASSERT_FALSE(read);
                EXPECT_EQ(read.error(), c.message);
            }
        } else {
            const auto read = platform::readStartupFile(fifo, kMiB, kWait, platform::FileKinds::RegularOrPipe);
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), c.message);
        }
        std::filesystem::remove(fifo);
    }
}

// What may be read besides a regular file depends on what the file is for.
TEST_F(StartupFiles, DevicesAreReadOnlyWhereTheyAreAllowedAndAlwaysWithinTheLimit)
{
    if (!std::filesystem::exists("/dev/zero"))
        GTEST_SKIP() << "no /dev/zero here";
    const auto model = platform::readStartupFile("/dev/zero", 4096, 100ms, platform::FileKinds::RegularOrPipe);
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error(), "it is a device, not a file");

    const auto secret = platform::readStartupFile("/dev/zero", 4096, 100ms, platform::FileKinds::RegularPipeOrDevice);
    ASSERT_TRUE(secret) << secret.error();
    EXPECT_TRUE(secret->tooLarge);
    EXPECT_TRUE(secret->content.empty());

    const auto folder = platform::readStartupFile(dir.path(), 4096, 100ms, platform::FileKinds::RegularPipeOrDevice);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), platform::systemErrorText(EISDIR));

    // A regular file exactly at the limit is whole; one byte more is not.
    const std::string file = dir.write("limit", std::string(4096, 'a'));
    const auto atLimit = platform::readStartupFile(file, 4096, 100ms, platform::FileKinds::RegularOrPipe);
    ASSERT_TRUE(atLimit) << atLimit.error();
    EXPECT_FALSE(atLimit->tooLarge);
    EXPECT_EQ(atLimit->content.size(), 4096u);
    const auto beyond = platform::readStartupFile(file, 4095, 100ms, platform::FileKinds::RegularOrPipe);
    ASSERT_TRUE(beyond) << beyond.error();
    EXPECT_TRUE(beyond->tooLarge);
}

// A file says its size: one far beyond the limit (a 2 GiB report against
// merge's 256 MiB) is refused by it, not read up to the limit first.
TEST_F(StartupFiles, AFileLargerThanTheLimitIsRefusedByItsSize)
{
    const std::string file = dir.write("huge.json", "{");
    std::filesystem::resize_file(file, std::uintmax_t(2) << 30); // sparse: takes no room
    const auto read = platform::readStartupFile(file, std::uint64_t(256) << 20, 100ms,
                                                platform::FileKinds::RegularOrPipe);
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(read->tooLarge);
    EXPECT_TRUE(read->content.empty());
    EXPECT_LT(read->content.capacity(), 4096u) << "nothing was read into memory";
}

} // namespace
