#pragma once

#include <QDateTime>
#include <QString>
#include <QStringView>

#include "telemetry/StatusRecord.h"

#include <functional>

namespace pump {

// A source of doubles uniform on [0, 1) with 53-bit resolution.
using UniformSource = std::function<double()>;

// A new source, seeded automatically (never with a fixed seed); each call
// gives a differently seeded sequence.
UniformSource makeUniformSource();

// The four simulation inputs as typed; each is parsed when a record is made.
struct SimulationInputs
{
    QString voltageBase;
    QString voltageRange;
    QString currentBase;
    QString currentRange;
};

// The four inputs read now, each replaced by its default when it does not
// parse.
SimulationNumbers readSimulationNumbers(const SimulationInputs& inputs);

// "YYYY-MM-DD HH:MM:SS" in UTC, fractions of a second dropped.
QString formatTimestamp(const QDateTime& time);

// `text` as a JSON string, quotes included, with exactly the escaping that
// back ends expect from this device (lone surrogates as \udxxx, "/" kept).
QString jsonString(QStringView text);

// One device status record as compact JSON. Draws r1..r4 from `draw`
// (voltage, current, latitude, longitude, in that order).
QString generateDeviceStatus(const QString& deviceId, const SimulationInputs& inputs,
                             const UniformSource& draw, const QDateTime& now);

} // namespace pump
