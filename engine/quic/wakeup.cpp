#include "engine/quic/wakeup.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovra::engine::quic {

Wakeup::Wakeup(Executor executor) : _state(std::make_shared<State>(std::move(executor))) {}

void Wakeup::notify() const
{
    if (_state->posted.exchange(true))
        return;
    asio::post(_state->timer.get_executor(), [weak = std::weak_ptr<State>(_state)] {
        if (const auto state = weak.lock()) {
            state->posted = false;
            state->pending = true;
            state->timer.cancel();
        }
    });
}

Task<void> Wakeup::wait() const
{
    const auto state = _state;
    if (!state->pending) {
        state->timer.expires_at(asio::steady_timer::time_point::max());
        error_code ignored;
        co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    state->pending = false;
}

}  // namespace tovra::engine::quic
