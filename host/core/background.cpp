#include "host/core/background.h"

#include <thread>

namespace tovra::host {

void runInBackground(std::function<void()> work)
{
    std::thread([work = std::move(work)] {
        try {
            work();
        } catch (...) {
            // A failed job must not take the process down with it.
        }
    }).detach();
}

}  // namespace tovra::host
