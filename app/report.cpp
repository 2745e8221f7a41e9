#include "app/report.h"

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
        {rule(R"(\b[a-zA-Z][a-zA-Z0-9+.\-]*://\S+)"), QStringLiteral("[ссылка]")},
        {rule(R"(\b[A-Za-z]:\\\S+)"), QStringLiteral("[путь]")},
        {rule(R"(\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\b)"),
         QStringLiteral("[скрыто]")},
        {rule(R"([\w.+\-]+@[\w\-]+\.[\w.\-]+)"), QStringLiteral("[почта]")},
        {rule(R"(\[?\b(?:[0-9a-fA-F]{1,4}:){4,7}[0-9a-fA-F]{1,4}\b\]?(?::\d+)?)"), QStringLiteral("[адрес]")},
        {rule(R"(\[?(?:[0-9a-fA-F]{1,4}(?::[0-9a-fA-F]{1,4})*)?::(?:[0-9a-fA-F]{1,4}(?::[0-9a-fA-F]{1,4})*)?\]?(?::\d+)?)"),
         QStringLiteral("[адрес]")},
        {rule(R"(\b\d{1,3}(?:\.\d{1,3}){3}\b(?::\d+)?)"), QStringLiteral("[адрес]")},
        // Host names. The candidate is taken whole (atomic group), so a refused candidate is never
        // retried as a shorter name; refused are source files of our own languages (file names in
        // stack traces) and a name followed by the "(" of a stack-trace location.
        {rule(R"(\b(?>(?:[A-Za-z0-9\-]+\.)+[A-Za-z]{2,}\b)(?<!\.cpp)(?<!\.hpp)(?<!\.h)(?<!\.qml)(?<!\.js)(?!\s*\()(?::\d+)?)"),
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
