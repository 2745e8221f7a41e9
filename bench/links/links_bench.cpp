// Subscription bodies of 10,000 mixed share links, as lines and as base64, each timed with and without
// destroying the servers. Two references: Qt's own URL parser reading the same lines (QUrl plus its
// query), and copying the 10,000 finished outbounds, which allocates the same JSON trees that parsing
// has to build. Then what the screens and the fallback ask of every parsed server: the fallback order
// and each description, beside copying the list of server pointers.
#include <benchmark/benchmark.h>

#include <QUrl>
#include <QUrlQuery>

#include "app/links/links.h"

namespace {

constexpr int kLinks = 10000;

QString mixedBody()
{
    const QString vmess = QString::fromLatin1(
        QByteArray(
            R"({"v":"2","ps":"VM","add":"v.example","port":"443","id":"b831381d-6324-4d53-ad4f-8cda48b30811",)"
            R"("aid":"0","net":"ws","type":"none","host":"cdn.example","path":"/ws","tls":"tls"})")
            .toBase64());
    const QStringList templates = {
        QStringLiteral(
            "vless://b831381d-6324-4d53-ad4f-8cda48b30811@r%1.example:443?security=reality&sni=www.example"
            "&fp=chrome&pbk=SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc&sid=6ba85179e30d4fc2&type=tcp"
            "&flow=xtls-rprx-vision#%F0%9F%87%A9%F0%9F%87%AA%20Frankfurt%20%1"),
        QStringLiteral(
            "vless://b831381d-6324-4d53-ad4f-8cda48b30811@w%1.example:443?security=tls&type=ws&path=%2Fws"
            "&host=cdn.example&sni=cdn.example#WS%20%1"),
        QStringLiteral(
            "trojan://secret-%1@t%1.example:443?type=grpc&serviceName=svc&sni=t.example#Trojan%20%1"),
        QStringLiteral("vmess://") + vmess,
        QStringLiteral("ss://YWVzLTI1Ni1nY206cGFzc3dvcmQ@s%1.example:8388#SS%20%1"),
        QStringLiteral("socks5://user:pass@k%1.example:1080#Socks%20%1"),
        QStringLiteral(
            "hy2://auth-%1@h%1.example:443,20000-30000/?obfs=salamander&obfs-password=pw&sni=h.example"
            "#%F0%9F%87%B3%F0%9F%87%B1%20Hy%20%1"),
    };
    QStringList lines;
    lines.reserve(kLinks);
    for (int i = 0; i < kLinks; ++i) {
        const QString& line = templates[i % templates.size()];
        lines.append(line.contains(QLatin1String("%1")) ? line.arg(i) : line);
    }
    return lines.join(QStringLiteral("\r\n"));
}

const QString& plainBody()
{
    static const QString body = mixedBody();
    return body;
}

const QString& base64Body()
{
    static const QString body = QString::fromLatin1(plainBody().toUtf8().toBase64());
    return body;
}

// The servers are destroyed inside the timed region, as a caller replacing a subscription would.
void parseBody(benchmark::State& state, const QString& body)
{
    for (auto _ : state) {
        auto servers = tovra::parseSubscriptionBody(body);
        if (servers.size() != kLinks)
            state.SkipWithError("a link was not parsed");
        benchmark::DoNotOptimize(servers);
    }
}

// Parsing alone: the servers are destroyed outside the timed region.
void parseBodyOnly(benchmark::State& state, const QString& body)
{
    for (auto _ : state) {
        auto servers = tovra::parseSubscriptionBody(body);
        benchmark::DoNotOptimize(servers);
        state.PauseTiming();
        if (servers.size() != kLinks)
            state.SkipWithError("a link was not parsed");
        servers = {};
        state.ResumeTiming();
    }
}

void ParsePlainBody(benchmark::State& state)
{
    parseBody(state, plainBody());
}

void ParseBase64Body(benchmark::State& state)
{
    parseBody(state, base64Body());
}

void ParsePlainBodyOnly(benchmark::State& state)
{
    parseBodyOnly(state, plainBody());
}

void ParseBase64BodyOnly(benchmark::State& state)
{
    parseBodyOnly(state, base64Body());
}

void ReferenceQUrlLines(benchmark::State& state)
{
    for (auto _ : state) {
        int hosts = 0;
        for (QStringView line : QStringView(plainBody()).split(QStringLiteral("\r\n"))) {
            const QUrl url(line.toString());
            const QUrlQuery query(url);
            hosts += !url.host().isEmpty() + static_cast<int>(query.queryItems().size());
        }
        benchmark::DoNotOptimize(hosts);
    }
}

// Copies of the finished outbounds; `untimedDestruction` frees them outside the timed region, to set
// beside parsing alone.
void copyOutbounds(benchmark::State& state, bool untimedDestruction)
{
    const auto servers = tovra::parseSubscriptionBody(plainBody());
    for (auto _ : state) {
        std::vector<tovra::Json> outbounds;
        outbounds.reserve(servers.size());
        for (const tovra::ServerPtr& server : servers)
            outbounds.push_back(server->outbound);
        benchmark::DoNotOptimize(outbounds);
        if (untimedDestruction) {
            state.PauseTiming();
            outbounds = {};
            state.ResumeTiming();
        }
    }
}

void ReferenceCopyOutbounds(benchmark::State& state)
{
    copyOutbounds(state, false);
}

void ReferenceCopyOutboundsOnly(benchmark::State& state)
{
    copyOutbounds(state, true);
}

const std::vector<tovra::ServerPtr>& parsedServers()
{
    static const auto servers = tovra::parseSubscriptionBody(plainBody());
    return servers;
}

void ReferenceCopyServers(benchmark::State& state)
{
    for (auto _ : state) {
        std::vector<tovra::ServerPtr> copy = parsedServers();
        benchmark::DoNotOptimize(copy);
    }
}

// Every server measured, so the order is decided by rank and ping, not by the missing-ping default.
void FallbackOrder(benchmark::State& state)
{
    const auto& servers = parsedServers();
    std::map<QString, int> pings;
    for (std::size_t i = 0; i < servers.size(); ++i)
        pings.emplace(servers[i]->id(), static_cast<int>(i * 7919 % 500));
    for (auto _ : state) {
        auto order = tovra::fallbackOrder(*servers.front(), servers, pings, {});
        if (order.size() + 1 != servers.size())
            state.SkipWithError("a server was left out of the order");
        benchmark::DoNotOptimize(order);
    }
}

void Descriptions(benchmark::State& state)
{
    for (auto _ : state) {
        QStringList descriptions;
        descriptions.reserve(kLinks);
        for (const tovra::ServerPtr& server : parsedServers())
            descriptions.append(server->description());
        benchmark::DoNotOptimize(descriptions);
    }
}

}  // namespace

BENCHMARK(ReferenceCopyOutbounds)->Unit(benchmark::kMillisecond);
BENCHMARK(ReferenceCopyOutboundsOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(ReferenceQUrlLines)->Unit(benchmark::kMillisecond);
BENCHMARK(ParsePlainBody)->Unit(benchmark::kMillisecond);
BENCHMARK(ParseBase64Body)->Unit(benchmark::kMillisecond);
BENCHMARK(ParsePlainBodyOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(ParseBase64BodyOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(ReferenceCopyServers)->Unit(benchmark::kMillisecond);
BENCHMARK(FallbackOrder)->Unit(benchmark::kMillisecond);
BENCHMARK(Descriptions)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
