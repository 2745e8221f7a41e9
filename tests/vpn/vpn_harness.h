#pragma once

// A Vpn in virtual time over a host program of the test's choice, with a platform whose answers the
// test sets, and helpers to run tasks on the event loop while real host processes talk.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <QCoreApplication>
#include <QProcess>
#include <QSettings>
#include <QStringList>

#include <gtest/gtest.h>

#include "app/platform/clock.h"
#include "app/vpn/vpn.h"
#include "tests/support/local_resolver.h"
#include "tests/support/process.h"

namespace tovra::test {

// Keeps an environment variable set for a scope and puts the old value back.
class ScopedEnv
{
public:
    ScopedEnv(const char* name, const std::optional<QString>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    QByteArray _name;
    std::optional<QByteArray> _old;
};

// Processes events until the condition holds or a real-time guard runs out (a hung test fails).
bool pumpUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds guard = std::chrono::seconds(10));
void pumpFor(std::chrono::milliseconds span);

// A task started now; the test looks at it, or waits for it while events flow.
template <typename T>
class Started
{
    using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
    struct State
    {
        std::optional<Value> value;
        std::exception_ptr error;
        bool finished = false;
    };

public:
    explicit Started(QCoro::Task<T> task)
        : _state(std::make_shared<State>()), _runner(collect(std::move(task), _state))
    {
    }

    bool done() const { return _state->finished; }
    Value wait(std::chrono::milliseconds guard = std::chrono::seconds(10))
    {
        EXPECT_TRUE(pumpUntil([this] { return done(); }, guard)) << "task did not finish";
        if (_state->error)
            std::rethrow_exception(_state->error);
        return _state->value.value_or(Value{});
    }

private:
    static QCoro::Task<void> collect(QCoro::Task<T> task, std::shared_ptr<State> state)
    {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                state->value = true;
            } else {
                state->value = co_await std::move(task);
            }
        } catch (...) {
            state->error = std::current_exception();
        }
        state->finished = true;
    }

    std::shared_ptr<State> _state;
    QCoro::Task<void> _runner;
};

template <typename T>
Started<T> started(QCoro::Task<T> task)
{
    return Started<T>(std::move(task));
}

// The platform under the Vpn, answering as the test says.
class FakePlatform final : public VpnPlatform
{
public:
    struct Setup
    {
        QString hostProgram;
        std::optional<QString> sweepReport;
        std::optional<QString> blocker;
        QStringList used;
        int sweeps = 0;
        QStringList opened;  // addresses given to openUrl
    };

    explicit FakePlatform(std::shared_ptr<Setup> setup) : _setup(std::move(setup)) {}
    QString hostProgram(const QString&) const override { return _setup->hostProgram; }
    QString logBase(const QString& dir) const override;
    QCoro::Task<std::optional<QString>> sweepStaleHosts(const QString& hostProgram) override;
    std::optional<QString> tunnelBlocker(const QString&) const override { return _setup->blocker; }
    QStringList usedAddresses() const override { return _setup->used; }
    QCoro::Task<void> setAutoConnect(bool, QString) override { co_return; }
    QCoro::Task<std::vector<AppInfo>> apps() override { co_return std::vector<AppInfo>{}; }
    QCoro::Task<void> openUrl(QString url) override
    {
        _setup->opened.append(url);
        co_return;
    }
    DeviceInfo deviceInfo() const override { return {}; }
    QString network() const override { return QStringLiteral("Test"); }

private:
    std::shared_ptr<Setup> _setup;
};

// What the tests may see inside a Vpn.
struct VpnTestAccess
{
    static QCoro::Task<Json> call(Vpn& vpn, Json request) { return vpn._call(std::move(request)); }
    static std::size_t pendingCount(const Vpn& vpn) { return vpn._pending.size(); }
    static bool hasHost(const Vpn& vpn) { return vpn._proc != nullptr; }
    static qint64 hostPid(const Vpn& vpn) { return vpn._proc ? vpn._proc->processId() : 0; }
};

// A Vpn over the scripted stand-in host (or another host program), in virtual time, with its log
// folder, preference file and every state record it emits.
class VpnHarness : public ::testing::Test
{
protected:
    VpnHarness();
    ~VpnHarness() override;

    // Writes the stand-in's script; call before the host starts.
    void script(const std::vector<std::string>& lines);
    void useHost(const QString& program) { setup->hostProgram = program; }
    Vpn& vpn();

    // Request lines the stand-in has read, and how often it was started.
    std::vector<Json> hostRequests() const;
    std::vector<Json> hostRequests(const std::string& cmd) const;
    int hostStarts() const;
    bool waitForRequests(const std::string& cmd, std::size_t count);
    // Lines of app.log without their time stamps.
    QStringList appLog() const;
    QString appLogText() const { return appLog().join(QLatin1Char('\n')); }
    // Every record the state stream delivered so far, after letting queued deliveries through.
    const std::vector<VpnStateRecord>& records();
    // Waits until the host has answered everything sent before (the stand-in answers in order).
    void barrier();

    static std::string tunConfig();

    TempDir dir;
    VirtualClock clock;
    LocalResolver resolver{clock};
    std::shared_ptr<FakePlatform::Setup> setup = std::make_shared<FakePlatform::Setup>();

private:
    ScopedEnv _local;
    ScopedEnv _script;
    ScopedEnv _log;
    ScopedEnv _eof;
    QSettings _settings;
    std::unique_ptr<Vpn> _vpn;
    std::unique_ptr<VpnStateListener> _listener;
    std::vector<VpnStateRecord> _records;

protected:
    QSettings& settings() { return _settings; }
    void hangOnEof() { qputenv("FAKE_VPNHOST_ON_EOF", "hang"); }
};

VpnStateRecord record(VpnState state, bool running, std::optional<QString> error = std::nullopt);

}  // namespace tovra::test

namespace tovra {
void PrintTo(const VpnStateRecord& record, std::ostream* out);
}
