#pragma once

// The engine-configuration commands of tovractl; `args` are the words after the command name.

#include <QStringList>

namespace tovra::ctl {

int configCommand(const QStringList& args);      // tovractl config <link> [--split|--routing|--advanced FILE]
int probeConfigCommand(const QStringList& args); // tovractl probe-config <link> [--ip ADDR] [--advanced FILE]

} // namespace tovra::ctl
