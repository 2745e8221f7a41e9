#pragma once

// Outbound objects of the interoperability tests, pointed at the servers of peers.h.

#include <nlohmann/json.hpp>

#include "tests/protocols/peers.h"

namespace tovra::engine::test {

using nlohmann::json;
using tovra::test::Peers;

inline json tlsSettings(const Peers& p, json extra = json::object())
{
    json t = {
        {"serverName", "peer.test"},
        {"certificates", json::array({{{"certificateFile", p.pki.caCert.string()}, {"usage", "verify"}}})}};
    t.update(extra);
    return t;
}

inline json shadowsocks(int port, const std::string& method, const std::string& password)
{
    return {
        {"protocol", "shadowsocks"},
        {"settings",
         {{"servers",
           json::array(
               {{{"address", "127.0.0.1"}, {"port", port}, {"method", method}, {"password", password}}})}}}};
}

inline json trojan(int port, const std::string& password, json stream)
{
    return {
        {"protocol", "trojan"},
        {"settings",
         {{"servers", json::array({{{"address", "127.0.0.1"}, {"port", port}, {"password", password}}})}}},
        {"streamSettings", std::move(stream)}};
}

inline json vmess(int port, const std::string& id, const std::string& security, json stream)
{
    return {
        {"protocol", "vmess"},
        {"settings",
         {{"vnext",
           json::array({{{"address", "127.0.0.1"},
                         {"port", port},
                         {"users", json::array({{{"id", id}, {"alterId", 0}, {"security", security}}})}}})}}},
        {"streamSettings", std::move(stream)}};
}

inline json vless(int port, const std::string& id, json stream)
{
    return {{"protocol", "vless"},
            {"settings",
             {{"vnext", json::array({{{"address", "127.0.0.1"},
                                      {"port", port},
                                      {"users", json::array({{{"id", id}, {"encryption", "none"}}})}}})}}},
            {"streamSettings", std::move(stream)}};
}

inline json tcpTls(const Peers& p, json extra = json::object())
{
    return {{"network", "tcp"}, {"security", "tls"}, {"tlsSettings", tlsSettings(p, std::move(extra))}};
}

inline json ws(const std::string& path, bool tls, const Peers& p)
{
    json s = {{"network", "ws"}, {"wsSettings", {{"path", path}, {"host", "peer.test"}}}};
    if (tls) {
        s["security"] = "tls";
        s["tlsSettings"] = tlsSettings(p);
    }
    return s;
}

inline const json kFragment = {
    {"tcp",
     json::array({{{"type", "fragment"},
                   {"settings", {{"packets", "tlshello"}, {"length", "10-20"}, {"delays", {"0"}}}}}})}};

}  // namespace tovra::engine::test
