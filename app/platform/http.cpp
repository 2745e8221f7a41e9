#include "app/platform/http.h"

#include <QPointer>
#include <QScopeGuard>

#include <QNetworkRequest>

#include "app/platform/async_event.h"

namespace tovra {

QCoro::Task<HttpResponse> httpSend(QNetworkAccessManager& network, Clock& clock, HttpRequest request)
{
    if (!request.url.isValid() || request.url.scheme().isEmpty() || request.url.host().isEmpty())
        throw HttpFailure(QNetworkReply::ProtocolUnknownError,
                          QStringLiteral("Invalid URL: ") + request.url.toString(QUrl::RemoveUserInfo));
    QNetworkRequest req(request.url);
    for (const auto& [name, value] : request.headers)
        req.setRawHeader(name, value);
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);

    // The manager owns its replies and deletes them when it goes, so the reply is only watched here.
    QPointer<QNetworkReply> reply(network.sendCustomRequest(req, request.verb, request.body));
    const auto release = qScopeGuard([&reply] {
        if (reply) {
            reply->disconnect();
            reply->deleteLater();
        }
    });
    AsyncEvent finished;
    QObject::connect(reply, &QNetworkReply::finished, reply, [&finished] { finished.set(); });
    QObject::connect(reply, &QObject::destroyed, reply, [&finished] { finished.set(); });
    bool tooLarge = false;
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                     [&reply, &tooLarge, limit = request.bodyLimit](qint64 received, qint64 total) {
                         if (received <= limit && total <= limit)
                             return;
                         tooLarge = true;
                         reply->abort();
                     });
    if (!reply->isFinished() && !co_await finished.wait(clock, request.timeout)) {
        if (reply)
            reply->abort();
        throw HttpFailure(QNetworkReply::TimeoutError, QStringLiteral("Operation timed out"), true);
    }
    if (tooLarge)
        throw HttpBodyTooLarge(request.bodyLimit);
    if (!reply)
        throw HttpFailure(QNetworkReply::OperationCanceledError, QStringLiteral("Operation canceled"));

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        throw HttpFailure(reply->error(), reply->errorString());
    HttpResponse response;
    response.status = status.toInt();
    response.body = reply->readAll();
    for (const auto& [name, value] : reply->rawHeaderPairs()) {
        const QString key = QString::fromLatin1(name).toLower();
        if (!response.headers.count(key))
            response.headers.emplace(key, QString::fromUtf8(value));
    }
    co_return response;
}

}  // namespace tovra
