#pragma once

// A programmable local HTTP(S) server on the test's own event loop: each request goes to a handler,
// and every request is recorded (headers in the order sent) for assertions.

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>

namespace tovra::test {

struct HttpExchange
{
    QByteArray method;
    QByteArray path;  // with the query
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QByteArray peer;  // the client's address

    QByteArray header(const QByteArray& name) const;
};

struct HttpReply
{
    int status = 200;
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    bool hang = false;  // never answer (for time-out tests)
};

class HttpsServer : public QTcpServer
{
public:
    using Handler = std::function<HttpReply(const HttpExchange&)>;

    // TLS with the given leaf (and chain) when a key is given, plain HTTP otherwise. Listens on 127.0.0.1.
    HttpsServer(Handler handler,
                std::optional<std::pair<QList<QSslCertificate>, QSslKey>> tls = std::nullopt);
    ~HttpsServer() override;

    quint16 port() const { return serverPort(); }
    QByteArray base() const;  // "https://localhost:PORT" or "http://..."
    const std::vector<HttpExchange>& exchanges() const { return _exchanges; }
    void setHandler(Handler handler) { _handler = std::move(handler); }
    // Serves on a listening socket made elsewhere (another network namespace) instead of loopback.
    bool adopt(qintptr listeningSocket);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    struct Connection;
    Handler _handler;
    std::optional<std::pair<QList<QSslCertificate>, QSslKey>> _tls;
    std::vector<HttpExchange> _exchanges;
    std::vector<std::unique_ptr<Connection>> _connections;
};

// Loads a test PKI (tests/support/pki.h) for the server, and trusts its CA for this process's Qt
// network requests.
std::pair<QList<QSslCertificate>, QSslKey> loadServerTls(const QString& fullChain, const QString& key,
                                                         const QString& ca);

}  // namespace tovra::test
