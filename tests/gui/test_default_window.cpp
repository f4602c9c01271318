// The window without the twin, compared with the window as it was before the
// twin came into it.
//
// The comparison is of the widget tree (class, object name, geometry,
// visibility and texts of every widget), not of a grabbed picture. The tree
// says which widget moved or which text changed when the test fails, where
// two pictures only differ somewhere; it catches a widget that exists but is
// hidden or has no size, which a picture cannot show; and the painting of the
// parts that stay (the outlined fields, the report cards) has its own tests
// and does not depend on the twin. Geometry follows the fonts, so it is
// compared only where the text comes out in the font the reference was taken
// with; elsewhere (the Windows test programs under Wine have no fonts) the
// tree is compared without it.
#include "DefaultWindowTree.h"
#include "WidgetTree.h"
#include "gui/MyApp.h"
#include "gui/PumpSimulator.h"

#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Without what follows the fonts: sizes, places, and the pixel size that a
// label's font came out in.
QString withoutGeometry(QString tree)
{
    return tree.remove(QRegularExpression(QStringLiteral(" -?\\d+,-?\\d+ \\d+x\\d+")))
        .remove(QRegularExpression(QStringLiteral("window \\d+x\\d+")))
        .remove(QRegularExpression(QStringLiteral(" -?\\d+px"))); // -1: a font set in points
}

TEST(DefaultWindow, ShowsTheSameWidgetsInTheSamePlacesAsBeforeTheTwin)
{
    // As the program puts it up: the size the window picks for the screen,
    // the title, then shown.
    PumpSimulator window(pump::BrokerSettings{});
    window.setWindowTitle(MyApp::title());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QTest::qWait(50); // the first rebuild

    const QString environment = pump::test::WidgetTree::environment(window);
    const QString tree = pump::test::WidgetTree::of(window);
    // Taking a new reference: PUMP_RECORD_WIDGET_TREE=file.
    if (const QString path = qEnvironmentVariable("PUMP_RECORD_WIDGET_TREE"); !path.isEmpty()) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write((environment + tree).toUtf8());
        GTEST_SKIP() << "recorded the widget tree in " << path.toStdString();
    }

    const QString recorded = QString::fromUtf8(pump::test::kDefaultWindowTree);
    const qsizetype firstLine = recorded.indexOf(QLatin1Char('\n')) + 1;
    const QString recordedEnvironment = recorded.left(firstLine);
    const QString recordedTree = recorded.mid(firstLine);
    if (environment == recordedEnvironment) {
        EXPECT_EQ(tree.toStdString(), recordedTree.toStdString());
    } else {
        std::cout << "geometry not compared: the reference was taken with " << recordedEnvironment.toStdString()
                  << "here it is " << environment.toStdString();
        EXPECT_EQ(withoutGeometry(tree).toStdString(), withoutGeometry(recordedTree).toStdString());
    }
}

} // namespace
