#include "app/Console.h"

#include "app/ConsoleWriter.h"

#include <cstdio>

namespace pump {

namespace {

// Never destroyed: lines may still be written while static objects go.
ConsoleWriter& standardOutput()
{
    static ConsoleWriter* writer = new ConsoleWriter(fileno(stdout));
    return *writer;
}

bool isControl(char16_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

} // namespace

QString escapeControls(QStringView text)
{
    qsizetype first = 0;
    while (first < text.size() && (!isControl(text[first].unicode()) || text[first] == u'\t'))
        ++first;
    if (first == text.size())
        return text.toString();

    static constexpr char16_t hexDigits[] = u"0123456789abcdef";
    QString out;
    out.reserve(text.size() + 8);
    out.append(text.left(first));
    for (qsizetype i = first; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (!isControl(c) || c == u'\t') {
            out.append(QChar(c));
        } else if (c == u'\n') {
            out.append(u"\\n");
        } else if (c == u'\r') {
            out.append(u"\\r");
        } else {
            out.append(u"\\x");
            out.append(QChar(hexDigits[c >> 4]));
            out.append(QChar(hexDigits[c & 0xF]));
        }
    }
    return out;
}

void writeConsoleLine(const QString& line)
{
    const QByteArray bytes = escapeControls(line).toUtf8();
    standardOutput().writeLine(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
}

std::string errorLine(std::string_view text)
{
    return (QStringLiteral("pump-simulator: ") +
            escapeControls(QString::fromUtf8(text.data(), qsizetype(text.size()))) + u'\n')
        .toStdString();
}

void writeErrorLine(std::string_view text)
{
    const std::string line = errorLine(text);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

int usageError(std::string_view text)
{
    writeErrorLine(text);
    return kUsageError;
}

void attachConsole(loop::EventLoop& loop)
{
    standardOutput().attach(loop);
}

void detachConsole()
{
    standardOutput().detach();
}

void finishConsole(std::chrono::milliseconds limit)
{
    standardOutput().flush(limit);
    standardOutput().detach();
}

std::uint64_t consoleLinesDropped()
{
    return standardOutput().droppedLines();
}

} // namespace pump
