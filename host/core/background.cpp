#include "host/core/background.h"

#include <atomic>
#include <thread>

namespace tovra::host {

namespace {
std::atomic<std::size_t> running{0};
}

void runInBackground(std::function<void()> work)
{
    ++running;
    std::thread([work = std::move(work)]() mutable {
        try {
            work();
        } catch (...) {
            // A failed job must not take the process down with it.
        }
        work = nullptr;  // release what the job holds before it counts as finished
        --running;
    }).detach();
}

std::size_t backgroundJobs()
{
    return running.load();
}

}  // namespace tovra::host
