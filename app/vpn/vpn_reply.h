#pragma once

// Reading the host's reply lines, and the two replies the app makes up itself.

#include <optional>
#include <utility>

#include <QByteArray>
#include <QString>

#include "app/model/models.h"

namespace tovra {

inline constexpr auto kNoAnswer = "нет ответа от ядра";
inline constexpr auto kHostGone = "ядро остановилось";

// A request for the host; the caller adds the command's fields.
Json hostRequest(const char* cmd);
// "ok" false with the given "error".
Json madeUpReply(const char* error);
// Id and object of one line of host output; none for a line that is not a JSON object with an id.
std::optional<std::pair<qint64, Json>> replyId(const QByteArray& line);

bool isOk(const Json& reply);
// A text member, empty when absent or not text.
QString textField(const Json& reply, const char* key);
// An integer member, if present.
std::optional<qint64> intField(const Json& reply, const char* key);

}  // namespace tovra
