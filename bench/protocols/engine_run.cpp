// Runs one engine instance from a configuration file until SIGINT or SIGTERM.

#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>

#include "engine/engine.h"

int main(int argc, char** argv)
{
    using namespace tovra::engine;
    if (argc != 2) {
        std::cerr << "usage: engine_run CONFIG.json\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    std::stringstream text;
    text << in.rdbuf();
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the I/O threads start, so they inherit it

    auto config = loadConfig(text.str());
    if (!config) {
        std::cerr << config.error() << "\n";
        return 1;
    }
    auto instance = createInstance(config.value());
    if (!instance) {
        std::cerr << instance.error() << "\n";
        return 1;
    }
    if (const auto error = startInstance(*instance.value()); !error.empty()) {
        std::cerr << error << "\n";
        return 1;
    }
    std::cout << "ready" << std::endl;
    int signal = 0;
    sigwait(&signals, &signal);
    closeInstance(*instance.value());
    return 0;
}
