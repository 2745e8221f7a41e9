#pragma once

// What the app asks of the operating system besides the tunnel: the programs it runs, with exactly
// which arguments, and how their output is read. Shared by every platform so that it is tested here.

#include <optional>
#include <vector>

#include <QString>
#include <QStringList>

class QProcess;

#include <qcoro/qcorotask.h>

#include "app/model/models.h"

namespace tovra {

// Name of the logon task (Windows) and of the autostart entry (Linux).
inline constexpr auto kAutostartName = "Tovra VPN";
// The argument the logon start adds, so the shell stays hidden and the app connects by itself.
inline constexpr auto kAutostartFlag = "--autostart";

struct ProgramArgs
{
    QString program;
    QStringList args;
    bool operator==(const ProgramArgs&) const = default;
};

ProgramArgs staleHostSweep();                            // taskkill
ProgramArgs autostartTask(bool on, const QString& exe);  // schtasks
ProgramArgs programList();                               // tasklist
ProgramArgs openUrlProgram(const QString& url);          // rundll32

// Image names of "tasklist /fo csv /nh" output, lower case, once each, in order of first appearance.
OrderedSet parseTasklist(const QString& output);

// The name of a running program as /proc shows it: the file name of its executable, or of its first
// argument when the executable cannot be read; none for kernel threads.
std::optional<QString> procImageName(const QString& exeTarget, const QByteArray& cmdline);

// One AppInfo per image name, system images marked, sorted by title.
std::vector<AppInfo> toAppInfos(const OrderedSet& names);
bool isSystemImage(const QString& lowerName);

// The Exec line of an XDG autostart entry: the quoted program path, then " --autostart".
QString autostartExec(const QString& exe);
// The whole autostart entry file.
QString autostartEntry(const QString& exe);

// A finished system program: exit code and its text output in the system's encoding.
struct ProgramResult
{
    int exitCode = -1;
    QString out;
    QString err;
};

// Starts a prepared process; false when it cannot start. Gives up only on the process's own report.
QCoro::Task<bool> startProcess(QProcess* process);
// Runs a system program directly (no shell) and waits for it. Throws UserError when it cannot start.
QCoro::Task<ProgramResult> runSystemProgram(ProgramArgs program);
// Starts a program without waiting for it. Throws UserError when it cannot start.
void startSystemProgram(const ProgramArgs& program);

// The autostart failure shown to the user.
QString autostartFailure(const QString& detail);

}  // namespace tovra
