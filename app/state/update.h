#pragma once

// The update check: the manifest fetched over HTTPS.

#include <optional>

#include <QNetworkAccessManager>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "app/model/models.h"
#include "app/platform/clock.h"
#include "app/state/update_manifest.h"

namespace tovra {

// GET of the manifest (10 s limit). A network failure or time-out throws HttpFailure, a status other
// than 200 std::runtime_error, malformed UTF-8 or JSON JsonFormatError.
QCoro::Task<std::optional<UpdateInfo>> checkUpdate(QNetworkAccessManager& network, Clock& clock,
                                                   QUrl manifest);

}  // namespace tovra
