// GoogleTest main for code that needs Qt's event loop: the tests run from inside it.
#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    int result = 0;
    QTimer::singleShot(0, &app, [&] {
        result = RUN_ALL_TESTS();
        QCoreApplication::exit(result);
    });
    QCoreApplication::exec();
    return result;
}
