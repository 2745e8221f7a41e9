#pragma once

#include <functional>
#include <memory>
#include <utility>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

namespace tovra::shell {

// The outcome of one call: success with a value, an error, or "not implemented" when the other side
// has no handler for it (or is gone).
struct MethodResult
{
    enum class Kind {
        Success,
        Error,
        NotImplemented,
    };

    Kind kind = Kind::NotImplemented;
    QVariant value;
    QString errorCode;
    QString errorMessage;

    static MethodResult success(QVariant value = {});
    static MethodResult error(QString code, QString message = {});
    static MethodResult notImplemented();
};

using ReplyCallback = std::function<void(const MethodResult&)>;

// Answers one received call once. A call dropped unanswered is answered with the error "no-reply",
// so a caller waiting for its reply is never left hanging.
class MethodResponder
{
public:
    explicit MethodResponder(ReplyCallback deliver);
    MethodResponder(MethodResponder&& other) noexcept;
    MethodResponder& operator=(MethodResponder&&) = delete;
    MethodResponder(const MethodResponder&) = delete;
    ~MethodResponder();

    void success(QVariant value = {});
    void error(QString code, QString message = {});
    void notImplemented();

private:
    void send(const MethodResult& result);

    ReplyCallback _deliver;
};

using CallHandler =
    std::function<void(const QString& method, const QVariant& argument, MethodResponder reply)>;

// One end of a named in-process method channel between the shell and the app it hosts. Calls and
// replies always travel through the event loop, never inside invoke(), so neither side is re-entered
// from its own call.
class MethodChannel : public QObject
{
public:
    using Ends = std::pair<std::unique_ptr<MethodChannel>, std::unique_ptr<MethodChannel>>;

    // The two connected ends of the channel `name`.
    static Ends pair(const QString& name);

    const QString& name() const { return _name; }
    void setCallHandler(CallHandler handler);
    // Sends a call to the other end; onReply, if given, gets its result later on the event loop.
    void invoke(const QString& method, const QVariant& argument = {}, ReplyCallback onReply = {});

private:
    explicit MethodChannel(QString name);

    QString _name;
    QPointer<MethodChannel> _peer;
    CallHandler _handler;
};

}  // namespace tovra::shell
