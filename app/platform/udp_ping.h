#pragma once

// Round trip to a QUIC (Hysteria2) server without the core host: one datagram that looks like a QUIC
// Initial offering a reserved version; any datagram back from the server's address is the answer
// (a Version Negotiation packet). With Salamander the datagram is obfuscated the same way.

#include <functional>
#include <optional>

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include "app/platform/clock.h"
#include "app/platform/resolver.h"

namespace tovra {

struct PingResult
{
    int ms = -1;    // whole milliseconds, or -1
    QString error;  // why it failed, when ms is -1
};

using RandomSource = std::function<void(unsigned char* out, std::size_t size)>;
RandomSource secureRandom();

QByteArray blake2b256(const QByteArray& input);
QByteArray salamanderEncode(const QString& password, const QByteArray& datagram, const RandomSource& random);
QByteArray _probe(const std::optional<QString>& password, const RandomSource& random = secureRandom());

QCoro::Task<PingResult> quicPing(QString host, int port, std::optional<QString> password,
                                 Clock& clock = Clock::system(), Resolver& resolver = Resolver::system());

}  // namespace tovra
