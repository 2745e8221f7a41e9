#include "app/vpn/vpn_system.h"

#include <algorithm>
#include <memory>
#include <set>

#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include "app/vpn/vpn_completion.h"

namespace tovra {

namespace {

UserError cannotStart(const ProgramArgs& program, const QString& why)
{
    return UserError(QStringLiteral("Не удалось запустить %1: %2").arg(program.program, why));
}

// Desktop entry values are strings first (backslash escapes) and command lines second (quoting), so a
// backslash in a quoted argument is written as four.
QString escapeDesktopString(const QString& text)
{
    QString out;
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '\\': out += QStringLiteral("\\\\"); break;
        case '\n': out += QStringLiteral("\\n"); break;
        case '\t': out += QStringLiteral("\\t"); break;
        case '\r': out += QStringLiteral("\\r"); break;
        default: out += c;
        }
    }
    return out;
}

QString quoteExecArgument(const QString& arg)
{
    QString out = QStringLiteral("\"");
    for (const QChar c : arg) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            out += QLatin1Char('\\');
        if (c == QLatin1Char('%'))
            out += QLatin1Char('%');
        out += c;
    }
    return out + QLatin1Char('"');
}

}  // namespace

ProgramArgs staleHostSweep()
{
    return {QStringLiteral("taskkill"),
            {QStringLiteral("/f"), QStringLiteral("/im"), QStringLiteral("vpnhost.exe")}};
}

ProgramArgs autostartTask(bool on, const QString& exe)
{
    const QString name = QString::fromUtf8(kAutostartName);
    if (!on)
        return {QStringLiteral("schtasks"),
                {QStringLiteral("/delete"), QStringLiteral("/f"), QStringLiteral("/tn"), name}};
    return {QStringLiteral("schtasks"),
            {QStringLiteral("/create"), QStringLiteral("/f"), QStringLiteral("/tn"), name,
             QStringLiteral("/sc"), QStringLiteral("onlogon"), QStringLiteral("/rl"),
             QStringLiteral("highest"), QStringLiteral("/tr"),
             QStringLiteral("\"%1\" %2").arg(exe, QString::fromUtf8(kAutostartFlag))}};
}

ProgramArgs programList()
{
    return {QStringLiteral("tasklist"),
            {QStringLiteral("/fo"), QStringLiteral("csv"), QStringLiteral("/nh")}};
}

ProgramArgs openUrlProgram(const QString& url)
{
    return {QStringLiteral("rundll32"), {QStringLiteral("url.dll,FileProtocolHandler"), url}};
}

OrderedSet parseTasklist(const QString& output)
{
    static const QRegularExpression image(QStringLiteral("^\"([^\"]*\\.exe)\""),
                                          QRegularExpression::CaseInsensitiveOption);
    OrderedSet names;
    for (const auto& line : output.split(QRegularExpression(QStringLiteral("\r\n|\n|\r")))) {
        if (const auto match = image.match(line); match.hasMatch())
            names.insert(match.captured(1).toLower());
    }
    return names;
}

std::optional<QString> procImageName(const QString& exeTarget, const QByteArray& cmdline)
{
    QString path = exeTarget;
    path.remove(QRegularExpression(QStringLiteral(" \\(deleted\\)$")));
    if (path.isEmpty())
        path = QString::fromLocal8Bit(cmdline.left(cmdline.indexOf('\0')));
    const QString name = QFileInfo(path).fileName();
    if (name.isEmpty())
        return std::nullopt;
    return name;
}

bool isSystemImage(const QString& lowerName)
{
    static const std::set<QString> system{
        QStringLiteral("svchost.exe"),  QStringLiteral("csrss.exe"),    QStringLiteral("wininit.exe"),
        QStringLiteral("winlogon.exe"), QStringLiteral("services.exe"), QStringLiteral("lsass.exe"),
        QStringLiteral("smss.exe"),     QStringLiteral("dwm.exe"),      QStringLiteral("fontdrvhost.exe"),
        QStringLiteral("conhost.exe"),  QStringLiteral("system"),       QStringLiteral("registry"),
        QStringLiteral("vpnhost.exe"),  QStringLiteral("tovra.exe"),    QStringLiteral("tasklist.exe")};
    return system.contains(lowerName);
}

std::vector<AppInfo> toAppInfos(const OrderedSet& names)
{
    std::vector<AppInfo> apps;
    for (const auto& name : names.items())
        apps.push_back({name, name, isSystemImage(name)});
    std::stable_sort(apps.begin(), apps.end(),
                     [](const AppInfo& a, const AppInfo& b) { return a.title < b.title; });
    return apps;
}

QString autostartExec(const QString& exe)
{
    return escapeDesktopString(quoteExecArgument(exe) + QLatin1Char(' ') + QString::fromUtf8(kAutostartFlag));
}

QString autostartEntry(const QString& exe)
{
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=%1\n"
                          "Exec=%2\n"
                          "X-GNOME-Autostart-enabled=true\n")
        .arg(QString::fromUtf8(kAutostartName), autostartExec(exe));
}

QCoro::Task<bool> startProcess(QProcess* process)
{
    auto started = std::make_shared<Completion<bool>>();
    QObject::connect(process, &QProcess::started, process, [started] { started->set(true); });
    QObject::connect(process, &QProcess::errorOccurred, process, [started](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            started->set(false);
    });
    process->start(QIODevice::ReadWrite);
    co_return co_await *started;
}

QCoro::Task<ProgramResult> runSystemProgram(ProgramArgs program)
{
    auto process = std::make_unique<QProcess>();
    process->setProgram(program.program);
    process->setArguments(program.args);
    if (!co_await startProcess(process.get()))
        throw cannotStart(program, process->errorString());
    auto finished = std::make_shared<Completion<bool>>();
    QObject::connect(process.get(), &QProcess::finished, process.get(), [finished] { finished->set(true); });
    if (process->state() != QProcess::NotRunning)
        co_await *finished;
    ProgramResult result;
    result.exitCode = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
    result.out = QString::fromLocal8Bit(process->readAllStandardOutput());
    result.err = QString::fromLocal8Bit(process->readAllStandardError());
    co_return result;
}

void startSystemProgram(const ProgramArgs& program)
{
    QProcess process;
    process.setProgram(program.program);
    process.setArguments(program.args);
    if (!process.startDetached())
        throw cannotStart(program, process.errorString());
}

QString autostartFailure(const QString& detail)
{
    return QStringLiteral("Не удалось включить автозапуск: ") + detail;
}

}  // namespace tovra
