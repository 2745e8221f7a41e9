#pragma once

// Helpers for the links tests: JSON written readably in a test, compared as compact text.

#include <string>

#include <QString>

#include "app/model/models.h"

namespace tovra::test {

// Compact JSON text of `json` (members keep the order written).
inline std::string compact(const std::string& json)
{
    return Json::parse(json).dump();
}

// Compact JSON text of the outbound a link gives, or "null" when it gives no server.
inline std::string outboundOf(const QString& link)
{
    const auto server = Server::parse(link);
    return server ? server->outbound.dump() : "null";
}

inline QString base64Of(const QString& text, QByteArray::Base64Options options = QByteArray::Base64Encoding)
{
    return QString::fromLatin1(text.toUtf8().toBase64(options));
}

// The TLS-hello fragment mask of TCP streams with TLS or REALITY.
inline const std::string kFragment =
    R"({"tcp":[{"type":"fragment","settings":{"packets":"tlshello","length":"10-20","delays":["0"]}}]})";

}  // namespace tovra::test
