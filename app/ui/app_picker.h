#pragma once

// The program picker's state: the running programs (asked for once), the selection, the search text.

#include <optional>
#include <vector>

#include <QObject>
#include <QVariantList>

#include "app/model/models.h"
#include "app/vpn/vpn.h"

namespace tovra::ui {

class AppPicker : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool loaded READ loaded NOTIFY listChanged)
    Q_PROPERTY(int count READ count NOTIFY listChanged)
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY listChanged)
    Q_PROPERTY(bool showSystem READ showSystem WRITE setShowSystem NOTIFY listChanged)
    Q_PROPERTY(QString addName READ addName NOTIFY listChanged)
    Q_PROPERTY(QVariantList entries READ entries NOTIFY listChanged)
    Q_PROPERTY(QStringList selection READ selection NOTIFY listChanged)

public:
    AppPicker(Vpn& vpn, const QStringList& selection, QObject* parent = nullptr);

    bool loaded() const { return _running.has_value(); }
    int count() const { return int(_sel.size()); }
    QString query() const { return _query; }
    void setQuery(const QString& text);
    bool showSystem() const { return _showSystem; }
    void setShowSystem(bool on);
    QString addName() const;  // empty when nothing is offered
    QVariantList entries() const;
    QStringList selection() const { return _sel.items(); }

    Q_INVOKABLE void setChecked(const QString& exe, bool on);
    Q_INVOKABLE void addCandidate();

    // The list arrived (tests hand one in directly).
    void setRunning(std::vector<AppInfo> running);

signals:
    void listChanged();

private:
    std::optional<std::vector<AppInfo>> _running;
    OrderedSet _sel;
    QString _query;
    bool _showSystem = false;
};

}  // namespace tovra::ui
