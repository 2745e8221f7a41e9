#include "app/platform/udp_ping.h"

#include <memory>

#include <QHostAddress>
#include <QUdpSocket>

#include <sodium.h>

#include "app/platform/async_event.h"

namespace tovra {

namespace {

constexpr int kDatagramSize = 1200;
constexpr int kSaltSize = 8;
constexpr int kAttempts = 3;
constexpr Millis kAttemptTimeout{1000};

QString firstLine(const QString& text)
{
    return text.section(QLatin1Char('\n'), 0, 0);
}

}  // namespace

RandomSource secureRandom()
{
    return [](unsigned char* out, std::size_t size) { randombytes_buf(out, size); };
}

QByteArray blake2b256(const QByteArray& input)
{
    QByteArray digest(32, Qt::Uninitialized);
    crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(),
                       reinterpret_cast<const unsigned char*>(input.constData()), input.size(), nullptr, 0);
    return digest;
}

QByteArray salamanderEncode(const QString& password, const QByteArray& datagram, const RandomSource& random)
{
    QByteArray out(kSaltSize + datagram.size(), Qt::Uninitialized);
    random(reinterpret_cast<unsigned char*>(out.data()), kSaltSize);
    const QByteArray key = blake2b256(password.toUtf8() + out.left(kSaltSize));
    for (int i = 0; i < datagram.size(); ++i)
        out[kSaltSize + i] = static_cast<char>(datagram[i] ^ key[i % 32]);
    return out;
}

QByteArray _probe(const std::optional<QString>& password, const RandomSource& random)
{
    QByteArray datagram(kDatagramSize, Qt::Uninitialized);
    random(reinterpret_cast<unsigned char*>(datagram.data()), datagram.size());
    static const unsigned char header[] = {0xC0, 0x1A, 0x2A, 0x3A, 0x4A, 0x08};
    std::copy(std::begin(header), std::end(header), datagram.begin());
    datagram[14] = 0x08;
    if (password && !password->isEmpty())
        return salamanderEncode(*password, datagram, random);
    return datagram;
}

QCoro::Task<PingResult> quicPing(QString host, int port, std::optional<QString> password, Clock& clock,
                                 Resolver& resolver)
{
    QHostAddress target;
    if (!target.setAddress(host)) {
        const HostLookup found = co_await resolver.lookup(host);
        if (found.addresses.isEmpty())
            co_return PingResult{-1, QStringLiteral("UDP: ") + firstLine(found.error)};
        target = found.addresses.first();
    }

    // The socket and its listener live in this frame, so they are closed on every way out.
    auto socket = std::make_unique<QUdpSocket>();
    const bool v6 = target.protocol() == QAbstractSocket::IPv6Protocol;
    if (!socket->bind(v6 ? QHostAddress::AnyIPv6 : QHostAddress::AnyIPv4, 0))
        co_return PingResult{-1, QStringLiteral("UDP: ") + firstLine(socket->errorString())};

    AsyncEvent answered;
    QObject::connect(socket.get(), &QUdpSocket::readyRead, socket.get(), [&] {
        while (socket->hasPendingDatagrams()) {
            QHostAddress from;
            char byte;
            if (socket->readDatagram(&byte, 1, &from) >= 0 &&
                from.isEqual(target, QHostAddress::TolerantConversion))
                answered.set();
        }
    });

    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const qint64 sent = clock.monotonicMs();
        const QByteArray datagram = _probe(password);
        if (socket->writeDatagram(datagram, target, static_cast<quint16>(port)) != datagram.size())
            co_return PingResult{-1, QStringLiteral("UDP: ") + firstLine(socket->errorString())};
        if (co_await answered.wait(clock, kAttemptTimeout))
            co_return PingResult{static_cast<int>(clock.monotonicMs() - sent), {}};
    }
    co_return PingResult{-1, QStringLiteral("UDP: нет ответа")};
}

}  // namespace tovra
