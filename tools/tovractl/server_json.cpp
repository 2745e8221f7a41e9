#include "tools/tovractl/server_json.h"

namespace tovra::ctl {

Json serverJson(const Server& server)
{
    Json json = Json::object();
    json["id"] = toJson(server.id());
    json["name"] = toJson(server.name);
    json["protocol"] = toJson(server.protocol);
    json["address"] = toJson(server.address);
    json["port"] = server.port;
    json["description"] = toJson(server.description());
    json["flag"] = toJson(server.flag());
    json["isUdp"] = server.isUdp();
    json["link"] = toJson(server.link);
    json["outbound"] = server.outbound;
    json["deps"] = Json(server.deps);
    return json;
}

}  // namespace tovra::ctl
