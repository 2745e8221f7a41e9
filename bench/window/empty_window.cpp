// The reference of the window start benchmark: an empty QML window made and shown the way tunnel
// makes its own (QQuickView, shown after the first frame), with the same title and size.
#include <QGuiApplication>
#include <QQuickView>
#include <QTimer>

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    QQuickView view;
    view.setTitle(QStringLiteral("Tovra Connect"));
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setGeometry(10, 10, 440, 800);
    view.setSource(QUrl::fromLocalFile(QStringLiteral(TOVRA_EMPTY_QML)));
    QTimer::singleShot(0, &view, [&view] { view.show(); });
    return QGuiApplication::exec();
}
