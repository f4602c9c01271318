#pragma once

namespace pump::mqtt {

// While one of these lives, socketpair() fails on this thread with EMFILE.
// Wrapped around mosquitto_new(): libmosquitto 2.0 opens a socket pair for
// every client to wake its own select() loop, and writes a byte into it for
// every packet it queues. With an external loop nobody reads that pair, so
// each client held two extra descriptors and, once the pair's buffer had
// filled up, about 200 KB of kernel memory. Without the pair the library
// logs a warning (before any log callback is set, so nothing reaches us),
// leaves both ends invalid and writes nothing: only its own loop, which we
// never run, would have read it.
// Upstream: https://github.com/eclipse-mosquitto/mosquitto/pull/3062
// ("Only write to socket pair in threaded mode").
// Thread-local, so that socketpair() keeps working everywhere else: the
// signal pipe, libuv's thread pool, Qt's host lookup threads.
// On Windows the library is built with a patch that opens no pair on an
// external loop, and this guard does nothing.
class WithoutWakeupPair
{
public:
    WithoutWakeupPair();
    ~WithoutWakeupPair();
    WithoutWakeupPair(const WithoutWakeupPair&) = delete;
    WithoutWakeupPair& operator=(const WithoutWakeupPair&) = delete;

    // Whether a socketpair() call on this thread is refused now.
    static bool active();

private:
    bool m_outer;
};

} // namespace pump::mqtt
