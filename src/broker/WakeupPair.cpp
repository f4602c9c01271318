#include "broker/WakeupPair.h"

#if !defined(_WIN32)
#include <cerrno>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace pump::mqtt {

namespace {
thread_local bool t_refuse = false;
} // namespace

WithoutWakeupPair::WithoutWakeupPair() : m_outer(t_refuse)
{
    t_refuse = true;
}

WithoutWakeupPair::~WithoutWakeupPair()
{
    t_refuse = m_outer;
}

bool WithoutWakeupPair::active()
{
    return t_refuse;
}

} // namespace pump::mqtt

#if !defined(_WIN32)
// The program's own socketpair(): a definition in the executable comes
// before the C library's when libmosquitto's call is bound, which is how the
// guard above reaches into mosquitto_new(). Every executable that creates a
// client links this file, because Session.cpp uses the guard. Outside the
// guard it is the system call, unchanged.
extern "C" int socketpair(int domain, int type, int protocol, int fds[2])
{
    if (pump::mqtt::WithoutWakeupPair::active()) {
        errno = EMFILE;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_socketpair, domain, type, protocol, fds));
}
#endif
