#pragma once

// One HTTP exchange of the app, with its time limit on the Clock (so tests can run it in virtual time).

#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "app/platform/clock.h"

namespace tovra {

struct HttpResponse
{
    QByteArray body;
    std::map<QString, QString> headers;  // lower-case name → value
    int status = 0;
};

// The request got no response: bad URL, network error or time-out.
class HttpFailure : public std::runtime_error
{
public:
    HttpFailure(QNetworkReply::NetworkError code, const QString& text, bool timedOut = false)
        : std::runtime_error(text.toStdString()), _code(code), _text(text), _timedOut(timedOut)
    {
    }
    QNetworkReply::NetworkError code() const { return _code; }
    const QString& text() const { return _text; }
    bool timedOut() const { return _timedOut; }

private:
    QNetworkReply::NetworkError _code;
    QString _text;
    bool _timedOut;
};

// The response body grew beyond the request's limit; the transfer was stopped there.
class HttpBodyTooLarge : public HttpFailure
{
public:
    explicit HttpBodyTooLarge(qint64 limit)
        : HttpFailure(QNetworkReply::OperationCanceledError,
                      QStringLiteral("Response body is larger than %1 MiB").arg(limit >> 20)),
          _limit(limit)
    {
    }
    qint64 limit() const { return _limit; }

private:
    qint64 _limit;
};

using HttpHeaders = std::vector<std::pair<QByteArray, QByteArray>>;  // sent in this order

struct HttpRequest
{
    QUrl url;
    QByteArray verb = "GET";
    HttpHeaders headers;
    QByteArray body;
    Millis timeout{15000};
    // Far above any real subscription or manifest; a server that sends without end is cut off here.
    qint64 bodyLimit = qint64(32) << 20;
};

// Any status is a response; only a missing response throws HttpFailure.
QCoro::Task<HttpResponse> httpSend(QNetworkAccessManager& network, Clock& clock, HttpRequest request);

}  // namespace tovra
