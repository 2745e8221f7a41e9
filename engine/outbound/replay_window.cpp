#include "engine/outbound/replay_window.h"

namespace tovra::engine {

bool ReplayWindow::accept(std::uint64_t counter)
{
    if (!_started || counter > _top) {
        if (!_started || counter - _top >= kSize) {
            _seen.reset();
        } else {
            // The slots the window slides over belonged to counters that are now too old.
            for (std::uint64_t c = _top + 1; c < counter; ++c)
                _seen.reset(c % kSize);
        }
        _started = true;
        _top = counter;
        _seen.set(counter % kSize);
        return true;
    }
    if (_top - counter >= kSize || _seen.test(counter % kSize))
        return false;
    _seen.set(counter % kSize);
    return true;
}

}  // namespace tovra::engine
