// Engine JSON to servers, and the recognition of subscription bodies.
#include "app/links/links_internal.h"

#include "app/links/links.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <unordered_map>

namespace tovra {

namespace {

const std::set<std::string> kNonProxyProtocols = {"freedom", "blackhole", "dns", "loopback"};

// Imported servers always verify the certificate, whatever the source configuration said.
void dropAllowInsecure(Json& outbound)
{
    auto stream = outbound.find("streamSettings");
    if (stream == outbound.end() || !stream->is_object())
        return;
    auto tls = stream->find("tlsSettings");
    if (tls != stream->end() && tls->is_object())
        tls->erase("allowInsecure");
}

const Json* firstOfList(const Json& settings, const char* name)
{
    auto found = settings.find(name);
    if (found == settings.end() || !found->is_array() || found->empty())
        return nullptr;
    return &found->front();
}

// The tags an outbound is dialled through: its proxySettings tag, then its sockopt dialerProxy.
std::vector<std::string> dependencyTags(const Json& outbound)
{
    std::vector<std::string> tags;
    if (auto proxy = outbound.find("proxySettings"); proxy != outbound.end() && proxy->is_object()) {
        if (auto tag = proxy->find("tag"); tag != proxy->end() && tag->is_string())
            tags.push_back(tag->get<std::string>());
    }
    if (auto stream = outbound.find("streamSettings"); stream != outbound.end() && stream->is_object()) {
        if (auto sockopt = stream->find("sockopt"); sockopt != stream->end() && sockopt->is_object()) {
            if (auto dialer = sockopt->find("dialerProxy"); dialer != sockopt->end() && dialer->is_string())
                tags.push_back(dialer->get<std::string>());
        }
    }
    return tags;
}

// The first outbound of each tag.
using TagIndex = std::unordered_map<std::string, std::size_t>;

TagIndex indexTags(const std::vector<Json>& outbounds)
{
    TagIndex index;
    for (std::size_t i = 0; i < outbounds.size(); ++i) {
        auto tag = outbounds[i].find("tag");
        if (tag != outbounds[i].end() && tag->is_string())
            index.emplace(tag->get<std::string>(), i);
    }
    return index;
}

// The proxy outbound followed by everything it is dialled through, depth first. An outbound already
// in the chain is not added again, so reference loops end. Iterative: chains come from outside.
std::vector<std::size_t> chainFrom(const std::vector<Json>& outbounds, const TagIndex& tags,
                                   std::size_t proxy)
{
    struct Frame
    {
        std::vector<std::string> tags;
        std::size_t next = 0;
    };
    std::vector<std::size_t> chain{proxy};
    std::vector<bool> inChain(outbounds.size(), false);
    inChain[proxy] = true;
    std::vector<Frame> stack{{dependencyTags(outbounds[proxy])}};
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.tags.size()) {
            stack.pop_back();
            continue;
        }
        const auto found = tags.find(frame.tags[frame.next++]);
        if (found == tags.end() || inChain[found->second])
            continue;
        inChain[found->second] = true;
        chain.push_back(found->second);
        stack.push_back({dependencyTags(outbounds[found->second])});
    }
    return chain;
}

std::optional<std::size_t> proxyOutbound(const std::vector<Json>& outbounds, const TagIndex& tags)
{
    if (auto tagged = tags.find("proxy"); tagged != tags.end())
        return tagged->second;
    for (std::size_t i = 0; i < outbounds.size(); ++i) {
        auto protocol = outbounds[i].find("protocol");
        const bool known = protocol != outbounds[i].end() && protocol->is_string() &&
                           kNonProxyProtocols.contains(protocol->get_ref<const std::string&>());
        if (!known)
            return i;
    }
    return std::nullopt;
}

QString configurationName(const Json& configuration, int count)
{
    auto remarks = configuration.find("remarks");
    if (remarks != configuration.end() && !remarks->is_null()) {
        if (!remarks->is_string())
            throw JsonFormatError("remarks: expected a text");
        QString text = qstr(*remarks);
        if (!text.trimmed().isEmpty())
            return text;
    }
    return QStringLiteral("Сервер ") + QString::number(count);
}

std::vector<Json> objectOutbounds(const Json& configuration)
{
    std::vector<Json> outbounds;
    auto list = configuration.find("outbounds");
    if (list == configuration.end() || list->is_null())
        return outbounds;
    if (!list->is_array())
        throw JsonFormatError("outbounds: expected a list");
    for (const Json& outbound : *list) {
        if (outbound.is_object())
            outbounds.push_back(outbound);
    }
    return outbounds;
}

bool startsAsJson(const QString& text)
{
    return text.startsWith(QLatin1Char('[')) || text.startsWith(QLatin1Char('{'));
}

}  // namespace

