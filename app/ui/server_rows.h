#pragma once

#include <vector>

#include <QAbstractListModel>
#include <QVariantMap>

#include "app/state/app_state.h"

namespace tovra::ui {

// The servers sheet as one flat list: each subscription's header row followed by its server rows.
// A list view then makes only the rows on screen, and a change of the state updates the rows that
// changed in place instead of rebuilding the sheet.
class ServerRows final : public QAbstractListModel
{
    Q_OBJECT
public:
    enum Role { isHeaderRole = Qt::UserRole + 1, subRole, serverRole };

    explicit ServerRows(const AppState& app, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Brings the rows up to the state: resets only when rows were added, removed or moved.
    void refresh();

private:
    struct Row
    {
        const void* source = nullptr;  // the subscription or server the row shows
        QVariantMap data;
    };
    std::vector<Row> rows() const;

    const AppState& _app;
    std::vector<Row> _rows;
    std::vector<ServerPtr> _shown;  // keeps the servers of `_rows` alive, so no address is reused
};

}  // namespace tovra::ui
