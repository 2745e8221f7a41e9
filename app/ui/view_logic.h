#pragma once

// What the screens compute from the app's values: kept out of QML so that it can be tested alone.

#include <chrono>
#include <optional>
#include <vector>

#include <QString>
#include <QStringList>

#include "app/model/models.h"

namespace tovra::ui {

// A failure's text without one leading class word ("Exception: Нет ответа" → "Нет ответа").
QString cleanError(const QString& text);

// The DNS dialog's text as a list: split at runs of commas and white space, empty pieces dropped.
QStringList parseDns(const QString& text);
// The fragment-size dialog's text when it is one number or two joined by a hyphen, else none.
std::optional<QString> parseFragmentLength(const QString& text);

// The second line of the home screen's subscription card, and whether "Продлить" is offered.
struct ExpiryLine
{
    QString text;
    bool renewable = false;
};
ExpiryLine subCardLine(const Subscription& sub, const QDateTime& now);
// The information line under a subscription's name in the servers sheet.
QString subHeaderLine(const Subscription& sub, const QDateTime& now);

// The live-ping summary line: "сейчас … · среднее — · потери 0%".
QString livePingSummary(const std::vector<int>& samples);

// The engine configuration with its secrets replaced by "•••".
Json maskConfig(const Json& value);

// The picker's list: running programs, then selected ones that are not running; filtered.
struct PickerEntry
{
    QString exe;
    QString title;
    bool selected = false;
};
struct PickerList
{
    std::optional<QString> addName;  // "Добавить <name>" is offered
    std::vector<PickerEntry> entries;
};
PickerList pickerList(const std::vector<AppInfo>& running, const OrderedSet& selection, const QString& query,
                      bool showSystem);

// The session lines of the home screen while connected: "В сети 1:02:03" (minutes and seconds under an
// hour), and "↓ 12,3 МБ  ↑ 1,2 МБ · ↓ 3,4 Мбит/с  ↑ 0,2 Мбит/с" from bytes and bytes per second.
QString sessionUptime(qint64 seconds);
QString sessionTraffic(qint64 up, qint64 down, qint64 upRate, qint64 downRate);

// The picture shipped for the server's flag ("qrc:/Tovra/Ui/flags/nl.svg"), or empty when there is
// none (no flag, or a country without a picture): the screens then draw their globe.
QString flagImage(const Server& server);

// Lines of a multi-line field: trimmed, empty ones dropped.
QStringList fieldLines(const QString& text);

}  // namespace tovra::ui
