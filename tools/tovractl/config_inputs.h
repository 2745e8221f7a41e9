#pragma once

// What the configuration commands read from their command line: a server link and the settings
// records, each from a file holding that record's JSON form.

#include <cstdio>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>

#include "app/model/models.h"

namespace tovra::ctl {

// The command line itself is wrong; the command exits with status 2.
class UsageError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct ConfigInputs
{
    ServerPtr server;
    SplitSettings split;
    std::optional<RoutingProfile> routing;
    AdvancedSettings advanced;
    std::optional<QString> ip;
};

// Reads "<link> [--option VALUE]..." accepting only the named options (of --split, --routing,
// --advanced, --ip). Throws UsageError for a malformed line, std::runtime_error for a link that gives
// no server or a file that does not hold its record.
ConfigInputs readConfigInputs(const std::vector<std::string>& args, std::initializer_list<QString> options);

// Runs one command, reporting a failure on stderr: status 2 for usage, 1 for any other failure.
template <typename Body>
int reportFailures(const char* usage, Body body)
{
    try {
        body();
        return 0;
    } catch (const UsageError& e) {
        std::fprintf(stderr, "tovractl: %s\nusage: %s\n", e.what(), usage);
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tovractl: %s\n", e.what());
        return 1;
    }
}

// Writes a document as the app hands it to the engine, plus one line break for the terminal.
void printDocument(const QString& text);

}  // namespace tovra::ctl
