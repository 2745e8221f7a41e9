#include "app/vpn/vpn_reply.h"
#include "engine/common/outside_json.h"

namespace tovra {

Json hostRequest(const char* cmd)
{
    Json request = Json::object();
    request["cmd"] = cmd;
    return request;
}

Json madeUpReply(const char* error)
{
    Json reply = Json::object();
    reply["ok"] = false;
    reply["error"] = error;
    return reply;
}

std::optional<std::pair<qint64, Json>> replyId(const QByteArray& line)
{
    Json reply =
        parseOutsideJsonOrDiscard<Json>(std::string_view(line.constData(), std::size_t(line.size())));
    if (!reply.is_object())
        return std::nullopt;
    const auto id = intField(reply, "id");
    if (!id)
        return std::nullopt;
    return std::make_pair(*id, std::move(reply));
}

bool isOk(const Json& reply)
{
    const auto it = reply.find("ok");
    return it != reply.end() && it->is_boolean() && it->get<bool>();
}

QString textField(const Json& reply, const char* key)
{
    const auto it = reply.find(key);
    return it != reply.end() && it->is_string() ? qstr(*it) : QString();
}

std::optional<qint64> intField(const Json& reply, const char* key)
{
    const auto it = reply.find(key);
    if (it == reply.end() || !it->is_number_integer())
        return std::nullopt;
    return it->get<qint64>();
}

}  // namespace tovra
