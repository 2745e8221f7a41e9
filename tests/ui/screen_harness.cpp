#include "tests/ui/screen_harness.h"

#include <algorithm>
#include <set>

#include <QQmlEngine>
#include <QTest>

namespace tovra::test {

namespace {

void collect(QQuickItem* item, const QString& name, QQuickItem*& found)
{
    if (!item || found)
        return;
    if (item->objectName() == name && item->isVisible()) {
        found = item;
        return;
    }
    for (QQuickItem* child : item->childItems())
        collect(child, name, found);
}

// Scrolls the nearest scrolling area so that the item is in view, as a person would before tapping it.
void scrollTo(QQuickItem* item)
{
    for (QQuickItem* area = item->parentItem(); area; area = area->parentItem()) {
        if (!area->inherits("QQuickFlickable"))
            continue;
        const double y = item->mapToItem(area, QPointF(0, 0)).y();
        if (y >= 0 && y + item->height() <= area->height())
            return;
        const double most = std::max(0.0, area->property("contentHeight").toDouble() - area->height());
        const double target =
            area->property("contentY").toDouble() + y - (area->height() - item->height()) / 2;
        area->setProperty("contentY", std::clamp(target, 0.0, most));
        return;
    }
}

// Every popup (sheet, dialog, menu) of the window: those declared in items that are on screen (a
// dialog inside a sheet's row), and those of the root.
void collectPopups(QQuickItem* item, std::set<QObject*>& out)
{
    for (QObject* child : item->children())
        if (child->inherits("QQuickPopup"))
            out.insert(child);
    for (QQuickItem* child : item->childItems())
        collectPopups(child, out);
}

}  // namespace

UiHarness::UiHarness()
{
    view = std::make_unique<ui::AppView>(app(), env.brand);
    QObject::connect(view.get(), &ui::AppView::message, [this](const QString& text) { messages << text; });
    run(app().load());
}

UiHarness::~UiHarness()
{
    window.reset();
    view.reset();
}

void UiHarness::show()
{
    window = std::make_unique<QQuickView>();
    window->engine()->addImportPath(QStringLiteral("qrc:/"));
    view->install(*window->engine());
    window->setResizeMode(QQuickView::SizeRootObjectToView);
    window->resize(440, 800);
    window->setSource(QUrl(QStringLiteral("qrc:/Tovra/Ui/Main.qml")));
    ASSERT_EQ(window->status(), QQuickView::Ready) << window->errors().value(0).toString().toStdString();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    need(QStringLiteral("homeScreen"));
}

QQuickItem* UiHarness::find(const QString& name) const
{
    QQuickItem* found = nullptr;
    collect(window->contentItem(), name, found);
    return found;
}

QQuickItem* UiHarness::need(const QString& name)
{
    QQuickItem* item = nullptr;
    const bool seen = pumpUntil([&] { return (item = find(name)) != nullptr; }, std::chrono::seconds(5));
    EXPECT_TRUE(seen) << "no visible item " << name.toStdString();
    if (!seen)
        throw std::runtime_error("missing item " + name.toStdString());
    return item;
}

bool UiHarness::waitFor(const std::function<bool()>& condition)
{
    // A bound for a sanitizer build on a loaded machine; the screens answer in milliseconds.
    return pumpUntil(condition, std::chrono::seconds(20));
}

void UiHarness::settle()
{
    const auto still = [&] {
        const QQuickItem* stack = nullptr;
        QQuickItem* found = nullptr;
        collect(window->contentItem(), QStringLiteral("stack"), found);
        stack = found;
        if (stack && stack->property("busy").toBool())
            return false;
        // A popup in its enter or exit transition is visible but not "opened".
        bool anyOpen = false;
        for (QObject* popup : popups()) {
            if (popup->property("visible").toBool() != popup->property("opened").toBool())
                return false;
            anyOpen = anyOpen || popup->property("opened").toBool();
        }
        // A closed popup leaves the window's overlay a frame or two later; until then it takes the clicks.
        for (QQuickItem* child : window->contentItem()->childItems())
            if (child->inherits("QQuickOverlay") && child->isVisible() && !anyOpen)
                return false;
        return true;
    };
    EXPECT_TRUE(waitFor(still)) << "transitions still running";
}

void UiHarness::click(const QString& name)
{
    settle();
    click(need(name));
}

void UiHarness::click(QQuickItem* item)
{
    scrollTo(item);
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, centre.toPoint());
    pumpFor(std::chrono::milliseconds(30));
}

std::vector<QObject*> UiHarness::popups() const
{
    std::set<QObject*> found;
    collectPopups(window->contentItem(), found);
    for (QObject* object : window->rootObject()->findChildren<QObject*>())
        if (object->inherits("QQuickPopup"))
            found.insert(object);
    return {found.begin(), found.end()};
}

QQuickItem* UiHarness::topPage() const
{
    QQuickItem* stack = nullptr;
    collect(window->contentItem(), QStringLiteral("stack"), stack);
    return stack ? stack->property("currentItem").value<QQuickItem*>() : nullptr;
}

void UiHarness::back()
{
    click(QStringLiteral("backButton"));
}

void UiHarness::addLinks(const QByteArray& links)
{
    run(app().add(QString::fromUtf8(links)));
}

}  // namespace tovra::test
