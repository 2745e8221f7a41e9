#include "tools/tovractl/input.h"

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <memory>

namespace tovra::ctl {

namespace {

const char* causeOf(int error)
{
    switch (error) {
    case ENOENT: return "файл не найден";
    case EACCES:
    case EPERM: return "нет доступа";
    case EISDIR: return "это папка, а не файл";
    default: return "ошибка чтения";
    }
}

std::optional<std::string> fail(const std::string& path, int error)
{
    std::fprintf(stderr, "tovractl: не удалось прочитать «%s»: %s\n", path.c_str(), causeOf(error));
    return std::nullopt;
}

}  // namespace

std::optional<std::string> readInput(const std::string& path)
{
    if (path == "-")
        return std::string(std::istreambuf_iterator<char>(std::cin), {});
    errno = 0;
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file)
        return fail(path, errno);
    std::string text;
    char chunk[65536];
    while (const std::size_t got = std::fread(chunk, 1, sizeof chunk, file.get()))
        text.append(chunk, got);
    if (std::ferror(file.get()))
        return fail(path, errno);
    return text;
}

}  // namespace tovra::ctl
