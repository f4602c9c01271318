#pragma once

#include "app/BrokerSettings.h"

#include <QString>

// The application root: names the application and puts up its one screen.
class MyApp
{
public:
    static const QString& title();
    // Shows the home screen and runs the event loop until the window closes.
    // Needs a QApplication.
    int run(const BrokerSettings& settings);
};
