#include "engine/log/logger.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "engine/common/local_time.h"
#include "engine/common/regular_file.h"

namespace tovra::engine {
namespace {

const char* levelName(LogLevel level)
{
    switch (level) {
    case LogLevel::debug: return "Debug";
    case LogLevel::info: return "Info";
    case LogLevel::warning: return "Warning";
    case LogLevel::error: return "Error";
    case LogLevel::none: break;
    }
    return "";
}

}  // namespace

Logger::Logger(LogLevel level, const std::filesystem::path& file) : _level(level)
{
    if (level == LogLevel::none)
        return;
    if (file.empty()) {
        _file = stderr;
        return;
    }
    // Opening a FIFO for writing waits for a reader, which would hold "start" forever.
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) {
        if (auto problem = regularFileProblem(file); !problem.empty()) {
            _openError = "log file " + problem;
            _level = LogLevel::none;
            return;
        }
    }
#ifdef _WIN32
    _file = _wfopen(file.c_str(), L"a");  // the user's folder name may be Cyrillic
#else
    _file = std::fopen(file.c_str(), "a");
#endif
    if (!_file) {
        _openError = "cannot open log file " + file.string() + ": " + std::strerror(errno);
        _level = LogLevel::none;
        return;
    }
    _ownsFile = true;
}

Logger::~Logger()
{
    if (_ownsFile)
        std::fclose(_file);
}

void Logger::write(LogLevel level, std::string_view text)
{
    if (!enabled(level))
        return;
    const std::tm local = localTime(std::time(nullptr));
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    std::string line = std::string(stamp) + " [" + levelName(level) + "] ";
    line.append(text);
    line.push_back('\n');
    std::lock_guard lock(_mutex);
    std::fwrite(line.data(), 1, line.size(), _file);
    std::fflush(_file);
}

}  // namespace tovra::engine
