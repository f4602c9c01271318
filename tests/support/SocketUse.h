#pragma once

// What the kernel holds for one process's sockets (Linux): how many there
// are, how many of them are unix sockets (libmosquitto's wake-up pairs would
// show here), and the bytes queued in its TCP sockets' buffers.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <sys/types.h>

namespace pump::test {

struct SocketUse
{
    int sockets = 0;
    int unixSockets = 0;
    std::uint64_t tcpQueued = 0; // send and receive queues, in bytes
};

namespace detail {

// The inodes in the first column that names them in /proc/net/<table>
// (`inodeColumn` counted from 0), with the line's fields for each.
template <typename Each>
void forEachRow(const std::string& table, int inodeColumn, const std::set<std::uint64_t>& ours, Each each)
{
    std::ifstream in("/proc/net/" + table);
    std::string line;
    std::getline(in, line); // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string field;
        std::string queues;
        for (int i = 0; i <= inodeColumn && fields >> field; ++i) {
            if (i == 4 && table.rfind("tcp", 0) == 0)
                queues = field; // tx_queue:rx_queue, in hexadecimal
        }
        std::uint64_t inode = 0;
        try {
            inode = std::stoull(field);
        } catch (...) {
            continue;
        }
        if (ours.count(inode))
            each(queues);
    }
}

} // namespace detail

inline SocketUse socketUse(pid_t pid)
{
    namespace fs = std::filesystem;
    std::set<std::uint64_t> inodes;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code linkError;
        const std::string target = fs::read_symlink(entry.path(), linkError).string();
        if (target.rfind("socket:[", 0) == 0)
            inodes.insert(std::stoull(target.substr(8)));
    }
    SocketUse use;
    use.sockets = int(inodes.size());
    // /proc/net/unix: Num RefCount Protocol Flags Type St Inode Path.
    detail::forEachRow("unix", 6, inodes, [&](const std::string&) { ++use.unixSockets; });
    // /proc/net/tcp: sl local rem st tx_queue:rx_queue tr:when retrnsmt uid timeout inode.
    for (const char* table : {"tcp", "tcp6"}) {
        detail::forEachRow(table, 9, inodes, [&](const std::string& queues) {
            const auto colon = queues.find(':');
            if (colon == std::string::npos)
                return;
            use.tcpQueued += std::stoull(queues.substr(0, colon), nullptr, 16) +
                             std::stoull(queues.substr(colon + 1), nullptr, 16);
        });
    }
    return use;
}

} // namespace pump::test
