#pragma once

// "image://qr/<percent-encoded link>": the link's QR code (level L, size chosen by length), drawn on a
// white square with a quiet zone of 10 inside it.

#include <QImage>
#include <QQuickImageProvider>

namespace tovra::ui {

QImage qrImage(const QString& text, int side);

class QrImageProvider : public QQuickImageProvider
{
public:
    QrImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

}  // namespace tovra::ui
