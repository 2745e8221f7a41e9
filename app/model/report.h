#pragma once

// The error log kept for problem reports, and the sanitiser every report goes through.

#include <utility>
#include <vector>

#include <QRegularExpression>
#include <QString>
#include <QStringList>

namespace tovra {

// Recent app errors, oldest first, at most 20: the text, a line break, the first 12 stack lines.
const QStringList& recentErrors();
void recordError(const QString& error, const QString& stack);
void _clearRecentErrors();  // for tests

// The sanitiser's rules, applied in order: links, paths, ids, e-mail, addresses, long tokens.
const std::vector<std::pair<QRegularExpression, QString>>& _rules();
QString scrub(const QString& text);

}  // namespace tovra
