#include "app/model/report.h"

namespace tovra {

namespace {

constexpr int kMaxErrors = 20;
constexpr int kStackLines = 12;

QStringList& errors()
{
    static QStringList list;
    return list;
}

QRegularExpression rule(const char* pattern)
{
    QRegularExpression re(QString::fromUtf8(pattern));
    re.optimize();  // PCRE2 JIT: matching keeps to the heap, so long logs cannot exhaust the stack
    return re;
}

}  // namespace

const QStringList& recentErrors()
{
    return errors();
}

void recordError(const QString& error, const QString& stack)
{
    const QStringList lines = stack.split(QLatin1Char('\n'));
    errors().append(error + QLatin1Char('\n') + lines.mid(0, kStackLines).join(QLatin1Char('\n')));
    while (errors().size() > kMaxErrors)
        errors().removeFirst();
}

void _clearRecentErrors()
{
    errors().clear();
}

const std::vector<std::pair<QRegularExpression, QString>>& _rules()
{
    static const std::vector<std::pair<QRegularExpression, QString>> rules = {
        // Links also as JSON escapes them ("https:\/\/") and as a query parameter percent-encodes them.
        {rule(R"(\b[a-zA-Z][a-zA-Z0-9+.\-]*(?::(?://|\\/\\/)|%3[Aa]%2[Ff]%2[Ff])\S+)"),
         QStringLiteral("[ссылка]")},
        // A Windows path with either slash, also across the spaces of folder names ("C:\Users\Ivan
        // Petrov\..."): the whole run up to its last separator, then the rest of the name. Characters
        // Windows forbids in names end it, so text after a path on the same line survives. A UNC path
        // ("\\server\share\...") the same way from its server name.
        {rule(R"((?:\b[A-Za-z]:[\\/]|(?<!\\)\\\\[^\\\s]+\\)(?:[^\\/\r\n"<>|?*:]*[\\/])*\S*)"),
         QStringLiteral("[путь]")},
        // A home folder names its user.
        {rule(R"((?<![\w/.~-])/home/[^\s/]+(?:/\S*)?)"), QStringLiteral("[путь]")},
        {rule(R"(\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\b)"),
         QStringLiteral("[скрыто]")},
        {rule(R"([\w.+\-]+@[\w\-]+\.[\w.\-]+)"), QStringLiteral("[почта]")},
        {rule(R"(\[?\b(?:[0-9a-fA-F]{1,4}:){4,7}[0-9a-fA-F]{1,4}\b\]?(?::\d+)?)"), QStringLiteral("[адрес]")},
        // Addresses with "::", but never a piece of a C++ name such as "std::terminate" or
        // "AppState::connect": no word character on either side. An IPv4 tail ("::ffff:1.2.3.4") is
        // left whole for the IPv4 rule.
        {rule(
             R"((?<!\w)\[?(?:[0-9a-fA-F]{1,4}(?::[0-9a-fA-F]{1,4})*)?::(?:[0-9a-fA-F]{1,4}(?::[0-9a-fA-F]{1,4})*)?(?:\](?::\d+)?|(?!\w|\.\d|:[0-9a-fA-F])))"),
         QStringLiteral("[адрес]")},
        {rule(R"(\b\d{1,3}(?:\.\d{1,3}){3}\b(?::\d+)?)"), QStringLiteral("[адрес]")},
        // Host names. The candidate is taken whole (atomic group), so a refused candidate is never
        // retried as a shorter name; refused are source files of our own languages (file names in
        // stack traces) and a function name before a stack-trace location: "(" and a source file
        // with its line, or a location already replaced as a link. A candidate is tried only from the
        // first label of a dotted run (later labels would end the same way), so a long run of labels
        // is not scanned again from each of them.
        {rule(
             R"(\b(?<![A-Za-z0-9])(?<![A-Za-z0-9\-][.\-])(?>(?:[A-Za-z0-9\-]+\.)+[A-Za-z]{2,}\b)(?<!\.cpp)(?<!\.hpp)(?<!\.h)(?<!\.qml)(?<!\.js))"
             R"((?!\s*\((?:[^\s()]*\.(?:cpp|hpp|h|qml|js):\d|\[ссылка\]))(?::\d+)?)"),
         QStringLiteral("[адрес]")},
        {rule(R"([A-Za-z0-9_+=\-]{24,})"), QStringLiteral("[скрыто]")},
    };
    return rules;
}

QString scrub(const QString& text)
{
    QString out = text;
    for (const auto& [pattern, replacement] : _rules())
        out.replace(pattern, replacement);
    return out;
}

}  // namespace tovra
