#pragma once

// The live latency curve: grid at top, middle and bottom; a failure line for each lost sample; the
// curve broken at failures, each new piece marked with a dot. 60 samples span the width.

#include <QColor>
#include <QQuickPaintedItem>
#include <QVariantList>

namespace tovra::ui {

class PingChart : public QQuickPaintedItem
{
    Q_OBJECT
    Q_PROPERTY(QVariantList samples MEMBER _samples NOTIFY styleChanged)
    Q_PROPERTY(QColor lineColor MEMBER _line NOTIFY styleChanged)
    Q_PROPERTY(QColor gridColor MEMBER _grid NOTIFY styleChanged)
    Q_PROPERTY(QColor failColor MEMBER _fail NOTIFY styleChanged)

public:
    explicit PingChart(QQuickItem* parent = nullptr);
    void paint(QPainter* painter) override;

    // The value the chart's top edge stands for.
    static double topOf(const QVariantList& samples);

signals:
    void styleChanged();

private:
    QVariantList _samples;
    QColor _line;
    QColor _grid;
    QColor _fail;
};

}  // namespace tovra::ui
