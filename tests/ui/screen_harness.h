#pragma once

// The real screens over the state harness's AppState, in a 440×800 window, with lookups by object
// name and clicks where a person would click.

#include <memory>
#include <vector>

#include <QQuickItem>
#include <QQuickView>
#include <QStringList>

#include "app/ui/app_view.h"
#include "tests/state/state_harness.h"

namespace tovra::test {

class UiHarness : public StateHarness
{
protected:
    UiHarness();
    ~UiHarness() override;

    // Shows the root screen (the state was loaded when the harness was made).
    void show();
    // The visible item with this object name anywhere in the window (pages, sheets, dialogs), or null.
    QQuickItem* find(const QString& name) const;
    // Waits until such an item is visible; fails the test otherwise.
    QQuickItem* need(const QString& name);
    bool waitFor(const std::function<bool()>& condition);
    // Waits until no page slides and every sheet or dialog is wholly open or wholly closed; fails the
    // test otherwise.
    void settle();
    void click(QQuickItem* item);
    // Settles first, so that the item sits where it is drawn.
    void click(const QString& name);
    QString text(const QString& name) { return need(name)->property("text").toString(); }
    // Every sheet, dialog and menu of the window, open or not.
    std::vector<QObject*> popups() const;
    // The page on top of the window's stack.
    QQuickItem* topPage() const;
    void back();
    // Adds a subscription of pasted links straight through the app state.
    void addLinks(const QByteArray& links);

    std::unique_ptr<ui::AppView> view;
    std::unique_ptr<QQuickView> window;
    QStringList messages;  // every message-bar text, in order
};

}  // namespace tovra::test
