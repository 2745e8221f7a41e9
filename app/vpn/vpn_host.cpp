// The client of the host process: starting it on demand, requests and replies matched by id, the
// per-call limit, the made-up replies for silence and death, and the app's own log.

#include "app/vpn/vpn.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include "app/vpn/vpn_reply.h"
#include "app/vpn/vpn_system.h"

namespace tovra {

QString Vpn::logDir() const
{
    const QString dir = QDir::toNativeSeparators(_platform->logBase(_dir) + QStringLiteral("/Tovra VPN"));
    QDir().mkpath(dir);
    return dir;
}

void Vpn::_log(const QString& text) const
{
    QFile file(logDir() + QStringLiteral("/app.log"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    // QDateTime carries milliseconds only, so the microsecond digits never appear.
    const QString stamp = _clock.now().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz"));
    file.write((stamp + QLatin1Char(' ') + text + QLatin1Char('\n')).toUtf8());
}

QCoro::Task<void> Vpn::_core()
{
    if (_proc)
        co_return;
    if (auto starting = _starting) {
        if (const auto failure = co_await *starting)
            std::rethrow_exception(failure);
        co_return;
    }
    auto starting = std::make_shared<Completion<std::exception_ptr>>();
    _starting = starting;
    std::exception_ptr failure;
    try {
        if (const auto killed = co_await _platform->sweepStaleHosts(_hostProgram)) {
            _log(QStringLiteral("завершено старое ядро: ") + killed->trimmed());
            co_await _clock.sleep(kSweepPause);
        }
    } catch (...) {
        // A sweep that cannot run leaves nothing to wait for.
    }
    if (!_proc) {
        try {
            co_await _launch();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    _starting.reset();
    starting->set(failure);
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> Vpn::_launch()
{
    auto process = std::make_unique<QProcess>();
    QProcess* raw = process.get();
    raw->setProgram(_hostProgram);
    raw->setWorkingDirectory(QFileInfo(_hostProgram).absolutePath());
    QObject::connect(raw, &QProcess::readyReadStandardOutput, &_context, [this] { _onStdout(); });
    QObject::connect(raw, &QProcess::readyReadStandardError, &_context, [this] { _onStderr(); });
    QObject::connect(raw, &QProcess::finished, &_context, [this, raw] { _onExit(raw); });
    if (!co_await startProcess(raw))
        throw UserError(QStringLiteral("Не удалось запустить ядро VPN: ") + raw->errorString());
    _stdout.clear();
    _proc = std::move(process);
}

QCoro::Task<Vpn::Reply> Vpn::_call(Json request, std::chrono::milliseconds limit)
{
    co_await _core();
    if (!_proc)
        co_return madeUpReply(kHostGone);
    const qint64 id = ++_seq;
    auto reply = std::make_shared<Completion<Reply>>();
    const auto timer = _clock.schedule(limit, [this, id] {
        if (auto node = _pending.extract(id))
            node.mapped().reply->set(madeUpReply(kNoAnswer));
    });
    _pending.emplace(id, Pending{reply, timer});
    request["id"] = id;
    _proc->write(QByteArray::fromStdString(request.dump()) + '\n');
    co_return co_await *reply;
}

void Vpn::_onStdout()
{
    if (!_proc)
        return;
    _stdout += _proc->readAllStandardOutput();
    for (;;) {
        const auto end =
            std::find_if(_stdout.begin(), _stdout.end(), [](char c) { return c == '\n' || c == '\r'; });
        if (end == _stdout.end())
            break;
        const QByteArray line = _stdout.left(end - _stdout.begin());
        _stdout.remove(0, line.size() + 1);
        const auto id = replyId(line);
        if (!id)
            continue;
        auto node = _pending.extract(id->first);
        if (!node)
            continue;
        _clock.cancel(node.mapped().limit);
        node.mapped().reply->set(std::move(id->second));
    }
}

void Vpn::_onStderr()
{
    if (!_proc)
        return;
    const QString chunk = QString::fromUtf8(_proc->readAllStandardError());
    if (chunk.isEmpty())
        return;
    _log(QStringLiteral("core: ") + chunk.trimmed());
}

void Vpn::_onExit(QProcess* process)
{
    if (_proc.get() != process)
        return;
    _onStdout();  // replies written just before the end still count
    _onStderr();
    auto gone = std::move(_proc);
    QObject::disconnect(gone.get(), nullptr, &_context, nullptr);
    gone.release()->deleteLater();  // it is emitting this very signal
    _stdout.clear();

    for (auto& [id, pending] : std::exchange(_pending, {})) {
        _clock.cancel(pending.limit);
        pending.reply->set(madeUpReply(kHostGone));
    }
    if (_running) {
        _timer.stop();
        _emit(VpnState::error, QStringLiteral("Ядро VPN неожиданно остановилось"), false);
    }
}

QCoro::Task<QString> Vpn::version()
{
    const Reply reply = co_await _call(hostRequest("version"));
    co_return textField(reply, "result");
}

}  // namespace tovra
