#pragma once

#include <functional>

namespace tovra::host {

// Runs `work` on a thread of its own. The process may end while such work still runs. False when the
// system gave no thread: `work` is then dropped unrun.
bool runInBackground(std::function<void()> work);

}  // namespace tovra::host
