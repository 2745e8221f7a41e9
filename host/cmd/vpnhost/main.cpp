// vpnhost: holds the tunnel (one engine instance) and answers one JSON request per line of standard input
// with one JSON reply per line of standard output, until standard input ends.

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>

#include "engine/engine.h"
#include "host/core/background.h"
#include "host/core/core.h"
#include "host/core/endpoints.h"
#include "host/core/line_reader.h"
#include "host/core/messages.h"
#include "host/core/std_streams.h"

namespace tovra::host {
namespace {

constexpr auto kResolverConnectLimit = std::chrono::seconds(5);
constexpr auto kShutdownLimit = std::chrono::seconds(10);

std::mutex outputLock;

// Requests answered at once; one beyond them is refused rather than given a thread of its own.
constexpr std::ptrdiff_t kRequestsInFlight = 64;
std::counting_semaphore<kRequestsInFlight> requestSlots(kRequestsInFlight);
constexpr const char* kBusy = "Слишком много запросов одновременно. Повторите позже";

// Gives its request slot back when the request's task ends, however it ends.
struct HeldSlot
{
    ~HeldSlot() { requestSlots.release(); }
};

// One write per reply, so that lines of concurrent tasks never interleave.
void reply(Response response)
{
    const std::string line = encodeResponseLine(std::move(response));
    std::lock_guard lock(outputLock);
    writeStdout(line);
}

Response replyTo(const Request& request, bool ok, std::string error = {})
{
    Response r;
    r.id = request.id;
    r.ok = ok;
    r.error = std::move(error);
    return r;
}

std::string versionText()
{
    const auto v = engine::version();
    return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
}

// Every command but "start" and "stop", on a task of its own.
Response answer(Core& core, const Request& request)
{
    auto r = replyTo(request, false);
    if (request.cmd == "check") {
        r.ms = core.Check(request.timeout);
        r.ok = r.ms >= 0;
    } else if (request.cmd == "probe") {
        r.ms = core.Probe(request.config, request.timeout);
        r.ok = r.ms >= 0;
    } else if (request.cmd == "fetch") {
        auto fetched = core.Fetch(request.url, request.headers, request.timeout);
        r.ok = fetched.ok;
        r.result = std::move(fetched.result);
        r.error = std::move(fetched.error);
    } else if (request.cmd == "running") {
        r.ok = true;
        r.running = core.IsRunning();
    } else if (request.cmd == "traffic") {
        // {"up":…,"down":…} in bytes since the tunnel started; not ok while none runs.
        if (const auto traffic = core.TunnelTraffic()) {
            r.ok = true;
            r.result =
                "{\"up\":" + std::to_string(traffic->up) + ",\"down\":" + std::to_string(traffic->down) + "}";
        } else {
            r.error = kNotRunning;
        }
    } else if (request.cmd == "version") {
        r.ok = true;
        r.result = versionText();
    } else {
        r.error = "unknown command";
    }
    return r;
}

void run()
{
    prepareStdStreams();
    const auto endpoints = endpointsFromEnvironment();
    // Before any request: every lookup in the process goes to our resolvers, not the system's.
    engine::replaceDefaultResolver(endpoints.dnsServers, kResolverConnectLimit);
    // A host killed with its tunnel up leaves the machine blocked: lift that before anything starts.
    engine::removeLeftSystemState();
    Core core(endpoints);

    LineReader reader(readStdin);
    while (const auto line = reader.next()) {
        auto request = decodeRequest(*line);
        if (!request)
            continue;
        // "start" and "stop" are answered before the next line is read.
        if (request->cmd == "start") {
            auto failure = core.Start(request->config);
            const bool ok = failure.empty();
            reply(replyTo(*request, ok, std::move(failure)));
        } else if (request->cmd == "stop") {
            core.Stop();
            reply(replyTo(*request, true));
        } else if (!requestSlots.try_acquire()) {
            reply(replyTo(*request, false, kBusy));
        } else {
            auto slot = std::make_shared<HeldSlot>();
            const bool running = runInBackground([&core, request = *request, slot] {
                Response r;
                try {
                    r = answer(core, request);
                } catch (const std::exception& e) {
                    r = replyTo(request, false, e.what());
                }
                reply(std::move(r));
            });
            if (!running)
                reply(replyTo(*request, false, kBusy));
        }
    }

    auto closed = std::make_shared<std::promise<void>>();
    auto waited = closed->get_future();
    runInBackground([&core, closed] {
        core.StopWait();
        closed->set_value();
    });
    waited.wait_for(kShutdownLimit);
}

}  // namespace
}  // namespace tovra::host

int main()
{
    tovra::host::run();
    // Tasks still running, and requests they abandoned inside the engine, are left as they are: nothing
    // is torn down under them.
    std::_Exit(0);
}
