#include "shell/single_instance.h"

#include <cstring>

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tovra::shell {

namespace {

constexpr char kShowRequest[] = "show\n";

// The user's runtime folder when there is one, so that each user has a copy of their own.
QString instancePath()
{
    QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (dir.isEmpty() || !QDir(dir).exists())
        dir = QDir::tempPath();
    return dir + QLatin1Char('/') + QLatin1String(kInstanceName);
}

// Tells the running copy to show itself. Plain sockets: this runs before Qt's event loop exists.
void sendShowRequest(const QByteArray& socketPath)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= static_cast<qsizetype>(sizeof address.sun_path))
        return;
    std::memcpy(address.sun_path, socketPath.constData(), socketPath.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        (void)!::write(fd, kShowRequest, sizeof kShowRequest - 1);
    ::close(fd);
}

// The running copy: an exclusive lock on a file (the kernel drops it when the process ends, so a
// crashed copy never blocks the next one) and a local server for show requests.
class LocalSingleInstance final : public SingleInstance
{
public:
    LocalSingleInstance(int lockFd, QString path) : _lockFd(lockFd), _path(std::move(path)) {}

    ~LocalSingleInstance() override
    {
        _server.close();
        if (_lockFd >= 0)
            ::close(_lockFd);
    }

    void listen(Notifications notifications) override
    {
        _notifications = std::move(notifications);
        // We hold the lock, so a socket file left here belongs to a copy that is gone.
        QLocalServer::removeServer(_path);
        _server.setSocketOptions(QLocalServer::UserAccessOption);
        if (!_server.listen(_path)) {
            qWarning().noquote() << "single instance: cannot listen:" << _server.errorString();
            return;
        }
        QObject::connect(&_server, &QLocalServer::newConnection, &_server, [this] {
            while (QLocalSocket* socket = _server.nextPendingConnection()) {
                QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
                QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
                    while (socket->canReadLine()) {
                        if (socket->readLine() == kShowRequest && _notifications.showRequest)
                            _notifications.showRequest();
                    }
                });
            }
        });
    }

private:
    int _lockFd;  // -1 when no lock file could be opened
    QString _path;
    QLocalServer _server;
    Notifications _notifications;
};

}  // namespace

std::unique_ptr<SingleInstance> SingleInstance::acquire()
{
    const QString path = instancePath();
    const QByteArray lockPath = QFile::encodeName(path + QLatin1String(".lock"));
    // No symlinks: without a runtime folder this lives in the shared temporary folder.
    const int fd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        // Without a lock file we cannot tell; running beats refusing to start.
        qWarning() << "single instance: cannot open" << lockPath << std::strerror(errno);
        return std::make_unique<LocalSingleInstance>(-1, path);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        sendShowRequest(QFile::encodeName(path));
        return nullptr;
    }
    return std::make_unique<LocalSingleInstance>(fd, path);
}

}  // namespace tovra::shell
