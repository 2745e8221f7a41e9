#include "app/state/update.h"

#include <stdexcept>
#include <string>

#include <QStringDecoder>

#include "app/platform/http.h"

namespace tovra {

QCoro::Task<std::optional<UpdateInfo>> checkUpdate(QNetworkAccessManager& network, Clock& clock,
                                                   QUrl manifest)
{
    // Built as a named value: g++ 12 may destroy a braced temporary inside co_await twice.
    HttpRequest request{manifest, "GET", {}, {}, Millis(10000)};
    const HttpResponse response = co_await httpSend(network, clock, std::move(request));
    // A refused or broken answer is a failed check, never "no newer version": the automatic check
    // keeps its offer and the manual one says it could not check.
    if (response.status != 200)
        throw std::runtime_error("update manifest: status " + std::to_string(response.status));
    QStringDecoder strict(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = strict(response.body);
    if (strict.hasError())
        throw JsonFormatError("update manifest: malformed UTF-8");
    co_return parseUpdate(text);
}

}  // namespace tovra
