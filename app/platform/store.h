#pragma once

// Small helpers shared by subscriptions, reports and updates.

#include <exception>

#include <QString>

#include <qcoro/qcorotask.h>

namespace tovra {

// The user's message for a failed request: no internet, too slow, too large, or anything else.
QString netError(const std::exception& error);

// The last `bytes` bytes of a file as text; malformed UTF-8 (a cut first character) is replaced.
// Gives an empty text when the file cannot be read.
QCoro::Task<QString> readTail(QString path, qint64 bytes);

}  // namespace tovra
