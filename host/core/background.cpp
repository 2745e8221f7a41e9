#include "host/core/background.h"

#include <system_error>
#include <thread>

namespace tovra::host {

bool runInBackground(std::function<void()> work)
{
    try {
        std::thread([work = std::move(work)] {
            try {
                work();
            } catch (...) {
                // A failed job must not take the process down with it.
            }
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

}  // namespace tovra::host
