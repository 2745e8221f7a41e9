#pragma once

// The update manifest: a newer build of the app on offer.

#include <optional>

#include <QNetworkAccessManager>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "app/platform/clock.h"
#include "app/model/models.h"

namespace tovra {

constexpr int kAppBuild = TOVRA_BUILD_NUMBER;
inline QString appVersion() { return QStringLiteral(TOVRA_VERSION); }

// Offer in the manifest's "windows" entry, or none when it offers nothing newer than this build.
// Throws JsonFormatError when the text is not a JSON object.
std::optional<UpdateInfo> parseUpdate(const QString& text);

// GET of the manifest (10 s limit). A network failure or time-out throws HttpFailure, a status other
// than 200 std::runtime_error, malformed UTF-8 or JSON JsonFormatError.
QCoro::Task<std::optional<UpdateInfo>> checkUpdate(QNetworkAccessManager& network, Clock& clock, QUrl manifest);

}  // namespace tovra
