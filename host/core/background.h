#pragma once

#include <cstddef>
#include <functional>

namespace tovra::host {

// Runs `work` on a thread of its own. The process may end while such work still runs.
void runInBackground(std::function<void()> work);

// How many background jobs have not finished yet.
std::size_t backgroundJobs();

}  // namespace tovra::host
