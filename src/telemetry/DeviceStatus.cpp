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

SimulationNumbers readSimulationNumbers(const SimulationInputs& inputs)
{
    return {readNumber(inputs.voltageBase).value_or(kDefaultVoltageBase),
            readNumber(inputs.voltageRange).value_or(kDefaultVoltageRange),
            readNumber(inputs.currentBase).value_or(kDefaultCurrentBase),
            readNumber(inputs.currentRange).value_or(kDefaultCurrentRange)};
}

QString generateDeviceStatus(const QString& deviceId, const SimulationInputs& inputs,
                             const UniformSource& draw, const QDateTime& now)
{
    const SimulationNumbers numbers = readSimulationNumbers(inputs);
    RecordDraws draws{};
    draws.voltage = draw();
    draws.current = draw();
    draws.latitude = draw();
    draws.longitude = draw();
    // The identifier is escaped here, where it is UTF-16: a lone surrogate
    // goes out as \udxxx, which UTF-8 could not carry.
    const QByteArray id = jsonString(deviceId).toUtf8();
    const QByteArray timestamp = formatTimestamp(now).toLatin1();
    std::string json;
    json.reserve(std::size_t(id.size()) + 160);
    appendDeviceStatus(json, std::string_view(id.constData(), std::size_t(id.size())), numbers, draws,
                       std::string_view(timestamp.constData(), std::size_t(timestamp.size())));
    return QString::fromUtf8(json.data(), qsizetype(json.size()));
}

} // namespace pump
