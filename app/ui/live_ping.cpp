#include "app/ui/live_ping.h"

#include <QPointer>

#include "app/ui/view_logic.h"

namespace tovra::ui {

namespace {

QCoro::Task<void> measureLoop(AppState& app, ServerPtr server, QPointer<LivePing> view)
{
    using namespace std::chrono_literals;
    while (view) {
        std::optional<int> ms;
        try {
            ms = co_await app.measure(server);
        } catch (...) {
            ms.reset();
        }
        if (!view)
            co_return;
        view->append(ms.value_or(-1));
        co_await app.clock().sleep(1s);
    }
}

}  // namespace

LivePing::LivePing(AppState& app, ServerPtr server, QObject* parent)
    : QObject(parent), _server(std::move(server))
{
    measureLoop(app, _server, this);
}

QString LivePing::title() const
{
    return QStringLiteral("Живой пинг: ") + flagLetters(_server->name);
}

QVariantList LivePing::samplesList() const
{
    QVariantList out;
    for (int v : _samples)
        out << v;
    return out;
}

QString LivePing::summary() const
{
    return livePingSummary(_samples);
}

void LivePing::append(int sample)
{
    _samples.push_back(sample);
    if (_samples.size() > kMaxSamples)
        _samples.erase(_samples.begin());
    emit samplesChanged();
}

}  // namespace tovra::ui
