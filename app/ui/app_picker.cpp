#include "app/ui/app_picker.h"

#include <QPointer>

#include "app/ui/view_logic.h"

namespace tovra::ui {

namespace {

// A failed listing leaves the picker waiting: it then offers neither programs nor the add entry.
QCoro::Task<void> listPrograms(Vpn& vpn, QPointer<AppPicker> picker)
{
    std::vector<AppInfo> running;
    try {
        running = co_await vpn.apps();
    } catch (...) {
        co_return;
    }
    if (picker)
        picker->setRunning(std::move(running));
}

}  // namespace

AppPicker::AppPicker(Vpn& vpn, const QStringList& selection, QObject* parent) : QObject(parent)
{
    for (const QString& name : selection)
        _sel.insert(name);
    listPrograms(vpn, this);
}

void AppPicker::setRunning(std::vector<AppInfo> running)
{
    _running = std::move(running);
    emit listChanged();
}

void AppPicker::setQuery(const QString& text)
{
    _query = text.toLower();
    emit listChanged();
}

void AppPicker::setShowSystem(bool on)
{
    _showSystem = on;
    emit listChanged();
}

QString AppPicker::addName() const
{
    if (!_running)
        return {};
    return pickerList(*_running, _sel, _query, _showSystem).addName.value_or(QString());
}

QVariantList AppPicker::entries() const
{
    QVariantList out;
    if (!_running)
        return out;
    for (const PickerEntry& e : pickerList(*_running, _sel, _query, _showSystem).entries) {
        out << QVariantMap{{QStringLiteral("exe"), e.exe},
                           {QStringLiteral("title"), e.title},
                           {QStringLiteral("selected"), e.selected}};
    }
    return out;
}

void AppPicker::setChecked(const QString& exe, bool on)
{
    if (on)
        _sel.insert(exe);
    else
        _sel.erase(exe);
    emit listChanged();
}

void AppPicker::addCandidate()
{
    const QString name = addName();
    if (name.isEmpty())
        return;
    _sel.insert(name);
    emit listChanged();
}

}  // namespace tovra::ui
