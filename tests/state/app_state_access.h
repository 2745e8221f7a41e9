#pragma once

// What the tests may set, read or call inside an AppState beyond what the screens read.

#include "app/state/app_state.h"

namespace tovra::test {

struct AppStateTestAccess
{
    AppState& app;

    auto& subs() { return app._subs; }
    auto& selectedId() { return app._selectedId; }
    auto& advanced() { return app._advanced; }
    auto& update() { return app._update; }
    auto& skipUpdate() { return app._skipUpdate; }
    auto& hwid() { return app._hwid; }
    auto& device() { return app._device; }
    auto& state() { return app._state; }
    auto& error() { return app._error; }
    auto& notice() { return app._notice; }
    auto& evicted() { return app._evicted; }
    auto& coreRunning() { return app._coreRunning; }
    auto& pings() { return app._pings; }
    auto& pingErrors() { return app._pingErrors; }
    auto& recoverySteps() { return app._recoverySteps; }
    auto& recovering() { return app._recovering; }
    auto& connectSeq() { return app._connectSeq; }
    auto& triedIds() { return app._triedIds; }
    auto& preferred() { return app._preferred; }
    auto& retryTimer() { return app._retryTimer; }
    auto& retryCount() { return app._retryCount; }
    auto& retryAt() { return app._retryAt; }
    auto& session() { return app._session; }
    auto& loadProblem() { return app._loadProblem; }

    QCoro::Task<void> _fetch(std::shared_ptr<Subscription> subscription, bool background = false)
    {
        return app._fetch(std::move(subscription), background);
    }
    void _scheduleRetry(int seq) { app._scheduleRetry(seq); }
    QCoro::Task<void> _clearLog() { return app._clearLog(); }
    QString _logFile() const { return app._logFile(); }
};

}  // namespace tovra::test
