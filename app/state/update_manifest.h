#pragma once

// The update manifest's text: a newer build of the app on offer.

#include <optional>

#include <QString>

#include "app/model/models.h"

namespace tovra {

constexpr int kAppBuild = TOVRA_BUILD_NUMBER;
inline QString appVersion()
{
    return QStringLiteral(TOVRA_VERSION);
}

// Offer in the manifest's "windows" entry, or none when it offers nothing newer than this build.
// Throws JsonFormatError when the text is not a JSON object or passes the limits of outside JSON.
std::optional<UpdateInfo> parseUpdate(const QString& text);

}  // namespace tovra
