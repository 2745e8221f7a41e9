// The figures of the running session: how long the tunnel is up and what went through it.

#include "app/state/app_state.h"

namespace tovra {

namespace {

constexpr Millis kSamplePeriod{1000};

}  // namespace

void AppState::_followSession()
{
    if (_state != VpnState::connected) {
        _sessionTimer.stop();
        _session.reset();
        return;
    }
    if (_session)
        return;
    _session = SessionFigures{_clock.now(), {}, 0, 0};
    _sampledAt = _clock.monotonicMs();
    _sessionTimer.startPeriodic(kSamplePeriod, [this] { _detach(_sampleTraffic()); });
}

QCoro::Task<void> AppState::_sampleTraffic()
{
    // The figures stand for the moment of asking: a late answer must not shrink the interval.
    const qint64 askedAt = _clock.monotonicMs();
    const auto traffic = co_await _vpn.traffic();
    if (!_session)
        co_return;
    if (traffic) {
        const qint64 elapsed = std::max<qint64>(1, askedAt - _sampledAt);
        // A new tunnel under the same session starts its counters again from zero.
        const auto rate = [&](qint64 before, qint64 after) {
            return after >= before ? (after - before) * 1000 / elapsed : 0;
        };
        _session->upRate = rate(_session->traffic.up, traffic->up);
        _session->downRate = rate(_session->traffic.down, traffic->down);
        _session->traffic = *traffic;
        _sampledAt = askedAt;
    }
    _notify();  // the time up moves on even when the host did not answer
}

}  // namespace tovra
