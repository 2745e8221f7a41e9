#include "app/ui/ping_chart.h"

#include <algorithm>

#include <QPainter>
#include <QPainterPath>

namespace tovra::ui {

PingChart::PingChart(QQuickItem* parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
    connect(this, &PingChart::styleChanged, this, [this] { update(); });
}

double PingChart::topOf(const QVariantList& samples)
{
    int largest = 100;
    for (const QVariant& v : samples)
        largest = std::max(largest, v.toInt());
    return largest * 1.2;
}

void PingChart::paint(QPainter* painter)
{
    const double w = width();
    const double h = height();
    painter->setPen(QPen(_grid, 0));
    for (double y : {0.0, h / 2, h})
        painter->drawLine(QPointF(0, y), QPointF(w, y));
    if (_samples.isEmpty())
        return;

    const double top = topOf(_samples);
    QPainterPath curve;
    bool previousGood = false;
    for (int i = 0; i < _samples.size(); ++i) {
        const int v = _samples[i].toInt();
        const double x = i * w / 59;
        if (v < 0) {
            painter->setPen(QPen(_fail, 0));
            painter->drawLine(QPointF(x, 0), QPointF(x, h));
            previousGood = false;
            continue;
        }
        const double y = (1 - v / top) * h;
        if (previousGood) {
            curve.lineTo(x, y);
        } else {
            curve.moveTo(x, y);
            painter->setPen(Qt::NoPen);
            painter->setBrush(_line);
            painter->drawEllipse(QPointF(x, y), 1.5, 1.5);
        }
        previousGood = true;
    }
    painter->setBrush(Qt::NoBrush);
    painter->setPen(QPen(_line, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter->drawPath(curve);
}

}  // namespace tovra::ui
