#include "broker/SocketErrors.h"

#include <mosquitto.h>

#include <cstring>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <netdb.h>
#endif

namespace pump {

QString mosquittoErrorText(int rc, int savedErrno)
{
    switch (rc) {
    case MOSQ_ERR_ERRNO:
        // mosquitto_strerror() would read errno again, long after the fact.
        return QString::fromLocal8Bit(std::strerror(savedErrno));
    case MOSQ_ERR_EAI:
        // libmosquitto leaves the getaddrinfo() code in errno.
#ifdef _WIN32
        return QString::fromLocal8Bit(gai_strerrorA(savedErrno));
#else
        return QString::fromLocal8Bit(gai_strerror(savedErrno));
#endif
    case MOSQ_ERR_KEEPALIVE:
        return QStringLiteral("the broker did not answer the keep-alive ping in time");
    case MOSQ_ERR_CONN_LOST:
        return QStringLiteral("the connection was lost");
    default:
        return QString::fromUtf8(mosquitto_strerror(rc));
    }
}

} // namespace pump
