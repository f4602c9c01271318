#include <QApplication>
#include <QByteArray>

#include <gtest/gtest.h>

// Every test binary gets a QApplication (GUI tests need one, the rest need an
// event loop), on the offscreen platform unless told otherwise.
int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
