// The figures of the running session: how long the tunnel is up and what went through it.

#include "app/state/app_state.h"

namespace tovra {

namespace {

constexpr Millis kSamplePeriod{1000};

}  // namespace

void AppState::_followSession()
{
    if (state != VpnState::connected) {
        _sessionTimer.stop();
        session.reset();
        return;
    }
    if (session)
        return;
    session = SessionFigures{_clock.now(), {}, 0, 0};
    _sampledAt = _clock.monotonicMs();
    _sessionTimer.startPeriodic(kSamplePeriod, [this] { _detach(_sampleTraffic()); });
}

QCoro::Task<void> AppState::_sampleTraffic()
{
    const auto traffic = co_await _vpn.traffic();
    if (!session) {
        co_return;
    }
    const qint64 now = _clock.monotonicMs();
    if (traffic) {
        const qint64 elapsed = std::max<qint64>(1, now - _sampledAt);
        // A new tunnel under the same session starts its counters again from zero.
        const auto rate = [&](qint64 before, qint64 after) {
            return after >= before ? (after - before) * 1000 / elapsed : 0;
        };
        session->upRate = rate(session->traffic.up, traffic->up);
        session->downRate = rate(session->traffic.down, traffic->down);
        session->traffic = *traffic;
    }
    _sampledAt = now;
    _notify();  // the time up moves on even when the host did not answer
}

}  // namespace tovra
