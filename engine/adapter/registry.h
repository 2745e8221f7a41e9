#pragma once

// Where outbounds, transports, securities, masks, inbounds and multiplexing plug in. Each lives in a
// file of its own and registers itself at start-up:
//
//     namespace {
//     const bool registered = registerOutbound("vless", [](const JsonNode& outbound) -> OutboundBuilder {
//         auto settings = parseVlessSettings(outbound.object("settings"));  // throws ConfigError
//         return [settings](OutboundEnv& env) { return std::make_unique<VlessOutbound>(settings, env); };
//     });
//     }
//
// A factory runs when a configuration loads: it checks its part of the JSON (throwing ConfigError with
// the JSON path, see JsonNode) and returns a builder. The builder runs when an instance is created.
// A value with no registration fails to load as `path: unsupported value "x"`.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/adapter/inbound.h"
#include "engine/adapter/outbound.h"
#include "engine/adapter/transport.h"
#include "engine/common/json_node.h"

namespace tovra::engine {

using OutboundBuilder = std::function<OutboundPtr(OutboundEnv&)>;
using InboundBuilder = std::function<InboundPtr(InboundEnv&)>;
using TransportBuilder = std::function<std::unique_ptr<Transport>(TransportEnv&)>;
using SecurityBuilder = std::function<std::unique_ptr<Security>(TransportEnv&)>;
using MaskBuilder = std::function<std::unique_ptr<StreamMask>(TransportEnv&)>;
// Wraps a built outbound into a multiplexing one.
using MuxBuilder = std::function<OutboundPtr(OutboundPtr inner, OutboundEnv&)>;

// Given the whole outbound object ("outbounds[i]").
using OutboundFactory = std::function<OutboundBuilder(const JsonNode& outbound)>;
// Given the whole inbound object ("inbounds[i]").
using InboundFactory = std::function<InboundBuilder(const JsonNode& inbound)>;
// Given the "streamSettings" object (e.g. its "wsSettings" or "tlsSettings").
using TransportFactory = std::function<TransportBuilder(const JsonNode& streamSettings)>;
using SecurityFactory = std::function<SecurityBuilder(const JsonNode& streamSettings)>;
// Given one element of "streamSettings.finalmask.tcp".
using MaskFactory = std::function<MaskBuilder(const JsonNode& mask)>;
// Given the outbound's "mux" object, when "enabled" is true.
using MuxFactory = std::function<MuxBuilder(const JsonNode& mux)>;

// Each returns true so that it can initialise a namespace-scope constant.
bool registerOutbound(std::string protocol, OutboundFactory factory);
bool registerInbound(std::string protocol, InboundFactory factory);
bool registerTransport(std::string network, TransportFactory factory);
bool registerSecurity(std::string security, SecurityFactory factory);
bool registerTcpMask(std::string type, MaskFactory factory);
bool registerMux(MuxFactory factory);

const OutboundFactory* findOutbound(std::string_view protocol);
const InboundFactory* findInbound(std::string_view protocol);
const TransportFactory* findTransport(std::string_view network);
const SecurityFactory* findSecurity(std::string_view security);
const MaskFactory* findTcpMask(std::string_view type);
const MuxFactory* findMux();

}  // namespace tovra::engine
