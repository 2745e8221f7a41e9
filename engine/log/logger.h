#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

namespace tovra::engine {

enum class LogLevel { debug, info, warning, error, none };

// The error log of one instance: lines "2026/01/02 15:04:05 [Warning] text" appended to a file, or to
// standard error when no file is configured. Lines below the configured level are skipped cheaply.
class Logger
{
public:
    Logger(LogLevel level, const std::filesystem::path& file);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    bool enabled(LogLevel level) const { return level >= _level && _level != LogLevel::none; }
    void write(LogLevel level, std::string_view text);
    void debug(std::string_view text) { write(LogLevel::debug, text); }
    void info(std::string_view text) { write(LogLevel::info, text); }
    void warning(std::string_view text) { write(LogLevel::warning, text); }
    void error(std::string_view text) { write(LogLevel::error, text); }
    // Empty when the file opened (or none was asked for), else why it did not.
    const std::string& openError() const { return _openError; }

private:
    LogLevel _level;
    std::mutex _mutex;
    std::FILE* _file = nullptr;
    bool _ownsFile = false;
    std::string _openError;
};

}  // namespace tovra::engine
