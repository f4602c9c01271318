#include "telemetry/DeviceStatus.h"

namespace pump {

UniformSource makeUniformSource() { return [] { return 0.5; }; }
QString formatTimestamp(const QDateTime&) { return {}; }
QString jsonString(QStringView text) { return u'"' + text.toString() + u'"'; }
QString generateDeviceStatus(const QString& deviceId, const SimulationInputs&, const UniformSource&,
                             const QDateTime&)
{
    return QStringLiteral("{\"deviceId\":") + jsonString(deviceId) + u'}';
}

} // namespace pump
