/*
 * Replaces clock_gettime() for the whole program and, while a source is set, gives libmosquitto a
 * time made from it. Callers are told apart by the shared object that holds their return address.
 */
#include "support/LibmosquittoTime.h"

#include <mosquitto.h>

#include <dlfcn.h>
#include <execinfo.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace pump::test {

namespace {

std::function<std::chrono::milliseconds()> g_source;

const void* libmosquittoBase()
{
    static const void* base = [] {
        Dl_info info{};
        return dladdr(reinterpret_cast<const void*>(&mosquitto_lib_version), &info) ? info.dli_fbase : nullptr;
    }();
    return base;
}

bool inLibmosquitto(const void* address)
{
    Dl_info info{};
    return address && dladdr(address, &info) && info.dli_fbase == libmosquittoBase();
}

} // namespace

void setLibmosquittoTime(std::function<std::chrono::milliseconds()> source)
{
    // Looks the library up now, so that the first clock reading with a source set does not have
    // to.
    libmosquittoBase();
    g_source = std::move(source);
}

bool insideLibmosquitto()
{
    void* frames[128];
    const int count = ::backtrace(frames, 128);
    for (int i = 0; i < count; ++i) {
        if (inLibmosquitto(frames[i]))
            return true;
    }
    return false;
}

} // namespace pump::test

// The system call itself, unless libmosquitto asks for the monotonic time
// while a source is set.
extern "C" int clock_gettime(clockid_t clock, struct timespec* time)
{
    // Calling clock_gettime() by name here would only come back to this function.
    const int rc = static_cast<int>(::syscall(SYS_clock_gettime, clock, time));
    if (rc == 0 && clock == CLOCK_MONOTONIC && pump::test::g_source &&
        pump::test::inLibmosquitto(__builtin_return_address(0))) {
        // An origin far from zero: libmosquitto takes 0 for "never".
        const auto ms = pump::test::g_source().count() + 1'000'000'000;
        // A source at 2500 ms gives 1000002 s and 500000000 ns.
        time->tv_sec = ms / 1000;
        time->tv_nsec = (ms % 1000) * 1'000'000;
    }
    return rc;
}
