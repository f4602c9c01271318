#pragma once

#include <cstdint>
#include <string_view>

namespace pump::twin {

// splitmix64: eight bytes of state, good enough statistics for simulated
// readings, and cheap to keep per pump by the thousand.
inline std::uint64_t splitmix64(std::uint64_t& state)
{
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Uniform on [0, 1) with 53-bit resolution.
inline double uniform(std::uint64_t& state)
{
    return static_cast<double>(splitmix64(state) >> 11) * 0x1.0p-53;
}

// FNV-1a: the device identifier's part of a pump's seed. Fixed here rather
// than std::hash, whose values differ between standard libraries, so that a
// seed repeats a run on any platform.
inline std::uint64_t hashId(std::string_view id)
{
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const char c : id) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    return h;
}

// The starting state of one of a pump's streams. Only the run's seed, the
// pump's identifier and the stream's number go in, so a pump draws the same
// numbers whatever else runs in the process.
inline std::uint64_t streamSeed(std::uint64_t seed, std::string_view deviceId, std::uint64_t stream)
{
    std::uint64_t s = seed ^ (hashId(deviceId) * 0x9e3779b97f4a7c15ULL) ^ (stream << 56);
    splitmix64(s);
    return splitmix64(s);
}

} // namespace pump::twin
