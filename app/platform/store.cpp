#include "app/platform/store.h"

#include <QFile>

#include "app/platform/http.h"

namespace tovra {

QString netError(const std::exception& error)
{
    if (const auto* large = dynamic_cast<const HttpBodyTooLarge*>(&error))
        return QStringLiteral("Сервер подписки прислал больше %1 МБ. Проверьте ссылку")
            .arg(large->limit() >> 20);
    const auto* http = dynamic_cast<const HttpFailure*>(&error);
    const QString text = http ? http->text() : QString::fromUtf8(error.what());
    const bool noNetwork = (http && (http->code() == QNetworkReply::HostNotFoundError ||
                                     http->code() == QNetworkReply::NetworkSessionFailedError)) ||
                           text.contains(QLatin1String("Network is unreachable")) ||
                           text.contains(QLatin1String("errno = 101")) ||
                           text.contains(QLatin1String("Failed host lookup")) ||
                           text.contains(QLatin1String("No address associated"));
    if (noNetwork)
        return QStringLiteral("Нет интернета на устройстве. Проверьте Wi-Fi или мобильную сеть");
    if ((http && http->timedOut()) || text.contains(QLatin1String("timed out")))
        return QStringLiteral("Сервер подписки не ответил вовремя. Попробуйте ещё раз");
    return QStringLiteral("Не удалось связаться с сервером подписки. Попробуйте позже");
}

QCoro::Task<QString> readTail(QString path, qint64 bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        co_return QString();
    const qint64 length = file.size();
    if (bytes < length)
        file.seek(length - bytes);
    co_return QString::fromUtf8(file.read(bytes));
}

}  // namespace tovra