std::shared_ptr<const Server> Server::fromOutbounds(const QString& name, const std::vector<Json>& outbounds,
                                                    const std::optional<QString>& link)
{
    if (outbounds.empty())
        return nullptr;
    std::vector<Json> cleaned = outbounds;
    for (Json& outbound : cleaned)
        dropAllowInsecure(outbound);

    Json outbound = cleaned.front();
    outbound["tag"] = "proxy";
    static const Json kNoSettings = Json::object();
    auto settingsMember = outbound.find("settings");
    const Json& settings =
        settingsMember != outbound.end() && settingsMember->is_object() ? *settingsMember : kNoSettings;
    const Json* entry = &settings;
    if (const Json* first = firstOfList(settings, "vnext"))
        entry = first;
    if (const Json* first = firstOfList(settings, "servers"))
        entry = first;
    if (!entry->is_object())
        return nullptr;
    auto addressMember = entry->find("address");
    auto portMember = entry->find("port");
    const QString address =
        addressMember != entry->end() && !addressMember->is_null() ? jsonText(*addressMember) : QString();
    const int port = portMember != entry->end() ? portNumber(jsonText(*portMember)) : 0;
    if (address.isEmpty() || port == 0)
        return nullptr;

    auto protocol = outbound.find("protocol");
    if (protocol == outbound.end() || !protocol->is_string())
        throw JsonFormatError("protocol: expected a text");

    auto server = std::make_shared<Server>();
    if (link) {
        server->link = *link;
    } else {
        Json stored = Json::object();
        stored["name"] = utf8(name);
        stored["outbounds"] = Json(cleaned);
        server->link = QStringLiteral("xray-json:") + QString::fromStdString(stored.dump());
    }
    server->name = name;
    server->protocol = qstr(*protocol);
    server->address = address;
    server->port = port;
    server->outbound = std::move(outbound);
    server->deps.assign(std::make_move_iterator(cleaned.begin() + 1), std::make_move_iterator(cleaned.end()));
    return server;
}

std::vector<ServerPtr> _parseXrayJson(const QString& text)
{
    Json document;
    try {
        document = parseOutsideJson(text);
    } catch (const std::exception&) {
        return {};
    }
    if (!document.is_array())
        document = Json::array({std::move(document)});

    std::vector<ServerPtr> servers;
    int count = 0;
    for (const Json& configuration : document) {
        if (!configuration.is_object())
            continue;
        ++count;
        const std::vector<Json> outbounds = objectOutbounds(configuration);
        const TagIndex tags = indexTags(outbounds);
        const auto proxy = proxyOutbound(outbounds, tags);
        if (!proxy)
            continue;
        std::vector<Json> chain;
        for (std::size_t index : chainFrom(outbounds, tags, *proxy))
            chain.push_back(outbounds[index]);
        if (auto server = Server::fromOutbounds(configurationName(configuration, count), chain))
            servers.push_back(std::move(server));
    }
    return servers;
}

namespace {

// Links are independent of each other, so a long list is parsed in a few contiguous slices on threads
// of their own; the servers keep the order of their lines.
std::vector<ServerPtr> parseLinks(const std::vector<QStringView>& links)
{
    constexpr std::size_t kLinksPerWorker = 1024;
    constexpr std::size_t kMaxWorkers = 8;
    std::vector<ServerPtr> parsed(links.size());
    std::vector<std::exception_ptr> failures(kMaxWorkers);
    const auto parseSlice = [&](std::size_t worker, std::size_t from, std::size_t to) {
        try {
            for (std::size_t i = from; i < to; ++i)
                // Server::parse trims as well; trimming the view first copies only the link itself.
                parsed[i] = Server::parse(links[i].trimmed().toString());
        } catch (...) {
            failures[worker] = std::current_exception();
        }
    };
    const std::size_t workers =
        std::min({kMaxWorkers, std::max<std::size_t>(1, std::thread::hardware_concurrency()),
                  links.size() / kLinksPerWorker});
    if (workers < 2) {
        parseSlice(0, 0, links.size());
    } else {
        std::vector<std::jthread> threads;
        const std::size_t slice = (links.size() + workers - 1) / workers;
        for (std::size_t worker = 1, from = slice; from < links.size(); ++worker, from += slice)
            threads.emplace_back(parseSlice, worker, from, std::min(from + slice, links.size()));
        parseSlice(0, 0, slice);
    }  // the threads join here
    for (const std::exception_ptr& failure : failures)
        if (failure)
            std::rethrow_exception(failure);
    std::vector<ServerPtr> servers;
    servers.reserve(parsed.size());
    for (ServerPtr& server : parsed)
        if (server)
            servers.push_back(std::move(server));
    return servers;
}

}  // namespace

std::vector<ServerPtr> parseSubscriptionBody(const QString& body)
{
    QString text = body.trimmed();
    if (startsAsJson(text)) {
        auto servers = _parseXrayJson(text);
        if (!servers.empty())
            return servers;
    }
    if (!text.contains(QLatin1String("://"))) {
        if (auto bytes = base64Bytes(text))
            text = QString::fromUtf8(*bytes);
        if (startsAsJson(text.trimmed()))
            return _parseXrayJson(text);
    }
    // One link a line; a lone "\r" also ends one.
    std::vector<QStringView> links;
    const QStringView all(text);
    for (qsizetype start = 0; start <= all.size();) {
        qsizetype end = all.indexOf(QLatin1Char('\n'), start);
        if (end < 0)
            end = all.size();
        const QStringView line = all.sliced(start, end - start);
        for (qsizetype pieceStart = 0;;) {
            const qsizetype cr = line.indexOf(QLatin1Char('\r'), pieceStart);
            links.push_back(line.sliced(pieceStart, (cr < 0 ? line.size() : cr) - pieceStart));
            if (cr < 0)
                break;
            pieceStart = cr + 1;
        }
        start = end + 1;
    }
    return parseLinks(links);
}

bool isTovraSub(const std::optional<QString>& url, const QString& subHost)
{
    if (!url)
        return false;
    const auto parsed = parseUrl(*url);
    return parsed && parsed->host == subHost;
}

}  // namespace tovra
