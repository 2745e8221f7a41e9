#include "app/platform/async_event.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace tovra {

void AsyncEvent::Waiter::finish(bool value)
{
    if (done)
        return;
    done = true;
    result = value;
    handle.resume();
}

AsyncEvent::~AsyncEvent()
{
    for (auto& w : _waiters)
        if (!w->done)
            w->clock->cancel(w->timer);
}

void AsyncEvent::set()
{
    if (_set)
        return;
    _set = true;
    for (auto& w : std::exchange(_waiters, {})) {
        if (w->done)
            continue;
        w->clock->cancel(w->timer);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [w] { w->finish(true); }, Qt::QueuedConnection);
    }
}

}  // namespace tovra
