#pragma once

// The split-tunnelling screen's edits: taken from AppState.split when the page opens, kept here until
// the page is left, and stored by save() only when they differ from what is stored.

#include <QJSValue>
#include <QObject>
#include <QVariantList>

#include "app/state/app_state.h"

namespace tovra::ui {

class SplitEditor : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString appsMode READ appsMode WRITE setAppsMode NOTIFY edited)
    Q_PROPERTY(QString appsExplain READ appsExplain NOTIFY edited)
    Q_PROPERTY(QStringList apps READ apps WRITE setApps NOTIFY edited)
    Q_PROPERTY(bool strict READ strict WRITE setStrict NOTIFY edited)
    Q_PROPERTY(bool lan MEMBER _lan NOTIFY edited)
    Q_PROPERTY(bool builtin MEMBER _builtin NOTIFY edited)
    Q_PROPERTY(QVariantList ruleRows READ ruleRows NOTIFY edited)
    Q_PROPERTY(QString rules MEMBER _rules NOTIFY edited)
    Q_PROPERTY(QString proxyRules MEMBER _proxyRules NOTIFY edited)

public:
    explicit SplitEditor(AppState& app, QObject* parent = nullptr);

    QString appsMode() const { return splitModeName(_appsMode); }
    void setAppsMode(const QString& mode);
    QString appsExplain() const;
    QStringList apps() const { return _apps.items(); }
    void setApps(const QStringList& apps);
    bool strict() const { return _netMode == SplitMode::only; }
    void setStrict(bool on);
    // The switchable rules of the routing profile, shown only with the built-in rules on outside strict mode.
    QVariantList ruleRows() const;
    Q_INVOKABLE void setToggle(const QString& id, bool on);

    SplitSettings settings() const;
    // Stores the edits when they changed anything; calls done() when it is finished.
    Q_INVOKABLE void save(const QJSValue& done);
    // Whether save() would store anything.
    bool changedFromStored() const;

signals:
    void edited();

private:
    AppState& _app;
    SplitMode _appsMode;
    OrderedSet _apps;
    SplitMode _netMode;
    bool _lan;
    bool _builtin;
    std::map<QString, bool> _toggles;
    QString _rules;
    QString _proxyRules;
    bool _saving = false;
};

}  // namespace tovra::ui
