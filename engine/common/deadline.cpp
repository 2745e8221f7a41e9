#include "engine/common/deadline.h"

namespace tovra::engine {

Deadline::Deadline(Executor executor, std::chrono::steady_clock::duration limit,
                   std::function<void()> onExpire)
    : _state(std::make_shared<State>(std::move(executor)))
{
    _state->onExpire = std::move(onExpire);
    _state->timer.expires_after(limit);
    _state->timer.async_wait([state = _state](error_code ec) {
        if (ec || !state->onExpire)
            return;
        state->expired = true;
        state->onExpire();
    });
}

Deadline::~Deadline()
{
    _state->onExpire = nullptr;
    _state->timer.cancel();
}

}  // namespace tovra::engine
