#include "app/MyApp.h"

const QString& MyApp::title()
{
    static const QString t = QStringLiteral("水泵模拟器-UTC版本2025-12-10");
    return t;
}

int MyApp::run(const BrokerSettings&) { return 0; }
