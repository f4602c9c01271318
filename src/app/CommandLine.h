#pragma once

#include "app/Settings.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace pump {

// The six form values for headless mode, as texts: they are parsed where
// they are used, with the same fallbacks as in the window.
struct FormValues
{
    QString deviceId;
    QString voltageBase;
    QString voltageRange;
    QString currentBase;
    QString currentRange;
    QString reportInterval;
};

struct CommandLine
{
    bool headless = false;
    bool showHelp = false;
    bool showVersion = false;
    FormValues form;            // defaults of the form unless given
    SettingsSources settings;   // environment filled in from the caller
    QString helpText;
    QString versionText;
    QString error;              // a usage error; the program stops with it
};

// `arguments` includes the program name first, as QCoreApplication gives it.
CommandLine parseCommandLine(const QStringList& arguments, const QProcessEnvironment& environment);

} // namespace pump
