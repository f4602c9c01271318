#include "app/Console.h"

#include <cstdio>

namespace pump {

void writeConsoleLine(const QString& line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

QString unhandledErrorLine(const QString& what)
{
    return QStringLiteral("Unhandled error: ") + what;
}

} // namespace pump
