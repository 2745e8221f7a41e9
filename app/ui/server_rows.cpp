#include "app/ui/server_rows.h"

#include "app/ui/view_logic.h"

namespace tovra::ui {

ServerRows::ServerRows(const AppState& app, QObject* parent) : QAbstractListModel(parent), _app(app)
{
    refresh();
}

int ServerRows::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(_rows.size());
}

QVariant ServerRows::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= int(_rows.size()))
        return {};
    const Row& row = _rows[std::size_t(index.row())];
    const bool header = row.data.contains(QStringLiteral("info"));
    switch (role) {
    case isHeaderRole: return header;
    case subRole: return header ? QVariant(row.data) : QVariant();
    case serverRole: return header ? QVariant() : QVariant(row.data);
    default: return {};
    }
}

QHash<int, QByteArray> ServerRows::roleNames() const
{
    return {{isHeaderRole, "isHeader"}, {subRole, "sub"}, {serverRole, "server"}};
}

std::vector<ServerRows::Row> ServerRows::rows() const
{
    std::vector<Row> out;
    const QDateTime now = _app.clock().now();
    // Server rows of the servers already shown are kept as they are: a server never changes, only
    // the list that holds it.
    for (std::size_t i = 0; i < _app.subs().size(); ++i) {
        const Subscription& sub = *_app.subs()[i];
        out.push_back({&sub, QVariantMap{{QStringLiteral("index"), int(i)},
                                         {QStringLiteral("name"), sub.name},
                                         {QStringLiteral("hasUrl"), sub.url.has_value()},
                                         {QStringLiteral("info"), subHeaderLine(sub, now)}}});
        for (const ServerPtr& server : sub.servers) {
            const std::size_t at = out.size();
            if (at < _rows.size() && _rows[at].source == server.get()) {
                out.push_back(_rows[at]);
                continue;
            }
            out.push_back({server.get(), QVariantMap{{QStringLiteral("id"), server->id()},
                                                     {QStringLiteral("title"), stripFlags(server->name)},
                                                     {QStringLiteral("description"), server->description()},
                                                     {QStringLiteral("flagImage"), flagImage(*server)}}});
        }
    }
    return out;
}

void ServerRows::refresh()
{
    std::vector<Row> next = rows();
    std::vector<ServerPtr> shown = _app.servers();
    const bool sameShape = next.size() == _rows.size() &&
                           std::equal(next.begin(), next.end(), _rows.begin(),
                                      [](const Row& a, const Row& b) { return a.source == b.source; });
    if (!sameShape) {
        beginResetModel();
        _rows = std::move(next);
        _shown = std::move(shown);
        endResetModel();
        return;
    }
    for (std::size_t i = 0; i < next.size(); ++i) {
        if (next[i].data == _rows[i].data)
            continue;
        _rows[i] = std::move(next[i]);
        const QModelIndex at = index(int(i));
        emit dataChanged(at, at);
    }
}

}  // namespace tovra::ui
