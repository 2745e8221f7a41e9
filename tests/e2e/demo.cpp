// The demo: the private world of tests/e2e/world.h with the real tunnel program in it, on the user's
// own display. scripts/demo starts it in network, mount and PID namespaces of its own, so the servers,
// the service and every packet of the tunnel stay inside; the world goes with this process.
// Ends when the program does (window closed, "Выход") or on SIGINT/SIGTERM, ending the program by PID.

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <QCoreApplication>
#include <QTimer>

#include "tests/e2e/world.h"

namespace {

using namespace tovra::test;

volatile std::sig_atomic_t stopRequested = 0;

void onStopSignal(int)
{
    stopRequested = 1;
}

// Where the user's X server lets us in: the program gets its own HOME, so the cookie file is named.
std::string xAuthority()
{
    if (const char* file = std::getenv("XAUTHORITY"); file && *file)
        return file;
    const char* home = std::getenv("HOME");
    return home ? std::string(home) + "/.Xauthority" : std::string();
}

int runDemo()
{
    if (const auto why = E2eWorld::unavailable()) {
        std::fprintf(stderr, "demo: %s\n", why->c_str());
        return 1;
    }
    E2eWorld world;
    auto env = world.programEnvironment();
    env["XAUTHORITY"] = xAuthority();
    ChildProcess tunnel({TOVRA_TUNNEL}, world.dir() / "tunnel.log", env);

    std::printf("demo: Tovra Connect is starting on display %s.\n"
                "demo: add the subscription  %s  (the add sheet: \"Добавить свою подписку\"),\n"
                "demo: then press the power button. Servers: ",
                std::getenv("DISPLAY"), world.subscriptionUrl().toStdString().c_str());
    for (const auto& server : world.servers())
        std::printf("%s ", server.name.toStdString().c_str());
    std::printf("\ndemo: close the window or press Ctrl-C to stop; nothing is left behind.\n");
    std::fflush(stdout);

    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (stopRequested || !tunnel.running())
            QCoreApplication::quit();
    });
    watch.start(100);
    QCoreApplication::exec();
    const bool ran = !stopRequested;
    const auto status = tunnel.stop();
    std::printf("demo: stopped\n");
    if (ran && status != 0)
        std::fprintf(stderr, "demo: the program ended with status %d:\n%s\n", status.value_or(-1),
                     tunnel.log().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
    QCoreApplication app(argc, argv);
    try {
        return runDemo();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "demo: %s\n", e.what());
        return 1;
    }
}
