#include "telemetry/DeviceStatus.h"

#include "telemetry/NumberText.h"

#include <QDate>
#include <QTime>

#include <iterator>
#include <random>

namespace pump {

UniformSource makeUniformSource()
{
    // A fresh seed for every record: several words from the system's entropy
    // source, so that two records never share a sequence by construction.
    std::random_device entropy;
    std::seed_seq seeds{entropy(), entropy(), entropy(), entropy(),
                        entropy(), entropy(), entropy(), entropy()};
    return [engine = std::mt19937_64(seeds)]() mutable {
        return static_cast<double>(engine() >> 11) * 0x1.0p-53;
    };
}

namespace {

void appendPadded(QString& out, qint64 value, int width)
{
    if (value < 0) {
        out += u'-';
        value = -value;
    }
    char digits[24];
    char* first = std::end(digits);
    do {
        *--first = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (auto count = std::end(digits) - first; count < width; ++count)
        out += u'0';
    out += QLatin1String(first, std::end(digits) - first);
}

void appendHexUnit(QString& out, char16_t unit)
{
    static constexpr char hex[] = "0123456789abcdef";
    out += u"\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += QLatin1Char(hex[(unit >> shift) & 0xF]);
}

void appendJsonString(QString& out, QStringView text)
{
    out += u'"';
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t unit = text[i].unicode();
        switch (unit) {
        case u'"':
            out += u"\\\"";
            continue;
        case u'\\':
            out += u"\\\\";
            continue;
        case 0x08:
            out += u"\\b";
            continue;
        case 0x09:
            out += u"\\t";
            continue;
        case 0x0A:
            out += u"\\n";
            continue;
        case 0x0C:
            out += u"\\f";
            continue;
        case 0x0D:
            out += u"\\r";
            continue;
        default:
            break;
        }
        if (unit < 0x20) {
            appendHexUnit(out, unit);
        } else if (QChar::isHighSurrogate(unit)) {
            if (i + 1 < size && text[i + 1].isLowSurrogate()) {
                out += text.sliced(i, 2);
                ++i;
            } else {
                appendHexUnit(out, unit);
            }
        } else if (QChar::isLowSurrogate(unit)) {
            // A low surrogate that completed a pair went out with its
            // high half above.
            appendHexUnit(out, unit);
        } else {
            out += QChar(unit);
        }
    }
    out += u'"';
}

// The product rounded to a double on its own. A fused multiply-add (which
// compilers may contract `a * b + c` into) would skip that rounding, and the
// band arithmetic must give the same last bit on every platform.
double roundedProduct(double a, double b)
{
    volatile double product = a * b;
    return product;
}

// `base` plus a fluctuation across a band of width `range`, centred on base;
// product, then sum, then the halved range, in that order.
double fluctuate(double base, double range, double draw)
{
    return (base + roundedProduct(draw, range)) - range / 2;
}

// Appends `"key":"value"` for values made only of digits, signs, ".", "e",
// ":", blanks and the words NaN/Infinity, which JSON never escapes.
void appendMember(QString& out, QLatin1String key, const QString& value)
{
    out += u'"';
    out += key;
    out += u"\":\"";
    out += value;
    out += u'"';
}

} // namespace

QString formatTimestamp(const QDateTime& time)
{
    const QDateTime utc = time.toUTC();
    const QDate date = utc.date();
    const QTime clock = utc.time();
    QString text;
    text.reserve(19);
    appendPadded(text, date.year(), 4);
    text += u'-';
    appendPadded(text, date.month(), 2);
    text += u'-';
    appendPadded(text, date.day(), 2);
    text += u' ';
    appendPadded(text, clock.hour(), 2);
    text += u':';
    appendPadded(text, clock.minute(), 2);
    text += u':';
    // QTime::second() drops the milliseconds: a record never claims a second
    // that has not started yet.
    appendPadded(text, clock.second(), 2);
    return text;
}

QString jsonString(QStringView text)
{
    QString out;
    out.reserve(text.size() + 2);
    appendJsonString(out, text);
    return out;
}

QString generateDeviceStatus(const QString& deviceId, const SimulationInputs& inputs,
                             const UniformSource& draw, const QDateTime& now)
{
    const double voltageBase = readNumber(inputs.voltageBase).value_or(kDefaultVoltageBase);
    const double voltageRange = readNumber(inputs.voltageRange).value_or(kDefaultVoltageRange);
    const double currentBase = readNumber(inputs.currentBase).value_or(kDefaultCurrentBase);
    const double currentRange = readNumber(inputs.currentRange).value_or(kDefaultCurrentRange);

    const double r1 = draw();
    const QString voltage = formatFixed(fluctuate(voltageBase, voltageRange, r1), 1);
    const double r2 = draw();
    const QString current = formatFixed(fluctuate(currentBase, currentRange, r2), 2);

    // The power is what a reader would compute from the two texts shown, so
    // it is taken from the rounded texts. Every text formatFixed() writes
    // reads back, NaN and the infinities included.
    const double shownVoltage = *readNumber(voltage);
    const double shownCurrent = *readNumber(current);
    const QString power = formatFixed(shownVoltage * shownCurrent, 1);

    const double r3 = draw();
    const QString latitude = formatFixed(roundedProduct(r3, 180) - 90, 6);
    const double r4 = draw();
    const QString longitude = formatFixed(roundedProduct(r4, 360) - 180, 6);

    const QString timestamp = formatTimestamp(now);

    QString json;
    json.reserve(deviceId.size() + 160);
    json += u"{\"deviceId\":";
    appendJsonString(json, deviceId);
    json += u',';
    appendMember(json, QLatin1String("timestamp"), timestamp);
    json += u',';
    appendMember(json, QLatin1String("voltage"), voltage);
    json += u',';
    appendMember(json, QLatin1String("current"), current);
    json += u',';
    appendMember(json, QLatin1String("power"), power);
    json += u",\"location\":{";
    appendMember(json, QLatin1String("lat"), latitude);
    json += u',';
    appendMember(json, QLatin1String("lng"), longitude);
    json += u"}}";
    return json;
}

} // namespace pump
