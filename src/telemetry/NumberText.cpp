#include "telemetry/NumberText.h"

namespace pump {

bool isBlank(char16_t) { return false; }
QStringView trimBlanks(QStringView text) { return text; }
std::optional<double> readNumber(QStringView) { return std::nullopt; }
std::optional<qint64> readWholeNumber(QStringView) { return std::nullopt; }
QString formatFixed(double value, int decimals) { return QString::number(value, 'f', decimals); }

} // namespace pump
