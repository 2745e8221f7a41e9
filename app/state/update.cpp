#include "app/state/update.h"

#include <stdexcept>
#include <string>

#include <QStringDecoder>

#include "app/platform/http.h"

namespace tovra {

namespace {

// The manifest's "version" and "notes" may be any JSON value; they are shown as text.
QString textForm(const Json& value)
{
    if (value.is_null())
        return {};
    if (value.is_string())
        return qstr(value);
    return QString::fromStdString(value.dump());
}

}  // namespace

std::optional<UpdateInfo> parseUpdate(const QString& text)
{
    const Json doc = Json::parse(text.toStdString(), nullptr, false);
    if (!doc.is_object())
        throw JsonFormatError("update manifest: expected a JSON object");
    const auto w = doc.find("windows");
    if (w == doc.end() || !w->is_object())
        return std::nullopt;
    const auto build = w->find("build");
    const auto url = w->find("url");
    if (build == w->end() || !build->is_number_integer() || url == w->end() || !url->is_string())
        return std::nullopt;
    if (build->get<std::int64_t>() <= kAppBuild)
        return std::nullopt;
    return UpdateInfo{textForm(w->value("version", Json())), static_cast<int>(build->get<std::int64_t>()),
                      qstr(*url), textForm(w->value("notes", Json()))};
}

QCoro::Task<std::optional<UpdateInfo>> checkUpdate(QNetworkAccessManager& network, Clock& clock, QUrl manifest)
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
