#include "broker/SocketErrors.h"

#include <mosquitto.h>

#include <cstring>

namespace pump {

QString mosquittoErrorText(int rc, int savedErrno)
{
    switch (rc) {
    case MOSQ_ERR_ERRNO:
        // mosquitto_strerror() would read errno again, long after the fact.
        return QString::fromLocal8Bit(std::strerror(savedErrno));
    // No MOSQ_ERR_EAI case: host names are resolved before libmosquitto
    // sees them, so it only ever gets an address.
    case MOSQ_ERR_KEEPALIVE:
        return QStringLiteral("the broker did not answer the keep-alive ping in time");
    case MOSQ_ERR_CONN_LOST:
        return QStringLiteral("the connection was lost");
    default:
        return QString::fromUtf8(mosquitto_strerror(rc));
    }
}

} // namespace pump
