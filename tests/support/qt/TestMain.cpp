#include <QApplication>
#include <QByteArray>

#include <gtest/gtest.h>

// The test programs of the window, the program and Qt's loop get a
// QApplication (window tests need one, the rest need Qt's event loop), on
// the offscreen platform unless told otherwise.
int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
