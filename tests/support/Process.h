#pragma once

// Child processes for tests that start programs
// (mosquitto, its clients, openssl). POSIX only: those tests are not built
// for Windows.

#include "support/Files.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace pump::test {

// One child process: a program found on PATH, started at once with its
// standard streams as asked. The child starts with the default handling of
// every signal, whatever the test has set up for itself. Ended (terminated,
// then killed) when the object goes away while it still runs.
class Process
{
public:
    // Where a standard stream of the child goes: nowhere, to or from a pipe
    // of this object, or to a file (output only).
    struct Stream
    {
        enum Kind { Null, Pipe, File } kind = Null;
        std::string file;

        static Stream null() { return {}; }
        static Stream pipe() { return {Pipe, {}}; }
        static Stream toFile(std::string path) { return {File, std::move(path)}; }
    };

    // Throws if the program cannot be started (not installed, say).
    explicit Process(const std::vector<std::string>& command, Stream input = Stream::null(),
                     Stream output = Stream::null(), Stream errors = Stream::null());
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return m_pid; }
    bool running();

    // Writes to the input pipe; false once the child no longer reads.
    bool write(std::string_view bytes);
    void closeInput();
    // Closes this end of the output pipe, as a reader that has read enough
    // (`| head -1`) does.
    void closeOutput();
    // What came through the output and error pipes since the last call,
    // without waiting.
    std::string readOutput();
    std::string readErrors();
    // Waits up to `timeout` for more output; true if some came.
    bool waitForOutput(std::chrono::milliseconds timeout);

    void terminate(); // SIGTERM
    void kill();      // SIGKILL
    // Waits until the child has ended, up to `timeout`; false if it still runs.
    bool waitForExit(std::chrono::milliseconds timeout);
    // Once it has ended: its exit code, or nothing if a signal ended it.
    std::optional<int> exitCode() const { return m_exitCode; }

    // Runs a program to its end with `input` on its standard input; the
    // output and errors are collected. `finished` is false if it was still
    // running after `timeout` (it is killed then).
    struct Result
    {
        bool finished = false;
        std::optional<int> exitCode;
        std::string output;
        std::string errors;
        bool succeeded() const { return finished && exitCode == 0; }
    };
    static Result run(const std::vector<std::string>& command, std::string_view input = {},
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    static std::string drain(int& fd);

    pid_t m_pid = -1;
    int m_input = -1;
    int m_output = -1;
    int m_errors = -1;
    bool m_ended = false;
    std::optional<int> m_exitCode;
};

} // namespace pump::test
