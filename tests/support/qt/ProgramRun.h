#pragma once

#include "support/qt/ConsoleLines.h"
#include "support/qt/Mosquitto.h"
#include "support/qt/Wait.h"

#include <QProcess>
#include <QTemporaryDir>

namespace pump::test {

// One run of the built program (PUMP_SIMULATOR_BINARY) against a broker on
// 127.0.0.1, with the test broker's account in its environment and never a
// developer's own settings file; its console lines collected.
class ProgramRun
{
public:
    ProgramRun(quint16 port, const QStringList& arguments)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PUMP_SIMULATOR_BROKER_USER"), qt::MosquittoBroker::user);
        env.insert(QStringLiteral("PUMP_SIMULATOR_BROKER_PASSWORD"), qt::MosquittoBroker::password);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.path());
        m_process.setProcessEnvironment(env);
        m_process.setProgram(QStringLiteral(PUMP_SIMULATOR_BINARY));
        m_process.setArguments(QStringList{QStringLiteral("--broker-host"), QStringLiteral("127.0.0.1"),
                                           QStringLiteral("--broker-port"), QString::number(port)} +
                               arguments);
        const qsizetype format = arguments.indexOf(QStringLiteral("--stats-format"));
        m_jsonStats = format >= 0 && format + 1 < arguments.size() && arguments[format + 1] == QStringLiteral("json");
    }

    ~ProgramRun()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    QProcess& process() { return m_process; }
    void start()
    {
        m_process.start();
        m_process.waitForStarted(5000);
    }

    QStringList lines()
    {
        m_output += m_process.readAllStandardOutput();
        QStringList out = QString::fromUtf8(m_output).split(u'\n');
        if (!out.isEmpty() && out.last().isEmpty())
            out.removeLast();
        return out;
    }
    // The lines for people: on standard output, or on standard error where
    // standard output holds the JSON stats lines alone (--stats-format json).
    QStringList consoleLines()
    {
        if (!m_jsonStats)
            return lines();
        QStringList out = errors().split(u'\n');
        if (!out.isEmpty() && out.last().isEmpty())
            out.removeLast();
        return out;
    }
    QStringList reports() { return reportedRecords(consoleLines()); }
    bool waitForLine(const QString& line, std::chrono::milliseconds timeout = std::chrono::seconds(15))
    {
        return waitUntil([&] { return consoleLines().contains(line); }, timeout);
    }
    // Returns the exit code, or -1 if the process did not end in time.
    int waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(15))
    {
        if (!waitUntil([&] { return m_process.state() == QProcess::NotRunning; }, timeout))
            return -1;
        lines();
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -2;
    }
    void terminate() { m_process.terminate(); }
    QString errors()
    {
        m_errors += m_process.readAllStandardError();
        return QString::fromUtf8(m_errors);
    }

private:
    QTemporaryDir m_home;
    QProcess m_process;
    QByteArray m_output;
    QByteArray m_errors;
    bool m_jsonStats = false;
};

} // namespace pump::test
