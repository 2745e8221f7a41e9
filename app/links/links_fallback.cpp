// The order in which other servers are tried after the chosen one stopped answering.
#include "app/links/links.h"

#include <algorithm>

namespace tovra {

namespace {

// A server never measured sorts after every measured one of its group.
constexpr int kMissingPing = 99999;

// Lower is better: the other transport family first (a UDP block does not hit a TCP server), and
// within each family the same country first.
int rank(const Server& current, const QString& currentFlag, const Server& candidate)
{
    const bool otherTransport = candidate.isUdp() != current.isUdp();
    const bool sameFlag = !currentFlag.isEmpty() && candidate.flag() == currentFlag;
    if (otherTransport)
        return sameFlag ? 0 : 1;
    return sameFlag ? 2 : 3;
}

}  // namespace

std::vector<ServerPtr> fallbackOrder(const Server& current, const std::vector<ServerPtr>& servers,
                                     const std::map<QString, int>& pings, const std::set<QString>& tried)
{
    struct Candidate
    {
        ServerPtr server;
        int rank;
        int ping;
    };
    const QString currentId = current.id();
    const QString currentFlag = current.flag();
    std::vector<Candidate> candidates;
    for (const ServerPtr& server : servers) {
        const QString id = server->id();
        if (id == currentId || tried.contains(id))
            continue;
        const auto ping = pings.find(id);
        if (ping != pings.end() && ping->second < 0)
            continue;
        candidates.push_back(
            {server, rank(current, currentFlag, *server), ping == pings.end() ? kMissingPing : ping->second});
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.rank != b.rank ? a.rank < b.rank : a.ping < b.ping;
    });
    std::vector<ServerPtr> ordered;
    ordered.reserve(candidates.size());
    for (Candidate& candidate : candidates)
        ordered.push_back(std::move(candidate.server));
    return ordered;
}

}  // namespace tovra
