#include "tests/support/https_server.h"

#include <QFile>
#include <QSslConfiguration>
#include <QSslSocket>

namespace tovra::test {

QByteArray HttpExchange::header(const QByteArray& name) const
{
    for (const auto& [k, v] : headers)
        if (k.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    return {};
}

struct HttpsServer::Connection
{
    std::unique_ptr<QSslSocket> socket;
    QByteArray buffer;
};

HttpsServer::HttpsServer(Handler handler, std::optional<std::pair<QList<QSslCertificate>, QSslKey>> tls)
    : _handler(std::move(handler)), _tls(std::move(tls))
{
    listen(QHostAddress::LocalHost, 0);
}

HttpsServer::~HttpsServer()
{
    close();
}

bool HttpsServer::adopt(qintptr listeningSocket)
{
    close();
    return setSocketDescriptor(listeningSocket);
}

QByteArray HttpsServer::base() const
{
    return (_tls ? "https://localhost:" : "http://localhost:") + QByteArray::number(serverPort());
}

void HttpsServer::incomingConnection(qintptr descriptor)
{
    auto connection = std::make_unique<Connection>();
    connection->socket = std::make_unique<QSslSocket>();
    QSslSocket* socket = connection->socket.get();
    Connection* c = connection.get();
    socket->setSocketDescriptor(descriptor);
    if (_tls) {
        socket->setLocalCertificateChain(_tls->first);
        socket->setPrivateKey(_tls->second);
        socket->setPeerVerifyMode(QSslSocket::VerifyNone);
        socket->startServerEncryption();
    }
    QObject::connect(socket, &QSslSocket::readyRead, socket, [this, c] {
        c->buffer += c->socket->readAll();
        for (;;) {
            const int end = c->buffer.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            HttpExchange exchange;
            const QList<QByteArray> lines = c->buffer.left(end).split('\n');
            const QList<QByteArray> start = lines.value(0).trimmed().split(' ');
            exchange.method = start.value(0);
            exchange.path = start.value(1);
            exchange.peer = c->socket->peerAddress().toString().toUtf8();
            qsizetype length = 0;
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const QByteArray line = lines[i].trimmed();
                const auto colon = line.indexOf(':');
                if (colon <= 0)
                    continue;
                exchange.headers.emplace_back(line.left(colon).trimmed(), line.mid(colon + 1).trimmed());
                if (exchange.headers.back().first.compare("content-length", Qt::CaseInsensitive) == 0)
                    length = exchange.headers.back().second.toLongLong();
            }
            if (c->buffer.size() < end + 4 + length)
                return;
            exchange.body = c->buffer.mid(end + 4, length);
            c->buffer.remove(0, end + 4 + length);
            _exchanges.push_back(exchange);
            const HttpReply reply = _handler(exchange);
            if (reply.hang)
                return;
            QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + " Test\r\n";
            for (const auto& [k, v] : reply.headers)
                out += k + ": " + v + "\r\n";
            out +=
                "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
            out += reply.body;
            c->socket->write(out);
            c->socket->disconnectFromHost();
        }
    });
    _connections.push_back(std::move(connection));
}

std::pair<QList<QSslCertificate>, QSslKey> loadServerTls(const QString& fullChain, const QString& key,
                                                         const QString& ca)
{
    QFile keyFile(key);
    keyFile.open(QIODevice::ReadOnly);
    QSslKey privateKey(&keyFile, QSsl::Ec);
    auto config = QSslConfiguration::defaultConfiguration();
    config.addCaCertificates(QSslCertificate::fromPath(ca));
    QSslConfiguration::setDefaultConfiguration(config);
    return {QSslCertificate::fromPath(fullChain), privateKey};
}

}  // namespace tovra::test
