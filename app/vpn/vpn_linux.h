#pragma once

// Linux pieces of the platform layer that tests reach directly.

#include <optional>

#include <QString>
#include <QStringList>

#include "app/model/models.h"

namespace tovra::linux_system {

// Image names of the running processes (kernel threads left out), lower case, once each.
OrderedSet runningImageNames();
// Kills (SIGKILL) this user's processes that run `program` (by /proc/PID/exe), except this one; a line
// per killed process, none when nothing was killed. Other users' programs of the same name are left.
std::optional<QString> killRunsOf(const QString& program);
// Whether the file carries CAP_NET_ADMIN as a permitted and effective file capability.
bool hasNetAdminCapability(const QString& file);
// The autostart entry of the user: $XDG_CONFIG_HOME (default ~/.config)/autostart/tovra-vpn.desktop.
QString autostartFile();

}  // namespace tovra::linux_system
