#pragma once

// The developer screen's live latency graph: one measurement of the server at a time, a second's pause
// between them, the last 60 results kept (-1 for no answer). Destroying it ends the loop.

#include <vector>

#include <QObject>
#include <QVariantList>

#include "app/state/app_state.h"

namespace tovra::ui {

class LivePing : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QVariantList samples READ samplesList NOTIFY samplesChanged)
    Q_PROPERTY(QString summary READ summary NOTIFY samplesChanged)

public:
    static constexpr std::size_t kMaxSamples = 60;

    LivePing(AppState& app, ServerPtr server, QObject* parent = nullptr);

    QString title() const;
    QVariantList samplesList() const;
    QString summary() const;
    const std::vector<int>& samples() const { return _samples; }
    void append(int sample);

signals:
    void samplesChanged();

private:
    ServerPtr _server;
    std::vector<int> _samples;
};

}  // namespace tovra::ui
