#include "app/ui/qr_image.h"

#include <algorithm>
#include <memory>

#include <QPainter>
#include <QUrl>

#include <qrencode.h>

namespace tovra::ui {

namespace {
constexpr int kQuietZone = 10;
}

QImage qrImage(const QString& text, int side)
{
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(Qt::white);
    const QByteArray data = text.toUtf8();
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString8bit(data.constData(), 0, QR_ECLEVEL_L), &QRcode_free);
    if (!code)
        return image;
    const int modules = code->width;
    // Whole pixels per module, so that no seams show between modules; the code stays centred.
    const int cell = std::max(1, (side - 2 * kQuietZone) / modules);
    const int offset = (side - cell * modules) / 2;
    QPainter painter(&image);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    for (int y = 0; y < modules; ++y) {
        for (int x = 0; x < modules; ++x) {
            if (code->data[y * modules + x] & 1)
                painter.drawRect(offset + x * cell, offset + y * cell, cell, cell);
        }
    }
    return image;
}

QImage QrImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize)
{
    const int side = requestedSize.width() > 0 ? requestedSize.width() : 240;
    QImage image = qrImage(QUrl::fromPercentEncoding(id.toUtf8()), side);
    if (size)
        *size = image.size();
    return image;
}

}  // namespace tovra::ui
