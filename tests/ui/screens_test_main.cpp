// GoogleTest main for the screens: a QGuiApplication (offscreen unless a display run asks for one),
// the tests running inside its event loop.
#include <QGuiApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include "app/ui/app_view.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    tovra::ui::prepareUi();
    int result = 0;
    QTimer::singleShot(0, &app, [&] {
        result = RUN_ALL_TESTS();
        QCoreApplication::exit(result);
    });
    QCoreApplication::exec();
    return result;
}
