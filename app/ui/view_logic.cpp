#include "app/ui/view_logic.h"

#include <QFile>
#include <QRegularExpression>

#include "app/links/links.h"

namespace tovra::ui {

QString cleanError(const QString& text)
{
    static const QRegularExpression classWord(QStringLiteral("^\\w*(Exception|Error): ?"),
                                              QRegularExpression::UseUnicodePropertiesOption);
    QString out = text;
    const auto match = classWord.match(out);
    if (match.hasMatch())
        out.remove(0, match.capturedLength());
    return out;
}

QStringList parseDns(const QString& text)
{
    static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
    return text.split(separators, Qt::SkipEmptyParts);
}

std::optional<QString> parseFragmentLength(const QString& text)
{
    static const QRegularExpression size(QStringLiteral("^\\d+(-\\d+)?$"));
    const QString trimmed = text.trimmed();
    if (!size.match(trimmed).hasMatch())
        return std::nullopt;
    return trimmed;
}

ExpiryLine subCardLine(const Subscription& sub, const QDateTime& now)
{
    if (sub.expire <= 0)
        return {};
    const QDateTime expiry = QDateTime::fromSecsSinceEpoch(sub.expire);
    const qint64 leftMs = now.msecsTo(expiry);
    const qint64 hours = leftMs / 3'600'000;
    const bool soon = hours < 72;
    ExpiryLine line;
    if (leftMs < 0)
        line.text = QStringLiteral("Срок подписки истёк");
    else if (soon)
        line.text = QStringLiteral("Осталось ") + leftText(std::chrono::milliseconds(leftMs));
    else
        line.text = QStringLiteral("Подписка до ") + subDate(sub.expire);
    line.renewable = soon && isTovraSub(sub.url);
    return line;
}

QString subHeaderLine(const Subscription& sub, const QDateTime& now)
{
    QStringList parts;
    const std::int64_t used = sub.upload + sub.download;
    if (sub.total >= 1)
        parts << gbText(used) + QStringLiteral(" из ") + gbText(sub.total);
    else if (used > 0)
        parts << gbText(used);
    if (sub.expire > 0) {
        const qint64 leftMs = now.msecsTo(QDateTime::fromSecsSinceEpoch(sub.expire));
        if (leftMs < 0)
            parts << QStringLiteral("срок истёк");
        else
            parts << QStringLiteral("до %1 (%2)")
                         .arg(subDate(sub.expire), leftText(std::chrono::milliseconds(leftMs)));
    }
    return parts.join(QStringLiteral(" · "));
}

QString livePingSummary(const std::vector<int>& samples)
{
    QString now = QStringLiteral("…");
    if (!samples.empty())
        now = samples.back() < 0 ? QStringLiteral("нет связи") : QStringLiteral("%1 мс").arg(samples.back());
    qint64 sum = 0;
    qint64 good = 0;
    for (int v : samples) {
        if (v >= 0) {
            sum += v;
            ++good;
        }
    }
    const QString average = good == 0 ? QStringLiteral("—") : QStringLiteral("%1 мс").arg(sum / good);
    const qint64 all = static_cast<qint64>(samples.size());
    const qint64 loss = all == 0 ? 0 : (all - good) * 100 / all;
    return QStringLiteral("сейчас %1 · среднее %2 · потери %3%").arg(now, average).arg(loss);
}

Json maskConfig(const Json& value)
{
    static const std::set<std::string> masked = {
        "id", "password", "pass", "user", "publicKey", "shortId", "pinnedPeerCertSha256", "auth"};
    if (value.is_object()) {
        Json out = Json::object();
        for (const auto& [key, member] : value.items()) {
            if (masked.count(key) && !member.is_object() && !member.is_array())
                out[key] = "•••";
            else
                out[key] = maskConfig(member);
        }
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& element : value)
            out.push_back(maskConfig(element));
        return out;
    }
    return value;
}

PickerList pickerList(const std::vector<AppInfo>& running, const OrderedSet& selection, const QString& query,
                      bool showSystem)
{
    std::vector<AppInfo> all = running;
    for (const QString& name : selection.items()) {
        const bool listed =
            std::any_of(all.begin(), all.end(), [&](const AppInfo& a) { return a.exe == name; });
        if (!listed)
            all.push_back({name, name, false});
    }
    PickerList list;
    const QString candidate = query.endsWith(QStringLiteral(".exe")) ? query : query + QStringLiteral(".exe");
    const bool known =
        std::any_of(all.begin(), all.end(), [&](const AppInfo& a) { return a.exe == candidate; });
    if (!query.trimmed().isEmpty() && !known)
        list.addName = candidate;
    for (const AppInfo& a : all) {
        const bool selected = selection.contains(a.exe);
        if (!showSystem && a.system && !selected)
            continue;
        if (!query.isEmpty() && !a.title.toLower().contains(query) && !a.exe.contains(query))
            continue;
        list.entries.push_back({a.exe, a.title, selected});
    }
    return list;
}

namespace {

QString withComma(double value, int decimals)
{
    return QString::number(value, 'f', decimals).replace(u'.', u',');
}

QString sizeText(qint64 bytes)
{
    constexpr double kib = 1024.0;
    if (bytes < kib * kib)
        return QStringLiteral("%1 КБ").arg((bytes + 1023) / 1024);
    if (bytes < kib * kib * kib)
        return withComma(double(bytes) / (kib * kib), 1) + QStringLiteral(" МБ");
    return withComma(double(bytes) / (kib * kib * kib), 2) + QStringLiteral(" ГБ");
}

// Speeds in bits, as networks state them.
QString rateText(qint64 bytesPerSecond)
{
    const double bits = double(bytesPerSecond) * 8;
    if (bits < 1e6)
        return QStringLiteral("%1 Кбит/с").arg(qint64(bits / 1e3 + 0.5));
    return withComma(bits / 1e6, 1) + QStringLiteral(" Мбит/с");
}

}  // namespace

QString sessionUptime(qint64 seconds)
{
    const qint64 s = std::max<qint64>(0, seconds);
    const QString mmss = QStringLiteral("%1:%2")
                             .arg((s / 60) % 60, s >= 3600 ? 2 : 1, 10, QChar(u'0'))
                             .arg(s % 60, 2, 10, QChar(u'0'));
    return QStringLiteral("В сети ") + (s >= 3600 ? QString::number(s / 3600) + u':' + mmss : mmss);
}

QString sessionTraffic(qint64 up, qint64 down, qint64 upRate, qint64 downRate)
{
    return QStringLiteral("↓ %1  ↑ %2 · ↓ %3  ↑ %4")
        .arg(sizeText(down), sizeText(up), rateText(downRate), rateText(upRate));
}

QString flagImage(const Server& server)
{
    const QString code = flagLetters(server.flag()).toLower();
    if (code.isEmpty())
        return {};
    const QString path = QStringLiteral(":/Tovra/Ui/flags/") + code + QStringLiteral(".svg");
    return QFile::exists(path) ? QStringLiteral("qrc") + path : QString();
}

QStringList fieldLines(const QString& text)
{
    QStringList out;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty())
            out << trimmed;
    }
    return out;
}

}  // namespace tovra::ui
